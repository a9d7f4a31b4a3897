#pragma once
// Reconcile rounds, balances, the fill replay and the kill switch: their state between
// replies. Venue thread only (the kill switch's sleep hook aside, which the session
// thread reads); private to deribit_reconcile.cpp, deribit_replay.cpp and deribit_kill.cpp.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "quovix/venues/replay/replay_rows.hpp"
#include "venues/deribit/deribit_venue.hpp"
#include "venues/deribit/reconcile_replies.hpp"
#include "venues/deribit/user_trades.hpp"

namespace quovix::venues::deribit {

// Request ids of the account side: a snapshot round asks 100 + i and 200 + i for currency
// i, the balances 8, the replay from 1000 on.
inline constexpr int64_t kIdAccountSummaries = 8;
inline constexpr int64_t kIdOpenOrdersFirst = 100;
inline constexpr int64_t kIdPositionsFirst = 200;
inline constexpr int64_t kIdReplayFirst = 1000;

// One replayed trade as the scheduler keeps it: the record's views point into the parser's
// buffer and would not outlive the reply, so the texts are owned here and the record's
// views are left empty.
struct DeribitReplayRow {
  UserTradeRecord record;
  std::string trade_id;
  std::string order_id;
};

// A page as ReplayScheduler::take_page takes it. Deribit pages by time: no row id, no
// cursor.
struct DeribitReplayPage {
  struct Entry {
    int64_t time = 0;
    int64_t id = 0;
    std::string key;  // the trade id: unique across the account
    DeribitReplayRow row;
  };
  std::vector<Entry> rows;
  bool more = false;
  std::string cursor;
};

struct DeribitVenue::AccountSide {
  explicit AccountSide(DeribitVenue& venue);

  DeribitVenue* venue;

  // ---- fill replay (deribit_replay.cpp) ----
  ReplayScheduler<DeribitReplayRow> replay;
  // Per stream: the last query sent and the id it went out with (0: none).
  std::vector<ReplayQuery> last_query;
  std::vector<int64_t> outstanding_id;
  uint64_t queries_sent = 0;  // venue-wide: numbers the replay ids
  DeribitReplayPage page;     // kept so its capacity is reused

  // ---- snapshot and balance rounds (deribit_reconcile.cpp) ----
  uint64_t snapshot_round = 0;
  uint64_t snapshot_outstanding = 0;
  bool snapshot_failed = false;
  std::array<int64_t, kDeribitInstruments> position_size{};   // contracts, 1e-8
  std::array<int64_t, kDeribitInstruments> position_price{};  // 1e-8
  uint64_t balance_round = 0;
  bool balance_in_flight = false;

  // ---- kill switch (deribit_kill.cpp) ----
  std::function<void(int64_t ms)> kill_sleep;  // empty: the control's own sleep

  // deribit_replay.cpp
  static bool replay_ready(const DeribitVenue& v) noexcept;
  static bool query_executions(DeribitVenue& v, const ReplayQuery& query) noexcept;
  static bool apply_replayed_trade(DeribitVenue& v, const DeribitReplayRow& row) noexcept;
  static void on_replay_done(DeribitVenue& v, bool ok) noexcept;
  // deribit_reconcile.cpp
  static void add_open_order(DeribitVenue& v, const OpenOrderRecord& row) noexcept;
  static void add_position(DeribitVenue& v, const PositionRecord& row) noexcept;
  static void add_portfolio(DeribitVenue& v, const PortfolioRecord& row, bool& usd_added) noexcept;
  static void snapshot_reply_done(DeribitVenue& v) noexcept;
  // The venue's instrument of a reply's instrument_name; -1 when not in the session.
  static int32_t find_instrument(const DeribitVenue& v, std::string_view name) noexcept;
};

}  // namespace quovix::venues::deribit
