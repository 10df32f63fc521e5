/*
 * Simulates one scale as a 64 KiB byte array plus a little state: the keyboard lock, the
 * live-count flag and the lines of the current count. The constructor seeds the model's
 * machine-data area, and LoadTable, LoadCounts and accepted write frames fill the rest of memory.
 * Answer turns each host request into reply bytes and flags for the caller, reading memory for
 * reads, versions and stamps and changing flags or stored counts for control requests. During the
 * live count, LivePacket builds each event's bytes and folds count lines into the current count
 * that CurrentDisplay renders.
 */
#include "ScaleDevice.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace kvt::sim::scale {

namespace {

// FindModel knows only these three codes. The 4700 keeps its machine data at 0x7E00, inside the 32
// KiB table image, while the other two keep it at 0x8000, just after the image.
constexpr std::array<TScaleModel, 3> kModels{{
    {4700, 0x7E00, 0x3CF0, 1},
    {4710, 0x8000, 0x36B0, 1},
    {4720, 0x8000, 0x3CF0, 0},
}};

// Machine-data values the scale reports besides the count of stored counts and the CC
// option; the host only carries them.
constexpr std::uint16_t kOnTimeHours = 1873;
constexpr std::uint16_t kPowerUps = 412;
constexpr std::uint16_t kDischarges = 3;

// The value is masked to 16 bits, so at most four digits plus the terminator are written and the
// buffer is large enough.
std::string Hex4(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", value & 0xFFFF);
  return text;
}

// Hundredths as display digits, at least three so that the decimal point has a place.
std::string Digits(std::uint64_t hundredths) {
  // For example, 5 becomes "005" and 1234 stays "1234". The caller's display flags place the
  // decimal point two digits from the right.
  std::string text = std::to_string(hundredths);
  if (text.size() < 3) text.insert(0, 3 - text.size(), '0');
  return text;
}

}  // namespace

const TScaleModel* FindModel(int code) {
  for (const TScaleModel& model : kModels)
    if (model.code == code) return &model;
  return nullptr;
}

std::uint16_t VersionWord(double version, int family) {
  // lround absorbs binary rounding: 1.23 * 100 may come out as 122.999…, and that still rounds to
  // 123. With family 1, the word is 0x107B.
  long hundredths = std::lround(version * 100);
  if (hundredths < 0 || hundredths > 0x0FFF) throw std::invalid_argument("firmware versions run from 0.00 to 40.95");
  if (family < 0 || family > 15) throw std::invalid_argument("the version family is 0 to 15");
  return static_cast<std::uint16_t>(family << 12 | hundredths);
}

TScaleDevice::TScaleDevice(const TScaleModel& model, std::uint16_t versionWord, std::uint16_t serial)
    : FModel(model), FVersionWord(versionWord), FMemory(kMemorySize, 0) {
  TMachineData data;
  data.serial = serial;
  data.version = versionWord;
  data.onTime = kOnTimeHours;
  data.powerUp = kPowerUps;
  data.disCharge = kDischarges;
  // Only serial, version and the three fixed counters are set here. The other machine-data fields
  // keep TMachineData's defaults until a load or write changes them.
  Write(FModel.machineDataAddress, EncodeMachineData(data));
}

void TScaleDevice::Write(std::uint16_t address, std::span<const std::uint8_t> bytes) {
  // The sum is computed in size_t, so an address near 0xFFFF with a long span is refused rather
  // than wrapping around.
  if (address + bytes.size() > kMemorySize) throw std::out_of_range("write beyond the scale's memory");
  std::copy(bytes.begin(), bytes.end(), FMemory.begin() + address);
}

void TScaleDevice::LoadTable(std::span<const std::uint8_t> image) {
  if (image.size() != kTableImageSize) throw std::invalid_argument("a weight-table image has 32768 bytes");
  // The machine data is saved before the image overwrites addresses 0 to 0x7FFF, then written
  // back. This matters on the 4700, whose machine data lies inside that range. For the other
  // models the round trip changes nothing.
  auto machine = FMemory.begin() + FModel.machineDataAddress;
  std::vector<std::uint8_t> saved(machine, machine + kMachineDataSize);
  std::copy(image.begin(), image.end(), FMemory.begin());
  Write(FModel.machineDataAddress, saved);
}

void TScaleDevice::LoadCounts(const std::vector<TStoredCount>& counts) {
  if (counts.size() > static_cast<std::size_t>(kMaxStoredCounts)) throw std::invalid_argument("the scale stores at most 30 counts");
  // All 30 block slots are zeroed first, so loading fewer counts than before leaves no stale
  // blocks behind.
  std::fill(FMemory.begin() + kFirstCountAddress,
            FMemory.begin() + CountBlockAddress(kMaxStoredCounts - 1) + kCountBlockSize, 0);
  for (std::size_t i = 0; i < counts.size(); ++i)
    Write(CountBlockAddress(static_cast<int>(i)), EncodeCountBlock(counts[i]));
  MachineByte(kSummaryCountOffset) = static_cast<std::uint8_t>(counts.size());
}

int TScaleDevice::StoredCounts() const { return FMemory[FModel.machineDataAddress + kSummaryCountOffset]; }

bool TScaleDevice::CcOn() const { return (FMemory[FModel.machineDataAddress + kCviConfigOffset] & kCviCcBits) != 0; }

TAnswer TScaleDevice::Answer(TScaleRequest request, std::span<const std::uint8_t> frame) {
  TAnswer answer;
  answer.note = std::string(RequestInfo(request).name);
  // While live, every request except stop gets an empty reply, which the caller treats as silence.
  // The note still records which request arrived.
  if (FLive && request != rqStop) {
    answer.note += " ignored during the live count";
    return answer;
  }
  switch (request) {
    case rqStop:
      // Reports whether a live count was actually running, so the caller stops it only then.
      answer.stopLive = FLive;
      FLive = false;
      answer.reply = OkReply();
      break;
    case rqKeyPress:
      // frame[4] is the key code. ScanHostInput delivers key frames only once all 5 bytes have
      // arrived.
      answer.reply = KeyReply(frame[4]);
      answer.note += " " + std::to_string(frame[4]);
      break;
    case rqDisplay:
      answer.reply = DisplayReply(EncodeDisplay(CurrentDisplay()));
      break;
    case rqRead: {
      TReadRequest read = ParseReadRequest(frame);
      // The read block has no trailer of its own; the OK trailer is appended here. In the note,
      // the length can come out zero or negative when last lies below first.
      answer.reply = ReadBlock(read.first, read.last, FMemory);
      answer.reply.insert(answer.reply.end(), kOkTrailer.begin(), kOkTrailer.end());
      answer.note += " " + Hex4(read.first) + " " + std::to_string(int(read.last) - int(read.first) + 1);
      break;
    }
    case rqVersion:
      answer.reply = VersionReply(FVersionWord);
      break;
    case rqTableVersion:
      answer.reply = TableVersionReply(std::span<const std::uint8_t, 8>(FMemory.data() + kTableStampAddress, 8));
      break;
    case rqLock:
    case rqUnlock:
      FLocked = request == rqLock;
      answer.reply = OkReply();
      break;
    case rqClearCounts:
      // Clearing the stored counts zeroes every block and sets the summary count in the machine
      // data to 0.
      LoadCounts({});
      answer.reply = OkReply();
      break;
    case rqEnableCC:
    case rqDisableCC: {
      std::uint8_t& config = MachineByte(kCviConfigOffset);
      config = request == rqEnableCC ? (config | kCviCcBits) : (config & ~kCviCcBits);
      answer.reply = OkReply();
      break;
    }
    case rqClearCurrent:
      ClearCurrent();
      answer.reply = OkReply();
      break;
    case rqReset:
      answer.reply = OkReply();
      // Device state is left as it is here. The restart flag tells the caller to call Restart
      // after sending the OK.
      answer.restart = true;
      break;
    case rqLiveStart:
      FLive = true;
      answer.startLive = true;
      answer.reply = OkReply();
      break;
    case rqWrite: {
      TWriteCheck check = CheckWriteFrame(frame);
      // frame[6] is the raw length byte from the frame. The note shows it even when the write is
      // refused.
      answer.note += " " + Hex4(check.address) + " " + std::to_string(frame[6]) + " " +
                     std::string(WriteVerdictName(check.verdict));
      if (check.verdict == wvAccepted) {
        Write(check.address, check.data);
        answer.reply = OkReply();
      } else {
        // A refused write gets the "ER\r\n" trailer instead of "OK\r\n", and memory stays
        // unchanged.
        answer.reply = TBytes(kRefusedTrailer.begin(), kRefusedTrailer.end());
      }
      break;
    }
    case rqHardwareId:
      answer.reply = HardwareIdReply(static_cast<std::uint16_t>(FModel.code));
      break;
    case rqUnknown:
      // Only the two low hex digits of the opcode byte are kept. No reply is set, so the scale
      // stays silent.
      answer.note += " opcode " + Hex4(frame.size() > 3 ? frame[3] : 0).substr(2);
      break;
  }
  return answer;
}

std::string TScaleDevice::DefaultCurrency() const {
  // The currency of the weight table's first entry, as the scale shows it after start.
  std::uint8_t type = FMemory[0];
  if (type >= itCoin && type <= itCheque) {
    // The two bytes after the type are shifted up and back down, which amounts to (FMemory[1] << 8
    // | FMemory[2]) & 0x7FFF, the packed currency.
    std::uint32_t word = std::uint32_t(FMemory[1]) << 16 | std::uint32_t(FMemory[2]) << 8;
    return UnpackCurrency(static_cast<std::uint16_t>((word >> 8) & 0x7FFF));
  }
  return "EUR";
}

std::uint32_t TScaleDevice::CurrentTotal() const {
  std::uint32_t total = 0;
  for (const TCurrentLine& line : FLines) {
    // A card or cheque line counts as a single piece whatever its count. A content of 0 is treated
    // as 1. Example: denomination 2, content 50, count 12 gives 2 × 50 × 12 = 1200 hundredths.
    std::uint32_t pieces = line.key.type == itCard || line.key.type == itCheque ? 1 : line.count;
    total += line.key.denomination * std::max<std::uint32_t>(line.key.content, 1) * pieces;
  }
  return total;
}

void TScaleDevice::ClearCurrent() {
  FLines.clear();
  FLastLine.reset();
}

void TScaleDevice::Restart() {
  FLive = false;
  FLocked = false;
  ClearCurrent();
  FCurrency.clear();
}

void TScaleDevice::ApplyLine(TLiveLine& line, const std::optional<std::uint32_t>& subtotal) {
  TLineKey key{line.type, line.denomination, line.version, line.content};
  // A line is identified by type, denomination, version and content together. A repeated key
  // replaces the stored count instead of adding to it.
  auto it = std::find_if(FLines.begin(), FLines.end(), [&](const TCurrentLine& l) { return l.key == key; });
  if (it == FLines.end()) {
    FLines.push_back({key, line.count});
  } else {
    it->count = line.count;
  }
  // A count of 0 removes the line, including one that was pushed a moment earlier.
  std::erase_if(FLines, [](const TCurrentLine& l) { return l.count == 0; });
  // A subtotal supplied with the event overrides the computed total, which lets scripts send
  // values the sum would not give.
  line.subtotal = subtotal.value_or(CurrentTotal());
  // The latest line's currency becomes the display currency until a restart or a reference/bank
  // event with a currency.
  FCurrency = UnpackCurrency(line.currency);
  FLastLine = line;
}

TDisplay TScaleDevice::CurrentDisplay() const {
  TDisplay display;
  display.currency = FCurrency.empty() ? DefaultCurrency() : FCurrency;
  display.total = Digits(CurrentTotal());
  display.symbols = kSymbolTotalDecimals;
  if (FLastLine) {
    // Unlike CurrentTotal, this applies no one-piece rule for cards and cheques. Example:
    // denomination 50, count 3, content 0 gives a value of 150.
    std::uint32_t pieces = FLastLine->count * std::max<std::uint32_t>(FLastLine->content, 1);
    display.count = std::to_string(FLastLine->count);
    display.value = Digits(std::uint64_t(FLastLine->denomination) * pieces);
    display.message = Digits(FLastLine->denomination);
    display.symbols |= kSymbolValueDecimals | kSymbolMessageDecimals;
    display.symbols |= std::uint32_t(DisplayItemType(FLastLine->type)) << kSymbolItemTypeShift;
  } else {
    display.count = "0";
    display.value = Digits(0);
    // With no line yet, the message field shows the keyboard state instead of a denomination.
    display.message = FLocked ? "LOCKED" : "READY";
    display.symbols |= kSymbolValueDecimals;
  }
  return display;
}

TBytes TScaleDevice::LivePacket(const TLiveEvent& event) {
  switch (event.kind) {
    case leDisplay: {
      TDisplay display = CurrentDisplay();
      const TDisplayOverride& o = event.display;
      // Each override present in the event replaces only its own field of the computed display.
      // The current count itself is not changed.
      if (o.count) display.count = *o.count;
      if (o.value) display.value = *o.value;
      if (o.message) display.message = *o.message;
      if (o.total) display.total = *o.total;
      if (o.currency) display.currency = *o.currency;
      if (o.symbols) display.symbols = *o.symbols;
      return LiveDisplayPacket(EncodeDisplay(display), event.header.value_or(kLiveDisplayHeader));
    }
    case leLine: {
      TLiveLine line = event.line;
      ApplyLine(line, event.subtotal);
      return LiveLinePacket(line, event.header.value_or(kLiveLineHeader));
    }
    case leReset:
      ClearCurrent();
      return LiveResetPacket(event.header.value_or(kLiveResetHeader));
    case leRefBank:
      // A currency of 0 leaves the current display currency as it is.
      if (event.currency) FCurrency = UnpackCurrency(event.currency);
      return LiveRefBankPacket(event.reference, event.bank, event.currency, event.header.value_or(kLiveRefBankHeader));
    case leError:
      return LiveErrorPacket(event.errorCode, event.header.value_or(kLiveErrorHeader));
    case leTrailer:
      // Sends a bare OK trailer as a live packet.
      return OkReply();
    case leRaw:
      return event.raw;
  }
  return {};
}

}  // namespace kvt::sim::scale
