// The simulated scale itself, without any terminal: its model, its 64 KiB memory, the
// keyboard and CC flags, the current count, and the answer to each command frame.
#pragma once

#include "ScaleProtocol.h"
#include "ScaleRecords.h"
#include "ScaleScripts.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kvt::sim::scale {

inline constexpr std::size_t kMemorySize = 0x10000;
inline constexpr std::size_t kTableImageSize = 0x8000;
inline constexpr std::uint16_t kRegionNameAddress = 0x7FF0;
inline constexpr std::uint16_t kTableStampAddress = 0x7FF8;

// One row per scale model: where its machine data and its package entries lie.
struct TScaleModel {
  int code;                          // 4700, 4710, 4720
  std::uint16_t machineDataAddress;
  std::uint16_t packagesAddress;
  int defaultVersionFamily;          // top four bits of the firmware version word
};
const TScaleModel* FindModel(int code);

// Firmware version as the version word: family in bits 15-12, hundredths in 11-0.
std::uint16_t VersionWord(double version, int family);

// What the scale does about one frame.
struct TAnswer {
  TBytes reply;             // empty: the scale stays silent
  bool startLive = false;   // the live count begins after the reply
  bool stopLive = false;
  bool restart = false;     // reset: the scale restarts after the reply
  std::string note;         // one history line
};

class TScaleDevice {
public:
  TScaleDevice(const TScaleModel& model, std::uint16_t versionWord, std::uint16_t serial);

  const TScaleModel& Model() const { return FModel; }
  std::uint16_t VersionWordValue() const { return FVersionWord; }

  std::span<const std::uint8_t> Memory() const { return FMemory; }
  void Write(std::uint16_t address, std::span<const std::uint8_t> bytes);
  // A 32768-byte weight-table image at address 0; the machine data keeps its bytes
  // (on the 4700 it lies inside that range).
  void LoadTable(std::span<const std::uint8_t> image);
  // Replaces the stored counts and sets the machine data's count of them.
  void LoadCounts(const std::vector<TStoredCount>& counts);
  int StoredCounts() const;

  TAnswer Answer(TScaleRequest request, std::span<const std::uint8_t> frame);

  bool Live() const { return FLive; }
  void EndLive() { FLive = false; }
  bool Locked() const { return FLocked; }
  bool CcOn() const;

  // The bytes of one live event; count lines, resets and reference/bank update the
  // current count that the display shows.
  TBytes LivePacket(const TLiveEvent& event);
  TDisplay CurrentDisplay() const;
  // A power cycle: live count off, keyboard unlocked, current count cleared.
  void Restart();

private:
  struct TLineKey {
    std::uint8_t type;
    std::uint32_t denomination;
    std::uint8_t version;
    std::uint16_t content;
    bool operator==(const TLineKey&) const = default;
  };
  struct TCurrentLine {
    TLineKey key;
    std::uint16_t count;
  };

  std::uint8_t& MachineByte(std::size_t offset) { return FMemory[FModel.machineDataAddress + offset]; }
  std::uint32_t CurrentTotal() const;
  void ClearCurrent();
  void ApplyLine(TLiveLine& line, const std::optional<std::uint32_t>& subtotal);
  std::string DefaultCurrency() const;

  const TScaleModel& FModel;
  std::uint16_t FVersionWord;
  std::vector<std::uint8_t> FMemory;
  bool FLive = false;
  bool FLocked = false;
  std::vector<TCurrentLine> FLines;
  std::optional<TLiveLine> FLastLine;
  std::string FCurrency;
};

}  // namespace kvt::sim::scale
