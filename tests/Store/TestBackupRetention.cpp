// Backup file names and the retention rule, as tables: names and what they parse to, and sets
// of backup moments with the ones retention keeps.

#include <gtest/gtest.h>

#include <algorithm>

#include "DataSet/UnitFormat.h"
#include "Store/UnitBackupRetention.h"

namespace kvt {
namespace {

// Parses "YYYY-MM-DD HH:MM" with seconds set to zero; for example, "2024-03-13 12:00" gives 13
// March 2024, 12:00:00. Fields sscanf cannot read stay 0.
TDateTime At(const char* Moment) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0;
  std::sscanf(Moment, "%d-%d-%d %d:%d", &y, &mo, &d, &h, &mi);
  return EncodeDateTime(y, mo, d, h, mi, 0);
}

TEST(BackupNames, NameCarriesStemMomentAndSequence) {
  // Sequence 1 adds no suffix; later ones add "-<n>", so sequence 3 ends in "-235959-3".
  EXPECT_EQ(BackupFileName({"KVT", EncodeDateTime(2024, 3, 1, 9, 30, 5), 1}), "KVT-2024-03-01-093005.fbk");
  EXPECT_EQ(BackupFileName({"my-db", EncodeDateTime(2024, 12, 31, 23, 59, 59), 3}), "my-db-2024-12-31-235959-3.fbk");

  const struct {
    const char* File;
    bool Backup;
    const char* Stem;
    int Sequence;
  } cases[] = {
      {"KVT-2024-03-01-093005.fbk", true, "KVT", 1},
      {"my-db-2024-12-31-235959-3.fbk", true, "my-db", 3},
      {"KVT-2024-03-01-093005-12.fbk", true, "KVT", 12},
      {"K-2024-03-01-093005.fbk", true, "K", 1},
      {"-2024-03-01-093005.fbk", false, "", 0},         // no stem
      {"KVT-2024-03-01-093005-1.fbk", false, "", 0},    // the first has no number
      {"KVT-2024-02-30-093005.fbk", false, "", 0},      // no such day
      {"KVT-2024-03-01-246000.fbk", false, "", 0},      // no such time
      {"KVT-2024-03-01-093005.fbk.verified", false, "", 0},
      {"KVT-2024-03-01-093005.fbk.x1y2z3.tmp", false, "", 0},
      {"KVT-2024-3-1-093005.fbk", false, "", 0},
      {"KVT.fdb", false, "", 0},
  };
  // Every parsed name must format back to its file name, so parsing and formatting stay inverses.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.File);
    const auto name = ParseBackupFileName(c.File);
    // ASSERT leaves the whole test, so a wrong verdict stops the remaining cases.
    ASSERT_EQ(name.has_value(), c.Backup);
    if (!name) continue;
    EXPECT_EQ(name->Stem, c.Stem);
    EXPECT_EQ(name->Sequence, c.Sequence);
    EXPECT_EQ(BackupFileName(*name), c.File);  // the name reads back as written
  }
  // The moment is checked apart from the table, which holds none; seconds are kept.
  EXPECT_EQ(ParseBackupFileName("KVT-2024-03-01-093005.fbk")->Moment, EncodeDateTime(2024, 3, 1, 9, 30, 5));
}

// Today is Wednesday 2024-03-13 (ISO week 11), 12:00.
TEST(BackupRetention, KeepsNewestOfSevenDaysFourWeeksAndTwelveMonths) {
  const TDateTime now = At("2024-03-13 12:00");
  const struct {
    const char* Case;
    std::vector<const char*> Backups;
    std::vector<const char*> Kept;
  } cases[] = {
      {"one a day for ten days: the last seven days",
       {"2024-03-04 10:00", "2024-03-05 10:00", "2024-03-06 10:00", "2024-03-07 10:00", "2024-03-08 10:00",
        "2024-03-09 10:00", "2024-03-10 10:00", "2024-03-11 10:00", "2024-03-12 10:00", "2024-03-13 10:00"},
       {"2024-03-07 10:00", "2024-03-08 10:00", "2024-03-09 10:00", "2024-03-10 10:00", "2024-03-11 10:00",
        "2024-03-12 10:00", "2024-03-13 10:00"}},
      {"several a day: only the newest of each day",
       {"2024-03-13 08:00", "2024-03-13 11:00", "2024-03-12 09:00", "2024-03-12 18:00"},
       {"2024-03-13 11:00", "2024-03-12 18:00"}},
      {"older than a week: the newest of each ISO week back to the fourth, and of each month",
       // week 10: 03-04..03-10; week 9: 02-26..03-03; week 8: 02-19..02-25; week 7 (02-12..02-18) is the fifth
       {"2024-03-05 10:00", "2024-02-26 10:00", "2024-03-03 10:00", "2024-02-20 10:00", "2024-02-13 10:00",
        "2024-02-18 10:00"},
       {"2024-03-05 10:00", "2024-03-03 10:00", "2024-02-20 10:00", "2024-02-26 10:00"}},
      {"the fifth week back falls to the month",
       {"2024-02-05 10:00", "2024-02-10 10:00"},
       {"2024-02-10 10:00"}},
      {"twelve months with the current one first; the thirteenth goes",
       {"2023-03-31 10:00", "2023-04-01 10:00", "2023-04-30 10:00", "2023-07-15 10:00", "2024-01-02 10:00",
        "2024-01-31 10:00"},
       {"2023-04-30 10:00", "2023-07-15 10:00", "2024-01-31 10:00"}},
      {"a backup dated after now is kept", {"2024-03-14 10:00", "2025-01-01 10:00"},
       {"2024-03-14 10:00", "2025-01-01 10:00"}},
      {"nothing older than a year", {"2022-01-01 10:00", "2023-02-28 10:00"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Case);
    std::vector<TBackupName> names;
    // Every backup gets stem "KVT" and sequence 1, so only the moments decide.
    for (const char* moment : c.Backups) names.push_back({"KVT", At(moment), 1});
    // The result holds one flag per input position; kept moments are mapped back by index.
    const std::vector<bool> keep = RetainedBackups(names, now);
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < names.size(); ++i)
      if (keep[i]) kept.emplace_back(c.Backups[i]);
    std::vector<std::string> expected(c.Kept.begin(), c.Kept.end());
    // Sorting both sides makes the check independent of the order of the inputs.
    std::sort(kept.begin(), kept.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(kept, expected);
  }
}

TEST(BackupRetention, SecondsAndSequencesDecideTheNewestAndStemsStayApart) {
  const TDateTime now = At("2024-03-13 12:00");
  const std::vector<TBackupName> names = {
      {"KVT", EncodeDateTime(2024, 3, 13, 10, 0, 1), 1},
      {"KVT", EncodeDateTime(2024, 3, 13, 10, 0, 1), 2},  // the same second, later
      {"KVT", EncodeDateTime(2024, 3, 13, 10, 0, 0), 1},
      {"Other", EncodeDateTime(2024, 3, 13, 9, 0, 0), 1},  // another database's own newest
  };
  // Of the three KVT backups that day, sequence 2 beats 1 within the same second, and 10:00:01
  // beats 10:00:00. Other keeps its own newest, since each stem is judged on its own.
  EXPECT_EQ(RetainedBackups(names, now), (std::vector<bool>{false, true, false, true}));
}

}  // namespace
}  // namespace kvt
