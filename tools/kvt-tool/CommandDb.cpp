// kvt-tool db: the count database from the command line, through the count store itself.
//
//   kvt-tool db check                       open (create, upgrade) and show the schema facts
//   kvt-tool db counts --status 1           the counts waiting for approval
//   kvt-tool db count 42 --json             one count with its count dataset
//   kvt-tool db count 42 --csv c.csv --pdf c.pdf   the count as the details export and print it
//   kvt-tool db serials 42                  the banknote serial numbers of a count
//   kvt-tool db users                       the users; add, rename and delete: CommandDbUsers.cpp
//   kvt-tool db add-count count.json --source 3170
//
// --database names the file (or "host:path" on a server); the default is the application's
// own database, "KVT.fdb" in its data directory. Every subcommand prints JSON with --json.
#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "DataSet/UnitDataSetIO.h"
#include "DataSet/UnitFormat.h"
#include "CommandDbCount.h"
#include "CountText.h"
#include "DatasetJson.h"
#include "Device/CounterPrinter/UnitRuzezEzudavaPrinterLink.h"
#include "MessageSystem/UnitMessageSystemLog.h"
#include "Store/UnitCountStorage.h"
#include "Store/UnitDI4720Database.h"
#include "Support/UnitSupportBundle.h"
#include "ToolCommands.h"
#include "ToolCommon.h"
#include "DbCommon.h"

namespace kvt::tool {

namespace {

using json = nlohmann::ordered_json;

// A NULL field prints as an empty string, so the output cannot tell NULL from empty text.
// GetFieldIndexRaise throws if the field name is missing.
std::string Text(const TMemRecord& Rec, std::string_view Field) {
  const int f = Rec.DataSet()->GetFieldIndexRaise(Field);
  return Rec.GetNull(f) ? std::string() : Rec.GetUtf8FieldC(f);
}

// The column holds hundredths: 12345 prints as "123.45", and NULL prints as an empty string.
std::string Amount(const TMemRecord& Rec, std::string_view Field) {
  const int f = Rec.DataSet()->GetFieldIndexRaise(Field);
  return Rec.GetNull(f) ? std::string() : Format("%.2f", Rec.GetIntField(f) / 100.0);
}

std::string CountTime(const TMemRecord& Rec) {
  return FormatDateTime("yyyy-mm-dd hh:nn:ss", DecodeWhen(Rec.GetIntFieldN("WHEN")));
}

// The format's widths line up with the header that Counts prints.
void PrintCountLine(const TMemRecord& Rec, bool WithDetails) {
  std::cout << Format("%8d  %d  %s  %12s %-4s %10s  %-10s %-6s %s\n", Rec.GetIntFieldN("ID"),
                      Rec.GetIntFieldN("STATUS"), CountTime(Rec), Amount(Rec, "TOTAL"), Text(Rec, "CURRENCY"),
                      Amount(Rec, "BANK"), Text(Rec, "REFERENCE"), Text(Rec, "SOURCE"), Text(Rec, "COMMENT"));
  if (!WithDetails) return;
  std::string details = Text(Rec, "DETAILS");
  // Carriage returns and line feeds are removed so the DETAILS text stays on one indented line
  // under its row.
  std::erase_if(details, [](char c) { return c == '\r' || c == '\n'; });
  std::cout << "          " << details << '\n';
}

// The whole count list is fetched and then filtered here, not in the query.
int Counts(const TDbOptions& Options, std::optional<int> Status, bool WithDetails) {
  const auto store = OpenStore(Options, false);
  IMemDataSet counts = store->CountList();
  json rows = json::array();
  if (!Options.Json)
    std::cout << "      ID  S  WHEN                        TOTAL CUR        BANK  REFERENCE  SOURCE COMMENT\n";
  for (TMemRecord* rec : counts->All()) {
    // With no --status, every row passes.
    if (Status && rec->GetIntFieldN("STATUS") != *Status) continue;
    if (Options.Json)
      rows.push_back(RowJson(*rec, WithDetails));
    else
      PrintCountLine(*rec, WithDetails);
  }
  // The JSON array is printed once, after the loop. A filter that matches nothing prints [].
  if (Options.Json) Print(rows);
  return exitOk;
}

// The row of count ID in Counts (the store's count list); a missing count is the user's error.
TMemRecord& CountRow(const IMemDataSet& Counts, int32_t ID) {
  TMemRecord* rec = Counts->ByInteger(Counts->GetIndexOfIndexName("OnID"), ID);
  if (rec == nullptr) throw TUserError("there is no count with ID " + std::to_string(ID));
  return *rec;
}

// The DETAILS field is decoded before anything is shown or exported, so damaged details fail with
// the count's ID in the message.
int Count(const TDbOptions& Options, int32_t ID, bool Raw, const TCountExportFiles& Exports) {
  const auto store = OpenStore(Options, false);
  IMemDataSet counts = store->CountList();
  TMemRecord* rec = &CountRow(counts, ID);
  IMemDataSet count;
  try {
    count = DecodeCountDetails(rec->GetAnsiStringFieldN("DETAILS").view());
  } catch (const std::exception& error) {
    throw TUserError("the details of count " + std::to_string(ID) + " cannot be read: " + error.what());
  }
  // Export files take precedence: when any is given, nothing is printed and the JSON and text
  // output below is skipped.
  if (Exports.Any()) {
    ExportCount(*store, *rec, count, Exports);
    return exitOk;
  }
  if (Options.Json) {
    // With --raw the count appears in the dataset's generic JSON form; otherwise CountJson shapes
    // it.
    Print(json{{"row", RowJson(*rec, false)}, {"count", Raw ? DataSetToJson(count) : CountJson(count)}});
    return exitOk;
  }
  for (const char* field : {"ID", "STATUS", "WHEN", "TOTAL", "CURRENCY", "BANK", "REFERENCE", "COMMENT", "DRAWERID",
                            "USERID", "SOURCE"}) {
    const std::string_view name(field);
    // WHEN goes through CountTime and TOTAL and BANK through Amount, for example 5000 as "50.00".
    // Every other field is plain text.
    const std::string value =
        name == "WHEN" ? CountTime(*rec) : name == "TOTAL" || name == "BANK" ? Amount(*rec, name) : Text(*rec, field);
    std::cout << Format("%-10s %s\n", field, value);
  }
  if (Raw)
    std::cout << FormatDataSetJson(DataSetToJson(count));
  else
    PrintCountTable(count, std::cout << '\n');
  // The stream is flushed before the exit code is returned.
  std::cout << std::flush;
  return exitOk;
}

// A list as rows of tab-separated texts, or as JSON objects.
int List(const TDbOptions& Options, const IMemDataSet& Rows) {
  // JSON rows pass no details flag, unlike Counts, which forwards its own.
  if (Options.Json) {
    json rows = json::array();
    for (TMemRecord* rec : Rows->All()) rows.push_back(RowJson(*rec));
    Print(rows);
    return exitOk;
  }
  // A header of field names comes first, tab-separated with no leading tab, because the separator
  // is written only when f is greater than 0.
  for (int f = 0; f < Rows->GetFieldCount(); ++f) std::cout << (f ? "\t" : "") << Rows->GetFieldName(f);
  std::cout << '\n';
  for (TMemRecord* rec : Rows->All()) {
    // Each cell is looked up by field name through Text, so NULL cells are empty between their
    // tabs.
    for (int f = 0; f < Rows->GetFieldCount(); ++f) std::cout << (f ? "\t" : "") << Text(*rec, Rows->GetFieldName(f));
    std::cout << '\n';
  }
  return exitOk;
}

IMemDataSet ReadCountFile(const std::string& Path) {
  try {
    // Only the ".json" suffix, case-sensitive, selects JSON; every other name is read as a binary
    // dataset stream. Errors are rethrown with the path in front.
    if (!Path.ends_with(".json")) return LoadDataSetFromFile(Path);
    std::ifstream in(Path, std::ios::binary);
    if (!in) throw TUserError("cannot be opened");
    return DataSetFromJson(json::parse(in));
  } catch (const std::exception& error) {
    throw TUserError(Path + ": " + error.what());
  }
}

int AddCount(const TDbOptions& Options, const std::string& File, const std::string& Source) {
  // The file is read before the store is opened, so an unreadable file fails before the database
  // is opened.
  const IMemDataSet count = ReadCountFile(File);
  const auto store = OpenStore(Options, true);
  int32_t id = 0;
  try {
    // A store failure and a dataset that does not have a count's shape give separate messages,
    // both naming the file.
    id = StoreCount(*store, count, Source);
  } catch (const EStoreError& error) {
    throw TUserError(File + ": " + error.what());
  } catch (const EDatasetException& error) {
    throw TUserError(File + ": not a count dataset: " + error.what());
  }
  // Only the new count's ID is printed, either bare or as {"id": N}.
  if (Options.Json)
    Print(json{{"id", id}});
  else
    std::cout << id << '\n';
  return exitOk;
}

// Unlike the listing commands, Check and AddCount pass true to OpenStore.
int Check(const TDbOptions& Options) {
  const auto store = OpenStore(Options, true);
  const TStoreFacts facts = store->Facts();
  const json result = StoreFactsJson(facts);
  if (Options.Json) {
    Print(result);
    return exitOk;
  }
  // The ODS text is taken from the JSON built from the facts, so the text and JSON forms show the
  // same value.
  std::cout << "database       " << facts.DatabaseName << (facts.Steps.DatabaseCreated ? " (created)" : "") << '\n'
            << "engine         " << facts.Info.EngineVersion << ", on-disk structure " << result["ods"].get<std::string>()
            << ", dialect " << facts.Info.Dialect << '\n'
            << "page size      " << facts.Info.PageSize << '\n'
            << "forced writes  " << (facts.Info.ForcedWrites ? "on" : "off") << '\n'
            << "character set  " << facts.DefaultCharacterSet << '\n'
            << "last ID        " << facts.GeneratorValue << '\n';
  // Each pair joins a flag from facts.Steps with its text; only the steps whose flag is set are
  // printed, in this order.
  const std::pair<bool, const char*> steps[] = {
      {facts.Steps.CountsCreated, "created generator NEWIDS and table COUNTS"},
      {facts.Steps.UsersCreated, "created tables USERS, DRAWERS and LOCATIONS"},
      {facts.Steps.SerialsCreated, "created table SERIALS"},
      {facts.Steps.UserStateAdded, "added column USERS.STATE"},
      {facts.Steps.AuditCreated, "created table AUDIT (the audit trail)"}};
  for (const auto& [done, text] : steps)
    if (done) std::cout << "upgrade        " << text << '\n';
  for (const std::string& table : facts.Tables)
    std::cout << Format("table          %-10s %lld rows\n", table, static_cast<long long>(facts.RowCounts.at(table)));
  return exitOk;
}

}  // namespace

void RegisterDbCommands(CLI::App& app) {
  CLI::App* db = app.add_subcommand("db", "The count database: counts, serial numbers, users, schema");
  // "db" on its own is refused: exactly one subcommand must follow.
  db->require_subcommand(1);
  // Every subcommand gets this same options object through AddSubcommand, so --database and --json
  // are read from it whichever side of the subcommand they were given on.
  auto options = std::make_shared<TDbOptions>();
  // Before the subcommand as well as after it: users put it on either side.
  db->add_option("--database", options->Database, DatabaseHelp);

  CLI::App* counts = AddSubcommand(db, "counts", "List the counts (without their details)", options);
  auto status = std::make_shared<std::optional<int>>();
  auto details = std::make_shared<bool>(false);
  // The IsMember check refuses any status other than 1, 2 or 3 while the arguments are parsed.
  counts->add_option("--status", *status, "Only counts of this status (1 new, 2 approved, 3 deleted)")
      ->check(CLI::IsMember({1, 2, 3}));
  counts->add_flag("--details", *details, "Include the DETAILS text");
  // [=] copies the shared pointers; they are dereferenced only when the command runs, after
  // parsing has filled them in.
  SetAction(counts, [=] { return Counts(*options, *status, *details); });

  CLI::App* count = AddSubcommand(db, "count", "Show one count and its count dataset", options);
  auto id = std::make_shared<int32_t>(0);
  auto raw = std::make_shared<bool>(false);
  count->add_option("ID", *id, "The count's ID")->required();
  count->add_flag("--raw", *raw, "The count dataset in the dataset's own JSON form");
  auto exports = std::make_shared<TCountExportFiles>();
  AddCountExportOptions(count, *exports);
  SetAction(count, [=] {
    // The export paths are checked before the database is opened.
    CheckCountExportPaths(*exports);
    return Count(*options, *id, *raw, *exports);
  });

  CLI::App* serials = AddSubcommand(db, "serials", "List the serial numbers of a count", options);
  auto countId = std::make_shared<int32_t>(0);
  serials->add_option("ID", *countId, "The count's ID")->required();
  SetAction(serials, [=] {
    const auto store = OpenStore(*options, false);
    CountRow(store->CountList(), *countId);  // no serial numbers of a count that is not there
    return List(*options, store->SerialList(*countId));
  });

  CLI::App* users = AddSubcommand(db, "users", "List the users (retired ones too); add, rename or retire one", options);
  SetAction(users, [=] { return List(*options, OpenStore(*options, false)->UserList()); });
  // The user subcommands hang under "users" and share the same options object.
  RegisterDbUserCommands(users, options);

  CLI::App* add = AddSubcommand(db, "add-count", "Store a count dataset file (binary or .json) as a new count", options);
  auto file = std::make_shared<std::string>();
  // With --source omitted, "4720" is used; capture_default_str shows it in the help.
  auto source = std::make_shared<std::string>("4720");
  add->add_option("FILE", *file, "Count dataset: binary dataset stream, or JSON when the name ends in .json")
      ->required();
  // The allowed sources are "4720" plus the Source of each counter model.
  std::vector<std::string> sources{"4720"};
  for (const TCounterModel& model : CounterModels()) sources.emplace_back(model.Source);
  add->add_option("--source", *source, "Where the count came from: 4720 (the scale) or a money counter's model")
      ->capture_default_str()
      ->check(CLI::IsMember(sources));
  SetAction(add, [=] { return AddCount(*options, *file, *source); });

  CLI::App* check = AddSubcommand(db, "check", "Open the database (creating or upgrading it) and show its facts",
                                  options);
  SetAction(check, [=] { return Check(*options); });

  RegisterDbBackupCommands(db, options);
  RegisterDbAuditCommand(db, options);
}

}  // namespace kvt::tool
