/*
 * Turns a recorded protocol trace into request and reply exchanges and answers the host's frames
 * from them. ReadReplayTrace reads the "[scale]" section through ParseLine, gathers host bytes
 * until ScanHostInput cuts a whole frame, opens one exchange per frame and hangs each later device
 * chunk on the newest exchange with a pause from Pause. TReplay::Answer hands the exchanges out in
 * order, its FNext cursor only moving forward.
 */
#include "ScaleReplay.h"

#include "support/SimCommon.h"
#include "support/SimPacedWriter.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace kvt::sim::scale {

namespace {

struct TTraceLine {
  double seconds = 0;
  char direction = '#';
  TBytes bytes;
};

// "+12.345 > 24 4D 53 06": time, direction, bytes ("..", a masked byte, reads as 0).
TTraceLine ParseLine(std::string_view line, int number) {
  // Every read error becomes one invalid_argument naming the line's position in the whole text,
  // with blank and skipped lines counted.
  auto fail = [&] { throw std::invalid_argument("trace line " + std::to_string(number) + " cannot be read"); };
  TTraceLine parsed;
  const std::size_t blank = line.find(' ');
  if (line.size() < 3 || line[0] != '+' || blank == std::string_view::npos || blank + 1 >= line.size()) fail();
  try {
    parsed.seconds = std::stod(std::string(line.substr(1, blank - 1)));
  } catch (const std::exception&) {
    fail();
  }
  parsed.direction = line[blank + 1];
  if (parsed.direction == '#') return parsed;
  if (parsed.direction != '>' && parsed.direction != '<') fail();
  std::string hex(line.substr(blank + 2));
  std::replace(hex.begin(), hex.end(), '.', '0');
  try {
    parsed.bytes = ParseHex(hex);
  } catch (const std::exception&) {
    fail();
  }
  return parsed;
}

// The pause is the time between the two stamps minus what the chunk's own bytes took to send,
// never below zero, so a large chunk stamped soon after the one before gets no pause.
TMillis Pause(double from, double to, std::size_t bytes) {
  // A chunk is stamped when its last byte arrived; the line took its own time before that.
  const auto gap = std::chrono::duration_cast<TMillis>(std::chrono::duration<double>(to - from) -
                                                       kByteTime * static_cast<long>(bytes));
  return std::max(gap, TMillis(0));
}

}  // namespace

std::vector<TReplayExchange> ReadReplayTrace(std::string_view text) {
  std::vector<TReplayExchange> exchanges;
  TBytes pending;        // the host's bytes not yet a whole frame
  double last = 0;       // the time of the request or reply chunk before
  bool inScale = false;
  int number = 0;
  // Lines split on '\n' with a trailing '\r' dropped, and the last line may lack a newline. Only
  // lines after a "[scale]" header are read; any other bracketed header ends the section.
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      inScale = line == "[scale]";
      continue;
    }
    if (!inScale) continue;
    TTraceLine chunk = ParseLine(line, number);
    if (chunk.direction == '>') {
      pending.insert(pending.end(), chunk.bytes.begin(), chunk.bytes.end());
      // One host chunk may finish several frames or only part of one. Whole frames and anything
      // else are cut from the front, only frames open an exchange, and a partial frame waits for
      // the next host chunk.
      for (;;) {
        const TFrameScan scan = ScanHostInput(pending);
        if (scan.status == fsNeedMore) break;
        const TBytes frame(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(scan.length));
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(scan.length));
        if (scan.status == fsFrame) exchanges.push_back({frame, scan.request, {}});
      }
      // The scale answers once the request's last byte has crossed the line.
      last = chunk.seconds + std::chrono::duration<double>(kByteTime * static_cast<long>(chunk.bytes.size())).count();
    } else if (chunk.direction == '<' && !exchanges.empty()) {
      // Device bytes before the first request are dropped. The first reply's pause runs from the
      // end of the request's last chunk, later ones from the previous reply chunk's stamp.
      exchanges.back().replies.push_back({Pause(last, chunk.seconds, chunk.bytes.size()), std::move(chunk.bytes)});
      last = chunk.seconds;
    }
  }
  return exchanges;
}

// An exact match at the cursor is the usual case. Otherwise the first later exchange of the same
// kind is taken and the cursor jumps past it, so any exchanges between are never replayed.
TReplay::TAnswer TReplay::Answer(TScaleRequest kind, std::span<const std::uint8_t> frame) {
  const std::string got = ToHex(frame);
  if (FNext < FExchanges.size() && std::ranges::equal(FExchanges[FNext].request, frame))
    return {&FExchanges[FNext++], "replay: " + got};
  for (std::size_t i = FNext; i < FExchanges.size(); ++i) {
    if (FExchanges[i].kind != kind) continue;
    const std::string expected = FNext < FExchanges.size() ? ToHex(FExchanges[FNext].request) : "nothing";
    FNext = i + 1;
    return {&FExchanges[i], "replay: " + got + " differs from the recording (" + expected +
                                "); answered with the next recorded " + std::string(RequestInfo(kind).name) +
                                " reply"};
  }
  // With no match the cursor stays put, so a later request can still take the exchange it was at.
  return {nullptr, "replay: " + got + " differs from the recording and no recorded " +
                       std::string(RequestInfo(kind).name) + " is left; not answered"};
}

}  // namespace kvt::sim::scale
