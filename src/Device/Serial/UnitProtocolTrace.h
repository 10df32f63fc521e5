#pragma once
// The raw protocol trace: every byte to and from the scale and the money counter, with a
// monotonic time stamp and its direction, kept in a bounded ring in memory at all times
// (the last 10 minutes or 4 MB, whichever limit is reached first). When a device link
// fails, or when someone asks, the ring becomes a plain-text file a support desk can read
// and a test can replay (docs/ProtocolTrace.md has the format):
//
//   # KVT protocol trace 1
//   [scale]
//   +0.000 # connected /dev/ttyACM0 (COM1) at 9600 8N1
//   +0.105 > 24 4D 53 06
//   +0.112 < 00 CA 4F 4B 0D 0A
//
// The taps: the serial port service ("SERIAL") records the scale's frames as it writes
// them and the bytes it reads; TSerial's reader records the money counter's bytes. Both
// call Record on their own thread; it takes a mutex and copies the bytes into one
// preallocated buffer, so it allocates nothing once the ring exists.
//
//   ProtocolTrace().Record(TTraceChannel::Scale, TTraceDirection::DeviceToHost, bytes);
//   ProtocolTrace().Failure(TTraceChannel::Scale, "the scale did not answer");   // a note, and the listener
//   std::string text = FormatTrace(ProtocolTrace().Snapshot(), {.Reason = "asked for"});

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kvt {

enum class TTraceChannel : uint8_t { Scale, Counter };
// ">" the host wrote, "<" the device sent, "#" a note in words (a port opened, closed,
// the failure that had the trace written).
enum class TTraceDirection : uint8_t { HostToDevice, DeviceToHost, Note };

// "scale", "counter": the section names of the file.
std::string_view TraceChannelName(TTraceChannel Channel) noexcept;
std::optional<TTraceChannel> TraceChannelByName(std::string_view Name) noexcept;

struct TTraceChunk {
  int64_t Time = 0;  // nanoseconds of the monotonic clock (in a read file: since its origin)
  TTraceChannel Channel = TTraceChannel::Scale;
  TTraceDirection Direction = TTraceDirection::DeviceToHost;
  std::vector<uint8_t> Data;    // the bytes; a note's text
  std::vector<bool> Masked;     // empty, or one flag per byte: shown as ".."
};

struct TTraceLimits {
  std::chrono::nanoseconds Age = std::chrono::minutes(10);
  // Bytes of the ring: each chunk takes its data and a header of ChunkOverhead bytes.
  std::size_t Bytes = 4u << 20;
};

// A clock of nanoseconds; the default is std::chrono::steady_clock.
using TTraceClock = std::function<int64_t()>;
int64_t TraceNow() noexcept;

// Called with the channel and the reason on the thread that saw the failure; it must only
// hand the work on (the application posts it to its GUI thread).
using TTraceFailureListener = std::function<void(TTraceChannel Channel, const std::string& Reason)>;

class TProtocolTrace {
public:
  static constexpr std::size_t ChunkOverhead = 14;  // time, channel, direction, length

  explicit TProtocolTrace(TTraceLimits Limits = {}, TTraceClock Clock = {});
  TProtocolTrace(const TProtocolTrace&) = delete;
  TProtocolTrace& operator=(const TProtocolTrace&) = delete;

  // Any thread. Nothing happens while the trace is switched off.
  void Record(TTraceChannel Channel, TTraceDirection Direction, std::span<const uint8_t> Data) noexcept;
  void Note(TTraceChannel Channel, std::string_view Text) noexcept;
  // A device link failed: a note, then the listener (also while switched off: a failure
  // is worth a file of what the ring holds).
  void Failure(TTraceChannel Channel, std::string_view Reason) noexcept;

  void SetEnabled(bool On) noexcept;
  bool Enabled() const noexcept;
  void SetFailureListener(TTraceFailureListener Listener);
  // The chunks within the limits, oldest first.
  std::vector<TTraceChunk> Snapshot() const;
  void Clear() noexcept;
  // Bytes the chunks take now, headers included.
  std::size_t UsedBytes() const noexcept;
  const TTraceLimits& Limits() const noexcept { return FLimits; }

private:
  void Append(int64_t Time, TTraceChannel Channel, TTraceDirection Direction, std::span<const uint8_t> Data);
  void DropOlderThan(int64_t Time);
  void DropOldest();
  void Put(std::size_t At, const void* Data, std::size_t Size);
  void Get(std::size_t At, void* Data, std::size_t Size) const;
  int64_t Now() const noexcept;

  TTraceLimits FLimits;
  TTraceClock FClock;
  mutable std::mutex FLock;
  std::vector<uint8_t> FRing;  // allocated with the first chunk
  std::size_t FHead = 0;       // offset of the oldest chunk
  std::size_t FUsed = 0;
  bool FEnabled = true;
  TTraceFailureListener FListener;
  std::mutex FListenerLock;
};

// The ring of the process: every tap records into it.
TProtocolTrace& ProtocolTrace();

// ---- the text form --------------------------------------------------------------------------

struct TTraceTextOptions {
  std::string Program;  // "kvt 1.2.0"
  std::string Reason;   // why it was written ("asked for", "the scale did not answer")
  bool Masked = false;  // the data bytes were masked (MaskTraceData)
  // The moment of writing on both clocks, so the origin can be named in local time.
  std::chrono::system_clock::time_point WallNow = std::chrono::system_clock::now();
  int64_t MonotonicNow = TraceNow();
};

// The file: comment lines, then one section per channel ("[scale]", "[counter]") with one
// line per chunk, "+12.345 > 1B 53 ...", times in seconds after the first chunk.
std::string FormatTrace(const std::vector<TTraceChunk>& Chunks, const TTraceTextOptions& Options);

// A trace file read back: its header values ("origin", "reason", ...) and its chunks in
// file order, times in nanoseconds after the origin.
struct TTraceFile {
  std::map<std::string, std::string> Header;
  std::vector<TTraceChunk> Chunks;
  // The bytes one channel sent in one direction, in order (masked bytes as they are: 0).
  std::vector<uint8_t> Stream(TTraceChannel Channel, TTraceDirection Direction) const;
};
// Raises std::invalid_argument naming the line that cannot be read.
TTraceFile ParseTrace(std::string_view Text);

// Marks what may say what was counted, keeping what shows how the devices talked: the
// scale's requests whole, of its replies the OK/ER trailers and the two bytes that start
// each reply or packet; of the counter's printout every byte but the words that hold a
// digit (amounts, counts, serial numbers, dates). Lengths and times stay.
void MaskTraceData(std::vector<TTraceChunk>& Chunks);

// ---- the files the application keeps ----------------------------------------------------------

// The trace files of a program in a folder: at most one a minute when a link fails, the
// newest Keep kept. Pure but for the files: the caller decides when to write.
class TTraceArchive {
public:
  struct TOptions {
    std::string Directory;
    std::size_t Keep = 20;
    std::chrono::seconds MinInterval{60};
  };
  explicit TTraceArchive(TOptions Options);

  // When a file for a failure may be written: now (Now itself) or later; nothing when one
  // is due already.
  std::optional<std::chrono::steady_clock::time_point> Due(std::chrono::steady_clock::time_point Now);
  // Writes the chunks as a new file (a temporary file renamed), removes the oldest beyond
  // Keep and returns the path. Raises what the file system raises.
  std::string Write(const std::vector<TTraceChunk>& Chunks, const TTraceTextOptions& Text,
                    std::chrono::steady_clock::time_point Now);
  // A written file's name: "trace-20240521-103015.txt" (a second one within the same
  // second gets "-2", ...). The trace files of Directory, oldest first: in the order of
  // their stamps, then of their numbers within the second.
  static std::vector<std::string> Files(const std::string& Directory);
  const TOptions& Options() const { return FOptions; }

private:
  TOptions FOptions;
  std::optional<std::chrono::steady_clock::time_point> FLast;
  bool FPending = false;
};

// "$XDG_STATE_HOME/kvt/trace" beside the log folder: the log base name's folder's sibling.
std::string TraceDirectoryBeside(std::string_view LogBaseName);

}  // namespace kvt
