#pragma once
// The binary dataset stream: a dataset with its name, tag, timestamp, fields, indexes
// and records as one compact byte sequence (varint counts and lengths, zigzag numbers,
// null flags and booleans as bits, text as UTF-8 whenever that is shorter than UTF-16).
// It is the form of the DETAILS column of stored counts, of "Translations.dat", of
// weight-table files and of deep copies.
//
//   std::vector<uint8_t> bytes = SaveDataSetToBytes(ds);
//   IMemDataSet copy = LoadDataSetFromBytes(bytes);
//   SaveDataSetToFile(ds, "/path/Translations.dat", dsioSaveCreateDirectories);
//   IMemDataSet maybe = LoadDataSetFromFile(name, dsioLoadQuiet);   // null on any error
//
// Loading treats its input as untrusted: every count and length is checked against the
// bytes that remain before anything is allocated, and malformed input raises
// EDataSetIOException naming the byte offset. Saving to a file writes a temporary file
// beside the target and renames it over the old one, so a failed save keeps the old file.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "DataSet/UnitDataSet.h"
#include "DataSet/UnitStreams.h"

namespace kvt {

// Errors of the binary stream (malformed input, missing stream or file, refused save).
class EDataSetIOException : public EDatasetException {
public:
  using EDatasetException::EDatasetException;
};

// Called for each record before it is written; set ProcessRecord to false to leave the
// record out.
using TDataSetRecordEvent = TEvent<void(TMemRecord* Rec, bool& ProcessRecord)>;
// Called for each index before it is written; set SaveIndex to false to leave it out.
using TSaveIndexEvent = TEvent<void(std::string_view Name, int Index, bool& SaveIndex)>;
class TDataSetBinaryStreamer;
// Called after the metadata of a dataset has been read and before its records are,
// for example to add calculated fields.
using TOnEditDataSetEvent = TEvent<void(TDataSetBinaryStreamer& Streamer)>;

// ---- option bits ----------------------------------------------------------------------

// SaveDataSetToFile / SaveDataSetToStream.
inline constexpr uint32_t dsioSaveFailIfExists = 1;       // file: refuse an existing file
inline constexpr uint32_t dsioSaveRewind = 2;             // stream: seek back to 0 afterwards
inline constexpr uint32_t dsioSaveCreateDirectories = 4;  // file: create missing directories
// LoadDataSetFromStream / LoadDataSetFromFile / LoadDataSetFromBytes.
inline constexpr uint32_t dsioLoadQuiet = 1;            // any error gives no dataset
inline constexpr uint32_t dsioLoadUnDouble = 2;         // equal 8-bit strings share one copy
inline constexpr uint32_t dsioLoadRewind = 4;           // stream: seek to 0 first
inline constexpr uint32_t dsioLoadMakeIndexStatic = 8;  // maintained indexes become static
inline constexpr uint32_t dsioLoadCollateNatural = 16;  // string fields get mffCollateNatural

inline constexpr uint32_t DataSetStreamSignature = 0x10203040;

// ---- the streamer ---------------------------------------------------------------------------

// Writes a dataset to a stream at its position, or reads one dataset from it.
class TDataSetBinaryStreamer {
public:
  explicit TDataSetBinaryStreamer(TStream& Stream) noexcept : FStream(&Stream) {}

  // Writes DataSet() at the stream's position.
  void SaveToStream();
  // Reads one dataset at the stream's position into a new DataSet(); the stream is left
  // after its last byte. On failure DataSet() is null and the error passes on.
  void LoadFromStream(bool UnDouble = false, bool MakeIndexStatic = false, bool CollateNatural = false);

  const IMemDataSet& DataSet() const noexcept { return FDataSet; }
  void SetDataSet(IMemDataSet Value) noexcept { FDataSet = std::move(Value); }
  TStream& Stream() const noexcept { return *FStream; }
  // Record class of the dataset read (null: TMemRecord).
  void SetRecordClass(const TMemRecordClass* Value) noexcept { FClass = Value; }
  void SetOnFilter(const TDataSetRecordEvent& Value) noexcept { FOnFilter = Value; }
  void SetOnSaveIndex(const TSaveIndexEvent& Value) noexcept { FOnSaveIndexEvent = Value; }
  void SetOnEditDataSet(const TOnEditDataSetEvent& Value) noexcept { FOnEditDataSet = Value; }
  // While reading with UnDouble: the set through which equal 8-bit strings are shared.
  TAnsiStringSet* UnDoubleSet() const noexcept { return FUnDouble.get(); }
  bool MakeIndexesStatic() const noexcept { return FMakeIndexesStatic; }

private:
  IMemDataSet FDataSet;
  TStream* FStream;
  const TMemRecordClass* FClass = nullptr;
  TDataSetRecordEvent FOnFilter;
  std::unique_ptr<TAnsiStringSet> FUnDouble;
  bool FMakeIndexesStatic = false;
  TSaveIndexEvent FOnSaveIndexEvent;
  TOnEditDataSetEvent FOnEditDataSet;
};

// ---- module functions ----------------------------------------------------------------------

void SaveDataSetToStream(const IMemDataSet& DataSet, TStream* Stream, uint32_t Options = 0,
                         const TSaveIndexEvent& OnSaveIndex = {}, const TDataSetRecordEvent& OnFilter = {});
// Writes through a 64 KB buffer into a temporary file beside FileName, syncs it and
// renames it over FileName. dsioSaveFailIfExists refuses an existing file;
// dsioSaveCreateDirectories creates missing directories.
void SaveDataSetToFile(const IMemDataSet& DataSet, const std::string& FileName, uint32_t Options = 0,
                       const TSaveIndexEvent& OnSaveIndex = {}, const TDataSetRecordEvent& OnFilter = {});
// The stream as bytes (empty for no dataset).
std::vector<uint8_t> SaveDataSetToBytes(const IMemDataSet& DataSet);

IMemDataSet LoadDataSetFromStream(TStream* Stream, uint32_t Options = 0, const TMemRecordClass* RecordClass = nullptr);
// Reads through a 64 KB buffer.
IMemDataSet LoadDataSetFromFile(const std::string& FileName, uint32_t Options = 0,
                                const TMemRecordClass* RecordClass = nullptr);
// An empty array gives no dataset; dsioLoadRewind is ignored.
IMemDataSet LoadDataSetFromBytes(std::span<const uint8_t> Bytes, uint32_t Options = 0,
                                 const TMemRecordClass* RecordClass = nullptr);

// A deep copy (metadata, indexes, records) through the stream form; null for null.
IMemDataSet CopyDataSet(const IMemDataSet& DataSet);

// ---- text rules of the stream --------------------------------------------------------------

// UTF-8 as the stream accepts it (no overlong forms, no surrogates, nothing above U+10FFFF).
bool IsStrictUtf8(std::string_view Text) noexcept;
// UTF-16 text with a high surrogate not followed by a low one, or a low one alone.
bool HasLoneSurrogate(std::u16string_view Text) noexcept;

// ---- small file helpers ------------------------------------------------------------------------

// Up to MaxCount bytes from the start of a file (EFOpenError when it cannot be opened).
std::vector<uint8_t> ReadFileToBytes(const std::string& FileName, std::size_t MaxCount = SIZE_MAX);
// Replace the file's content (through a temporary file and a rename).
void WriteBytesToFile(const std::string& FileName, std::span<const uint8_t> Bytes);
void WriteAnsiStringToFile(const std::string& FileName, std::string_view Text);
// The UTF-16 code units, little-endian, without a byte-order mark.
void WriteUnicodeStringToFile(const std::string& FileName, std::u16string_view Text);

}  // namespace kvt
