#pragma once
// The scale's denomination weight table: TDenom4720, the record class of the
// "Denominations" dataset (one record per denomination), and the conversions between
// that dataset and the scale's binary form (20-byte entries in the scale's memory image,
// and weight-table files).
//
// Denomination word W (the first four bytes of every entry, big-endian): bits 31-24 the
// item type, bit 23 the active flag, bits 22-18, 17-13, 12-8 the currency letters (code
// minus 0x40), bits 7-0 the denomination code (coins, notes and their packages) or an
// item sequence number. The dataset's key "Key" is W with bit 31 inverted, so that
// ordering keys as signed integers orders W as unsigned.
//
// Regular entry: W, then (reference weight, deviation), (calibrated weight, deviation)
// of version 1 and, for coins and notes, of version 2; weights in thousandths and
// deviations in hundred-thousandths, 16 bits each. Package entry: the package kind
// (247-255) and bits 23-0 of its parent's W, two (weight, deviation) pairs, then marker
// and content of slot 1 and of slot 2. The dataset keeps a package slot as one 16-bit
// value marker x 1000 + content ("CContent250", "CContent2250").

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "DataSet/UnitDataSet.h"
#include "DataSet/UnitFormat.h"
#include "DataSet/UnitStreams.h"
#include "Device/Scale/UnitDI4720HandlerModel.h"

namespace kvt {

// A weight table that cannot be read or built (texts name the limit or the field).
class EDenom4720Error : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The class of a binary entry by its byte 0.
enum TDenom4720Type : uint8_t {
  dtNotValid,            // 0: anything else, or a missing entry
  dtValidRegular,        // 1: types 1 to 6
  dtValidContainerCoin,  // 2: package kinds 247 to 252
  dtValidContainerNote   // 3: package kinds 253 to 255
};

// Options of LoadFromBin (a set).
enum TDenom4720BinFormat : uint8_t { dbfNone = 0, dbfWithTimestamp = 1 };

inline constexpr std::size_t Denom4720EntrySize = 20;
inline constexpr int FirstPackageKind = 247, LastPackageKind = 255, PackageKindCount = 9;
// Largest piece count of a package slot: the slot keeps marker x 1000 + content.
inline constexpr int MaxPackageContent = 999;
inline constexpr std::string_view Denom4720DataSetName = "Denominations";
inline constexpr std::string_view Denom4720Specification =
    "Key:int*WeightRef1:dbl;SDRef1:dbl;WeightCal1:dbl;SDCal1:dbl;WeightRef2:dbl;SDRef2:dbl;"
    "WeightCal2:dbl;SDCal2:dbl;MoneyValue:dbl";

using TDenom4720Entry = std::array<uint8_t, Denom4720EntrySize>;

// The memory image built from a table, with the records left out of it.
struct TDenom4720Image {
  std::vector<uint8_t> Bytes;   // 0x8000 bytes; empty without a table or a known device
  std::vector<int32_t> LeftOut; // keys of records whose regular entry could not be encoded
};

// The 16 bytes at 0x7FF0: region name and the table's date and time.
struct TWeightTableTrailer {
  std::string Name;     // bytes 1-254 as single-byte characters; 0 and 255 skipped
  TDateTime Version = 0;  // 0 when the six BCD bytes are no valid date and time
};

// The date of the official table from the first word of its version text ("2016-03-01",
// "2016/03/01", "20160301"): without its "\", "/" and "-", eight digits above 20139999 and
// below 20400000 that form a valid date; 0 otherwise ("20161301" included).
TDateTime OfficialTableDate(std::string_view VersionText);

class TDenom4720 : public TMemRecord {
public:
  // The active flag as the operator chose it; copied from the key when a table is
  // parsed, loaded or checked, written into the key by SetActive.
  bool FNewActive = false;

  // ---- class operations
  static IMemDataSet CreateDataset();
  // Dataset files (the binary dataset stream). Files written before the second package
  // slot existed get its fields; package markers are normalised (CorrectPackages).
  // Malformed files raise EDataSetIOException, files that are no weight table
  // EDenom4720Error.
  static IMemDataSet LoadFromFile(const std::string& FileName);
  static IMemDataSet LoadFromStream(TStream& Stream);
  static IMemDataSet LoadFromBytes(std::span<const uint8_t> Bytes);
  // Binary entries; with dbfWithTimestamp followed by 8 bytes (six BCD date bytes, two
  // spare) or 16 (8-byte name, then those 8). Nothing when the data is invalid: a table
  // is never partial. Six zero date bytes mean "no date" (timestamp 0).
  static IMemDataSet LoadFromBin(std::span<const uint8_t> Data, TDenom4720BinFormat Format);
  // A saved 0x8000-byte memory image: LoadFromBin with the date, and the region name
  // at 0x7FF0 as the dataset's name.
  static IMemDataSet LoadFromImage(std::span<const uint8_t> Image);
  // The memory image for the connected scale (empty without a table or a device).
  static std::vector<uint8_t> ToBytes(const IMemDataSet& DataSet, TDateTime Timestamp);
  static std::vector<uint8_t> ToBytes(const IMemDataSet& DataSet, TDateTime Timestamp, uint32_t DeviceCode);
  // The same with the records that had to be left out. Sorts the dataset (SortDevice).
  // Raises EDenom4720Error when the entries do not fit the device's regions.
  static TDenom4720Image BuildImage(const IMemDataSet& DataSet, TDateTime Timestamp, uint32_t DeviceCode);
  // Applies a package entry to its parent; false (and nothing changed) when there is
  // no parent, a marker's high byte is set, or a slot does not fit marker x 1000 + content.
  static bool UpdateParent(std::span<const uint8_t> Entry, const IMemDataSet& DataSet);
  static int32_t GetKey(std::span<const uint8_t> Entry) noexcept;
  static TDenom4720Type GetDenomType(std::span<const uint8_t> Entry) noexcept;
  static void CorrectPackages(const IMemDataSet& DataSet);
  // True for a table dataset (record class TDenom4720); adds a missing "Active" field and
  // takes every record's pending active flag from its key.
  static bool CheckDataset(const IMemDataSet& DataSet);
  // Device order: by the key without the active flag and with the mantissa nibble ranked
  // (0.1, 0.125, 0.2, 0.25, 0.3, 0.4, 0.5, 0.6, 0.8). SortDevice is "before or equal" (for
  // the dataset's merge sort); SortDeviceLess is the strict order for std::sort and kin.
  static uint32_t SortDeviceKey(const TMemRecord* Record);
  static bool SortDevice(const TMemRecord* A, const TMemRecord* B);
  static bool SortDeviceLess(const TMemRecord* A, const TMemRecord* B);
  // The trailer at 0x7FF0 (16 bytes).
  static TWeightTableTrailer ParseTrailer(std::span<const uint8_t> Trailer);
  // Bytes of package entries that follow the regular ones in the scale: on the 4700 one
  // entry per coin and per note, on the others two per coin and three per note.
  static int PackageEntriesSize(const IMemDataSet& DataSet, uint32_t DeviceCode);

  // What an entry can carry, for editors to refuse a value before it is set: a weight of
  // 0 to 50, a deviation of 0 to 0.5, a package content of 0 to 999 whole pieces (setting
  // a larger one raises EDenom4720Error).
  static bool IsValidWeight(double Value) noexcept { return Value >= 0 && Value <= 50; }
  static bool IsValidDeviation(double Value) noexcept { return Value >= 0 && Value <= 0.5; }
  static bool IsValidPackageContent(double Value) noexcept;

  // Words and keys.
  static int32_t WordToKey(uint32_t Word) noexcept { return static_cast<int32_t>(Word ^ 0x80000000u); }
  static uint32_t KeyToWord(int32_t Key) noexcept { return static_cast<uint32_t>(Key) ^ 0x80000000u; }
  static int32_t MakeKey(uint8_t Typ, bool Active, std::string_view Currency, uint8_t Code);
  // The package kinds a type has in the scale (coins 250, 251; notes 253, 254, 255;
  // on the 4700 and 4710 only 250 and 253).
  static std::span<const uint8_t> PackageKinds(uint8_t Typ, uint32_t DeviceCode) noexcept;

  // ---- record operations
  // Fills this fresh record from a regular entry; false (key left empty) when the entry
  // is empty, its key is in the table already, the type is not 1 to 6 or bytes 4-7 are
  // all 0 or all 0xFF.
  bool Parse(std::span<const uint8_t> Entry);
  // Encodes the regular entry (Kind 0) or a package entry (247-255) into Buffer (at least
  // 20 bytes, zeroed first); true when an entry was produced.
  bool ToBlob(int Kind, std::span<uint8_t> Buffer) const;
  // "EUR Coin 0.5": currency, type name and value in the number format given.
  std::string GetDesc(const TFormatSettings& Settings = InvariantFormatSettings()) const;
  // Rows for the editor's detail view of version 1 or 2 (coins and notes only).
  IMemDataSet GetDetailDataset(int Version) const;

  int32_t GetKey() const;
  uint32_t GetWord() const { return KeyToWord(GetKey()); }
  uint8_t GetTyp() const;
  bool GetActive() const;
  // Writes the flag into the key (and the pending flag).
  void SetActive(bool Value);
  bool GetNewActive() const noexcept { return FNewActive; }
  void SetNewActive(bool Value) noexcept { FNewActive = Value; }
  std::string GetCurrency() const;
  // Only for types other than 1 and 2 and below 248 (EDenom4720Error "ItemSeq not for Typ").
  uint8_t GetItemSeq() const;
  // Currency units: mantissa x power, x 0.1 for coins and coin packages, x 10 for notes
  // and note packages.
  double GetDenomValue() const;
  [[noreturn]] void SetDenomValue(double Value);

  // Package slots of kind Kind (247-255, an assertion otherwise). Contents are 0 to 999
  // (EDenom4720Error otherwise); setting a content keeps the marker and the other way round.
  int GetPackageContent1(int Kind) const;
  int GetPackageContent2(int Kind) const;
  int GetPackageSubText1(int Kind) const;  // the marker of slot 1
  int GetPackageSubText2(int Kind) const;
  void SetPackageContent1(int Kind, int Value);
  void SetPackageContent2(int Kind, int Value);
  void SetPackageSubText1(int Kind, int Value);
  void SetPackageSubText2(int Kind, int Value);
  double GetPackageWeight1(int Kind) const;  // "CWeightRef"k
  double GetPackageSD1(int Kind) const;      // "CSDRef"k
  double GetPackageWeight2(int Kind) const;  // "CWeightCal"k
  double GetPackageSD2(int Kind) const;      // "CSDCal"k
  void SetPackageWeight1(int Kind, double Value);
  void SetPackageSD1(int Kind, double Value);
  void SetPackageWeight2(int Kind, double Value);
  void SetPackageSD2(int Kind, double Value);
};

}  // namespace kvt
