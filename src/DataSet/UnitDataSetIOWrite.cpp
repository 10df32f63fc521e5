// Writing the binary dataset stream.
#include <cstring>
#include <memory>
#include <vector>

#include "DataSet/UnitDataSetIOInternal.h"

namespace kvt {

namespace dsio_detail {

// Collects the encoded bytes in a 64 KB block and passes full blocks to the stream.
class TStreamWriter {
public:
  // The block is left uninitialized, since only its first FUsed bytes are ever passed to the
  // stream.
  explicit TStreamWriter(TStream& Stream)
      : FStream(Stream), FBuffer(std::make_unique_for_overwrite<uint8_t[]>(Capacity)) {}

  // The last partial block reaches the stream only through an explicit call such as the one in
  // SaveToStream.
  void Flush() {
    FStream.WriteBuffer(FBuffer.get(), FUsed);
    FUsed = 0;
  }
  // Room for Count (at most Capacity) bytes at the returned pointer; Commit what was used.
  uint8_t* Reserve(std::size_t Count) {
    // Flushing when the rest of the block is too small guarantees Count contiguous bytes, since
    // Count never exceeds Capacity.
    if (Capacity - FUsed < Count) Flush();
    return FBuffer.get() + FUsed;
  }
  // End must be the pointer Reserve returned, advanced past the bytes written.
  void Commit(uint8_t* End) noexcept { FUsed = static_cast<std::size_t>(End - FBuffer.get()); }

  void Byte(uint8_t Value) { *Reserve(1) = Value, ++FUsed; }
  // Writes seven bits per byte, lowest first, with the high bit set on all but the last byte: 300
  // becomes AC 02.
  static uint8_t* PutVarint(uint8_t* p, uint64_t Value) noexcept {
    while (Value >= 0x80) {
      *p++ = static_cast<uint8_t>(Value | 0x80);
      Value >>= 7;
    }
    *p++ = static_cast<uint8_t>(Value);
    return p;
  }
  // Ten bytes is the longest varint for a 64-bit value.
  void Varint(uint64_t Value) { Commit(PutVarint(Reserve(10), Value)); }
  void ZigZag(int64_t Value) { Varint(dsio_detail::ZigZag(Value)); }
  // Small data is copied into the block. Data of a full block or more is written straight to the
  // stream after a flush, so the stream still receives the bytes in order.
  void Raw(const void* Data, std::size_t Count) {
    if (Count == 0) return;
    if (Count <= Capacity - FUsed) {
      std::memcpy(FBuffer.get() + FUsed, Data, Count);
      FUsed += Count;
    } else if (Count < Capacity) {
      Flush();
      std::memcpy(FBuffer.get(), Data, Count);
      FUsed = Count;
    } else {
      Flush();
      FStream.WriteBuffer(Data, Count);
    }
  }
  void Bytes(std::string_view Value) {
    Varint(Value.size());
    Raw(Value.data(), Value.size());
  }

  // UTF-8 when that is shorter than UTF-16 (never for text with a lone surrogate).
  void Text(std::u16string_view Value) {
    const std::size_t units = Value.size();
    const int64_t utf8 = Utf16ToUtf8Length(Value);
    // The zigzag sign tells the reader which encoding follows. "abc" goes as UTF-8 with ZigZag(-3)
    // = 5. Three CJK characters need 9 UTF-8 bytes, not fewer than 6, so they go as UTF-16 with
    // ZigZag(3) = 6. Empty text is written as 0.
    if (utf8 < 0 || static_cast<uint64_t>(utf8) >= 2 * units) {
      ZigZag(static_cast<int64_t>(units));
      Raw(Value.data(), 2 * units);
      return;
    }
    ZigZag(-utf8);
    const auto n = static_cast<std::size_t>(utf8);
    // An encoding that fits in a block goes straight into it; a longer one is built in a temporary
    // string and written through Raw.
    if (n <= Capacity) {
      uint8_t* p = Reserve(n);
      EncodeUtf8(Value, reinterpret_cast<char*>(p));
      FUsed += n;
    } else {
      std::string encoded(n, '\0');
      EncodeUtf8(Value, encoded.data());
      Raw(encoded.data(), n);
    }
  }
  // Names are kept as UTF-8; they are written as UTF-8 unless UTF-16 is shorter.
  void Text(std::string_view Utf8) {
    const int64_t units = Utf8ToUtf16Length(Utf8);
    // UTF-8 is written directly only when it is valid and shorter than its UTF-16 form; otherwise
    // the text is converted and the UTF-16 overload chooses the encoding.
    if (units >= 0 && Utf8.size() < 2 * static_cast<uint64_t>(units)) {
      ZigZag(-static_cast<int64_t>(Utf8.size()));
      Raw(Utf8.data(), Utf8.size());
    } else {
      Text(std::u16string_view(Utf8ToUtf16(Utf8)));
    }
  }

  static constexpr std::size_t Capacity = 64 * 1024;

private:
  TStream& FStream;
  std::unique_ptr<uint8_t[]> FBuffer;
  std::size_t FUsed = 0;
};

// How one field of a record is read and written.
struct TFieldPlan {
  // Taken from each field's descriptor, so stored values can be read from the record bytes without
  // a call per field.
  TMemFieldType Type;
  bool Calculated;
  // NullOffset and NullMask locate the field's null bit in the record bytes; a clear bit means
  // null.
  int32_t NullOffset;
  uint8_t NullMask;
  // Byte offset of the stored value within RecordData.
  int32_t Offset;
};

class TDataSetWriter {
public:
  TDataSetWriter(TMemDataSet& DataSet, TStreamWriter& Out) : FDataSet(DataSet), FOut(Out) {}

  void Header();
  void Fields();
  void Indexes(const TSaveIndexEvent& OnSaveIndex);
  void Records(const TDataSetRecordEvent& OnFilter);

private:
  void Record(TMemRecord* Rec);
  bool IsNull(const TMemRecord* Rec, int Field) const {
    const TFieldPlan& f = FPlan[static_cast<std::size_t>(Field)];
    // Calculated fields have no stored bytes, so the record is asked whether they are null.
    if (f.Calculated) return Rec->GetNull(Field);
    return (Rec->RecordData()[f.NullOffset] & f.NullMask) == 0;
  }
  template <class T>
  T Stored(const TMemRecord* Rec, const TFieldPlan& f) const {
    T value;
    // memcpy reads values that need not be aligned in the record bytes.
    std::memcpy(&value, Rec->RecordData() + f.Offset, sizeof value);
    return value;
  }
  void Value(const TMemRecord* Rec, int Field);

  TMemDataSet& FDataSet;
  TStreamWriter& FOut;
  std::vector<TFieldPlan> FPlan;
  std::vector<uint8_t> FNulls;
};

void TDataSetWriter::Header() {
  // Mirrors TDataSetReader::Header. The reserved block is written as a zero length.
  FOut.Varint(DataSetStreamSignature);
  FOut.Text(std::string_view(FDataSet.GetName()));
  FOut.ZigZag(FDataSet.GetTag());
  const double timestamp = FDataSet.GetTimestamp();
  FOut.Raw(&timestamp, sizeof timestamp);
  FOut.Bytes({});  // reserved
}

void TDataSetWriter::Fields() {
  const int count = FDataSet.GetFieldCount();
  FOut.Varint(static_cast<uint64_t>(count));
  FPlan.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const TMemFieldDescriptor& d = FDataSet.GetFieldDescriptor(i);
    // The type goes as one byte, which the reader's varint decode returns unchanged while the type
    // is below 0x80.
    FOut.Byte(d.FieldType);
    FOut.Text(std::string_view(d.Name));
    FOut.Varint(d.FieldFlags);
    FOut.ZigZag(d.Tag);
    // The plan is built in field order, so FPlan[i] belongs to field i in Record and Value.
    FPlan.push_back({d.FieldType, d.IsCalculated(), d.NullOffset, d.NullMask, d.FieldOffset});
  }
}

void TDataSetWriter::Indexes(const TSaveIndexEvent& OnSaveIndex) {
  const int count = FDataSet.GetIndexCount();
  std::vector<bool> saved(static_cast<std::size_t>(count), true);
  // The count must precede the entries, so the event is asked once to count and again while
  // writing. It has to answer the same both times for the count to match the entries.
  uint64_t approved = static_cast<uint64_t>(count);
  if (OnSaveIndex) {
    approved = 0;
    for (int i = 0; i < count; ++i) {
      bool save = true;
      OnSaveIndex(FDataSet.GetIndexName(i), i, save);
      approved += save ? 1 : 0;
    }
  }
  FOut.Varint(approved);
  for (int i = 0; i < count; ++i) {
    if (OnSaveIndex) {
      bool save = true;
      OnSaveIndex(FDataSet.GetIndexName(i), i, save);
      if (!save) continue;
    }
    FOut.Byte(FDataSet.GetIndexType(i));
    FOut.Text(std::string_view(FDataSet.GetIndexName(i)));
    FOut.Varint(static_cast<uint64_t>(FDataSet.GetIndexField(i)));
  }
}

// The count precedes the records. Without a filter, it is GetRecordCount, which has to equal the
// length of the First/Next chain. With a filter, accepted records are collected first so their
// number is known.
void TDataSetWriter::Records(const TDataSetRecordEvent& OnFilter) {
  FNulls.resize(FPlan.size());
  if (!OnFilter) {
    FOut.Varint(static_cast<uint64_t>(FDataSet.GetRecordCount()));
    for (TMemRecord* rec = FDataSet.First(); rec; rec = rec->Next()) Record(rec);
    return;
  }
  std::vector<TMemRecord*> accepted;
  for (TMemRecord* rec = FDataSet.First(); rec; rec = rec->Next()) {
    bool process = true;
    OnFilter(rec, process);
    if (process) accepted.push_back(rec);
  }
  FOut.Varint(accepted.size());
  for (TMemRecord* rec : accepted) Record(rec);
}

// Mirrors TDataSetReader::Record. Bits fill from the lowest up, each full byte is written at once,
// and a partial last byte is written with zero padding. Values follow only for non-null fields.
void TDataSetWriter::Record(TMemRecord* Rec) {
  const int count = static_cast<int>(FPlan.size());
  // Bit string: a null bit per field, and after a non-null boolean's bit its value.
  uint8_t bits = 0;
  unsigned used = 0;
  auto put = [&](bool bit) {
    bits |= static_cast<uint8_t>(bit) << used;
    if (++used == 8) {
      FOut.Byte(bits);
      bits = 0;
      used = 0;
    }
  };
  for (int i = 0; i < count; ++i) {
    const bool null = IsNull(Rec, i);
    FNulls[static_cast<std::size_t>(i)] = null;
    put(null);
    if (!null && FPlan[static_cast<std::size_t>(i)].Type == mftBoolean) put(Rec->GetBoolField(i));
  }
  if (used) FOut.Byte(bits);
  for (int i = 0; i < count; ++i)
    if (!FNulls[static_cast<std::size_t>(i)]) Value(Rec, i);
}

void TDataSetWriter::Value(const TMemRecord* Rec, int Field) {
  const TFieldPlan& f = FPlan[static_cast<std::size_t>(Field)];
  // Calculated fields have no stored bytes, so their values come from the record's getters.
  if (f.Calculated) {
    switch (f.Type) {
      case mftInteger: FOut.ZigZag(Rec->GetIntField(Field)); return;
      case mftInt64: FOut.ZigZag(Rec->GetInt64Field(Field)); return;
      case mftAnsiString: FOut.Bytes(Rec->GetAnsiStringField(Field).view()); return;
      case mftUnicodeString: FOut.Text(Rec->GetUnicodeStringField(Field).view()); return;
      case mftSingle: {
        const float v = Rec->GetSingleField(Field);
        FOut.Raw(&v, 4);
        return;
      }
      case mftDouble: {
        const double v = Rec->GetDoubleField(Field);
        FOut.Raw(&v, 8);
        return;
      }
      case mftCurrency: FOut.ZigZag(Rec->GetCurrencyField(Field).Value); return;
      case mftGUID: {
        const TGUID v = Rec->GetGUIDField(Field);
        FOut.Raw(&v, 16);
        return;
      }
      case mftWord: FOut.Varint(Rec->GetWordField(Field)); return;
      case mftByte: FOut.Byte(Rec->GetByteField(Field)); return;
      default: return;  // booleans are in the bit string
    }
  }
  switch (f.Type) {
    case mftInteger: FOut.ZigZag(Stored<int32_t>(Rec, f)); return;
    case mftInt64:
    // Currency is stored as its scaled 64-bit value, so it shares the int64 encoding.
    case mftCurrency: FOut.ZigZag(Stored<int64_t>(Rec, f)); return;
    case mftAnsiString: FOut.Bytes(TAnsiString::ViewRaw(Stored<void*>(Rec, f))); return;
    case mftUnicodeString: FOut.Text(TUnicodeString::ViewRaw(Stored<void*>(Rec, f))); return;
    case mftSingle: FOut.Raw(Rec->RecordData() + f.Offset, 4); return;
    case mftDouble: FOut.Raw(Rec->RecordData() + f.Offset, 8); return;
    case mftGUID: FOut.Raw(Rec->RecordData() + f.Offset, 16); return;  // Data1..Data4, little-endian
    case mftWord: FOut.Varint(Stored<uint16_t>(Rec, f)); return;
    case mftByte: FOut.Byte(Rec->RecordData()[f.Offset]); return;
    default: return;
  }
}

}  // namespace dsio_detail

// Writes the sections in the order LoadFromStream reads them. The final Flush is required because
// the writer does not flush when it goes out of scope.
void TDataSetBinaryStreamer::SaveToStream() {
  if (!FDataSet) throw EDataSetIOException("Cannot save dataset to stream: dataset not assigned");
  dsio_detail::TStreamWriter out(*FStream);
  dsio_detail::TDataSetWriter writer(*FDataSet, out);
  writer.Header();
  writer.Fields();
  writer.Indexes(FOnSaveIndexEvent);
  writer.Records(FOnFilter);
  out.Flush();
}

}  // namespace kvt
