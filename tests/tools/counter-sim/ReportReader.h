// An independent reader of money-counter printouts, written from the printer link's
// line-intake rules (markers, masks, token forms, the sum check and the delivery points),
// so that the simulator's printouts are checked against what KVT will look for.
//
// Two choices differ from a literal reading of those rules, both to check the printout
// rather than to copy the receiver: the ESC "!" header marker is also looked for on the
// line before trimming (trimming removes the ESC), and a blank line is skipped rather than
// ending an intake round (here all bytes are at hand at once).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kvt::simtest {

struct TReadRow {
  long long denomination;  // hundredths
  long long count;
  long long value;         // hundredths
  bool operator==(const TReadRow&) const = default;
};

struct TReadSerial {
  std::string currency;
  long long denomination;  // hundredths
  std::string serial;
  bool operator==(const TReadSerial&) const = default;
};

struct TReadResult {
  std::string source;
  std::string currency;
  std::vector<TReadRow> rows;
  std::vector<TReadSerial> serials;
};

class TReportReader {
public:
  void Feed(std::string_view bytes);
  // The end of the input: an armed delivery deadline passes.
  void Finish();
  const std::vector<TReadResult>& Results() const { return FResults; }

private:
  enum TState { psHeader, psDashLine1, psContent, psSum, psCurrency, psCurrency2, psCurrency3, psDateTime, psSerial, psWait, ps3170 };

  void Line(const std::string& raw);
  void Header(const std::string& line, const std::string& raw);
  void Line3170(const std::string& line);
  bool CountLine(const std::string& line);
  bool SerialLine(const std::string& line);
  bool Add(const std::string& currency, long long denomination, long long count, long long value);
  void Arm();
  void Deliver();
  void Reset();

  TState FState = psHeader;
  std::string FSource = "3590";
  std::string FCurrency;
  std::vector<TReadRow> FRows;
  std::vector<TReadSerial> FSerials;
  bool FArmed = false;
  std::string FPending;
  std::vector<TReadResult> FResults;
};

}  // namespace kvt::simtest
