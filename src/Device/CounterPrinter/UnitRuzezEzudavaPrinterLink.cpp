// The stateful side of the printer link: finding the adapter, taking lines, the report
// states, the delivery deadline and handing counts to the owner.
#include "Device/CounterPrinter/UnitRuzezEzudavaPrinterLink.h"

#include <algorithm>
#include <filesystem>
#include <limits>

#include "DataSet/UnitDataSetIO.h"
#include "DataSet/UnitFormat.h"
#include "DataSet/UnitStrings.h"
#include "Device/Scale/UnitDI4720HandlerModel.h"
#include "MessageSystem/UnitMessageLogging.h"
#include "MessageSystem/UnitMessageSystemLog.h"
#include "Platform/UnitErrorHook.h"
#include "Platform/UnitPortEnumeration.h"

namespace kvt {

namespace {

constexpr int64_t Int32Max = std::numeric_limits<int32_t>::max();
constexpr std::string_view DateMask = "DATE:        99/99/9999         TIME:        99:99";

// Through the file logger, with the caller's unit and function.
void LinkLog(TLogCategory Category, TLogLevel Level, const std::string& Text,
         std::source_location Where = std::source_location::current()) {
  TLogging::LogMessage(Level, Category, TLogText(Text, Where));
}

bool StartsWith(std::string_view Text, std::string_view Prefix) { return Text.substr(0, Prefix.size()) == Prefix; }
bool Contains(std::string_view Text, std::string_view Part) { return Text.find(Part) != std::string_view::npos; }

IMemDataSet NewLines() { return CreateMemDataSet("Count", PrinterLinesSpecification); }
IMemDataSet NewSerials() { return CreateMemDataSet("Count", PrinterSerialsSpecification); }

enum TLineField : int { lfDenom, lfCount, lfValue };
enum TSerialField : int { sfCountID, sfCurrency, sfDenom, sfSerial };

int64_t Total(const IMemDataSet& Lines, int Field) {
  int64_t sum = 0;
  for (TMemRecord* line : Lines->All()) sum += line->GetIntField(Field);
  return sum;
}

}  // namespace

TRuzezEzudavaPrinterLink::TRuzezEzudavaPrinterLink(TPrinterLinkOptions Options)
    : FData(NewLines()), FSerials(NewSerials()), FOptions(std::move(Options)), FUnstored(NewSerials()) {
  FSerial.SetBaudRate(9600);
  FSerial.SetByteSize(8);
  FSerial.SetParity(spNone);
  FSerial.SetStopBits(ssOne);
  FSerial.SetDTR(sDTRDisable);
  FSerial.SetRTS(sRTSDisable);
  FSerial.SetOnDataRecieved(TSerialNotifyEvent(this, &TRuzezEzudavaPrinterLink::DataRecieved));
  FSerial.SetOnReaderEnded(TSerialNotifyEvent(this, &TRuzezEzudavaPrinterLink::ReaderEnded));
}

TRuzezEzudavaPrinterLink::~TRuzezEzudavaPrinterLink() {
  if (!FPending.empty())
    LinkLog(lcWarning, llMinimal, Format("Printer link: %d counts were never stored", FPending.size()));
  if (FUnstored->GetRecordCount() > 0)
    LinkLog(lcError, llMinimal, Format("Printer link: %d serial numbers were never stored", FUnstored->GetRecordCount()));
}

void TRuzezEzudavaPrinterLink::SetOnCountResult(TPrintResultEvent Event) {
  FOnResult = Event;
  FOfferPending = FOnResult && !FPending.empty();
}

// ---- the adapter ------------------------------------------------------------------------------

std::filesystem::path TRuzezEzudavaPrinterLink::DeclaredPortsDirectory() const {
  return FOptions.Ports.declaredDir.value_or(platform::DeclaredPortsDirectory());
}

bool TRuzezEzudavaPrinterLink::IsCounterAdapter(const platform::TPortInfo& Port) {
  if (Port.vid == ScaleUsbVendor) return false;
  if (Port.manufacturer.empty()) return !Port.vid.empty() && !Port.pid.empty();
  return Contains(Port.manufacturer, "Prolific");
}

std::vector<platform::TPortInfo> TRuzezEzudavaPrinterLink::CounterAdapters() const {
  std::vector<platform::TPortInfo> adapters;
  for (platform::TPortInfo& port : platform::EnumeratePorts(FOptions.Ports))
    if (FOptions.Port.empty() ? IsCounterAdapter(port) : port.path == FOptions.Port) adapters.push_back(std::move(port));
  if (!FOptions.Port.empty() && adapters.empty() && std::filesystem::exists(FOptions.Port)) {
    // A device no enumeration lists (a plain terminal): known by its path alone.
    platform::TPortInfo port;
    port.path = FOptions.Port;
    port.number = platform::TPortNumbers::Global().NumberFor(port.path);  // the numbers TSerial opens by
    adapters.push_back(std::move(port));
  }
  return adapters;
}

void TRuzezEzudavaPrinterLink::DeviceChange() {
  std::vector<platform::TPortInfo> adapters;
  try {
    adapters = CounterAdapters();
  } catch (const std::exception& e) {
    LinkLog(lcError, llMinimal, std::string("Printer link: ports could not be listed: ") + e.what());
    return;
  }
  const bool listed = std::any_of(adapters.begin(), adapters.end(),
                                  [&](const platform::TPortInfo& p) { return p.path == PortPath(); });
  if (listed && FSerial.Active()) return;
  if (FSerial.Active()) Disconnect("the adapter is gone");
  FPendingConnect.reset();
  if (!adapters.empty()) FPendingConnect = TPendingConnect{adapters.front(), Now() + ConnectDelay};
}

void TRuzezEzudavaPrinterLink::Connect(const platform::TPortInfo& Port) {
  try {
    FSerial.SetCOMPort(Port.number);
    FSerial.SetActive(true);
  } catch (const std::exception& e) {
    // Stays disconnected until the next change of the ports.
    LinkLog(lcWarning, llMinimal, Format("Printer link: %s could not be opened: %s", Port.path, e.what()));
    const auto* os = dynamic_cast<const ESerialOSError*>(&e);
    if (FOptions.OnOpenFailed) FOptions.OnOpenFailed(Port.path, os ? os->Errno() : 0);
    return;
  }
  FSource = CounterModel3590;
  LinkLog(lcLogic, llNormal, Format("Printer link: connected to %s (%s)", Port.path, Port.manufacturer));
}

void TRuzezEzudavaPrinterLink::Disconnect(std::string_view Why) {
  const std::string path = PortPath();
  if (FSerial.Active()) DataRecieved(&FSerial);  // the lines that arrived before it closed
  FSerial.SetActive(false);
  LinkLog(lcLogic, llNormal, Format("Printer link: %s closed, %s", path, Why));
  // What the adapter printed last ends with it: nothing of it may shape the next report.
  if (FReady) Notify(TPrinterReportNotice::rnCutAfterTotal);
  EndReport();
}

// The device hung up or failed: report the link disconnected (rather than connected and deaf)
// and wait for the next change of the ports to open an adapter again.
void TRuzezEzudavaPrinterLink::ReaderEnded(TSerial*) { Disconnect("its reader ended"); }

void TRuzezEzudavaPrinterLink::Tick() {
  const TTimePoint now = Now();
  if (FPendingConnect && now >= FPendingConnect->Due) {
    const platform::TPortInfo port = FPendingConnect->Port;
    FPendingConnect.reset();
    Connect(port);
  }
  if (FReady && now >= *FReady) {
    FReady.reset();
    Deliver();
    Reset();
    FState = psHeader;
  }
  if (FOfferPending) {
    FOfferPending = false;
    FlushPending();
  }
  if (FSerialRetry && now >= *FSerialRetry) {
    FSerialRetry.reset();
    RetryUnstoredSerials();
  }
}

// ---- line intake --------------------------------------------------------------------------------

// Takes every complete line: a blank line does not end the round, so lines buffered behind
// it (the total among them) are read now rather than when unrelated bytes arrive.
void TRuzezEzudavaPrinterLink::DataRecieved(TSerial* Sender) {
  std::string raw;
  while (Sender->Active() && Sender->TakeLine("\n", raw)) {
    try {
      ProcessLine(raw);
    } catch (const std::exception& e) {
      LinkLog(lcError, llMinimal, std::string("Printer link: a line could not be processed: ") + e.what());
    }
  }
}

void TRuzezEzudavaPrinterLink::Finish() { EndReport(); }

// A report complete with its total is delivered; lines without their total are dropped
// (told as cut short by Reset); the next report starts from no model at all.
void TRuzezEzudavaPrinterLink::EndReport() {
  if (FReady) {
    FReady.reset();
    Deliver();
  }
  Reset();
  FState = psHeader;
  FSource = CounterModel3590;
}

void TRuzezEzudavaPrinterLink::Notify(TPrinterReportNotice::TKind Kind) {
  static constexpr const char* What[] = {"does not add up to its total; refused", "was cut short; not stored",
                                         "was cut off after its total; its serial numbers may be missing"};
  const TPrinterReportNotice notice{Kind, FSource, FCurrency, FData->GetRecordCount()};
  const std::string text = Format("the report of the %s (%d lines) %s", notice.Source, notice.Lines, What[Kind]);
  LinkLog(lcWarning, llNormal, "Printer link: " + text);
  ProtocolTrace().Failure(TTraceChannel::Counter, text);
  if (!FOptions.OnNotice) return;
  try {
    FOptions.OnNotice(notice);
  } catch (const std::exception& e) {
    LinkLog(lcError, llMinimal, std::string("Printer link: the owner failed on a report notice: ") + e.what());
  }
}

void TRuzezEzudavaPrinterLink::ProcessCapture(std::string_view Bytes) {
  for (std::size_t end; (end = Bytes.find('\n')) != std::string_view::npos; Bytes.remove_prefix(end + 1))
    ProcessLine(Bytes.substr(0, end));
}

void TRuzezEzudavaPrinterLink::ProcessLine(std::string_view Raw) {
  const TPrinterLine line = NormalisePrinterLine(Raw);
  if (line.Text.empty()) return;
  const std::string& text = line.Text;
  switch (FState) {
    case psHeader: Header(line); break;
    case psDashLine1:
      if (StartsWith(text, "----"))
        FState = psContent;
      else
        Header(line);
      break;
    case psContent:
      if (StartsWith(text, "----"))
        FState = psSum;
      else if (!ParseCountLine(text))
        Header(line);
      break;
    case psSum:
      if (HeaderState(line) != psHeader)
        Header(line);  // the total never came: another report began
      else
        SumLine(text);
      break;
    case psCurrency:
      FSource = CounterModel3680;
      if (!CurrencyLine(text)) Header(line);
      break;
    case psCurrency2:
      FSource = CounterModel736R;
      if (!CurrencyLine(text)) Header(line);
      break;
    case psCurrency3:
      FSource = CounterModel3390;
      if (HeaderState(line) != psHeader)
        Header(line);  // a report without its end line: the next one is read on its own
      else
        ParseCountLine(text);
      break;
    case psDateTime:
      if (StartsWith(text, "DENO"))
        FState = psDashLine1;
      else
        Header(line);
      break;
    case psSerial:
      if (ParseSerialLine(text)) break;
      if (FReady) {
        FReady.reset();
        Deliver();
      }
      // The line that ends the serial numbers may start the next report.
      FState = psHeader;
      Header(line);
      break;
    case psWait:
      if (Contains(text, "SERIAL"))
        FState = psSerial;
      else if (HeaderState(line) != psHeader)
        Header(line);  // the next report began before the deadline: this one is delivered first
      break;
    case ps3170:
      if (HeaderState(line) != psHeader)
        Header(line);
      else
        Line3170(text);
      break;
  }
}

// The state a line outside a report leads to; each later test overrides an earlier one.
TParseState TRuzezEzudavaPrinterLink::HeaderState(const TPrinterLine& Line) {
  const std::string& text = Line.Text;
  TParseState next = psHeader;
  if (StartsWith(text, "DENO")) next = psDashLine1;
  // Trimming removes the ESC, so the print-mode marker is looked for before trimming.
  if (StartsWith(Line.Untrimmed, "\x1b!")) next = psCurrency;
  if (MatchesMask(text, "9999-99-99 99:99")) next = psCurrency2;
  if (Contains(text, "TOTAL:")) next = ps3170;
  if (Contains(text, "SERIAL")) next = psSerial;
  if (text.size() > 49 && MatchesMask(std::string_view(text).substr(text.size() - 50), DateMask)) next = psCurrency3;
  return next;
}

// A line outside a report, or one that ends a report cut short: it may be the next report's
// header, so it is read as one. The model a header identifies holds for its report only; a
// report without such a header is read as the 3590 reads.
void TRuzezEzudavaPrinterLink::Header(const TPrinterLine& Line) {
  Reset();
  FSource = CounterModel3590;
  const std::string& text = Line.Text;
  const TParseState next = HeaderState(Line);
  FState = next;
  if (next != psHeader && next != psSerial) {
    FLastDelivery.reset();
    FLastReport = 0;
  }
  if (next != ps3170) return;
  FSource = CounterModel3170;
  FCurrency = "EUR";
  const std::string cut = NormalisePrinterLine(std::string_view(text).substr(0, text.find('\x1b'))).Text;
  if (!cut.empty() && cut[0] >= '0' && cut[0] <= '9') Line3170(cut);
}

bool TRuzezEzudavaPrinterLink::CurrencyLine(const std::string& Line) {
  if (Line.size() != 3 && Line.size() != 4) return false;
  FCurrency = Line;
  FState = psDateTime;
  return true;
}

void TRuzezEzudavaPrinterLink::SumLine(const std::string& Line) {
  std::string sum;
  if (StartsWith(Line, "TOTAL"))
    sum = "SUM0" + Line.substr(5);
  else if (StartsWith(Line, "TOT") && FSource == CounterModel736R)
    sum = "SUM" + Line.substr(3);
  else
    sum = "SUM0 " + Line;
  if (ParseCountLine(sum)) {
    ArmDeadline();
  } else if (FData->GetRecordCount() > 0) {
    // Lines that do not add up to the printed total are no count, even when serial
    // numbers follow (they would otherwise deliver it when their deadline passes).
    Notify(TPrinterReportNotice::rnTotalMismatch);
    FData = NewLines();
  }
  if (!Model().DeliversAtSum) {
    FState = psWait;
    return;
  }
  // Complete with its total: delivered at once when the total matched.
  if (FReady) {
    FReady.reset();
    Deliver();
  }
  FState = psHeader;
}

void TRuzezEzudavaPrinterLink::Line3170(std::string_view Line) {
  if (StartsWith(Line, "TIME:")) {  // lines arrive upper-cased
    if (FData->GetRecordCount() > 0)
      Deliver();
    else
      Reset();
    FState = psHeader;
    FReady.reset();
    return;
  }
  if (!Line.empty() && Line.back() == '\r') Line.remove_suffix(1);
  ParseCountLine(Line);
}

bool TRuzezEzudavaPrinterLink::ParseCountLine(std::string_view Line) {
  const std::vector<std::string> tokens = CountLineTokens(Line);
  const TCountLineReading r = Model().ReadCountLine(tokens, {FState == psContent, FCurrency});
  switch (r.Action) {
    case TCountLineReading::clNotParsed: return false;
    case TCountLineReading::clNothing: return true;
    case TCountLineReading::clCurrency: FCurrency = r.Currency; return false;
    case TCountLineReading::clRow: return AddLine(r.Currency, r.Denom, r.Count, r.Value);
    case TCountLineReading::clReportEnd:
      if (r.Sum)
        Deliver();
      else if (FData->GetRecordCount() > 0)
        Notify(TPrinterReportNotice::rnCutShort);
      FData = NewLines();
      FState = psHeader;
      return r.Sum;
  }
  return false;
}

// A count line: value = denomination x count, in the report's currency, all within 32 bits
// (a number beyond them makes the line not parsed instead of failing the intake). The
// total ("SUM") must equal the sums of the lines. A denomination printed twice adds to its row.
bool TRuzezEzudavaPrinterLink::AddLine(const std::string& Currency, int64_t Denom, int64_t Count, int64_t Value) {
  if (Denom < 0 || Count < 0 || Value < 0) return false;
  if (Denom > Int32Max || Count > Int32Max || Value > Int32Max) return false;
  if (Currency == "SUM") return Count == Total(FData, lfCount) && Value == Total(FData, lfValue);
  if (FCurrency.empty()) FCurrency = Currency;
  if (Currency != FCurrency || Value != Denom * Count) return false;
  if (Total(FData, lfCount) + Count > Int32Max || Total(FData, lfValue) + Value > Int32Max) return false;
  if (TMemRecord* row = FData->ByInteger(0, static_cast<int32_t>(Denom))) {
    row->SetIntField(lfCount, row->GetIntField(lfCount) + static_cast<int32_t>(Count));
    row->SetIntField(lfValue, row->GetIntField(lfValue) + static_cast<int32_t>(Value));
  } else {
    FData->AddRecord({Denom, Count, Value});
  }
  return true;
}

bool TRuzezEzudavaPrinterLink::ParseSerialLine(std::string_view Line) {
  const TSerialLineTokens line = SerialLineTokens(Line);
  if (line.Kind == TSerialLineTokens::slDash) return true;
  if (line.Kind == TSerialLineTokens::slInvalid || line.Tokens.size() != 3) return false;
  const int64_t denom = IntegerToken(line.Tokens[1]) * 100;
  if (denom <= 0 || denom > Int32Max) return false;
  if (Hooked())
    HandOverSerial(line.Tokens[0], static_cast<int32_t>(denom), line.Tokens[2]);
  else
    FSerials->AddRecord({0, line.Tokens[0], denom, line.Tokens[2]});
  FReady = Now() + DeliveryDelay;
  return true;
}

void TRuzezEzudavaPrinterLink::ArmDeadline() {
  if (FCurrency == "EURO") FCurrency = "EUR";
  FReady = Now() + DeliveryDelay;
  AnnounceComplete();
}

// ---- report hooks ----------------------------------------------------------------------------

// The owner's hooks are its own business; one that fails must not stop the intake of lines.
template <class F, class... A>
void TRuzezEzudavaPrinterLink::CallHook(const F& Hook, const A&... Args) {
  if (!Hook) return;
  try {
    Hook(Args...);
  } catch (const std::exception& e) {
    LinkLog(lcError, llMinimal, std::string("Printer link: the owner failed on a report: ") + e.what());
    platform::ReportCaughtError(e.what(), "UnitRuzezEzudavaPrinterLink.CallHook");
  }
}

// The lines read so far are the whole count: its total matched, or its end line came. The
// moment is taken now, while the link may still wait for serial numbers.
void TRuzezEzudavaPrinterLink::AnnounceComplete() {
  if (!Hooked() || FAnnounced || FData->GetRecordCount() == 0) return;
  FAnnounced = true;
  CallHook(FOptions.Reports.OnComplete, TPrinterReport{++FReportNumber, FSource, FCurrency, CopyDataSet(FData), WallNow()});
}

// A serial number belongs to the report being read once it is complete, else to the report
// delivered last (a 736-R delivers with its total, before its serial numbers).
void TRuzezEzudavaPrinterLink::HandOverSerial(const std::string& Currency, int32_t Denom, const std::string& Serial) {
  const uint64_t owner = FAnnounced ? FReportNumber : FLastReport;
  if (owner == 0) {
    LinkLog(lcWarning, llNormal, Format("Printer link: serial number %s without a count is dropped", Serial));
    return;
  }
  CallHook(FOptions.Reports.OnSerial, owner, TPrinterSerial{Currency, Denom, Serial, WallNow()});
}

void TRuzezEzudavaPrinterLink::Reset() {
  if (FReady) {
    FReady.reset();
    Deliver();
  }
  if (FData->GetRecordCount() > 0) Notify(TPrinterReportNotice::rnCutShort);
  FCurrency.clear();
  FData = NewLines();
  FSerials = NewSerials();
  FAnnounced = false;
}

// ---- delivery ---------------------------------------------------------------------------------

// Hands the report's lines to the owner. Lines and serial numbers move into the delivery, so
// nothing read later changes a count already handed over. A report without lines is no count:
// its serial numbers belong to the count delivered just before (a 736-R delivers with its
// total, a slow printer lets the deadline pass before the serial numbers).
void TRuzezEzudavaPrinterLink::Deliver() {
  if (FData->GetRecordCount() == 0) {
    AttachLateSerials();
    return;
  }
  if (Hooked()) {
    AnnounceComplete();
    const uint64_t number = FReportNumber;
    LinkLog(lcLogic, llNormal, Format("Printer link: report %d of the %s delivered, %d lines", number, FSource,
                                      FData->GetRecordCount()));
    FData = NewLines();
    FSerials = NewSerials();
    FAnnounced = false;
    FLastReport = number;
    CallHook(FOptions.Reports.OnDelivered, number);
    return;
  }
  auto delivery = std::make_shared<TDelivery>(TDelivery{FSource, FCurrency, FData, FSerials});
  FData = NewLines();
  FSerials = NewSerials();
  LinkLog(lcLogic, llNormal,
      Format("Printer link: count of the %s, %s, %d lines, %d serial numbers", delivery->Source, delivery->Currency,
             delivery->Lines->GetRecordCount(), delivery->Serials->GetRecordCount()));
  FPending.push_back(delivery);
  FLastDelivery = delivery;
  if (FPending.size() > MaxPendingDeliveries) {
    LinkLog(lcError, llMinimal, "Printer link: too many counts not stored; the oldest is dropped");
    FPending.pop_front();
  }
  if (!FOnResult)
    LinkLog(lcWarning, llNormal, "Printer link: no handler stores the count; it is kept");
  FlushPending();
}

void TRuzezEzudavaPrinterLink::AttachLateSerials() {
  if (FSerials->GetRecordCount() == 0) return;
  if (!FLastDelivery) {
    LinkLog(lcWarning, llNormal, Format("Printer link: %d serial numbers without a count are dropped", FSerials->GetRecordCount()));
  } else if (FLastDelivery->ID > 0) {
    InsertSerials(FLastDelivery->ID, FSerials);
  } else {
    FLastDelivery->Serials->CopyRecords(FSerials);
  }
  FSerials = NewSerials();
}

// Offers every count not stored yet to the handler. A count counts as stored once the handler
// set its ID; its serial numbers are then inserted under that ID, never under an older one.
void TRuzezEzudavaPrinterLink::FlushPending() {
  for (auto it = FPending.begin(); FOnResult && it != FPending.end();) {
    TDelivery& d = **it;
    int32_t id = 0;
    try {
      FOnResult(d.Source, d.Currency, id, d.Lines);
    } catch (const std::exception& e) {
      LinkLog(lcError, llMinimal, std::string("Printer link: the count could not be stored, it is kept: ") + e.what());
      id = 0;
    }
    if (id <= 0) {
      ++it;
      continue;
    }
    d.ID = id;
    FDataID = id;
    InsertSerials(id, d.Serials);
    it = FPending.erase(it);
  }
}

void TRuzezEzudavaPrinterLink::InsertSerials(int32_t CountID, const IMemDataSet& Serials) {
  if (Serials->GetRecordCount() == 0) return;
  if (!FOptions.SerialInsert) {
    LinkLog(lcWarning, llNormal, Format("Printer link: no count store; %d serial numbers of count %d are not stored",
                                    Serials->GetRecordCount(), CountID));
    return;
  }
  for (TMemRecord* serial : Serials->All()) {
    serial->SetIntField(sfCountID, CountID);
    if (!InsertSerial(*serial)) KeepUnstoredSerial(*serial);
  }
}

bool TRuzezEzudavaPrinterLink::InsertSerial(TMemRecord& Serial) {
  try {
    FOptions.SerialInsert(Serial.GetIntField(sfCountID), Serial.GetUtf8FieldC(sfCurrency),
                          Serial.ViewAnsiStringField(sfSerial), Serial.GetIntField(sfDenom));
    return true;
  } catch (const std::exception& e) {
    LinkLog(lcError, llMinimal, Format("Printer link: serial number %s of count %d not stored: %s",
                                   std::string(Serial.ViewAnsiStringField(sfSerial)), Serial.GetIntField(sfCountID),
                                   e.what()));
    return false;
  }
}

// The count itself is stored, so its serial numbers must not be lost to a store that is
// busy for a moment: they wait for another try, the oldest dropped beyond the limit.
void TRuzezEzudavaPrinterLink::KeepUnstoredSerial(const TMemRecord& Serial) {
  FUnstored->CopyRecord(&Serial);
  if (static_cast<std::size_t>(FUnstored->GetRecordCount()) > MaxUnstoredSerials) {
    TMemRecord* oldest = FUnstored->First();
    LinkLog(lcError, llMinimal, Format("Printer link: too many serial numbers wait for the store; serial number %s of count %d dropped",
                                   std::string(oldest->ViewAnsiStringField(sfSerial)), oldest->GetIntField(sfCountID)));
    oldest->Free();
  }
  if (!FSerialRetry) FSerialRetry = Now() + SerialRetryDelay;
}

void TRuzezEzudavaPrinterLink::RetryUnstoredSerials() {
  for (TMemRecord* serial : FUnstored->All())
    if (InsertSerial(*serial)) serial->Free();
  if (FUnstored->GetRecordCount() > 0) FSerialRetry = Now() + SerialRetryDelay;
}

}  // namespace kvt
