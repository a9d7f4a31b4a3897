#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quovix/venues/replay/my_trade_row.hpp"

namespace quovix::venues {
namespace {

using binance::MyTradeRow;

MyTradeRow row(int64_t id, int64_t order_id) {
  MyTradeRow r;
  r.id = id;
  r.order_id = order_id;
  r.price = "100.5";
  r.qty = "0.25";
  return r;
}

class ReplayRowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sched.row_hook = [this](uint64_t stream, const MyTradeRow& r) {
      applied.push_back(stream * 1000 + static_cast<uint64_t>(r.id));
      return r.id != 99;  // 99: an instrument the session does not trade
    };
    sched.order_ref_hook = [](uint64_t, const MyTradeRow& r) { return std::to_string(r.order_id); };
    sched.pages = {{row(1, 11), row(2, 12)}, {row(3, 13)}};
  }

  binance::MyTradeReplay sched;
  std::vector<uint64_t> applied;
};

TEST_F(ReplayRowsTest, OutOfRangeStreamsAndIndexesDoNothing) {
  const struct {
    uint64_t stream;
    uint64_t index;
  } bad[] = {{0, 2}, {1, 1}, {2, 0}, {~uint64_t{0}, 0}, {0, ~uint64_t{0}}};
  for (const auto& c : bad) {
    SCOPED_TRACE(testing::Message() << c.stream << "/" << c.index);
    EXPECT_FALSE(sched.apply_row(c.stream, c.index));
    EXPECT_EQ(sched.row_order_ref(c.stream, c.index), "");
    sched.hold_row(c.stream, c.index, 5);
    EXPECT_TRUE(sched.held.empty());
  }
  sched.clear_stream(2);
  sched.clear_stream(~uint64_t{0});
  EXPECT_TRUE(applied.empty());
  EXPECT_EQ(sched.pages[0].size(), 2u);
  EXPECT_TRUE(sched.apply_row(0, 1));
  EXPECT_TRUE(sched.apply_row(1, 0));
  EXPECT_EQ(applied, (std::vector<uint64_t>{2, 1003}));
  EXPECT_EQ(sched.row_order_ref(0, 1), "12");
}

TEST_F(ReplayRowsTest, FirstOfTwoHoldsUnderOneKeyIsKept) {
  sched.hold_row(0, 0, 7);
  sched.hold_row(1, 0, 7);
  ASSERT_EQ(sched.held.size(), 1u);
  EXPECT_EQ(sched.held_order_ref(7), "11");
  EXPECT_TRUE(sched.apply_held(7));
  EXPECT_EQ(applied, std::vector<uint64_t>{1});
}

TEST_F(ReplayRowsTest, HeldRowOutlivesItsPageUntilDropped) {
  sched.hold_row(1, 0, 4);
  sched.clear_stream(1);
  EXPECT_TRUE(sched.pages[1].empty());
  EXPECT_EQ(sched.pages[0].size(), 2u);
  EXPECT_EQ(sched.held_order_ref(4), "13");
  EXPECT_TRUE(sched.apply_held(4));
  EXPECT_TRUE(sched.apply_held(4));  // stays held until dropped
  sched.drop_held(4);
  sched.drop_held(4);
  EXPECT_FALSE(sched.apply_held(4));
  EXPECT_EQ(sched.held_order_ref(4), "");
  EXPECT_EQ(applied, (std::vector<uint64_t>{1003, 1003}));
}

TEST_F(ReplayRowsTest, MissingHooksBookNothingAndNameNoOrder) {
  sched.pages[0][0] = row(99, 5);
  EXPECT_FALSE(sched.apply_row(0, 0));  // refused by the row hook
  sched.hold_row(0, 1, 1);
  sched.row_hook = nullptr;
  sched.order_ref_hook = nullptr;
  EXPECT_FALSE(sched.apply_row(0, 1));
  EXPECT_EQ(sched.row_order_ref(0, 1), "");
  EXPECT_EQ(sched.held_order_ref(1), "");
  EXPECT_FALSE(sched.apply_held(1));
}

TEST_F(ReplayRowsTest, PageForAQueryThatIsNotCurrentChangesNothing) {
  binance::MyTradePage page;
  page.rows.push_back({5, 5, "5", row(5, 15)});
  ReplayQuery q;
  q.stream = 0;
  sched.take_page(q, page);  // not running: nothing is current
  EXPECT_EQ(sched.pages.size(), 2u);
  EXPECT_EQ(sched.pages[0].size(), 2u);
  EXPECT_EQ(page.rows.size(), 1u);
  EXPECT_TRUE(applied.empty());
}

}  // namespace
}  // namespace quovix::venues
