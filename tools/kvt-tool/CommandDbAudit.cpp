// kvt-tool db audit: the audit trail, oldest first.
//
//   kvt-tool db audit --count 42                    the history of one count
//   kvt-tool db audit --from 2024-03-01 --to 2024-03-31 --json
//
// --from and --to are local dates ("2024-03-01", the whole day) or moments
// ("2024-03-01T09:30", "2024-03-01 09:30:15"); both ends are included.
#include <cstdio>
#include <iostream>
#include <optional>

#include "CountText.h"
#include "DataSet/UnitFormat.h"
#include "DbCommon.h"
#include "ToolCommon.h"

namespace kvt::tool {

namespace {

// An empty From or To means no bound on that side, and no CountID means rows of every count.
struct TAuditOptions {
  std::optional<int32_t> CountID;
  std::string From;
  std::string To;
};

// A local date or moment; a bare date stands for its first second (From) or its last (To).
TDateTime ParseMoment(const std::string& Text, bool EndOfDay, const char* Option) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  char separator = 0;
  int consumed = 0;
  // Each %n records how much text has been read so far: after the date, after hh:mm, and after
  // :ss. %n does not add to the count returned. "2024-03-01" gives 3 fields with 10 characters
  // read, "2024-03-01T09:30" gives 6 with 16, and "2024-03-01 09:30:15" gives 7 with 19.
  const int fields = std::sscanf(Text.c_str(), "%4d-%2d-%2d%n%c%2d:%2d%n:%2d%n", &year, &month, &day, &consumed,
                                 &separator, &hour, &minute, &consumed, &second, &consumed);
  TDateTime date = 0, time = 0;
  const bool dateOnly = fields == 3;
  // Every character must have been read, so trailing text such as "2024-03-01Z" fails.
  // "2024-03-01T09" yields 5 fields and fails too. TryEncodeDate and TryEncodeTime refuse
  // impossible values such as month 13.
  const bool valid = (dateOnly || ((fields == 6 || fields == 7) && (separator == 'T' || separator == ' '))) &&
                     consumed == static_cast<int>(Text.size()) && TryEncodeDate(year, month, day, date) &&
                     TryEncodeTime(hour, minute, second, 0, time);
  if (!valid)
    throw TUsageError(std::string(Option) + ": not a date (2024-03-01) or moment (2024-03-01T09:30): " + Text);
  // Only a bare date for --to is stretched to 23:59:59. A moment without seconds keeps second 0,
  // so "--to 2024-03-31T17:00" ends at 17:00:00.
  if (dateOnly && EndOfDay) time = EncodeTime(23, 59, 59);
  return date + time;
}

std::string Cell(const TMemRecord& Rec, std::string_view Field) {
  const int f = Rec.DataSet()->GetFieldIndexRaise(Field);
  return Rec.GetNull(f) ? std::string() : Rec.GetUtf8FieldC(f);
}

// "STATUS 1 -> 2", "SOURCE -> 4720": what changed, for people.
std::string ChangeText(const TMemRecord& Rec) {
  // Traced: FIELD "STATUS", old "1", new "2" gives "STATUS 1 -> 2". With no old value it gives
  // "SOURCE -> 4720". An empty FIELD with old "1" and new "2" gives "1 -> 2", and a row with all
  // three empty gives "".
  const std::string field = Cell(Rec, "FIELD"), before = Cell(Rec, "OLD_VALUE"), after = Cell(Rec, "NEW_VALUE");
  std::string text = field;
  if (!before.empty()) text += (text.empty() ? "" : " ") + before;
  if (!after.empty() || !before.empty()) text += (text.empty() ? "-> " : " -> ") + after;
  return text;
}

int Audit(const TDbOptions& Options, const TAuditOptions& Query) {
  TAuditFilter filter;
  filter.CountID = Query.CountID;
  if (!Query.From.empty()) filter.From = ParseMoment(Query.From, false, "--from");
  if (!Query.To.empty()) filter.To = ParseMoment(Query.To, true, "--to");
  // Reversed bounds fail as a usage error before the database is opened.
  if (filter.From && filter.To && *filter.From > *filter.To) throw TUsageError("--from: after --to");
  const auto store = OpenStore(Options, false);
  const IMemDataSet rows = store->AuditList(filter);
  if (Options.Json) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (TMemRecord* rec : rows->All()) out.push_back(RowJson(*rec));
    Print(out);
    return exitOk;
  }
  // Only the text form says "no audit rows"; JSON prints an empty array.
  if (rows->GetRecordCount() == 0) {
    std::cout << "no audit rows\n";
    return exitOk;
  }
  std::cout << "      ID  MOMENT               DESK             USER         EVENT                  COUNT  CHANGE\n";
  for (TMemRecord* rec : rows->All()) {
    // The subject is the count's ID when COUNTID is set, otherwise "user N" from USERID, otherwise
    // blank.
    const std::string subject = !Cell(*rec, "COUNTID").empty() ? Cell(*rec, "COUNTID")
                                : !Cell(*rec, "USERID").empty() ? "user " + Cell(*rec, "USERID")
                                                                 : std::string();
    // MOMENT is read as a floating-point date-time, and NULL cells print as empty strings.
    std::cout << Format("%8s  %s  %-16s %-12s %-22s %6s  %s\n", Cell(*rec, "ID"),
                        FormatDateTime("yyyy-mm-dd hh:nn:ss", rec->GetDoubleFieldN("MOMENT")), Cell(*rec, "DESK"),
                        Cell(*rec, "OS_USER"), Cell(*rec, "EVENT"), subject, ChangeText(*rec));
  }
  return exitOk;
}

}  // namespace

void RegisterDbAuditCommand(CLI::App* db, const std::shared_ptr<TDbOptions>& options) {
  CLI::App* audit = AddSubcommand(db, "audit", "The audit trail: who changed what, when, at which desk", options);
  auto query = std::make_shared<TAuditOptions>();
  // --count fills the optional only when given; without it the filter has no count ID.
  audit->add_option("--count", query->CountID, "Only the rows of this count");
  audit->add_option("--from", query->From, "From this local date or moment (2024-03-01, 2024-03-01T09:30)");
  audit->add_option("--to", query->To, "Up to this local date (the whole day) or moment");
  SetAction(audit, [=] { return Audit(*options, *query); });
}

}  // namespace kvt::tool
