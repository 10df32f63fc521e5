/*
 * Turns a byte stream of printed count reports into results, each holding a source, a currency,
 * denomination rows and serial rows. Feed cuts the stream into lines, and Line trims and
 * upper-cases each one before dispatching on FState. Header recognises a report's first line and
 * picks the next state, while CountLine parses rows in the layout of FSource and checks each
 * through Add. A report that passes its checks is armed; a '736-R' report is delivered at once,
 * and other armed reports wait for the end of the serial list, the next header's Reset or Finish,
 * so callers must call Finish after the last Feed.
 */
#include "tools/counter-sim/ReportReader.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <numeric>

namespace kvt::simtest {

namespace {

// Every byte up to 0x20 counts as blank, control bytes such as escape included, so Trim strips
// them from both ends.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 0x20; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool StartsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }
bool Contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

std::string Trim(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

// "9" matches a digit, every other character itself.
bool MatchesMask(std::string_view text, std::string_view mask) {
  if (text.size() != mask.size()) return false;
  for (std::size_t i = 0; i < mask.size(); ++i)
    if (mask[i] == '9' ? !IsDigit(text[i]) : text[i] != mask[i]) return false;
  return true;
}

// Splits a line into at most ten tokens: digit runs keep their dots, letter runs stop at the first
// non-letter, and any other non-blank character ends the scan. For example, 'SUM0 12 600' gives
// SUM, 0, 12 and 600, and '12:00' gives only 12.
std::vector<std::string> CountTokens(const std::string& line) {
  std::vector<std::string> tokens;
  std::size_t i = 0;
  while (tokens.size() < 10 && i < line.size()) {
    char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
    } else if (IsDigit(c) || IsLetter(c)) {
      std::size_t j = i;
      while (j < line.size() && (IsDigit(c) ? IsDigit(line[j]) || line[j] == '.' : IsLetter(line[j]))) ++j;
      tokens.push_back(line.substr(i, j - i));
      i = j;
    } else {
      break;
    }
  }
  return tokens;
}

long long Integer(const std::string& token) {
  // -1 marks a token that is not a plain run of digits; Add rejects any negative field, so the
  // whole row fails.
  if (token.empty() || !std::all_of(token.begin(), token.end(), IsDigit)) return -1;
  return std::atoll(token.c_str());
}

long long DecimalHundredths(const std::string& token) {
  char* end = nullptr;
  double value = std::strtod(token.c_str(), &end);
  if (token.empty() || *end != '\0') return -1;  // -0.01 × 100
  // Rounding instead of truncating matters because a decimal such as 0.29 has no exact binary
  // value, and times 100 it can land just below 29.
  return static_cast<long long>(std::nearbyint(value * 100));
}

}  // namespace

void TReportReader::Feed(std::string_view bytes) {
  // Bytes after the last newline wait in FPending for the next Feed; Finish does not parse them.
  FPending.append(bytes);
  std::size_t end;
  while ((end = FPending.find('\n')) != std::string::npos) {
    std::string raw = FPending.substr(0, end);
    FPending.erase(0, end + 1);
    Line(raw);
  }
}

void TReportReader::Finish() {
  if (FArmed) {
    FArmed = false;
    Deliver();
  }
}

void TReportReader::Line(const std::string& raw) {
  std::string line = Trim(raw);
  std::transform(line.begin(), line.end(), line.begin(), [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
  if (line.empty()) return;
  // Trim has already removed outer carriage returns, so this keeps only the text after an interior
  // one, except on lines containing escape followed by D.
  if (!Contains(line, "\x1b" "D") && Contains(line, "\r")) line = line.substr(line.find('\r') + 1);
  switch (FState) {
    case psHeader: return Header(line, raw);
    case psDashLine1: FState = StartsWith(line, "----") ? psContent : psHeader; return;
    case psContent:
      // The first row that fails to parse abandons the report without arming it.
      if (StartsWith(line, "----")) {
        FState = psSum;
      } else if (!CountLine(line)) {
        FState = psHeader;
      }
      return;
    case psSum: {
      // The total line is rewritten as a row with currency SUM: 'TOTAL 12 600' becomes 'SUM0 12
      // 600', with four tokens. For '736-R', 'TOT 12 600' becomes 'SUM 12 600', with three tokens.
      // Any other line gets 'SUM0 ' in front.
      std::string sum = StartsWith(line, "TOTAL")                          ? "SUM0" + line.substr(5)
                        : StartsWith(line, "TOT") && FSource == "736-R" ? "SUM" + line.substr(3)
                                                                          : "SUM0 " + line;
      bool matched = CountLine(sum);
      if (matched) Arm();
      // Disarming after Deliver keeps the next Reset from delivering the same '736-R' report a
      // second time.
      if (FSource == "736-R") {
        if (matched) Deliver();
        FArmed = false;
        FState = psHeader;
      } else {
        FState = psWait;
      }
      return;
    }
    case psCurrency:
    case psCurrency2:
      // psCurrency follows an escape-and-! header and means 3680, while psCurrency2 follows a bare
      // date-time line and means 736-R.
      FSource = FState == psCurrency ? "3680" : "736-R";
      if (line.size() == 3 || line.size() == 4) {
        FCurrency = line;
        FState = psDateTime;
      } else {
        FState = psHeader;
      }
      return;
    case psCurrency3: FSource = "3390"; CountLine(line); return;
    case psDateTime: FState = StartsWith(line, "DENO") ? psDashLine1 : psHeader; return;
    case psSerial:
      // The first line that is neither a serial row nor a dash line ends the list and delivers an
      // armed report.
      if (!SerialLine(line)) {
        if (FArmed) {
          FArmed = false;
          Deliver();
        }
        FState = psHeader;
      }
      return;
    case psWait: if (Contains(line, "SERIAL")) FState = psSerial; return;
    case ps3170: Line3170(line); return;
  }
}

void TReportReader::Header(const std::string& line, const std::string& raw) {
  // Reset delivers any armed report first, so a new header also closes the report before it.
  Reset();
  TState next = psHeader;
  if (StartsWith(line, "DENO")) next = psDashLine1;
  // Trim strips a leading escape byte as blank, so the untrimmed raw line is tested too.
  if (StartsWith(line, "\x1b!") || StartsWith(raw, "\x1b!")) next = psCurrency;
  if (MatchesMask(line, "9999-99-99 99:99")) next = psCurrency2;
  if (Contains(line, "TOTAL:")) next = ps3170;
  // Later tests override earlier ones: a line ending in the 50-character DATE/TIME mask wins over
  // SERIAL, and SERIAL wins over TOTAL:.
  if (Contains(line, "SERIAL")) next = psSerial;
  if (line.size() > 49 && MatchesMask(std::string_view(line).substr(line.size() - 50), "DATE:        99/99/9999         TIME:        99:99"))
    next = psCurrency3;
  FState = next;
  if (next == ps3170) {
    FSource = "3170";
    FCurrency = "EUR";
    std::string cut = Trim(line.substr(0, line.find('\x1b')));
    if (!cut.empty() && IsDigit(cut[0])) Line3170(cut);
  }
}

void TReportReader::Line3170(const std::string& line) {
  if (StartsWith(line, "TIME:")) {
    if (!FRows.empty()) {
      Deliver();
    } else {
      Reset();
    }
    FState = psHeader;
    FArmed = false;
    return;
  }
  CountLine(line);
}

bool TReportReader::CountLine(const std::string& line) {
  std::vector<std::string> t = CountTokens(line);
  // '736-R' amounts are whole units scaled to hundredths: '50 12 600' gives 5000, 12 and 60000.
  // Outside psContent the same three tokens form the sum line, whose first token is ignored.
  if (FSource == "736-R") {
    if (t.size() != 3) return false;
    if (FState == psContent) return Add(FCurrency, Integer(t[0]) * 100, Integer(t[1]), Integer(t[2]) * 100);
    return Add("SUM", 0, Integer(t[1]), Integer(t[2]) * 100);
  }
  if (FSource == "3170") {
    if (t.size() != 4) return false;
    // The first token is skipped and the amounts are decimals: '1 0.50 10 5.00' gives 50, 10 and
    // 500.
    return Add(FCurrency, DecimalHundredths(t[1]), Integer(t[2]), DecimalHundredths(t[3]));
  }
  if (FSource == "3390") {
    if (t.size() == 3) {
      if (t[1] == "QUANTITY") {
        FCurrency = t[0];
        return false;
      }
      return Add(FCurrency, Integer(t[0]) * 100, Integer(t[1]), Integer(t[2]) * 100);
    }
    // A single token ends the block: SUM delivers the rows and any other word drops them, and both
    // return to header search.
    if (t.size() == 1) {
      bool sum = t[0] == "SUM";
      if (sum) Deliver();
      FRows.clear();
      FState = psHeader;
      return sum;
    }
    return true;
  }
  if (t.size() != 4) return false;
  return Add(t[0], Integer(t[1]) * 100, Integer(t[2]), Integer(t[3]) * 100);
}

bool TReportReader::SerialLine(const std::string& line) {
  std::vector<std::string> tokens;
  // Here tokens mix letters, digits and '*' freely, and any other non-blank character rejects the
  // line.
  for (std::size_t i = 0; tokens.size() < 10 && i < line.size();) {
    char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
    } else if (c == '-') {
      return true;  // a dash line: parsed, nothing added
    } else if (IsDigit(c) || IsLetter(c)) {
      std::size_t j = i;
      while (j < line.size() && (IsDigit(line[j]) || IsLetter(line[j]) || line[j] == '*')) ++j;
      tokens.push_back(line.substr(i, j - i));
      i = j;
    } else {
      return false;
    }
  }
  if (tokens.size() != 3 || Integer(tokens[1]) <= 0) return false;
  FSerials.push_back({tokens[0], Integer(tokens[1]) * 100, tokens[2]});
  FArmed = true;
  return true;
}

bool TReportReader::Add(const std::string& currency, long long denomination, long long count, long long value) {
  if (denomination < 0 || count < 0 || value < 0) return false;
  if (currency == "SUM") {
    // A SUM row adds nothing; it passes only when its count and value equal the totals of the rows
    // read so far.
    long long n = std::accumulate(FRows.begin(), FRows.end(), 0LL, [](long long s, const TReadRow& r) { return s + r.count; });
    long long v = std::accumulate(FRows.begin(), FRows.end(), 0LL, [](long long s, const TReadRow& r) { return s + r.value; });
    return count == n && value == v;
  }
  if (FCurrency.empty()) FCurrency = currency;
  // The first row fixes the currency when none is set, and every row must satisfy value =
  // denomination × count, e.g. 5000 × 12 = 60000.
  if (currency != FCurrency || value != denomination * count) return false;
  FRows.push_back({denomination, count, value});
  return true;
}

void TReportReader::Arm() {
  if (FCurrency == "EURO") FCurrency = "EUR";
  FArmed = true;
}

// The rows and serials are copied without being cleared; Reset empties them later.
void TReportReader::Deliver() { FResults.push_back({FSource, FCurrency, FRows, FSerials}); }

void TReportReader::Reset() {
  if (FArmed) {
    FArmed = false;
    Deliver();
  }
  FCurrency.clear();
  FRows.clear();
  FSerials.clear();
}

}  // namespace kvt::simtest
