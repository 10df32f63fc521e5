#pragma once
// The count intake's write-ahead spool: one file per count on its way into the database, in
// a directory of the application's data. A count is written here before it is stored, and
// its file goes only once the count and all its serial numbers are committed, so a count
// survives the program being killed, the machine losing power or the database being away.
//
//   TCountSpool spool(dataDir / "spool");
//   const std::string name = spool.NewName();
//   spool.Write(name, {.Source = "3680", .Moment = moment, .Count = count});   // on disk now
//   ... stored ...
//   spool.Remove(name);
//
// A file is replaced atomically (a temporary file beside it, fsync, rename; the directory is
// synced when a count has to wait): a reader finds the old content or the new, never a
// mixture. Its content:
//
//   "KVTSPOOL" | u32 version (1) | text Source | f64 Moment | text Refusal |
//   u32 serial count | (text Currency | i32 Denom | text Serial)* | u32 length | dataset stream |
//   [text Arrival]
//
// little-endian; a text is a u32 byte length and its UTF-8 bytes; the dataset is the count
// dataset in the binary dataset stream. Arrival is written only for a count taken from the
// scale's memory ("downloaded"): files of earlier versions end after the dataset and read as
// counts that were simply stored, and a count stored the ordinary way is written exactly as
// those versions wrote it. Counts the database refused for good are set aside
// (".refused"), files that cannot be read (".damaged"); neither is ever deleted.

#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "DataSet/UnitDataSet.h"
#include "Platform/UnitFileDescriptor.h"

namespace kvt {

// One banknote serial number of a count.
struct TCountSerial {
  std::string Currency;
  int32_t Denom = 0;  // hundredths
  std::string Serial;
  bool operator==(const TCountSerial&) const = default;
};

// How a count came in: its audit row says so.
enum class TCountArrival : uint8_t {
  caStored,      // reported by a money counter, accepted from the live count, ...
  caDownloaded,  // taken from the scale's memory
};

struct TSpooledCount {
  std::string Source;
  TDateTime Moment = 0;
  IMemDataSet Count;
  std::vector<TCountSerial> Serials;
  std::string Refusal;  // why the database refused it for good; empty: not refused
  TCountArrival Arrival = TCountArrival::caStored;
};

class ESpoolError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::vector<uint8_t> EncodeSpooledCount(const TSpooledCount& Count);
// Raises ESpoolError for bytes that are no spooled count (the dataset stream's own error for
// a damaged dataset).
TSpooledCount DecodeSpooledCount(std::span<const uint8_t> Bytes);

class TCountSpool {
public:
  static constexpr std::string_view PendingExtension = ".count";
  static constexpr std::string_view RefusedExtension = ".refused";
  static constexpr std::string_view DamagedExtension = ".damaged";

  // Creates the directory when it is missing, and takes its lock (see Owner).
  explicit TCountSpool(std::filesystem::path Directory);

  const std::filesystem::path& Directory() const noexcept { return FDirectory; }
  // This program holds the spool: another program running for the same user holds it
  // otherwise, and its files are not this program's to replay.
  bool Owner() const noexcept { return FLock.Valid(); }

  // A name no other file of the spool has, ordered by the time it was made.
  std::string NewName();
  // Writes the count under the name, atomically and durably (see the source for how the
  // directory entry is made stable); raises on failure.
  void Write(const std::string& Name, const TSpooledCount& Count) const;
  // Makes the names written so far stable against a power cut.
  void SyncDirectory() const;
  void Remove(const std::string& Name) const;
  TSpooledCount Read(const std::string& Name) const;
  // Writes the count with its refusal and renames it so that it is never replayed.
  void SetAside(const std::string& Name, const TSpooledCount& Count) const;
  void SetAsideDamaged(const std::string& Name) const;

  // The names of the counts waiting, oldest first.
  std::vector<std::string> Pending() const;
  // Before the replay at start-up: a count whose rename a power cut undid is taken back from
  // its temporary file; a write that never finished is dropped.
  void RecoverInterruptedWrites() const;
  // How many counts are set aside (refused or damaged).
  std::size_t SetAsideCount() const;

private:
  std::filesystem::path Path(const std::string& Name) const { return FDirectory / Name; }

  std::filesystem::path FDirectory;
  platform::TFd FLock;
  uint64_t FSequence = 0;
  mutable uint64_t FTempSequence = 0;
};

}  // namespace kvt
