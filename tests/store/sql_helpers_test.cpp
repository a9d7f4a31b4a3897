/*
 * Checks the small SQL support functions: numbers and times turned into text, statements run
 * against an in-memory SQLite database, and a list of ids cut down to its newest entries. The
 * tests share no state, and the one that needs a connection opens and closes its own. The
 * functions that run SQL differ in how they report failure: exec_sql returns SQLite's message,
 * empty on success, while select_texts returns a result code.
 */
#include "quovix/store/sql_helpers.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace quovix::store {
namespace {

TEST(SqlHelpers, FixedPointText) {
  struct Case {
    int64_t v;
    int digits;
    const char* text;
  };
  // Trailing zeros of the fraction are cut, and the point goes with them when nothing is left:
  // 150000000 at 8 digits is 1.50000000 and prints "1.5", 100000000 prints "1". The minimum is
  // listed because its magnitude does not fit in int64_t, so plain negation would overflow.
  const Case cases[] = {
      {150000000, 8, "1.5"},
      {100000000, 8, "1"},
      {-50000000, 8, "-0.5"},
      {1, 8, "0.00000001"},
      {0, 8, "0"},
      {std::numeric_limits<int64_t>::min(), 8, "-92233720368.54775808"},
      {std::numeric_limits<int64_t>::max(), 8, "92233720368.54775807"},
      {12345, 4, "1.2345"},
      {10000, 4, "1"},
      {-5, 4, "-0.0005"},
      {1500000, 6, "1.5"},
      {1, 6, "0.000001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fixed_point_text(c.v, c.digits), c.text);
  }
  EXPECT_EQ(raw8_text(-150000000), "-1.5");
}

TEST(SqlHelpers, TimeAndDayTexts) {
  // Zero is an empty text for time_text but a real day for utc_day.
  EXPECT_EQ(time_text(0), "");
  EXPECT_EQ(time_text(1'000'000'000), "1970-01-01 00:00:01");
  // One nanosecond before the epoch must round down to the previous second; division that
  // truncates toward zero would give 1970.
  EXPECT_EQ(time_text(-1), "1969-12-31 23:59:59");
  EXPECT_EQ(time_text(1709251199'999'999'999), "2024-02-29 23:59:59");
  EXPECT_EQ(utc_day(1709251200'000'000'000), "2024-03-01");
  EXPECT_EQ(utc_day(-1), "1969-12-31");
  EXPECT_EQ(utc_day(0), "1970-01-01");
  // 2000-02-29, a leap day of a century divisible by 400.
  EXPECT_EQ(utc_day(951782400LL * 1'000'000'000), "2000-02-29");
}

TEST(SqlHelpers, ExecAndSelectTexts) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  EXPECT_EQ(exec_sql(db,
                     "CREATE TABLE t (k INTEGER, v TEXT); INSERT INTO t VALUES (1, 'a'), "
                     "(1, NULL), (2, 'c')"),
            "");
  EXPECT_EQ(exec_sql(db, "INSERT INTO nowhere VALUES (1)"), "no such table: nowhere");

  std::vector<std::string> out = {"kept"};
  EXPECT_EQ(select_texts(db, "SELECT v FROM t WHERE k = ? ORDER BY rowid", 1, out), SQLITE_OK);
  // Results are appended after what the vector held, and the NULL becomes an empty string.
  EXPECT_EQ(out, (std::vector<std::string>{"kept", "a", ""}));
  EXPECT_NE(select_texts(db, "SELECT v FROM nowhere WHERE k = ?", 1, out), SQLITE_OK);
  EXPECT_EQ(out.size(), 3u);
  exec_sql(db, "SELECT * FROM nowhere");
  EXPECT_EQ(sqlite_error_text(db, "query"), "query: no such table: nowhere");
  sqlite3_close(db);
}

TEST(SqlHelpers, KeepRecentIdsKeepsTheNewestOfEachIdUpTo129) {
  std::vector<std::pair<int64_t, std::string>> ids;
  for (int i = 0; i < 200; ++i)
    ids.emplace_back(i, "id-with-a-long-enough-name-" + std::to_string(i));
  ids.emplace_back(500, "id-with-a-long-enough-name-3");  // a newer copy of id 3
  ids.emplace_back(-1, "x");
  ids.emplace_back(-1, "y");
  keep_recent_ids(ids);
  // The entry with time 500 and the 128 after it remain, 199 down to 72; the older copy of id 3 is
  // gone.
  ASSERT_EQ(ids.size(), 129u);
  EXPECT_EQ(ids[0], (std::pair<int64_t, std::string>{500, "id-with-a-long-enough-name-3"}));
  EXPECT_EQ(ids[1].first, 199);
  EXPECT_EQ(ids[128].first, 199 - 127);

  std::vector<std::pair<int64_t, std::string>> small = {{1, "a"}, {5, "b"}, {5, "c"}, {3, "a"}};
  keep_recent_ids(small);
  // Newest first, with equal times ordered by text. The id "a" keeps its entry at 3 and loses the
  // one at 1.
  EXPECT_EQ(small, (std::vector<std::pair<int64_t, std::string>>{{5, "b"}, {5, "c"}, {3, "a"}}));
}

}  // namespace
}  // namespace quovix::store
