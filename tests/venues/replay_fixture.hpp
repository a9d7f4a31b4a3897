#pragma once
// A replay scheduler over account trades driven by scripted hooks: the venue's present, the
// queries it sends, the pages the test answers with, the rows the row hook booked, and one
// synthetic monotonic clock.

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quovix/venues/replay/my_trade_row.hpp"
#include "venues/reconcile_test_support.hpp"

namespace quovix::venues::test {

using binance::MyTradePage;
using binance::MyTradeRow;

inline constexpr int64_t kSecNs = 1'000'000'000;
inline constexpr int64_t kDayMs = 86'400'000;
inline constexpr int64_t kVenueNow = 1'700'000'000'000;  // venue Unix ms

inline ReplayLimits binance_spot_limits() {
  ReplayLimits l;
  l.max_window_ms = 86'400'000;
  l.page_rows = 1'000;
  l.max_pages = 10;
  return l;
}

// One trade: key is its id in decimal unless given.
inline binance::MyTradePageRow trade(int64_t id, int64_t time, int64_t order_id = 0,
                                     std::string key = {}) {
  binance::MyTradePageRow r;
  r.time = time;
  r.id = id;
  r.key = key.empty() ? std::to_string(id) : std::move(key);
  r.row.id = id;
  r.row.order_id = order_id;
  r.row.time = time;
  return r;
}

struct Booked {
  uint64_t stream;
  int64_t id;
  bool awaiting;
};

class ReplayFixture : public ::testing::Test {
 protected:
  void SetUp() override { (void)quovix::test::drain_log(); }

  ReplaySchedulerBase::Hooks hooks() {
    ReplaySchedulerBase::Hooks h;
    h.ready = [this] { return ready; };
    h.now = [this] { return venue_now; };
    h.query = [this](const ReplayQuery& q) {
      queries.push_back(q);
      return query_ok;
    };
    h.done = [this](bool complete) { dones.push_back(complete); };
    return h;
  }

  // setup, streams, default start, armed; row hook books every row not refused.
  void start(ReplayLimits limits, uint64_t streams = 1, int64_t default_start = kVenueNow) {
    sched.setup("spot", "execution(s)", hooks(), limits);
    sched.row_hook = [this](uint64_t stream, const MyTradeRow& row) {
      if (unpublish.erase(row.id) != 0) {
        sched.row_unpublished();
        return false;
      }
      if (refuse.count(row.id) != 0) return false;
      booked.push_back({stream, row.id, sched.awaiting_lookup()});
      return true;
    };
    sched.resize_streams(streams);
    sched.set_default_start(default_start);
    sched.set_armed(true);
  }

  // Answers the last query sent with these rows.
  void answer(std::vector<binance::MyTradePageRow> rows, bool more = false,
              std::string cursor = {}) {
    ASSERT_FALSE(queries.empty());
    answer_query(queries.back(), std::move(rows), more, std::move(cursor));
  }
  void answer_query(const ReplayQuery& q, std::vector<binance::MyTradePageRow> rows,
                    bool more = false, std::string cursor = {}) {
    MyTradePage page;
    page.rows = std::move(rows);
    page.more = more;
    page.cursor = std::move(cursor);
    sched.take_page(q, page);
  }

  std::vector<int64_t> booked_ids() const {
    std::vector<int64_t> out;
    for (const Booked& b : booked) out.push_back(b.id);
    return out;
  }

  int64_t mono = 1'000 * kSecNs;
  int64_t venue_now = kVenueNow;
  bool ready = true;
  bool query_ok = true;
  std::vector<ReplayQuery> queries;
  std::vector<bool> dones;
  std::vector<Booked> booked;
  std::set<int64_t> refuse;     // ids the row hook does not book
  std::set<int64_t> unpublish;  // ids whose event does not go out, once each
  binance::MyTradeReplay sched{[this] { return mono; }};
};

}  // namespace quovix::venues::test
