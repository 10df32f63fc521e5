#include "Intake/UnitCountSpool.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "DataSet/UnitDataSetIO.h"
#include "DataSet/UnitFormat.h"
#include "DataSet/UnitStreams.h"

namespace kvt {

namespace {

constexpr std::string_view Magic = "KVTSPOOL";
constexpr uint32_t Version = 1;
// Bounds of a sane file: a count's dataset takes a few KiB, a report a few hundred serials.
constexpr uint32_t MaxText = 64 * 1024;
constexpr uint32_t MaxSerials = 100000;
constexpr uint32_t MaxDataSet = 16 * 1024 * 1024;
// The optional field after the dataset.
constexpr std::string_view ArrivalDownloaded = "downloaded";

class TWriter {
public:
  void U32(uint32_t V) {
    for (int i = 0; i < 4; ++i) FBytes.push_back(static_cast<uint8_t>(V >> (8 * i)));
  }
  void I32(int32_t V) { U32(static_cast<uint32_t>(V)); }
  void F64(double V) {
    const auto bits = std::bit_cast<uint64_t>(V);
    U32(static_cast<uint32_t>(bits));
    U32(static_cast<uint32_t>(bits >> 32));
  }
  void Text(std::string_view T) {
    U32(static_cast<uint32_t>(T.size()));
    Raw(T);
  }
  void Raw(std::string_view T) { FBytes.insert(FBytes.end(), T.begin(), T.end()); }
  void Bytes(std::span<const uint8_t> B) {
    U32(static_cast<uint32_t>(B.size()));
    FBytes.insert(FBytes.end(), B.begin(), B.end());
  }
  std::vector<uint8_t> FBytes;
};

class TReader {
public:
  explicit TReader(std::span<const uint8_t> Bytes) : FBytes(Bytes) {}
  std::span<const uint8_t> Take(std::size_t N) {
    if (N > FBytes.size() - FPos) throw ESpoolError("The spooled count is cut short.");
    const auto part = FBytes.subspan(FPos, N);
    FPos += N;
    return part;
  }
  uint32_t U32() {
    const auto b = Take(4);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  }
  int32_t I32() { return static_cast<int32_t>(U32()); }
  double F64() {
    const uint64_t low = U32();
    return std::bit_cast<double>(low | uint64_t(U32()) << 32);
  }
  std::string Text() {
    const uint32_t n = U32();
    if (n > MaxText) throw ESpoolError("The spooled count holds a text too long to be one of its own.");
    const auto b = Take(n);
    return std::string(b.begin(), b.end());
  }
  bool AtEnd() const { return FPos == FBytes.size(); }

private:
  std::span<const uint8_t> FBytes;
  std::size_t FPos = 0;
};

bool HasExtension(const std::filesystem::path& File, std::string_view Extension) {
  return File.extension().string() == Extension;
}

}  // namespace

std::vector<uint8_t> EncodeSpooledCount(const TSpooledCount& Count) {
  TWriter w;
  w.Raw(Magic);
  w.U32(Version);
  w.Text(Count.Source);
  w.F64(Count.Moment);
  w.Text(Count.Refusal);
  w.U32(static_cast<uint32_t>(Count.Serials.size()));
  for (const TCountSerial& s : Count.Serials) {
    w.Text(s.Currency);
    w.I32(s.Denom);
    w.Text(s.Serial);
  }
  w.Bytes(SaveDataSetToBytes(Count.Count));
  if (Count.Arrival == TCountArrival::caDownloaded) w.Text(ArrivalDownloaded);
  return std::move(w.FBytes);
}

TSpooledCount DecodeSpooledCount(std::span<const uint8_t> Bytes) {
  TReader r(Bytes);
  const auto magic = r.Take(Magic.size());
  if (!std::equal(magic.begin(), magic.end(), Magic.begin())) throw ESpoolError("The file is no spooled count.");
  if (const uint32_t version = r.U32(); version != Version)
    throw ESpoolError(Format("The spooled count is of version %d, this program reads version %d.", version, Version));
  TSpooledCount count;
  count.Source = r.Text();
  count.Moment = r.F64();
  count.Refusal = r.Text();
  const uint32_t serials = r.U32();
  if (serials > MaxSerials) throw ESpoolError("The spooled count holds too many serial numbers.");
  for (uint32_t i = 0; i < serials; ++i) {
    TCountSerial s;
    s.Currency = r.Text();
    s.Denom = r.I32();
    s.Serial = r.Text();
    count.Serials.push_back(std::move(s));
  }
  const uint32_t length = r.U32();
  if (length > MaxDataSet) throw ESpoolError("The spooled count's dataset is too large.");
  count.Count = LoadDataSetFromBytes(r.Take(length));
  if (!count.Count) throw ESpoolError("The spooled count's dataset is damaged.");
  if (!r.AtEnd()) {
    const std::string arrival = r.Text();
    if (arrival != ArrivalDownloaded || !r.AtEnd()) throw ESpoolError("The spooled count ends in bytes this program does not know.");
    count.Arrival = TCountArrival::caDownloaded;
  }
  return count;
}

TCountSpool::TCountSpool(std::filesystem::path Directory) : FDirectory(std::move(Directory)) {
  std::filesystem::create_directories(FDirectory);
  // One program per spool: a second one running for the same user leaves the files alone.
  FLock = platform::TFd(::open((FDirectory / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (FLock && ::flock(FLock.Get(), LOCK_EX | LOCK_NB) != 0) FLock = platform::TFd();
}

std::string TCountSpool::NewName() {
  const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // Microseconds, the process and a sequence: unique, and sorted by the time they were made.
  char name[64];
  std::snprintf(name, sizeof name, "%016lld-%d-%06llu", static_cast<long long>(now.count()), int(::getpid()),
                static_cast<unsigned long long>(++FSequence));
  return name + std::string(PendingExtension);
}

// The count is on disk when this returns: its bytes are synced under a temporary name, which
// is then renamed to Name. A new file's directory entry is made stable by the sync of the
// file itself on Linux's journalling file systems; only the rename waits for the next sync of
// the directory (SyncDirectory), which the intake asks for when a count has to wait. Until then
// a power cut may leave the count under its temporary name, and Pending finds it there.
void TCountSpool::Write(const std::string& Name, const TSpooledCount& Count) const {
  const std::vector<uint8_t> bytes = EncodeSpooledCount(Count);
  const std::string temp = Path(Name).string() + Format(".%d.tmp", int64_t(++FTempSequence));
  platform::TFd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!file) throw ESpoolError(Format("The spool file %s could not be made: %s", temp, std::strerror(errno)));
  const auto fail = [&](const char* What) {
    const int error = errno;
    ::unlink(temp.c_str());
    throw ESpoolError(Format("The spool file %s could not be %s: %s", temp, What, std::strerror(error)));
  };
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(file.Get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("written");
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(file.Get()) != 0) fail("synced");
  if (::rename(temp.c_str(), Path(Name).c_str()) != 0) fail("renamed");
}

void TCountSpool::SyncDirectory() const {
  platform::TFd directory(::open(FDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory) ::fsync(directory.Get());
}

void TCountSpool::Remove(const std::string& Name) const {
  std::error_code error;
  std::filesystem::remove(Path(Name), error);
  if (error) throw ESpoolError(Format("The spooled count %s could not be removed: %s", Name, error.message()));
}

TSpooledCount TCountSpool::Read(const std::string& Name) const {
  return DecodeSpooledCount(ReadFileToBytes(Path(Name).string()));
}

void TCountSpool::SetAside(const std::string& Name, const TSpooledCount& Count) const {
  std::filesystem::path target = Path(Name);
  target.replace_extension(RefusedExtension);
  const std::vector<uint8_t> bytes = EncodeSpooledCount(Count);
  TAtomicFileStream file(target.string());
  file.WriteBuffer(bytes.data(), bytes.size());
  file.Commit();
  std::error_code error;
  std::filesystem::remove(Path(Name), error);
}

void TCountSpool::SetAsideDamaged(const std::string& Name) const {
  std::filesystem::path target = Path(Name);
  target.replace_extension(DamagedExtension);
  std::filesystem::rename(Path(Name), target);
}

std::vector<std::string> TCountSpool::Pending() const {
  std::vector<std::string> names;
  for (const auto& file : std::filesystem::directory_iterator(FDirectory))
    if (file.is_regular_file() && HasExtension(file.path(), PendingExtension))
      names.push_back(file.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// "<name>.count.<n>.tmp": a write that was synced but whose rename a power cut undid holds the
// newer content and takes its own name back; one that never finished is dropped.
void TCountSpool::RecoverInterruptedWrites() const {
  for (const auto& file : std::filesystem::directory_iterator(FDirectory)) {
    const std::string name = file.path().filename().string();
    const std::size_t count = name.find(std::string(PendingExtension) + ".");
    if (!file.is_regular_file() || !HasExtension(file.path(), ".tmp") || count == std::string::npos) continue;
    std::error_code error;
    try {
      DecodeSpooledCount(ReadFileToBytes(file.path().string()));
      std::filesystem::rename(file.path(), Path(name.substr(0, count + PendingExtension.size())), error);
    } catch (const std::exception&) {
      std::filesystem::remove(file.path(), error);
    }
  }
}

std::size_t TCountSpool::SetAsideCount() const {
  std::size_t n = 0;
  for (const auto& file : std::filesystem::directory_iterator(FDirectory))
    if (HasExtension(file.path(), RefusedExtension) || HasExtension(file.path(), DamagedExtension)) ++n;
  return n;
}

}  // namespace kvt
