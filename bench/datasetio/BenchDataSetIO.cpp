// The binary dataset stream side by side with msgpack-c writing and reading the same
// rows (from the same dataset, into a dataset of the same shape), in memory and through
// a file; and EncodeText beside iconv(3). 1M records of mixed field types
// (KVT_BENCH_SMOKE=1: 1000).
#include <benchmark/benchmark.h>
#include <iconv.h>
#include <msgpack.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "DataSet/UnitCodePages.h"
#include "DataSet/UnitDataSetIO.h"

using namespace kvt;

namespace {

// The value is read from the environment once and cached in the static, so every benchmark and
// every Count call agree on the record total.
int64_t RecordCount() {
  static const int64_t n = std::getenv("KVT_BENCH_SMOKE") ? 1000 : 1000000;
  return n;
}

// Twelve fields: the shapes of a count row, a serial number row and a weight row.
constexpr const char* Specification =
    "ID:int#Name:str;Serial:astr;Denom:i64;Count:int;Weight:dbl;Typ:byte;Version:word;Ratio:flt;Ident:guid";
// These indices must follow the ten fields in Specification and then the two AddField calls in
// MakeShape (Amount 10, Flag 11), because PackRecords and SetFromObject switch on them.
enum : int { fID, fName, fSerial, fDenom, fCount, fWeight, fTyp, fVersion, fRatio, fIdent, fAmount, fFlag };

// Both the source and every msgpack load build their dataset here, so the two formats fill
// datasets of the same shape.
IMemDataSet MakeShape() {
  IMemDataSet ds = CreateMemDataSet("Bench", Specification);
  ds->AddField(mftCurrency, "Amount", mffNullable);
  ds->AddField(mftBoolean, "Flag", mffNullable);
  return ds;
}

const IMemDataSet& Source() {
  // Built once on first use; the benchmarks call Source() before their timed loops, so the first
  // call's cost falls outside the timing.
  static const IMemDataSet ds = [] {
    IMemDataSet d = MakeShape();
    const TUnicodeString names[] = {TUnicodeString(u"Coin 0.50"), TUnicodeString(u"Banknote 20.00"),
                                    TUnicodeString(u"Rolle 2,00 \u20AC"),
                                    TUnicodeString(u"\u0394\u03B5\u03C3\u03BC\u03B7")};
    char serial[16];
    for (int64_t i = 0; i < RecordCount(); ++i) {
      TMemRecord* r = d->AddRecord();
      r->SetIntField(fID, static_cast<int32_t>(i));
      r->SetUnicodeStringField(fName, names[i % 4]);
      // For example, i = 2 gives 2 × 7919 = 15838, written as "XK00015838": ten characters plus
      // the terminator, which fits in the 16-byte buffer.
      std::snprintf(serial, sizeof serial, "XK%08lld", static_cast<long long>(i * 7919 % 100000000));
      r->SetAnsiStringField(fSerial, std::string_view(serial));
      r->SetInt64Field(fDenom, (i % 12) * 500);
      // Counts run from -3 to 996, so some stored values are negative.
      r->SetIntField(fCount, static_cast<int32_t>(i % 1000) - 3);
      r->SetDoubleField(fWeight, 7.5 + static_cast<double>(i % 97) / 1000);
      r->SetByteField(fTyp, static_cast<uint8_t>(i % 5));
      r->SetWordField(fVersion, static_cast<uint16_t>(i % 3000));
      r->SetSingleField(fRatio, static_cast<float>(i % 13) / 8);
      TGUID g;
      g.Data1 = static_cast<uint32_t>(i * 2654435761u);
      g.Data2 = static_cast<uint16_t>(i);
      r->SetGUIDField(fIdent, g);
      // Records with i % 4 == 0 get no Amount and those with i % 3 == 0 get no Flag, so packing
      // meets null fields; i = 12 skips both.
      if (i % 4 != 0) r->SetCurrencyField(fAmount, TCurrency::FromScaled(i * 125));
      if (i % 3 != 0) r->SetBoolField(fFlag, i % 2 == 0);
    }
    return d;
  }();
  return ds;
}

// Bytes come from one image's size, either the last stream or the file, multiplied by the
// iterations; stream_MB uses decimal megabytes.
void Count(benchmark::State& state, std::size_t bytes) {
  state.SetItemsProcessed(state.iterations() * RecordCount());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  state.counters["stream_MB"] = static_cast<double>(bytes) / 1e6;
}

// Each benchmark passes its own suffix, so no two benchmarks share a file in the temporary
// directory.
std::string TempName(const char* name) {
  return (std::filesystem::temp_directory_path() / (std::string("kvt-bench-") + name)).string();
}

// ---- the binary dataset stream -----------------------------------------------------------

void BM_Save_Memory_KVT(benchmark::State& state) {
  const IMemDataSet& ds = Source();
  TMemStream stream;
  for (auto _ : state) {
    // Without the reset to zero, each save would append after the previous image and Size() would
    // keep growing.
    stream.SetSize(0);
    stream.SetPosition(0);
    SaveDataSetToStream(ds, &stream);
    benchmark::DoNotOptimize(stream.Buffer());
  }
  Count(state, stream.Size());
}

void BM_Load_Memory_KVT(benchmark::State& state) {
  // The image is made once, before timing starts; only the load is timed.
  const std::vector<uint8_t> bytes = SaveDataSetToBytes(Source());
  for (auto _ : state) {
    IMemDataSet ds = LoadDataSetFromBytes(bytes);
    benchmark::DoNotOptimize(ds.get());
  }
  Count(state, bytes.size());
}

void BM_Save_File_KVT(benchmark::State& state) {
  const IMemDataSet& ds = Source();
  const std::string name = TempName("kvt.dat");
  // Every iteration overwrites the same file, and its size is read only after the loop.
  for (auto _ : state) SaveDataSetToFile(ds, name);
  Count(state, static_cast<std::size_t>(std::filesystem::file_size(name)));
  std::filesystem::remove(name);
}

void BM_Load_File_KVT(benchmark::State& state) {
  const std::string name = TempName("kvt-load.dat");
  // The file is written once, untimed; the loop only reads it.
  SaveDataSetToFile(Source(), name);
  for (auto _ : state) {
    IMemDataSet ds = LoadDataSetFromFile(name);
    benchmark::DoNotOptimize(ds.get());
  }
  Count(state, static_cast<std::size_t>(std::filesystem::file_size(name)));
  std::filesystem::remove(name);
}

// ---- msgpack-c: one array per record, nil for null ---------------------------------------------

void PackRecords(const TMemDataSet& ds, msgpack_packer& pk) {
  const int fields = ds.GetFieldCount();
  std::string utf8;
  // An outer array holds the record count, and each record is an array of `fields` values with nil
  // for nulls. Positions therefore match field indices, which is what UnpackRecords depends on.
  msgpack_pack_array(&pk, static_cast<std::size_t>(ds.GetRecordCount()));
  for (TMemRecord* r = ds.First(); r; r = r->Next()) {
    msgpack_pack_array(&pk, static_cast<std::size_t>(fields));
    for (int f = 0; f < fields; ++f) {
      if (r->GetNull(f)) {
        msgpack_pack_nil(&pk);
        continue;
      }
      switch (f) {
        case fID:
        case fCount: msgpack_pack_int32(&pk, r->GetIntField(f)); break;
        case fName: {
          // Names are converted to UTF-8 and packed as str; serials go as bin, raw bytes with no
          // conversion.
          utf8 = Utf16ToUtf8(r->ViewUnicodeStringField(f));
          msgpack_pack_str(&pk, utf8.size());
          msgpack_pack_str_body(&pk, utf8.data(), utf8.size());
          break;
        }
        case fSerial: {
          const std::string_view s = r->ViewAnsiStringField(f);
          msgpack_pack_bin(&pk, s.size());
          msgpack_pack_bin_body(&pk, s.data(), s.size());
          break;
        }
        case fDenom: msgpack_pack_int64(&pk, r->GetInt64Field(f)); break;
        case fWeight: msgpack_pack_double(&pk, r->GetDoubleField(f)); break;
        case fTyp: msgpack_pack_uint8(&pk, r->GetByteField(f)); break;
        case fVersion: msgpack_pack_uint16(&pk, r->GetWordField(f)); break;
        case fRatio: msgpack_pack_float(&pk, r->GetSingleField(f)); break;
        case fIdent: {
          const TGUID g = r->GetGUIDField(f);
          // The GUID's 16 bytes are copied as they lie in memory, so multi-byte parts keep the
          // host byte order.
          msgpack_pack_bin(&pk, 16);
          msgpack_pack_bin_body(&pk, &g, 16);
          break;
        }
        // The currency travels as its scaled int64 Value and is rebuilt with FromScaled on load.
        case fAmount: msgpack_pack_int64(&pk, r->GetCurrencyField(f).Value); break;
        case fFlag: r->GetBoolField(f) ? msgpack_pack_true(&pk) : msgpack_pack_false(&pk); break;
      }
    }
  }
}

// Each case reads the union member that matches what PackRecords wrote for field f. ID and Count
// read i64 even when msgpack stored a non-negative positive integer, because u64 and i64 share
// storage.
void SetFromObject(TMemRecord* r, int f, const msgpack_object& o) {
  switch (f) {
    case fID:
    case fCount: r->SetIntField(f, static_cast<int32_t>(o.via.i64)); break;
    case fName: r->SetUnicodeStringField(f, std::u16string_view(Utf8ToUtf16({o.via.str.ptr, o.via.str.size}))); break;
    case fSerial: r->SetAnsiStringField(f, std::string_view(o.via.bin.ptr, o.via.bin.size)); break;
    case fDenom: r->SetInt64Field(f, o.via.i64); break;
    case fWeight: r->SetDoubleField(f, o.via.f64); break;
    // Typ and Version were packed unsigned, so they are read through u64 and narrowed.
    case fTyp: r->SetByteField(f, static_cast<uint8_t>(o.via.u64)); break;
    case fVersion: r->SetWordField(f, static_cast<uint16_t>(o.via.u64)); break;
    // msgpack-c reads floats back through f64; the value is narrowed to float here.
    case fRatio: r->SetSingleField(f, static_cast<float>(o.via.f64)); break;
    case fIdent: {
      TGUID g;
      std::memcpy(&g, o.via.bin.ptr, 16);
      r->SetGUIDField(f, g);
      break;
    }
    case fAmount: r->SetCurrencyField(f, TCurrency::FromScaled(o.via.i64)); break;
    case fFlag: r->SetBoolField(f, o.via.boolean); break;
  }
}

IMemDataSet UnpackRecords(const char* data, std::size_t size) {
  msgpack_zone zone;
  // All unpacked objects, including str and bin pointers, live in this zone or in data. The zone
  // can be freed only after SetFromObject has copied every value into the dataset.
  msgpack_zone_init(&zone, 1 << 20);
  msgpack_object root;
  msgpack_unpack(data, size, nullptr, &zone, &root);
  IMemDataSet ds = MakeShape();
  // The root must be the outer array and each element a record array, in the layout PackRecords
  // writes.
  for (uint32_t i = 0; i < root.via.array.size; ++i) {
    const msgpack_object_array& values = root.via.array.ptr[i].via.array;
    TMemRecord* r = ds->AddRecord();
    // Skipping nil leaves that field unset, which reproduces the source's nulls.
    for (uint32_t f = 0; f < values.size; ++f)
      if (values.ptr[f].type != MSGPACK_OBJECT_NIL) SetFromObject(r, static_cast<int>(f), values.ptr[f]);
  }
  msgpack_zone_destroy(&zone);
  return ds;
}

// The source dataset packed into a msgpack buffer.
class TPackedRows {
public:
  // Packing runs in the constructor, so Data() and Size() are valid as soon as the object exists.
  TPackedRows() {
    msgpack_sbuffer_init(&FBuffer);
    Pack();
  }
  // Packs the rows again into the same buffer, which keeps the capacity it has grown to
  // (the same buffer handling as the dataset stream's SetSize(0)).
  void Pack() {
    FBuffer.size = 0;
    msgpack_packer pk;
    msgpack_packer_init(&pk, &FBuffer, msgpack_sbuffer_write);
    PackRecords(*Source(), pk);
  }
  ~TPackedRows() { msgpack_sbuffer_destroy(&FBuffer); }
  // FBuffer owns its allocation and the destructor frees it, so a copy would free the same memory
  // twice.
  TPackedRows(const TPackedRows&) = delete;
  TPackedRows& operator=(const TPackedRows&) = delete;
  const char* Data() const { return FBuffer.data; }
  std::size_t Size() const { return FBuffer.size; }

private:
  msgpack_sbuffer FBuffer;
};

// Both memory rows reuse a buffer already grown by the previous iteration.
void BM_Save_Memory_MsgPack(benchmark::State& state) {
  // The first pack happens in the constructor, before timing starts.
  TPackedRows packed;
  for (auto _ : state) {
    packed.Pack();
    benchmark::DoNotOptimize(packed.Data());
  }
  Count(state, packed.Size());
}

// The bytes are copied out, so the TPackedRows buffer is freed on return.
std::vector<char> Packed() {
  TPackedRows packed;
  return std::vector<char>(packed.Data(), packed.Data() + packed.Size());
}

void BM_Load_Memory_MsgPack(benchmark::State& state) {
  const std::vector<char> bytes = Packed();
  for (auto _ : state) {
    IMemDataSet ds = UnpackRecords(bytes.data(), bytes.size());
    benchmark::DoNotOptimize(ds.get());
  }
  Count(state, bytes.size());
}

// Decoding alone (msgpack objects, no dataset): the floor of the format.
void BM_Decode_Memory_MsgPackOnly(benchmark::State& state) {
  const std::vector<char> bytes = Packed();
  for (auto _ : state) {
    msgpack_zone zone;
    // A zone is set up and destroyed in every iteration, so its cost is timed too, as it is inside
    // UnpackRecords.
    msgpack_zone_init(&zone, 1 << 20);
    msgpack_object root;
    msgpack_unpack(bytes.data(), bytes.size(), nullptr, &zone, &root);
    benchmark::DoNotOptimize(root.via.array.size);
    msgpack_zone_destroy(&zone);
  }
  Count(state, bytes.size());
}

// The same file discipline as SaveDataSetToFile: temporary file, fsync, rename.
void WriteFileSafely(const std::string& name, const char* data, std::size_t size) {
  const std::string temp = name + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  // write may accept fewer bytes than asked for, so the loop advances by the count it returns
  // until everything is written.
  for (std::size_t done = 0; done < size;) done += static_cast<std::size_t>(::write(fd, data + done, size - done));
  ::fsync(fd);
  ::close(fd);
  // On POSIX the rename replaces any existing file of that name in one step.
  std::rename(temp.c_str(), name.c_str());
}

void BM_Save_File_MsgPack(benchmark::State& state) {
  const std::string name = TempName("msgpack.bin");
  std::size_t size = 0;
  for (auto _ : state) {
    // Made inside the loop, so each iteration times packing into a fresh buffer plus the file
    // write.
    TPackedRows packed;
    WriteFileSafely(name, packed.Data(), packed.Size());
    size = packed.Size();
  }
  Count(state, size);
  std::filesystem::remove(name);
}

void BM_Load_File_MsgPack(benchmark::State& state) {
  const std::string name = TempName("msgpack-load.bin");
  const std::vector<char> packed = Packed();
  WriteFileSafely(name, packed.data(), packed.size());
  for (auto _ : state) {
    // Reading the file and unpacking it are timed together, matching LoadDataSetFromFile.
    const std::vector<uint8_t> bytes = ReadFileToBytes(name);
    IMemDataSet ds = UnpackRecords(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    benchmark::DoNotOptimize(ds.get());
  }
  Count(state, packed.size());
  std::filesystem::remove(name);
}

// ---- EncodeText beside iconv(3) ---------------------------------------------------------------

// 1M UTF-16 code units of Latin text with the euro sign and accents, all in Latin-9.
const std::u16string& Latin9Text() {
  // The piece is repeated and then cut to n code units. Every character in it is a single UTF-16
  // unit, so the cut never splits a surrogate pair.
  static const std::u16string text = [] {
    const std::u16string piece = u"Kasse 3: Z\u00E4hlung 120 \u00D7 2,00 \u20AC, \u0160ek OK; ";
    std::u16string t;
    const std::size_t n = std::getenv("KVT_BENCH_SMOKE") ? 1000 : 1000000;
    while (t.size() < n) t += piece;
    t.resize(n);
    return t;
  }();
  return text;
}

void BM_EncodeText_KVT(benchmark::State& state) {
  const std::u16string& text = Latin9Text();
  const int cp = CodePageByName("ISO-8859-15");
  for (auto _ : state) {
    // '?' is passed as the substitute for any character the code page cannot hold.
    std::string out = EncodeText(cp, text, '?');
    benchmark::DoNotOptimize(out.data());
  }
  // Two bytes of input per UTF-16 unit: 1,000,000 units count as 2,000,000 bytes per iteration.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size() * 2));
}

void BM_EncodeText_iconv(benchmark::State& state) {
  const std::u16string& text = Latin9Text();
  // The text's memory is handed over as UTF-16LE, which matches its in-memory bytes only on a
  // little-endian host.
  iconv_t cd = iconv_open("ISO-8859-15", "UTF-16LE");
  for (auto _ : state) {
    // Latin-9 has one byte per character, and each character here is one UTF-16 unit, so
    // text.size() bytes hold the whole output. The string is allocated in every iteration, as
    // EncodeText returns a new one.
    std::string out(text.size(), '\0');
    char* in = reinterpret_cast<char*>(const_cast<char16_t*>(text.data()));
    char* o = out.data();
    std::size_t inLeft = text.size() * 2, outLeft = out.size();
    // Resets the conversion state so every iteration starts alike.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    // iconv moves in and o forward and decreases inLeft and outLeft as it converts.
    iconv(cd, &in, &inLeft, &o, &outLeft);
    benchmark::DoNotOptimize(out.data());
  }
  iconv_close(cd);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size() * 2));
}

}  // namespace

// Rows are registered in pairs, so each KVT result is printed next to its msgpack peer.
BENCHMARK(BM_Save_Memory_KVT)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Save_Memory_MsgPack)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load_Memory_KVT)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load_Memory_MsgPack)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode_Memory_MsgPackOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Save_File_KVT)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Save_File_MsgPack)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load_File_KVT)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load_File_MsgPack)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeText_KVT)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeText_iconv)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
