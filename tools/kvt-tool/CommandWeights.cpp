// kvt-tool weights: the scale's denomination weight tables as files. A table is a memory
// image (".bin", 32768 bytes as the scale holds it, or a weight-table file of entries and
// a date), a table dataset file (".mds", any other name) or its JSON form (".json", as
// `kvt-tool dataset dump` prints it).
//
//   kvt-tool weights convert weight-table-4720.bin table.mds
//   kvt-tool weights convert table.json table.bin --model 4720
//   kvt-tool weights show table.mds
#include <cmath>
#include <iostream>
#include <memory>
#include <string>

#include "DataSet/UnitDataSetIO.h"
#include "DatasetJson.h"
#include "Device/Scale/UnitDI4720HandlerDenom.h"
#include "ToolCommands.h"
#include "ToolCommon.h"
#include "WeightTables.h"

namespace kvt::tool {

namespace {

// Builds the scale's memory image for the chosen model and writes it only when nothing stops it.
// Every failure throws before WriteBytesToFile, so a refused image leaves the output file as it
// was.
void WriteImage(const IMemDataSet& Table, const std::string& Path, int Model, bool AllowLoss) {
  // Model stays 0 when --model was not given. It is needed only here, so .mds and .json outputs
  // are written without it.
  if (Model == 0) throw TUserError("--model 4700|4710|4720 is needed to write an image (" + Path + ")");
  // The table's own timestamp goes into the image as its date.
  const TDenom4720Image image = TDenom4720::BuildImage(Table, Table->GetTimestamp(), static_cast<uint32_t>(Model));
  const std::vector<std::string> lost = LostInImage(Table, image);
  // Each entry that did not fit is reported even when --allow-loss is given, so the user always
  // sees what the image lacks.
  for (const std::string& entry : lost) std::cerr << "kvt-tool: left out of the " << Model << " image: " << entry << '\n';
  if (!lost.empty() && !AllowLoss)
    throw TUserError(Format("%d entries of the table do not fit the %d image; nothing written (--allow-loss writes "
                            "it without them)",
                            lost.size(), Model));
  WriteBytesToFile(Path, image.Bytes);
}

// The output format follows the suffix of Path: ".bin" gives an image, ".json" gives the JSON
// form, and any other name gives a table dataset file.
void WriteTable(const IMemDataSet& Table, const std::string& Path, int Model, bool AllowLoss) {
  try {
    if (EndsWith(Path, ".bin")) WriteImage(Table, Path, Model, AllowLoss);
    else if (EndsWith(Path, ".json")) WriteAnsiStringToFile(Path, FormatDataSetJson(DataSetToJson(Table)));
    else SaveDataSetToFile(Table, Path);
  } catch (const TUserError&) {
    // User errors pass through unchanged, because the ones from WriteImage already name the path
    // or the model.
    throw;
  } catch (const std::exception& e) {
    // Other library failures are turned into user errors that carry the path. For example, a
    // failed save reads "out.mds: <reason>".
    throw TUserError(Path + ": " + e.what());
  }
}

// ---- show ----------------------------------------------------------------------------------------

std::string ValueText(TDenom4720& D) {
  const uint8_t typ = D.GetTyp();
  // Coins and notes show their amount. Every other item type shows its item sequence number
  // instead.
  if (typ == ItemCoin || typ == ItemNote) {
    // Two decimals as amounts are shown, more where the value has them (0.125).
    const double value = D.GetDenomValue();
    // For 2.5, value*100 is 250, which is whole, so it prints "2.50". For 0.125, value*100 is
    // 12.5, which nearbyint makes 12, so FloatToStr prints "0.125".
    return std::nearbyint(value * 100) == value * 100 ? FloatToStrFixed(value, 2) : FloatToStr(value);
  }
  return Format("item %d", D.GetItemSeq());
}

// Prints one row for weight version 1 or 2 by appending the digit to the field names, for example
// "WeightRef2".
void ShowVersion(TDenom4720& D, int Version, bool First) {
  // Any Version other than 1 reads the version-2 fields.
  const char* n = Version == 1 ? "1" : "2";
  const std::string head =
      First ? Format("%-3s %-6s %10s  %-6s", D.GetCurrency(), ItemTypeName(D.GetTyp()), ValueText(D), D.GetActive() ? "yes" : "no")
            : std::string(29, ' ');
  std::cout << head
            << Format("  %3s  %10.3f  %7.5f  %10.3f  %7.5f\n", n, D.GetDoubleFieldNC(std::string("WeightRef") + n),
                      D.GetDoubleFieldNC(std::string("SDRef") + n), D.GetDoubleFieldNC(std::string("WeightCal") + n),
                      D.GetDoubleFieldNC(std::string("SDCal") + n));
}

void ShowPackages(TDenom4720& D) {
  for (int kind = FirstPackageKind; kind <= LastPackageKind; ++kind) {
    // Package kinds where both slots hold zero pieces are skipped.
    if (D.GetPackageContent1(kind) == 0 && D.GetPackageContent2(kind) == 0) continue;
    std::cout << Format("    %-8s slot 1: %3d pieces, marker %d, %.3f / %.5f   slot 2: %3d pieces, marker %d, %.3f / %.5f\n",
                        ItemTypeName(static_cast<uint8_t>(kind)), D.GetPackageContent1(kind), D.GetPackageSubText1(kind),
                        D.GetPackageWeight1(kind), D.GetPackageSD1(kind), D.GetPackageContent2(kind),
                        D.GetPackageSubText2(kind), D.GetPackageWeight2(kind), D.GetPackageSD2(kind));
  }
}

void ShowTable(const IMemDataSet& Table) {
  const TDateTime stamp = Table->GetTimestamp();
  // A timestamp of zero or below prints "never" in place of a date.
  std::cout << Format("Region \"%s\", dated %s, %d denominations\n", Table->GetName(),
                      stamp > 0 ? FormatDateTime("yyyy-mm-dd hh:nn:ss", stamp) : std::string("never"),
                      Table->GetRecordCount());
  std::cout << "Cur Type        Value  Active  Ver  Ref weight   Ref SD  Cal weight   Cal SD\n";
  for (TMemRecord* r : Table->All()) {
    // Each record is taken to be a TDenom4720, so the table must hold records of that type.
    auto& d = static_cast<TDenom4720&>(*r);
    ShowVersion(d, 1, true);
    // The second version row appears only when its reference weight is positive.
    if (d.GetDoubleFieldNC("WeightRef2") > 0) ShowVersion(d, 2, false);
    ShowPackages(d);
  }
}

}  // namespace

void RegisterWeightsCommands(CLI::App& app) {
  CLI::App* weights = app.add_subcommand("weights", "Denomination weight tables: images (.bin), tables (.mds), JSON");
  weights->require_subcommand(1);

  CLI::App* convert = weights->add_subcommand(
      "convert", "Convert the weight table IN to OUT; .bin is the scale's memory image, .json the JSON form, any "
                 "other name a table dataset file");
  // The values live in shared pointers because CLI11 writes into them at parse time, and the
  // actions read them later, after this function has returned.
  auto in = std::make_shared<std::string>(), out = std::make_shared<std::string>();
  auto model = std::make_shared<int>(0);
  auto allowLoss = std::make_shared<bool>(false);
  convert->add_option("IN", *in, "Table to read")->required();
  convert->add_option("OUT", *out, "File to write (replaced whole)")->required();
  convert->add_option("--model", *model, "Scale model whose memory layout an image gets")
      ->check(CLI::IsMember({4700, 4710, 4720}));
  convert->add_flag("--allow-loss", *allowLoss,
                    "Write an image even when entries or packages of the table do not fit the model");
  SetAction(convert, [in, out, model, allowLoss] {
    // The output path is checked before the input is read, so a bad OUT fails without reading IN.
    CheckOutputPath(*out);
    WriteTable(ReadWeightTable(*in), *out, *model, *allowLoss);
    return int(exitOk);
  });

  CLI::App* show = weights->add_subcommand("show", "Print the weight table in FILE");
  auto file = std::make_shared<std::string>();
  show->add_option("FILE", *file, "Table to show (.bin, .json or a table dataset file)")->required();
  SetAction(show, [file] {
    ShowTable(ReadWeightTable(*file));
    return int(exitOk);
  });
}

}  // namespace kvt::tool
