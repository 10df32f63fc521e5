#pragma once
// TRuzezEzudavaPrinterLink: the money counters' printer output turned into counts.
//
// Banknote and coin counters print a report after each count on a serial printer port.
// The link finds the counter's USB-serial adapter, takes the printed text line by line
// from a TSerial, recognises which model printed it, collects the per-denomination lines,
// checks them against the printed total, collects banknote serial numbers, and hands each
// finished count to its owner through OnCountResult. The owner stores the count and
// returns its ID; the serial numbers are then written under that ID.
//
//   TRuzezEzudavaPrinterLink link({.SerialInsert = [&](int32_t id, std::string_view cur,
//                                      std::string_view serial, int32_t denom) {
//                                    return store.SerialInsert(id, cur, serial, denom); }});
//   link.SetOnCountResult(TPrintResultEvent(this, &TfraCountOverview::DoPrinterResult));
//   TPrinterLinkQtDriver driver(link);      // UnitRuzezEzudavaPrinterLinkQt: the event loop side
//
//   void TfraCountOverview::DoPrinterResult(const std::string& Source, const std::string& Currency,
//                                           int32_t& ID, const IMemDataSet& Counts) {
//     ID = StoreCount(store, PrinterCountDataset(Source, Currency, Counts, Now()), Source);
//   }
//
// The application hands every report to the count intake instead (TPrinterLinkOptions::
// Reports, docs/Intake.md): dated by the wall clock when it is complete, each serial number
// as it is read, and the end of its wait for serial numbers; the link then keeps nothing.
//
// Everything here runs on one thread, the owner's (the GUI thread in the application): the
// Qt driver calls DataRecieved (through the serial component's notification), DeviceChange
// (hot-plug) and Tick (every 100 ms). The parsing of lines is made of pure functions and a
// table of counter models, so a capture of a printer's bytes replays offline
// (ProcessCapture) exactly as it would arrive.
//
// See docs/PrinterLink.md.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "DataSet/UnitDataSet.h"
#include "DataSet/UnitDateTime.h"
#include "DataSet/UnitEvents.h"
#include "Device/Serial/UnitSerial.h"
#include "Platform/UnitPortEnumeration.h"

namespace kvt {

enum TParseState : uint8_t {
  psHeader,
  psDashLine1,
  psContent,
  psSum,
  psCurrency,
  psCurrency2,
  psCurrency3,
  psDateTime,
  psSerial,
  psWait,
  ps3170
};

// Model identifiers, as the link reports them and the count store keeps them in SOURCE.
inline constexpr std::string_view CounterModel736R = "736-R";
inline constexpr std::string_view CounterModel3170 = "3170";  // the coin counter
inline constexpr std::string_view CounterModel3680 = "3680";
inline constexpr std::string_view CounterModel3390 = "3390";
inline constexpr std::string_view CounterModel3590 = "3590";  // any report no header identifies

// (model, currency, the stored count's ID to set, the count lines "Denom:int#Count:int;Value:int"
// with denomination and value in hundredths). The handler stores the count and sets ID; an ID
// left at 0 (or an exception) means the count was not stored, and the link keeps it.
using TPrintResultEvent =
    TEvent<void(const std::string& Source, const std::string& Currency, int32_t& ID, const IMemDataSet& Counts)>;
// The count store's serial-number insert: (count ID, currency, serial text, denomination in
// hundredths) -> the serial's ID.
using TSerialInsertFunction = std::function<int32_t(int32_t CountID, std::string_view Currency,
                                                    std::string_view Serial, int32_t DenomValueInCents)>;

inline constexpr std::string_view PrinterLinesSpecification = "Denom:int#Count:int;Value:int";
inline constexpr std::string_view PrinterSerialsSpecification = "CountID:int+Currency:str;Denom:int;Serial:astr";

// ---- lines, masks and tokens (pure) ---------------------------------------------------------

// One received line as the parser sees it. Text: trimmed of 0x00-0x20 at both ends, upper
// case, and, when it holds a CR but no ESC "D", only what follows the first CR (trimmed
// again: a printer overprinting a line, or noise before it). Untrimmed: the same cut of the
// line with only its end trimmed, for markers made of control characters (ESC "!").
struct TPrinterLine {
  std::string Text;
  std::string Untrimmed;
};
TPrinterLine NormalisePrinterLine(std::string_view Raw);

// True when Text has the length of Mask and every "9" of the mask stands on a decimal digit
// while every other character is equal.
bool MatchesMask(std::string_view Text, std::string_view Mask);

// Tokens of a count line: up to 10, separated by TAB, LF, CR and space; a token starting with
// a digit runs over digits and ".", one starting with a letter over letters; any other
// character ends the line. "SUM0 12 3400" gives SUM, 0, 12, 3400.
std::vector<std::string> CountLineTokens(std::string_view Line);

// Tokens of a serial-number line: tokens start with a digit or a letter and run over digits,
// letters and "*". A "-" where a token could start ends the line as parsed with nothing to
// add (a dash line); any other character there makes the line not parsed.
struct TSerialLineTokens {
  enum TKind : uint8_t { slTokens, slDash, slInvalid } Kind = slTokens;
  std::vector<std::string> Tokens;
};
TSerialLineTokens SerialLineTokens(std::string_view Line);

// An integer token: its value, -1 when it is not a number. Values beyond what any count
// line can carry come back as TokenTooLarge.
inline constexpr int64_t TokenTooLarge = int64_t(1) << 50;
int64_t IntegerToken(std::string_view Token);
// A decimal token ("." as decimal point) in hundredths, rounded to nearest, ties to even;
// a token that is not a number reads as -0.01, so -1.
int64_t DecimalHundredthsToken(std::string_view Token);

// ---- counter models ---------------------------------------------------------------------------

// What one count line says, read by the printing model's rules.
struct TCountLineReading {
  enum TAction : uint8_t {
    clNotParsed,   // no count line
    clNothing,     // parsed, nothing to add (a 3390 line of another form)
    clRow,         // Currency, Denom, Count, Value; Currency "SUM": the total to check
    clCurrency,    // the 3390's "<currency> QUANTITY ..." heading: Currency; counts as not parsed
    clReportEnd,   // a one-token 3390 line: the report ends; delivered when Sum is set
  } Action = clNotParsed;
  std::string Currency;
  int64_t Denom = 0, Count = 0, Value = 0;  // hundredths, pieces, hundredths
  bool Sum = false;
};

// Where in a report the line stands and which currency the report has so far.
struct TCountLineContext {
  bool InContent = false;  // between the dash lines (736-R: a line rather than the total)
  std::string_view Currency;
};

struct TCounterModel {
  std::string_view Source;
  TCountLineReading (*ReadCountLine)(std::span<const std::string> Tokens, const TCountLineContext& Context);
  bool DeliversAtSum;  // the report is complete with its total (no serial numbers follow)
  bool Coins;          // stored as coins; banknotes otherwise
};

std::span<const TCounterModel> CounterModels();
// The row of Source; any model without a row of its own reads like the 3590.
const TCounterModel& CounterModelOf(std::string_view Source);

// ---- the count for the count store ----------------------------------------------------------

// The count dataset (CreateCountDataset) of a printer result stamped Timestamp: currency
// record Name = Currency, Total = the sum of the lines' values, Reference and Bank 0, and one
// record per line i: ID i, Name "%.2f" of Denom / 100, Typ 1 (coin) for the coin counter and 2
// (banknote) otherwise, Version 0, Denom, Count.
IMemDataSet PrinterCountDataset(std::string_view Source, std::string_view Currency, const IMemDataSet& Lines,
                                TDateTime Timestamp);

// ---- the link -----------------------------------------------------------------------------------

// A report that did not become a whole count, told to the owner so the operator learns of it
// (the log alone is not read at the counter).
struct TPrinterReportNotice {
  enum TKind : uint8_t {
    rnTotalMismatch,  // its lines do not add up to its printed total: refused, nothing stored
    rnCutShort,       // it ended before its total (cut off, another report began, shut down): not stored
    rnCutAfterTotal,  // the adapter went away after its total: stored, serial numbers may be missing
  } Kind = rnCutShort;
  std::string Source;    // the model that printed it
  std::string Currency;
  int32_t Lines = 0;     // count lines read
};
using TPrinterNoticeFunction = std::function<void(const TPrinterReportNotice&)>;

// A report complete with its lines and total, dated by the wall clock at the moment its
// last line that counts was read (its total, or the end line of the models whose reports
// end at "SUM" or "TIME:"): the moment the count was made, not the one it is stored at.
struct TPrinterReport {
  uint64_t Number = 0;  // counts the reports of this link, from 1
  std::string Source;
  std::string Currency;
  IMemDataSet Lines;  // "Denom:int#Count:int;Value:int", a copy of its own
  TDateTime Moment = 0;
};
// One banknote serial number, with the moment its line was read.
struct TPrinterSerial {
  std::string Currency;
  int32_t Denom = 0;  // hundredths
  std::string Serial;
  TDateTime Moment = 0;
};
// The hooks of an owner that keeps the counts itself (the count intake). With OnComplete
// set the link keeps nothing and stores nothing: a report is handed over as soon as it is
// complete, each serial number as soon as its line is read (with the number of the report
// it belongs to, also a late one after the delivery), and OnDelivered tells that the
// report's wait for serial numbers is over.
struct TPrinterReportHooks {
  std::function<void(const TPrinterReport&)> OnComplete;
  std::function<void(uint64_t Report, const TPrinterSerial&)> OnSerial;
  std::function<void(uint64_t Report)> OnDelivered;
};

struct TPrinterLinkOptions {
  // Where adapters are looked for (sysfs root, declared-ports directory, port numbers).
  platform::TEnumerationOptions Ports;
  // The clock of the deadlines; empty: std::chrono::steady_clock.
  std::function<std::chrono::steady_clock::time_point()> Clock;
  // Where serial numbers go; empty: they are logged and dropped.
  TSerialInsertFunction SerialInsert;
  // A device path: the counter is on this port, whatever adapter it is; the link opens it
  // while it exists. Empty: the first counter adapter found.
  std::string Port;
  // Reports that did not become a whole count; empty: they are only logged.
  TPrinterNoticeFunction OnNotice;
  // An adapter that could not be opened: its path and the errno value (0 when the failure
  // named none). The link waits for the next change of the ports; empty: only logged.
  std::function<void(const std::string& Path, int Errno)> OnOpenFailed;
  // The wall clock that dates reports and serial numbers; empty: Now().
  std::function<TDateTime()> WallClock;
  // An owner that keeps the counts itself; without OnComplete the link hands finished
  // counts to OnCountResult and inserts serial numbers through SerialInsert.
  TPrinterReportHooks Reports;
};

class TRuzezEzudavaPrinterLink {
public:
  using TTimePoint = std::chrono::steady_clock::time_point;

  // How long a report's end waits for serial numbers, and each serial number extends it.
  static constexpr std::chrono::milliseconds DeliveryDelay{2000};
  // A freshly found adapter is opened this long after it appeared.
  static constexpr std::chrono::milliseconds ConnectDelay{250};
  // Counts kept for a handler (none assigned, or it failed); older ones are dropped beyond it.
  static constexpr std::size_t MaxPendingDeliveries = 100;
  // Serial numbers the store refused are tried again this long after, kept up to this many.
  static constexpr std::chrono::milliseconds SerialRetryDelay{5000};
  static constexpr std::size_t MaxUnstoredSerials = 10000;

  explicit TRuzezEzudavaPrinterLink(TPrinterLinkOptions Options = {});
  ~TRuzezEzudavaPrinterLink();
  TRuzezEzudavaPrinterLink(const TRuzezEzudavaPrinterLink&) = delete;
  TRuzezEzudavaPrinterLink& operator=(const TRuzezEzudavaPrinterLink&) = delete;

  const TPrintResultEvent& OnCountResult() const noexcept { return FOnResult; }
  // Counts kept while no handler stored them are offered to the new handler at the next Tick.
  void SetOnCountResult(TPrintResultEvent Event);
  void SetSerialInsert(TSerialInsertFunction Insert) { FOptions.SerialInsert = std::move(Insert); }

  // The adapter is open and its reader runs.
  bool Connected() const noexcept { return FSerial.Active() && FSerial.ReaderRunning(); }
  // A report is being read.
  bool Busy() const noexcept { return FState != psHeader; }
  TParseState State() const noexcept { return FState; }
  const std::string& Source() const noexcept { return FSource; }
  const std::string& Currency() const noexcept { return FCurrency; }
  // The device path of the open adapter; empty when disconnected.
  const std::string& PortPath() const noexcept { return FSerial.Device(); }
  // Delivered counts no handler has stored yet.
  std::size_t PendingDeliveries() const noexcept { return FPending.size(); }
  // Serial numbers of stored counts the store refused so far; tried again at a later Tick.
  std::size_t UnstoredSerials() const noexcept { return static_cast<std::size_t>(FUnstored->GetRecordCount()); }
  TSerial& Serial() noexcept { return FSerial; }
  // The directory of declared ports the link looks in (for a hot-plug watcher).
  std::filesystem::path DeclaredPortsDirectory() const;

  // A counter's adapter: a port whose manufacturer contains "Prolific", or whose
  // manufacturer is unknown while it is a USB device (it has a vendor and a product). The
  // scale (vendor 04D8) never is.
  static bool IsCounterAdapter(const platform::TPortInfo& Port);

  // ---- entry points on the owner's thread
  // The set of ports may have changed: keep the adapter while it is listed, else close it
  // and open the first listed adapter ConnectDelay later (at a Tick).
  void DeviceChange();
  // The counter adapters present now, the one to open first; with a named port, that port
  // when it exists.
  std::vector<platform::TPortInfo> CounterAdapters() const;
  // Every 100 ms: opens an adapter that is due, delivers a report whose deadline passed,
  // offers kept counts to a newly assigned handler.
  void Tick();
  // Takes every complete line the serial component holds.
  void DataRecieved(TSerial* Sender);
  // One received line (without its line feed).
  void ProcessLine(std::string_view Raw);
  // The complete lines of a capture of a printer's bytes; a last line without its line
  // feed is left out, as it would wait for more bytes.
  void ProcessCapture(std::string_view Bytes);
  // The owner stops listening: a report complete with its total (waiting for its delivery
  // delay or its serial numbers) is delivered now; one still being read is told as cut short.
  void Finish();

private:
  struct TDelivery {
    std::string Source;
    std::string Currency;
    IMemDataSet Lines;
    IMemDataSet Serials;
    int32_t ID = 0;  // the stored count's ID; 0 while not stored
  };
  struct TPendingConnect {
    platform::TPortInfo Port;
    TTimePoint Due;
  };

  TTimePoint Now() const { return FOptions.Clock ? FOptions.Clock() : std::chrono::steady_clock::now(); }
  const TCounterModel& Model() const { return CounterModelOf(FSource); }

  void Connect(const platform::TPortInfo& Port);
  void Disconnect(std::string_view Why);
  void ReaderEnded(TSerial* Sender);

  static TParseState HeaderState(const TPrinterLine& Line);
  void Header(const TPrinterLine& Line);
  void SumLine(const std::string& Line);
  bool CurrencyLine(const std::string& Line);
  void Line3170(std::string_view Line);
  bool ParseCountLine(std::string_view Line);
  bool AddLine(const std::string& Currency, int64_t Denom, int64_t Count, int64_t Value);
  bool ParseSerialLine(std::string_view Line);
  bool Hooked() const noexcept { return static_cast<bool>(FOptions.Reports.OnComplete); }
  TDateTime WallNow() const { return FOptions.WallClock ? FOptions.WallClock() : kvt::Now(); }
  void AnnounceComplete();
  void HandOverSerial(const std::string& Currency, int32_t Denom, const std::string& Serial);
  template <class F, class... A>
  void CallHook(const F& Hook, const A&... Args);
  void ArmDeadline();
  void Deliver();
  void AttachLateSerials();
  void FlushPending();
  void InsertSerials(int32_t CountID, const IMemDataSet& Serials);
  bool InsertSerial(TMemRecord& Serial);
  void KeepUnstoredSerial(const TMemRecord& Serial);
  void RetryUnstoredSerials();
  void Reset();
  void EndReport();
  void Notify(TPrinterReportNotice::TKind Kind);

  TSerial FSerial;
  TParseState FState = psHeader;
  std::string FCurrency;
  IMemDataSet FData;     // count lines of the report being read
  IMemDataSet FSerials;  // serial numbers of the report being read
  std::string FSource{CounterModel3590};
  TPrintResultEvent FOnResult;
  int32_t FDataID = 0;              // the ID the handler returned for the last stored count
  std::optional<TTimePoint> FReady;  // delivery deadline; empty: none

  TPrinterLinkOptions FOptions;
  std::optional<TPendingConnect> FPendingConnect;
  std::deque<std::shared_ptr<TDelivery>> FPending;  // delivered, not stored yet
  std::shared_ptr<TDelivery> FLastDelivery;          // until another report begins
  bool FOfferPending = false;
  IMemDataSet FUnstored;                   // serial numbers the store refused, with their count IDs
  std::optional<TTimePoint> FSerialRetry;  // when they are tried again
  // With report hooks: the number of the last report handed over, whether the lines read
  // now are that report's, and the delivered report late serial numbers still belong to.
  uint64_t FReportNumber = 0;
  bool FAnnounced = false;
  uint64_t FLastReport = 0;
};

}  // namespace kvt
