// The reject summary's ordering and packing, and the dry-run rows and side texts.

#include <gtest/gtest.h>

#include "quovix/core/reasons.hpp"
#include "quovix/live/session_summary.hpp"

namespace quovix::live {
namespace {

// Checks the end-of-session texts against small local arrays, with no state shared between tests.
// A reject array indexed by reason code goes through nonzero_counts, which drops zeros and sorts,
// and through summary_lines, which joins "name count" items with ", " into lines of bounded
// length. For a dry run, orders and command counts are merged by instrument in dry_run_rows, and
// format_dry_run_side turns a side into text.
TEST(SessionSummary, OrdersByCountThenCode) {
  uint64_t c[kReasonCodes] = {};
  EXPECT_TRUE(nonzero_counts(c).empty());
  EXPECT_TRUE(summary_lines(c).empty());
  c[9] = 5;
  c[3] = 5;
  c[40] = 12;
  c[68] = 1;
  const std::vector<ReasonCount> got = nonzero_counts(c);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].code, 40);
  EXPECT_EQ(got[1].code, 3);
  EXPECT_EQ(got[2].code, 9);
  EXPECT_EQ(got[3].code, 68);
  EXPECT_EQ(got[3].count, 1u);
}

TEST(SessionSummary, PacksItemsIntoLinesOfAtMost64) {
  uint64_t c[kReasonCodes] = {};
  // Distinct counts rule out ties, so the expected order is simply the codes from highest to
  // lowest.
  for (std::size_t i = 0; i < kReasonCodes; ++i) c[i] = 1000 + i;  // every reason, distinct
  const std::vector<std::string> lines = summary_lines(c);
  ASSERT_GT(lines.size(), 5u);
  // Rebuild the expected item order: largest count first.
  std::vector<std::string> items;
  // The test happens before the decrement, so the unsigned index visits kReasonCodes - 1 down to 0
  // and never wraps inside the body.
  for (std::size_t i = kReasonCodes; i-- > 0;) {
    items.push_back(std::string(to_string(static_cast<RejectReason>(i))) + " " +
                    std::to_string(1000 + i));
  }
  std::string joined;
  std::size_t item = 0;
  for (std::size_t l = 0; l < lines.size(); ++l) {
    SCOPED_TRACE(lines[l]);
    EXPECT_LE(lines[l].size(), kSummaryLineChars);
    // Lines are full: the next item would not have fitted.
    if (l + 1 < lines.size()) {
      std::size_t first_len = lines[l + 1].find(", ");
      if (first_len == std::string::npos) first_len = lines[l + 1].size();
      // Proves greedy packing: this line plus a separator of 2 plus the next line's first item
      // must exceed the limit.
      EXPECT_GT(lines[l].size() + 2 + first_len, kSummaryLineChars);
    }
    std::size_t pos = 0;
    for (;;) {
      const std::size_t end = lines[l].find(", ", pos);
      const std::string got_item = lines[l].substr(pos, end == std::string::npos ? end : end - pos);
      // Stops the test before items is indexed past its end if a line holds an extra item.
      ASSERT_LT(item, items.size());
      EXPECT_EQ(got_item, items[item]);
      ++item;
      if (end == std::string::npos) break;
      pos = end + 2;
    }
  }
  EXPECT_EQ(item, items.size());
}

TEST(SessionSummary, ALineOfExactly64Holds) {
  // Three items whose joined length is exactly 64 stay on one line.
  const RejectReason r[3] = {RejectReason::KillSwitch, RejectReason::VenueKilled,
                             RejectReason::InvalidTick};
  std::size_t fixed = 4;  // two ", "
  for (RejectReason x : r) fixed += to_string(x).size() + 1;
  std::size_t da = 0, db = 0, dc = 0;
  // Looks for digit counts a >= b >= c that fill the line. If fixed were 40, the first match would
  // be 8, 8, 8. Nineteen nines still fit in uint64_t.
  for (std::size_t a = 1; a <= 19 && da == 0; ++a) {
    for (std::size_t b = 1; b <= a && da == 0; ++b) {
      // Without this skip the unsigned subtraction below could wrap to a huge c.
      if (fixed + a + b >= 64) continue;
      const std::size_t c = 64 - fixed - a - b;
      if (c >= 1 && c <= b) da = a, db = b, dc = c;
    }
  }
  ASSERT_NE(da, 0u);
  uint64_t c[kReasonCodes] = {};
  c[static_cast<int>(r[0])] = std::stoull(std::string(da, '9'));
  c[static_cast<int>(r[1])] = std::stoull(std::string(db, '8'));
  c[static_cast<int>(r[2])] = std::stoull(std::string(dc, '7'));
  const std::vector<std::string> lines = summary_lines(c);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), 64u);
}

TEST(DryRunReport, SidesAndRows) {
  // Prices and quantities carry eight decimals. Instrument 7 has 2 + 3 at its best bid of 100, and
  // instrument 3 has its best ask at 50, the lower price.
  const std::vector<PaperOrderView> orders = {
      {7, 0, 10000000000, 200000000}, {7, 0, 9900000000, 100000000}, {7, 0, 10000000000, 300000000},
      {3, 1, 5050000000, 150000000},  {3, 1, 5000000000, 10000000},
  };
  const std::vector<PaperCommandCounts> counts = {{9, 4, 1, 0}, {7, 3, 0, 2}};
  const std::vector<DryRunRow> rows = dry_run_rows(orders, counts);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].instrument, 3u);
  EXPECT_EQ(rows[1].instrument, 7u);
  EXPECT_EQ(rows[2].instrument, 9u);

  // The suffix counts orders beyond the first: three bids give +2, although two of them share the
  // best price. A lone order, as in the last check, gets no suffix.
  EXPECT_EQ(format_dry_run_side(rows[1].bid, rows[1].bids), "100 x 5 +2");
  EXPECT_EQ(format_dry_run_side(rows[1].ask, rows[1].asks), "-");
  EXPECT_EQ(rows[1].news, 3u);
  EXPECT_EQ(rows[1].replaces, 2u);
  EXPECT_EQ(format_dry_run_side(rows[0].ask, rows[0].asks), "50 x 0.1 +1");
  EXPECT_EQ(format_dry_run_side(rows[0].bid, rows[0].bids), "-");
  // Counts only: both sides empty.
  EXPECT_EQ(rows[2].bids + rows[2].asks, 0u);
  EXPECT_EQ(rows[2].news, 4u);
  EXPECT_EQ(rows[2].cancels, 1u);
  EXPECT_EQ(format_dry_run_side({12345678, 1}, 1), "0.12345678 x 0.00000001");
}

}  // namespace
}  // namespace quovix::live
