// The pure side of the printer link: received lines made comparable, masks, the two
// tokenisers, number tokens, and one count-line reader per counter model.
#include <array>
#include <limits>
#include <stdexcept>

#include "DataSet/UnitFormat.h"
#include "Device/Scale/UnitDI4720HandlerModel.h"
#include "Device/CounterPrinter/UnitRuzezEzudavaPrinterLink.h"

namespace kvt {

namespace {

// Every byte up to 0x20 counts here, so trimming also drops CR, LF, tab and other control codes.
// The unsigned cast keeps bytes of 0x80 and above, which are negative as signed char, from being
// taken for control codes.
bool IsControlOrSpace(char c) { return static_cast<unsigned char>(c) <= 0x20; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
// This is narrower than IsControlOrSpace: only these four characters separate tokens. Any other
// control byte ends tokenising.
bool IsTokenBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view TrimEnd(std::string_view Text) {
  while (!Text.empty() && IsControlOrSpace(Text.back())) Text.remove_suffix(1);
  return Text;
}

std::string_view Trim(std::string_view Text) {
  Text = TrimEnd(Text);
  while (!Text.empty() && IsControlOrSpace(Text.front())) Text.remove_prefix(1);
  return Text;
}

std::string Upper(std::string_view Text) {
  std::string out(Text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// What follows the first CR, unless the text holds ESC "D" (where a CR belongs to the
// printer command rather than ending an overprinted line).
std::string_view AfterCarriageReturn(std::string_view Text) {
  // Only the first CR splits the line, so "A\rB\rC" gives "B\rC".
  if (Text.find("\x1b" "D") != std::string_view::npos) return Text;
  const std::size_t cr = Text.find('\r');
  return cr == std::string_view::npos ? Text : Text.substr(cr + 1);
}

// The end of one token starting at Begin; Continues says which characters it runs over.
template <class F>
std::size_t TokenEnd(std::string_view Line, std::size_t Begin, F Continues) {
  // Returns Begin itself when the character at Begin does not continue the token. Callers only
  // start where it does.
  std::size_t end = Begin;
  while (end < Line.size() && Continues(Line[end])) ++end;
  return end;
}

// Both tokenisers stop after ten tokens and drop the rest of the line without notice.
constexpr std::size_t MaxTokens = 10;

TCountLineReading Row(std::string_view Currency, int64_t Denom, int64_t Count, int64_t Value) {
  TCountLineReading r;
  r.Action = TCountLineReading::clRow;
  r.Currency = Currency;
  r.Denom = Denom;
  r.Count = Count;
  r.Value = Value;
  return r;
}

// Turns a whole-unit token into hundredths, so "50" becomes 5000. An invalid token's -1 becomes
// -100, which is still negative.
int64_t Hundredths(std::string_view Token) { return IntegerToken(Token) * 100; }

// "  50   10   500" between the dashes; the total "TOT 15 600" arrives as "SUM 15 600".
TCountLineReading Read736R(std::span<const std::string> T, const TCountLineContext& Context) {
  // Any token count other than three gives a default-constructed reading.
  if (T.size() != 3) return {};
  if (Context.InContent) return Row(Context.Currency, Hundredths(T[0]), IntegerToken(T[1]), Hundredths(T[2]));
  // Outside the content the first token is ignored and the row is labelled SUM with denomination
  // 0. For example, "SUM 15 600" gives Count 15 and Value 60000.
  return Row("SUM", 0, IntegerToken(T[1]), Hundredths(T[2]));
}

// " 1   0.01    312    3.12": index, denomination and value with decimals, count.
TCountLineReading Read3170(std::span<const std::string> T, const TCountLineContext& Context) {
  // T[0] is the index and is not used. "0.01" becomes Denom 1 and "3.12" becomes Value 312.
  if (T.size() != 4) return {};
  return Row(Context.Currency, DecimalHundredthsToken(T[1]), IntegerToken(T[2]), DecimalHundredthsToken(T[3]));
}

// "CHF  QUANTITY  AMOUNT" names the currency, "1000  2  2000" is a line, "SUM:" ends the report.
TCountLineReading Read3390(std::span<const std::string> T, const TCountLineContext& Context) {
  TCountLineReading r;
  if (T.size() == 3) {
    // A row such as "1000 2 2000" gives Denom 100000, Count 2 and Value 200000. Only a second
    // token of "QUANTITY" marks the currency header.
    if (T[1] != "QUANTITY") return Row(Context.Currency, Hundredths(T[0]), IntegerToken(T[1]), Hundredths(T[2]));
    r.Action = TCountLineReading::clCurrency;
    r.Currency = T[0];
  } else if (T.size() == 1) {
    // "SUM:" arrives here as the single token "SUM", because ':' stops CountLineTokens. Any other
    // single token also ends the report, but with Sum false.
    r.Action = TCountLineReading::clReportEnd;
    r.Sum = T[0] == "SUM";
  } else {
    // Unlike the other readers, an unexpected token count gives an explicit clNothing here.
    r.Action = TCountLineReading::clNothing;
  }
  return r;
}

// "EUR  50  10  500": currency, denomination, count, value; the total as "SUM 0 15 600".
TCountLineReading ReadCurrencyLine(std::span<const std::string> T, const TCountLineContext&) {
  // The currency comes from the line itself, so the total "SUM 0 15 600" becomes a row with
  // currency SUM, Denom 0, Count 15 and Value 60000.
  if (T.size() != 4) return {};
  return Row(T[0], Hundredths(T[1]), IntegerToken(T[2]), Hundredths(T[3]));
}

// The last field is Coins, and it is true only for the 3170, whose counts become coin rows.
// CounterModelOf falls back to the first entry, so the order of the entries matters.
constexpr std::array<TCounterModel, 5> Models{{
    {CounterModel3590, ReadCurrencyLine, false, false},
    {CounterModel3680, ReadCurrencyLine, false, false},
    {CounterModel736R, Read736R, true, false},
    {CounterModel3390, Read3390, false, false},
    {CounterModel3170, Read3170, false, true},
}};

}  // namespace

TPrinterLine NormalisePrinterLine(std::string_view Raw) {
  TPrinterLine line;
  // Text is upper-cased before the CR cut so that ESC "d" also counts as the printer command. It
  // is trimmed again after the cut, so "  abc\r  12 \r\n" becomes "12".
  line.Text = Upper(Trim(AfterCarriageReturn(Upper(Trim(Raw)))));
  // Leading blanks are kept here: the same input gives "  12".
  line.Untrimmed = Upper(AfterCarriageReturn(TrimEnd(Raw)));
  return line;
}

// A '9' in the mask matches any digit, and every other mask character must match exactly. The
// lengths must be equal, so MatchesMask("12:30", "99:99") is true and "2:30" is not.
bool MatchesMask(std::string_view Text, std::string_view Mask) {
  if (Text.size() != Mask.size()) return false;
  for (std::size_t i = 0; i < Mask.size(); ++i)
    if (Mask[i] == '9' ? !IsDigit(Text[i]) : Text[i] != Mask[i]) return false;
  return true;
}

// Numbers run over digits and dots, so "3.12" is one token, and words run over letters only.
// "50EUR" gives "50" and "EUR". A character of any other kind, such as ':' or '-', ends the whole
// line rather than just the token.
std::vector<std::string> CountLineTokens(std::string_view Line) {
  std::vector<std::string> tokens;
  std::size_t i = 0;
  while (tokens.size() < MaxTokens && i < Line.size()) {
    const char c = Line[i];
    std::size_t end;
    if (IsTokenBlank(c)) {
      ++i;
      continue;
    }
    if (IsDigit(c))
      end = TokenEnd(Line, i, [](char x) { return IsDigit(x) || x == '.'; });
    else if (IsLetter(c))
      end = TokenEnd(Line, i, IsLetter);
    else
      break;
    tokens.emplace_back(Line.substr(i, end - i));
    i = end;
  }
  return tokens;
}

// Tokens mix letters, digits and '*', so "AB12*3" is one token. A '-' stops the line with slDash
// and any other stray character with slInvalid. At the line's end or at ten tokens, Kind keeps its
// initial value.
TSerialLineTokens SerialLineTokens(std::string_view Line) {
  TSerialLineTokens result;
  std::size_t i = 0;
  while (result.Tokens.size() < MaxTokens && i < Line.size()) {
    const char c = Line[i];
    if (IsTokenBlank(c)) {
      ++i;
    } else if (IsDigit(c) || IsLetter(c)) {
      const std::size_t end = TokenEnd(Line, i, [](char x) { return IsDigit(x) || IsLetter(x) || x == '*'; });
      result.Tokens.emplace_back(Line.substr(i, end - i));
      i = end;
    } else {
      result.Kind = c == '-' ? TSerialLineTokens::slDash : TSerialLineTokens::slInvalid;
      break;
    }
  }
  return result;
}

// Gives -1 for an empty token or any non-digit, so "-12" gives -1. Each digit step is clamped to
// TokenTooLarge, so a longer run of digits ends at that value.
int64_t IntegerToken(std::string_view Token) {
  if (Token.empty()) return -1;
  int64_t value = 0;
  for (char c : Token) {
    if (!IsDigit(c)) return -1;
    value = std::min(value * 10 + (c - '0'), TokenTooLarge);
  }
  return value;
}

// Exact decimal arithmetic: "2.675" is 267.5 hundredths and rounds to 268, where a binary
// double would hold 267.49999... and round down.
int64_t DecimalHundredthsToken(std::string_view Token) {
  const std::size_t dot = Token.find('.');
  const std::string_view whole = Token.substr(0, dot);
  // Without a dot the whole token is the integer part. "12." has an empty fraction and gives 1200.
  // ".5" has an empty integer part and gives -1, and so does "1.2.3", because its fraction holds a
  // dot.
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view() : Token.substr(dot + 1);
  const int64_t units = IntegerToken(whole);
  if (units < 0 || (!fraction.empty() && IntegerToken(fraction) < 0)) return -1;
  // A large integer part is saturated here, before the multiplication by 100.
  if (units >= TokenTooLarge / 100) return TokenTooLarge;
  const auto digit = [&](std::size_t i) { return i < fraction.size() ? fraction[i] - '0' : 0; };
  // Missing fraction digits count as zero, so "0.1" gives 10.
  int64_t hundredths = units * 100 + digit(0) * 10 + digit(1);
  const std::string_view rest = fraction.size() > 2 ? fraction.substr(2) : std::string_view();
  if (rest.empty() || rest[0] < '5') return hundredths;
  const bool exactHalf = rest[0] == '5' && rest.find_first_not_of('0', 1) == std::string_view::npos;
  // Ties round to even: "2.675" gives 267, which is odd, so it becomes 268. "2.665" stays at 266,
  // and "2.6651" is no tie, so it becomes 267.
  if (!exactHalf || hundredths % 2 != 0) ++hundredths;
  return hundredths;
}

std::span<const TCounterModel> CounterModels() { return Models; }

// An unknown source gets the first model, the 3590, rather than an error.
const TCounterModel& CounterModelOf(std::string_view Source) {
  for (const TCounterModel& model : Models)
    if (model.Source == Source) return model;
  return Models[0];
}

// Reads Denom, Count and Value by field name from every line of Lines. Denom and Value are in
// hundredths.
IMemDataSet PrinterCountDataset(std::string_view Source, std::string_view Currency, const IMemDataSet& Lines,
                                TDateTime Timestamp) {
  constexpr uint8_t Coin = 1, Banknote = 2;
  const uint8_t type = CounterModelOf(Source).Coins ? Coin : Banknote;
  IMemDataSet count = CreateCountDataset(Timestamp);
  const int idIndex = 0;  // the hash index of "ID:int#"
  int64_t total = 0;
  int32_t i = 0;
  for (TMemRecord* line : Lines->All()) {
    const int32_t denom = line->GetIntFieldN("Denom");
    total += line->GetIntFieldN("Value");
    // Ids run from 0 in line order. The name is the denomination in units, so 5000 gives "50.00".
    count->AddRecord({i++, Format("%.2f", denom / 100.0), type, 0, int64_t(denom), line->GetIntFieldN("Count")});
  }
  // The currency and the total go into the rows whose IDs are CountRowCurrency and CountRowTotal,
  // found through the ID index.
  count->ByInteger(idIndex, CountRowCurrency)->SetUtf8FieldC(cfName, Currency);
  // The total is summed in 64 bits, so it can be checked before it is narrowed to the 32-bit Count
  // field. A larger total throws instead of being truncated.
  if (total > std::numeric_limits<int32_t>::max())
    throw std::range_error(Format("Printer result total %d does not fit the Count field", total));
  count->ByInteger(idIndex, CountRowTotal)->SetIntField(cfCount, static_cast<int32_t>(total));
  return count;
}

}  // namespace kvt
