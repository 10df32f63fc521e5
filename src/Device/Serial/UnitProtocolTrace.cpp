// The protocol trace: the ring, its text form, masking and the trace files.
#include "Device/Serial/UnitProtocolTrace.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "DataSet/UnitFormat.h"
#include "DataSet/UnitStreams.h"

namespace kvt {

namespace {

constexpr int64_t NanosecondsPerSecond = 1'000'000'000;

// The layout of a chunk's header in the ring: time at offset 0, channel at 8, direction at 9, data
// size at 10, with the data following at ChunkOverhead (14). Fields are read and written one at a
// time through Get and Put, so the struct's padding never reaches the ring.
struct THeader {
  int64_t Time;
  uint8_t Channel;
  uint8_t Direction;
  uint32_t Size;
};
static_assert(sizeof(int64_t) + 2 + sizeof(uint32_t) == TProtocolTrace::ChunkOverhead);

// Note, and any value outside the enum, prints as '#'.
char DirectionMark(TTraceDirection Direction) {
  switch (Direction) {
    case TTraceDirection::HostToDevice: return '>';
    case TTraceDirection::DeviceToHost: return '<';
    case TTraceDirection::Note: break;
  }
  return '#';
}

// "2024-05-21T10:30:15.123+02:00"
std::string LocalMoment(std::chrono::system_clock::time_point Moment, bool Milliseconds) {
  // Milliseconds are the remainder within the second of the same floored count, so 10.1234 s gives
  // seconds 10 and millis 123.
  const auto since = Moment.time_since_epoch();
  const time_t seconds = static_cast<time_t>(std::chrono::floor<std::chrono::seconds>(since).count());
  const auto millis = std::chrono::floor<std::chrono::milliseconds>(since).count() % 1000;
  tm local{};
  localtime_r(&seconds, &local);
  char stamp[32], zone[8];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  std::strftime(zone, sizeof zone, "%z", &local);
  std::string text = stamp;
  if (Milliseconds) text += Format(".%3.3d", int(millis));
  // strftime's %z gives a sign and four digits; only that five-character form gets a colon
  // inserted ("+0200" becomes "+02:00"), and anything else is appended as it came.
  const std::string offset = zone;  // "+0200"
  return text + (offset.size() == 5 ? offset.substr(0, 3) + ":" + offset.substr(3) : offset);
}

// Truncates to milliseconds: 12'345'678'901 ns gives millis 12345 and the text "+12.345".
std::string SecondsText(int64_t Nanoseconds) {
  const int64_t millis = Nanoseconds / 1'000'000;
  return Format("+%d.%3.3d", millis / 1000, int(millis % 1000));
}

const char HexDigits[] = "0123456789ABCDEF";

// The byte is passed as an unsigned value, as std::isalnum requires.
bool IsWordByte(uint8_t Byte) { return std::isalnum(Byte) != 0; }

// The scale's replies: the trailers and the first two bytes of each reply or packet.
void MaskScaleReplies(std::vector<TTraceChunk*>& Chunks) {
  // Joins the bytes of every device-to-host scale chunk into one stream, remembering each byte's
  // chunk and index so the verdict can be written back. Each request marks where a reply may
  // start. Every reply byte is masked except the first two of the stream, the first two after each
  // request, each 4-byte OK or ER trailer, and the two bytes after a trailer. For example, 41 42
  // 10 20 'O' 'K' CR LF 43 44 55 keeps 41 42, the trailer and 43 44. Request chunks keep the
  // Masked they came with.
  struct TPlace {
    TTraceChunk* Chunk;
    std::size_t Index;
  };
  std::vector<TPlace> places;
  std::vector<uint8_t> stream;
  std::vector<std::size_t> starts;  // where a reply may begin: the stream's start, after a request
  for (TTraceChunk* chunk : Chunks) {
    if (chunk->Direction == TTraceDirection::HostToDevice) {
      starts.push_back(stream.size());
      continue;
    }
    chunk->Masked.assign(chunk->Data.size(), true);
    for (std::size_t i = 0; i < chunk->Data.size(); ++i) {
      places.push_back({chunk, i});
      stream.push_back(chunk->Data[i]);
    }
  }
  std::vector<bool> keep(stream.size(), false);
  auto keepHead = [&](std::size_t From) {
    for (std::size_t i = From; i < std::min(stream.size(), From + 2); ++i) keep[i] = true;
  };
  keepHead(0);
  for (std::size_t start : starts) keepHead(start);
  // A trailer must hold all four bytes, so a final "OK" without CR LF stays masked.
  for (std::size_t i = 0; i + 4 <= stream.size(); ++i) {
    const bool trailer = (stream[i] == 'O' && stream[i + 1] == 'K') || (stream[i] == 'E' && stream[i + 1] == 'R');
    if (!trailer || stream[i + 2] != '\r' || stream[i + 3] != '\n') continue;
    for (std::size_t k = i; k < i + 4; ++k) keep[k] = true;
    keepHead(i + 4);
    // Together with the loop's ++i, this moves past the trailer, so none of its bytes starts
    // another match.
    i += 3;
  }
  for (std::size_t i = 0; i < stream.size(); ++i) places[i].Chunk->Masked[places[i].Index] = !keep[i];
}

// The counter's printout: every run of letters and digits that holds a digit.
void MaskPrintout(std::vector<TTraceChunk*>& Chunks) {
  // A run of letters and digits may span chunks, because run survives from one chunk to the next.
  // The run is masked as a whole only when it holds a digit: in "Total 123 pcs" only "123" is
  // masked, and "A12" is masked entirely. Separator bytes are never masked.
  std::vector<std::pair<TTraceChunk*, std::size_t>> run;
  bool digit = false;
  auto endRun = [&] {
    for (auto& [chunk, index] : run) chunk->Masked[index] = digit;
    run.clear();
    digit = false;
  };
  for (TTraceChunk* chunk : Chunks) {
    chunk->Masked.assign(chunk->Data.size(), false);
    for (std::size_t i = 0; i < chunk->Data.size(); ++i) {
      const uint8_t byte = chunk->Data[i];
      if (!IsWordByte(byte)) {
        endRun();
        continue;
      }
      run.emplace_back(chunk, i);
      digit |= std::isdigit(byte) != 0;
    }
  }
  endRun();
}

}  // namespace

// Any channel other than Scale is named "counter".
std::string_view TraceChannelName(TTraceChannel Channel) noexcept {
  return Channel == TTraceChannel::Scale ? "scale" : "counter";
}

std::optional<TTraceChannel> TraceChannelByName(std::string_view Name) noexcept {
  if (Name == "scale") return TTraceChannel::Scale;
  if (Name == "counter") return TTraceChannel::Counter;
  return std::nullopt;
}

// The steady clock cannot jump like the wall clock; FormatTrace turns these times into wall time
// through a MonotonicNow and WallNow pair.
int64_t TraceNow() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ---- the ring ------------------------------------------------------------------------------------

TProtocolTrace::TProtocolTrace(TTraceLimits Limits, TTraceClock Clock)
    : FLimits(Limits), FClock(std::move(Clock)) {
  // The ring holds at least a header and one data byte, so Append's cut to FRing.size() -
  // ChunkOverhead always keeps a byte and any chunk fits.
  FLimits.Bytes = std::max<std::size_t>(FLimits.Bytes, ChunkOverhead + 1);
}

// A clock given to the constructor replaces TraceNow.
int64_t TProtocolTrace::Now() const noexcept { return FClock ? FClock() : TraceNow(); }

// Writes Size bytes at ring offset At and wraps past the end. With a 100-byte ring, At 95 and Size
// 14, bytes go to 95..99 and then to 0..8. Size must not exceed the ring.
void TProtocolTrace::Put(std::size_t At, const void* Data, std::size_t Size) {
  const auto* bytes = static_cast<const uint8_t*>(Data);
  At %= FRing.size();
  const std::size_t first = std::min(Size, FRing.size() - At);
  std::memcpy(&FRing[At], bytes, first);
  if (Size > first) std::memcpy(&FRing[0], bytes + first, Size - first);
}

void TProtocolTrace::Get(std::size_t At, void* Data, std::size_t Size) const {
  auto* bytes = static_cast<uint8_t*>(Data);
  At %= FRing.size();
  const std::size_t first = std::min(Size, FRing.size() - At);
  std::memcpy(bytes, &FRing[At], first);
  if (Size > first) std::memcpy(bytes + first, &FRing[0], Size - first);
}

// Moves FHead past the oldest chunk (14 bytes plus its data size, wrapping) and frees that much.
// FUsed must be above 0.
void TProtocolTrace::DropOldest() {
  THeader header{};
  Get(FHead, &header.Time, sizeof header.Time);
  Get(FHead + 10, &header.Size, sizeof header.Size);
  const std::size_t size = ChunkOverhead + header.Size;
  FHead = (FHead + size) % FRing.size();
  FUsed -= size;
}

// Drops from the oldest end and stops at the first chunk stamped at or after Time. A later chunk
// with an older stamp stays until one of these drops or DropOldest reaches it.
void TProtocolTrace::DropOlderThan(int64_t Time) {
  while (FUsed > 0) {
    int64_t time = 0;
    Get(FHead, &time, sizeof time);
    if (time >= Time) break;
    DropOldest();
  }
}

// The ring is allocated on first use, not in the constructor. The order is: cut an oversized
// chunk, drop chunks past the age limit, drop the oldest until the new chunk fits, then write it
// after the newest at FHead + FUsed, wrapping. For example, with a 1000-byte ring a 2000-byte
// chunk keeps its last 986 bytes, fills the ring, and pushes out everything older.
void TProtocolTrace::Append(int64_t Time, TTraceChannel Channel, TTraceDirection Direction,
                            std::span<const uint8_t> Data) {
  if (FRing.empty()) FRing.resize(FLimits.Bytes);
  // A chunk larger than the ring keeps its newest bytes.
  if (Data.size() > FRing.size() - ChunkOverhead) Data = Data.last(FRing.size() - ChunkOverhead);
  DropOlderThan(Time - FLimits.Age.count());
  const std::size_t size = ChunkOverhead + Data.size();
  while (FUsed + size > FRing.size()) DropOldest();
  const std::size_t at = FHead + FUsed;
  const uint8_t channel = static_cast<uint8_t>(Channel), direction = static_cast<uint8_t>(Direction);
  const auto length = static_cast<uint32_t>(Data.size());
  Put(at, &Time, sizeof Time);
  Put(at + 8, &channel, 1);
  Put(at + 9, &direction, 1);
  Put(at + 10, &length, sizeof length);
  if (!Data.empty()) Put(at + ChunkOverhead, Data.data(), Data.size());
  FUsed += size;
}

// Empty data records nothing. Append runs under FLock, so chunks from several threads never
// interleave. An allocation failure in Append is swallowed, so recording never throws.
void TProtocolTrace::Record(TTraceChannel Channel, TTraceDirection Direction, std::span<const uint8_t> Data) noexcept {
  if (Data.empty()) return;
  try {
    std::lock_guard lock(FLock);
    if (FEnabled) Append(Now(), Channel, Direction, Data);
  } catch (...) {
    // Without memory for the ring the link goes on untraced.
  }
}

// The text is stored as the chunk's bytes under the Note direction.
void TProtocolTrace::Note(TTraceChannel Channel, std::string_view Text) noexcept {
  Record(Channel, TTraceDirection::Note,
         std::span(reinterpret_cast<const uint8_t*>(Text.data()), Text.size()));
}

// The note goes into the ring first. The listener runs under FListenerLock, not FLock, so the ring
// is not held while it runs.
void TProtocolTrace::Failure(TTraceChannel Channel, std::string_view Reason) noexcept {
  Note(Channel, "failure: " + std::string(Reason));
  try {
    std::lock_guard lock(FListenerLock);
    if (FListener) FListener(Channel, std::string(Reason));
  } catch (...) {
    // A listener that fails must not fail the device link.
  }
}

void TProtocolTrace::SetEnabled(bool On) noexcept {
  std::lock_guard lock(FLock);
  FEnabled = On;
}

bool TProtocolTrace::Enabled() const noexcept {
  std::lock_guard lock(FLock);
  return FEnabled;
}

void TProtocolTrace::SetFailureListener(TTraceFailureListener Listener) {
  std::lock_guard lock(FListenerLock);
  FListener = std::move(Listener);
}

// Walks every chunk from FHead, but keeps only those within the age limit measured from now. Aging
// otherwise happens only in Append, so a ring left idle still holds chunks older than that. Masked
// is left empty.
std::vector<TTraceChunk> TProtocolTrace::Snapshot() const {
  std::lock_guard lock(FLock);
  std::vector<TTraceChunk> chunks;
  const int64_t oldest = Now() - FLimits.Age.count();
  for (std::size_t at = FHead, left = FUsed; left > 0;) {
    THeader header{};
    Get(at, &header.Time, sizeof header.Time);
    Get(at + 8, &header.Channel, 1);
    Get(at + 9, &header.Direction, 1);
    Get(at + 10, &header.Size, sizeof header.Size);
    if (header.Time >= oldest) {
      TTraceChunk& chunk = chunks.emplace_back();
      chunk.Time = header.Time;
      chunk.Channel = static_cast<TTraceChannel>(header.Channel);
      chunk.Direction = static_cast<TTraceDirection>(header.Direction);
      chunk.Data.resize(header.Size);
      if (header.Size > 0) Get(at + ChunkOverhead, chunk.Data.data(), header.Size);
    }
    at = (at + ChunkOverhead + header.Size) % FRing.size();
    left -= ChunkOverhead + header.Size;
  }
  return chunks;
}

void TProtocolTrace::Clear() noexcept {
  std::lock_guard lock(FLock);
  // Only the positions reset; the ring's memory is kept for the next Append.
  FHead = FUsed = 0;
}

std::size_t TProtocolTrace::UsedBytes() const noexcept {
  std::lock_guard lock(FLock);
  return FUsed;
}

// A function-local static: one trace per process, built with default limits on first call.
TProtocolTrace& ProtocolTrace() {
  static TProtocolTrace trace;
  return trace;
}

// ---- the text form ---------------------------------------------------------------------------------

std::string FormatTrace(const std::vector<TTraceChunk>& Chunks, const TTraceTextOptions& Options) {
  // The origin is the earliest chunk time, or MonotonicNow when no chunk is earlier. Its wall time
  // is WallNow minus the elapsed time. For example, with MonotonicNow 100 s, WallNow at 10:30:15
  // and the earliest chunk at 40 s, the origin is 10:29:15, and a chunk at 42.5 s prints "+2.500".
  int64_t origin = Options.MonotonicNow;
  for (const TTraceChunk& chunk : Chunks) origin = std::min(origin, chunk.Time);
  const auto originWall =
      Options.WallNow - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            std::chrono::nanoseconds(Options.MonotonicNow - origin));
  std::string text = "# KVT protocol trace 1\n";
  if (!Options.Program.empty()) text += "# program " + Options.Program + "\n";
  text += "# written " + LocalMoment(Options.WallNow, false) + "\n";
  if (!Options.Reason.empty()) text += "# reason " + Options.Reason + "\n";
  text += "# origin " + LocalMoment(originWall, true) + "\n";
  text += std::string("# masked ") + (Options.Masked ? "yes" : "no") + "\n";
  text += "# one line per chunk: seconds after the origin, > host to device, < device to host, # a note\n";
  // Scale comes first, then counter. A section header appears only for a channel that has chunks,
  // and chunks keep their given order within it.
  for (TTraceChannel channel : {TTraceChannel::Scale, TTraceChannel::Counter}) {
    bool any = false;
    for (const TTraceChunk& chunk : Chunks) {
      if (chunk.Channel != channel) continue;
      if (!any) text += "\n[" + std::string(TraceChannelName(channel)) + "]\n";
      any = true;
      text += SecondsText(chunk.Time - origin);
      text += ' ';
      text += DirectionMark(chunk.Direction);
      if (chunk.Direction == TTraceDirection::Note) {
        std::string note(chunk.Data.begin(), chunk.Data.end());
        // Line breaks in a note become spaces, so each chunk stays on one line as ParseTrace reads
        // it.
        std::replace_if(note.begin(), note.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
        text += ' ' + note + '\n';
        continue;
      }
      for (std::size_t i = 0; i < chunk.Data.size(); ++i) {
        text += ' ';
        // An empty Masked means nothing is masked; otherwise Masked must be as long as Data.
        if (!chunk.Masked.empty() && chunk.Masked[i]) {
          text += "..";
        } else {
          text += HexDigits[chunk.Data[i] >> 4];
          text += HexDigits[chunk.Data[i] & 0xF];
        }
      }
      text += '\n';
    }
  }
  return text;
}

// Joins the data of the matching chunks in file order; a masked byte appears as the 0 that
// ParseTrace stored for "..".
std::vector<uint8_t> TTraceFile::Stream(TTraceChannel Channel, TTraceDirection Direction) const {
  std::vector<uint8_t> bytes;
  for (const TTraceChunk& chunk : Chunks)
    if (chunk.Channel == Channel && chunk.Direction == Direction)
      bytes.insert(bytes.end(), chunk.Data.begin(), chunk.Data.end());
  return bytes;
}

namespace {

// "+12.345" as nanoseconds; false when it is no such time.
bool ParseSeconds(std::string_view Text, int64_t& Nanoseconds) {
  // For "+12.345": whole 12, fraction 3e8 + 4e7 + 5e6, giving 12'345'000'000 ns. A tenth fraction
  // digit finds scale at 1 and fails, so at most nine are read. "+12." parses as 12 s.
  if (Text.size() < 2 || Text[0] != '+') return false;
  Text.remove_prefix(1);
  const std::size_t dot = Text.find('.');
  int64_t whole = 0, fraction = 0;
  const std::string_view head = Text.substr(0, dot);
  if (head.empty() || std::from_chars(head.data(), head.data() + head.size(), whole).ptr != head.data() + head.size())
    return false;
  int64_t scale = NanosecondsPerSecond;
  if (dot != std::string_view::npos) {
    for (char c : Text.substr(dot + 1)) {
      if (!std::isdigit(static_cast<unsigned char>(c)) || scale == 1) return false;
      scale /= 10;
      fraction += (c - '0') * scale;
    }
  }
  Nanoseconds = whole * NanosecondsPerSecond + fraction;
  return true;
}

// Gives -1 for anything other than a hex digit, in either case.
int HexValue(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  return -1;
}

}  // namespace

// Reads line by line and strips a trailing CR. "# key value" lines fill Header, and a repeated key
// keeps its last value. "[name]" lines set the channel for the chunks that follow. Each other line
// is a time, a blank, a direction mark, a blank, then the payload. Any malformed line throws
// std::invalid_argument naming its line number and its first 60 characters.
TTraceFile ParseTrace(std::string_view Text) {
  TTraceFile file;
  std::optional<TTraceChannel> channel;
  int number = 0;
  while (!Text.empty()) {
    const std::size_t end = Text.find('\n');
    std::string_view line = Text.substr(0, end);
    Text.remove_prefix(end == std::string_view::npos ? Text.size() : end + 1);
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto fail = [&](const char* Why) {
      throw std::invalid_argument(Format("trace line %d: %s: %s", number, Why, std::string(line.substr(0, 60))));
    };
    if (line.empty()) continue;
    if (line[0] == '#') {
      // Skips "# ", so "# reason manual" stores key "reason" with value "manual". A header line
      // with no further blank is ignored.
      const std::string_view body = line.substr(std::min<std::size_t>(2, line.size()));
      const std::size_t blank = body.find(' ');
      if (blank != std::string_view::npos) file.Header[std::string(body.substr(0, blank))] = body.substr(blank + 1);
      continue;
    }
    if (line.front() == '[' && line.back() == ']') {
      channel = TraceChannelByName(line.substr(1, line.size() - 2));
      if (!channel) fail("unknown section");
      continue;
    }
    if (!channel) fail("a chunk before the first section");
    const std::size_t blank = line.find(' ');
    TTraceChunk chunk;
    chunk.Channel = *channel;
    if (blank == std::string_view::npos || !ParseSeconds(line.substr(0, blank), chunk.Time) ||
        line.size() < blank + 2)
      fail("no time and direction");
    const char mark = line[blank + 1];
    std::string_view rest = line.substr(std::min(line.size(), blank + 3));
    if (mark == '#') {
      chunk.Direction = TTraceDirection::Note;
      chunk.Data.assign(rest.begin(), rest.end());
    } else if (mark == '>' || mark == '<') {
      chunk.Direction = mark == '>' ? TTraceDirection::HostToDevice : TTraceDirection::DeviceToHost;
      bool masked = false;
      // Pairs sit at every third character, and each must be followed by a blank or the line's
      // end. "AB .. 0C" gives Data {AB, 00, 0C} and Masked {false, true, false}.
      for (std::size_t i = 0; i < rest.size(); i += 3) {
        if (i + 2 > rest.size() || (i + 2 < rest.size() && rest[i + 2] != ' ')) fail("bytes are not hex pairs");
        if (rest.substr(i, 2) == "..") {
          chunk.Data.push_back(0);
          // Bytes read before the first ".." get false entries here. Masked stays empty when a
          // line has no "..".
          chunk.Masked.resize(chunk.Data.size() - 1, false);
          chunk.Masked.push_back(true);
          masked = true;
          continue;
        }
        const int high = HexValue(rest[i]), low = HexValue(rest[i + 1]);
        if (high < 0 || low < 0) fail("bytes are not hex pairs");
        chunk.Data.push_back(static_cast<uint8_t>(high * 16 + low));
      }
      if (masked) chunk.Masked.resize(chunk.Data.size(), false);
    } else {
      fail("the direction is none of > < #");
    }
    file.Chunks.push_back(std::move(chunk));
  }
  return file;
}

// Notes are never masked. Scale chunks of both directions go through MaskScaleReplies, and the
// counter's replies through MaskPrintout.
void MaskTraceData(std::vector<TTraceChunk>& Chunks) {
  std::vector<TTraceChunk*> scale, printout;
  for (TTraceChunk& chunk : Chunks) {
    if (chunk.Direction == TTraceDirection::Note) continue;
    if (chunk.Channel == TTraceChannel::Scale) scale.push_back(&chunk);
    else if (chunk.Direction == TTraceDirection::DeviceToHost) printout.push_back(&chunk);
    else chunk.Masked.assign(chunk.Data.size(), true);  // nothing is ever sent to a counter
  }
  MaskScaleReplies(scale);
  MaskPrintout(printout);
}

// ---- the files ------------------------------------------------------------------------------------

TTraceArchive::TTraceArchive(TOptions Options) : FOptions(std::move(Options)) {}

// Allows one write at a time. While one is pending nothing is returned. Otherwise the write is
// marked pending and the call returns now, or the last write plus MinInterval when that is later.
// With MinInterval 60 s and the last write at 100 s, a call at 130 s gets 160 s. Write clears the
// mark.
std::optional<std::chrono::steady_clock::time_point> TTraceArchive::Due(std::chrono::steady_clock::time_point Now) {
  if (FPending) return std::nullopt;
  FPending = true;
  if (!FLast || Now - *FLast >= FOptions.MinInterval) return Now;
  return *FLast + FOptions.MinInterval;
}

namespace {

constexpr std::string_view TraceFilePrefix = "trace-";
constexpr std::string_view TraceFileSuffix = ".txt";
constexpr std::size_t TraceStampLength = 15;  // "20240521-103015"

// Where a trace file's name puts it in time: its stamp, then its number within the second
// (the first of a second has none and counts as 1). By name alone "-2.txt" would sort before
// ".txt" and "-10" before "-9". A name of another form goes by its text, before the numbered
// ones of the same text.
std::pair<std::string_view, unsigned long> TraceFileOrder(std::string_view Name) {
  // The name must carry the prefix and suffix, as Files ensures. Stem S gives (S, 1), "S-2" gives
  // (S, 2), and "S-10" gives (S, 10), which sorts after 9. A bad number, as in "S-x", gives (stem,
  // 0).
  std::string_view stem = Name.substr(TraceFilePrefix.size(), Name.size() - TraceFilePrefix.size() - TraceFileSuffix.size());
  if (stem.size() == TraceStampLength) return {stem, 1};
  if (stem.size() > TraceStampLength + 1 && stem[TraceStampLength] == '-') {
    const std::string_view number = stem.substr(TraceStampLength + 1);
    unsigned long value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error == std::errc() && end == number.data() + number.size()) return {stem.substr(0, TraceStampLength), value};
  }
  return {stem, 0};
}

}  // namespace

// Directory errors go to the error code, so a missing directory gives an empty list. Only regular
// files with the prefix and suffix are listed, oldest first by TraceFileOrder, as full paths.
std::vector<std::string> TTraceArchive::Files(const std::string& Directory) {
  std::vector<std::filesystem::path> paths;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(Directory, error)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(TraceFilePrefix) && name.ends_with(TraceFileSuffix) && entry.is_regular_file(error))
      paths.push_back(entry.path());
  }
  std::sort(paths.begin(), paths.end(), [](const std::filesystem::path& A, const std::filesystem::path& B) {
    const std::string a = A.filename().string();
    const std::string b = B.filename().string();
    return TraceFileOrder(a) < TraceFileOrder(b);
  });
  std::vector<std::string> files;
  for (const std::filesystem::path& path : paths) files.push_back(path.string());
  return files;
}

std::string TTraceArchive::Write(const std::vector<TTraceChunk>& Chunks, const TTraceTextOptions& Text,
                                 std::chrono::steady_clock::time_point Now) {
  // The scheduling state is reset before any file work, so a failed write does not leave Due
  // blocked.
  FPending = false;
  FLast = Now;
  std::filesystem::create_directories(FOptions.Directory);
  const time_t seconds = std::chrono::system_clock::to_time_t(Text.WallNow);
  tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  // After the newest of this second, never in a gap pruning left: a reused name would sort
  // among the oldest and go at once.
  unsigned long newest = 0;
  for (const std::string& file : Files(FOptions.Directory)) {
    const std::string name = std::filesystem::path(file).filename().string();
    const auto [fileStamp, number] = TraceFileOrder(name);
    // Counts only files of this second. If S and S-2 exist, newest is 2 and the new file is S-3.
    // With none, the name has no number, and the next one gets "-2" because the first counts as 1.
    if (fileStamp == stamp) newest = std::max(newest, number);
  }
  const std::filesystem::path path =
      std::filesystem::path(FOptions.Directory) /
      (newest == 0 ? Format("trace-%s.txt", stamp) : Format("trace-%s-%u.txt", stamp, newest + 1));
  const std::string content = FormatTrace(Chunks, Text);
  TAtomicFileStream out(path.string());
  out.WriteBuffer(content.data(), content.size());
  out.Commit();
  std::vector<std::string> files = Files(FOptions.Directory);
  // Files lists the oldest first, so this removes all but the newest Keep files, the new one
  // included. With 12 files and Keep 10, the first two go. Failed removals are ignored.
  for (std::size_t i = 0; i + FOptions.Keep < files.size(); ++i) {
    std::error_code error;
    std::filesystem::remove(files[i], error);
  }
  return path.string();
}

// Goes up two levels from the log base name and adds "trace": "a/logs/app" gives "a/trace".
std::string TraceDirectoryBeside(std::string_view LogBaseName) {
  const std::filesystem::path logs = std::filesystem::path(LogBaseName).parent_path();
  return (logs.parent_path() / "trace").string();
}

}  // namespace kvt
