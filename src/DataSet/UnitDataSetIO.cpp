// Module functions around the binary dataset streamer, and small file helpers.
#include "DataSet/UnitDataSetIO.h"

#include <filesystem>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "DataSet/UnitDataSetIOInternal.h"

namespace kvt {

namespace dsio_detail {

bool FileExists(const std::string& name) noexcept {
  struct stat st {};
  return ::stat(name.c_str(), &st) == 0;
}

// Returns the text before the last slash: "a/b/c.dat" gives "a/b", while "c.dat" and "/c.dat" both
// give an empty string, so nothing is created for a bare name or for a file directly under the
// root.
std::string DirectoryPart(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string() : name.substr(0, slash);
}

void CreateDirectories(const std::string& directory) {
  std::error_code error;
  // The error_code overload reports failure instead of throwing. The is_directory check afterwards
  // turns both a reported error and a path that is not a directory into the dataset error.
  std::filesystem::create_directories(directory, error);
  if (error || !std::filesystem::is_directory(directory))
    throw EDataSetIOException(Format("Cannot save dataset to file: directory \"%s\" could not be created", directory));
}

void Replace(TAtomicFileStream& file, bool failIfExists) {
  // Whether the target existed is taken before the commit, so a failed commit can be told apart
  // afterwards.
  const bool existed = FileExists(file.TargetName());
  try {
    file.Commit(failIfExists);
  } catch (const EFCreateError&) {
    // The target appeared after the caller's own existence check, so this is reported as "already
    // exists".
    if (failIfExists && FileExists(file.TargetName()))
      throw EDataSetIOException(Format("Cannot save dataset to file: file \"%s\" already exists", file.TargetName()));
    // The target was there before and could not be replaced, so this is reported as "could not be
    // deleted". Any other creation failure is rethrown unchanged.
    if (existed)
      throw EDataSetIOException(
          Format("Cannot save dataset to file: existing file \"%s\" could not be deleted", file.TargetName()));
    throw;
  }
}

IMemDataSet Load(TStream& stream, uint32_t options, const TMemRecordClass* recordClass) {
  // The rewind happens before the streamer is built, so reading starts at offset 0.
  if (options & dsioLoadRewind) stream.SetPosition(0);
  TDataSetBinaryStreamer streamer(stream);
  streamer.SetRecordClass(recordClass);
  // Each option bit becomes one LoadFromStream flag, in the order UnDouble, MakeIndexStatic,
  // CollateNatural.
  streamer.LoadFromStream((options & dsioLoadUnDouble) != 0, (options & dsioLoadMakeIndexStatic) != 0,
                          (options & dsioLoadCollateNatural) != 0);
  return streamer.DataSet();
}

// The quiet option turns every failure of a load, of any kind, into no dataset.
template <class F>
IMemDataSet Quietly(uint32_t options, F&& load) {
  // Without the quiet bit, every exception from the load reaches the caller unchanged. With it,
  // catch (...) turns any exception into a null dataset.
  if (!(options & dsioLoadQuiet)) return load();
  try {
    return load();
  } catch (...) {
    return nullptr;
  }
}

}  // namespace dsio_detail

void SaveDataSetToStream(const IMemDataSet& DataSet, TStream* Stream, uint32_t Options,
                         const TSaveIndexEvent& OnSaveIndex, const TDataSetRecordEvent& OnFilter) {
  if (!DataSet) throw EDataSetIOException("Cannot save dataset to stream: dataset not assigned");
  if (!Stream) throw EDataSetIOException("Cannot save dataset to stream: stream not assigned");
  TDataSetBinaryStreamer streamer(*Stream);
  streamer.SetDataSet(DataSet);
  streamer.SetOnSaveIndex(OnSaveIndex);
  streamer.SetOnFilter(OnFilter);
  streamer.SaveToStream();
  // Only dsioSaveRewind is read here; the file options have no effect on a stream.
  if (Options & dsioSaveRewind) Stream->SetPosition(0);
}

void SaveDataSetToFile(const IMemDataSet& DataSet, const std::string& FileName, uint32_t Options,
                       const TSaveIndexEvent& OnSaveIndex, const TDataSetRecordEvent& OnFilter) {
  if (!DataSet) throw EDataSetIOException("Cannot save dataset to file: dataset not assigned");
  const bool failIfExists = (Options & dsioSaveFailIfExists) != 0;
  // These checks run before the temporary file is opened, so a refused save leaves nothing behind.
  if (dsio_detail::FileExists(FileName)) {
    if (failIfExists)
      throw EDataSetIOException(Format("Cannot save dataset to file: file \"%s\" already exists", FileName));
    // A rename would replace a write-protected file; keep such a file as deleting it would.
    if (::access(FileName.c_str(), W_OK) != 0)
      throw EDataSetIOException(
          Format("Cannot save dataset to file: existing file \"%s\" could not be deleted", FileName));
  } else if (Options & dsioSaveCreateDirectories) {
    const std::string directory = dsio_detail::DirectoryPart(FileName);
    if (!directory.empty()) dsio_detail::CreateDirectories(directory);
  }
  // The old file stays until the new one is complete on disk.
  TAtomicFileStream file(FileName);
  TWriteOnlyBufferStream buffer(file, DefaultStreamBufferSize);
  // Options are 0, so the buffer stream is not rewound.
  SaveDataSetToStream(DataSet, &buffer, 0, OnSaveIndex, OnFilter);
  // Closing the buffer first pushes its remaining bytes into the file, so the commit sees the
  // complete stream.
  buffer.Close();
  dsio_detail::Replace(file, failIfExists);
}

std::vector<uint8_t> SaveDataSetToBytes(const IMemDataSet& DataSet) {
  if (!DataSet) return {};
  TMemStream stream;
  SaveDataSetToStream(DataSet, &stream);
  // Copies bytes 0 to Size() of the memory stream, whatever its current position.
  return {stream.Buffer(), stream.Buffer() + stream.Size()};
}

IMemDataSet LoadDataSetFromStream(TStream* Stream, uint32_t Options, const TMemRecordClass* RecordClass) {
  return dsio_detail::Quietly(Options, [&] {
    // The null check is inside the lambda, so dsioLoadQuiet also turns a missing stream into a
    // null result.
    if (!Stream) throw EDataSetIOException("Cannot load dataset from stream: stream not assigned");
    return dsio_detail::Load(*Stream, Options, RecordClass);
  });
}

IMemDataSet LoadDataSetFromFile(const std::string& FileName, uint32_t Options, const TMemRecordClass* RecordClass) {
  return dsio_detail::Quietly(Options, [&] {
    // Inside the lambda as well, so a missing file under dsioLoadQuiet gives null rather than an
    // exception.
    if (!dsio_detail::FileExists(FileName))
      throw EDataSetIOException(Format("Cannot load dataset from file: file \"%s\" does not exist", FileName));
    TFileStream file(FileName, TFileMode::OpenRead);
    TReadOnlyBufferStream buffer(file, DefaultStreamBufferSize);
    return dsio_detail::Load(buffer, Options, RecordClass);
  });
}

IMemDataSet LoadDataSetFromBytes(std::span<const uint8_t> Bytes, uint32_t Options, const TMemRecordClass* RecordClass) {
  // Empty input returns null even without dsioLoadQuiet, never raising.
  if (Bytes.empty()) return nullptr;
  return dsio_detail::Quietly(Options, [&] {
    TReadOnlyExternalBufferStream stream(Bytes);
    // A new external stream already starts at 0, so the rewind bit is cleared.
    return dsio_detail::Load(stream, Options & ~dsioLoadRewind, RecordClass);
  });
}

IMemDataSet CopyDataSet(const IMemDataSet& DataSet) {
  if (!DataSet) return nullptr;
  // Loads with default options, so a failed load of the copy raises rather than returning null.
  return LoadDataSetFromBytes(SaveDataSetToBytes(DataSet));
}

// A negative converted length marks text the conversion rejects.
bool IsStrictUtf8(std::string_view Text) noexcept { return dsio_detail::Utf8ToUtf16Length(Text) >= 0; }

bool HasLoneSurrogate(std::u16string_view Text) noexcept { return dsio_detail::Utf16ToUtf8Length(Text) < 0; }

// ---- file helpers ----------------------------------------------------------------------------

std::vector<uint8_t> ReadFileToBytes(const std::string& FileName, std::size_t MaxCount) {
  TFileStream file(FileName, TFileMode::OpenRead);
  std::vector<uint8_t> bytes;
  const int64_t size = file.GetSize();
  // The reservation is capped at MaxCount, and a size of zero or less skips it. Reading does not
  // trust the size and goes on until Read returns 0 or MaxCount is reached.
  if (size > 0) bytes.reserve(static_cast<std::size_t>(std::min<uint64_t>(static_cast<uint64_t>(size), MaxCount)));
  uint8_t chunk[64 * 1024];
  while (bytes.size() < MaxCount) {
    // The request shrinks so the total never passes MaxCount. For example, with MaxCount 100000,
    // the first read asks for 65536 bytes and the second for 34464.
    const std::size_t n = file.Read(chunk, std::min(sizeof chunk, MaxCount - bytes.size()));
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  return bytes;
}

void WriteBytesToFile(const std::string& FileName, std::span<const uint8_t> Bytes) {
  TAtomicFileStream file(FileName);
  file.WriteBuffer(Bytes);
  file.Commit();
}

void WriteAnsiStringToFile(const std::string& FileName, std::string_view Text) {
  // The bytes are written exactly as held in the string, with no conversion.
  WriteBytesToFile(FileName, {reinterpret_cast<const uint8_t*>(Text.data()), Text.size()});
}

void WriteUnicodeStringToFile(const std::string& FileName, std::u16string_view Text) {
  // Each code unit takes two bytes, in the order they lie in memory, and no byte-order mark is
  // added.
  WriteBytesToFile(FileName, {reinterpret_cast<const uint8_t*>(Text.data()), Text.size() * 2});
}

}  // namespace kvt
