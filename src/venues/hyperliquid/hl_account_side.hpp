#pragma once
// What the reconcile rounds and the fill replay keep between calls (hl_reconcile.cpp,
// hl_replay.cpp): the coin lookup of the reply readers, the /info queries in flight, and
// the counters of steps that failed and fills booked. A round's step and a replay page
// carry their own context (round number, dex index, query) in their reply callbacks, so a
// reply of a round or run gone by changes nothing. Venue thread only; private to the
// venue's files.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/venues/replay_scheduler.hpp"
#include "venues/hyperliquid/account_replies.hpp"
#include "venues/hyperliquid/decode_records.hpp"
#include "venues/hyperliquid/hyperliquid_venue.hpp"

namespace quovix::venues::hyperliquid {

struct HyperliquidVenue::AccountSide {
  // One userFillsByTime page as the scheduler's take_page reads it.
  struct FillPageRow {
    int64_t time = 0;  // ms
    int64_t id = 0;    // none: the replay pages by time
    std::string key;
    FillRow row;
  };
  struct FillPage {
    std::vector<FillPageRow> rows;
    bool more = false;
    std::string cursor;
  };

  // Queries sent whose reply has not come yet (stale ones included).
  struct InFlight {
    uint32_t snapshot = 0;
    uint32_t balances = 0;
    uint32_t fills = 0;
  };
  struct Counters {
    uint64_t snapshot_queries = 0;   // open-order and position queries sent
    uint64_t snapshot_failures = 0;  // steps that failed their round
    uint64_t balance_failures = 0;
    uint64_t replay_failures = 0;    // fill queries not queued or pages refused
    uint64_t fills_replayed = 0;     // fill events published by the replay
    uint64_t fills_unpublished = 0;  // refused by the ring, read again by the retry
    uint64_t fills_unknown_coin = 0;
    uint64_t stale_replies = 0;  // replies of a round or query gone by
  };

  CoinLookup lookup;  // instruments bound at each use: attach may come after construction
  InFlight in_flight;
  Counters counters;

  // Runs at the end of the venue's constructor: the replay's set-up and its one stream.
  static void on_construct(HyperliquidVenue& v);

  // The coin of a reply as an instrument index; kNoInstrumentIndex when none.
  static uint32_t instrument_of(HyperliquidVenue& v, std::string_view coin) noexcept;

  // hl_reconcile.cpp: one query of a snapshot round (dex index d of dex_list()); false
  // when it could not be sent.
  static bool fetch_orders(HyperliquidVenue& v, uint64_t round, uint64_t d) noexcept {
    return fetch_step(v, "frontendOpenOrders", &orders_reply, round, d);
  }
  static bool fetch_positions(HyperliquidVenue& v, uint64_t round, uint64_t d) noexcept {
    return fetch_step(v, "clearinghouseState", &positions_reply, round, d);
  }
  static void orders_reply(HyperliquidVenue& v, uint64_t round, uint64_t d, bool ok,
                           std::string_view body) noexcept;
  static void positions_reply(HyperliquidVenue& v, uint64_t round, uint64_t d, bool ok,
                              std::string_view body) noexcept;
  static void balances_reply(HyperliquidVenue& v, uint64_t round, bool ok,
                             std::string_view body) noexcept;
  // Both steps' query of dex d: `reply` reads its answer.
  using StepReply = void (*)(HyperliquidVenue&, uint64_t round, uint64_t d, bool ok,
                             std::string_view body) noexcept;
  static bool fetch_step(HyperliquidVenue& v, std::string_view type, StepReply reply,
                         uint64_t round, uint64_t d) noexcept;
  // False, counted stale, for a reply of a round that is no longer in flight.
  static bool step_current(HyperliquidVenue& v, uint64_t round) noexcept;
  // A step that failed its round: counted, logged with what failed, the round told.
  static void step_failed(HyperliquidVenue& v, uint64_t round, std::string_view what,
                          std::string_view error) noexcept;
  // A step's reply read by parse, its rows handed to use; false (the step failed, logged as
  // `what`) when it did not read or use threw.
  template <class Row>
  using RowParser = std::string (*)(std::string_view, std::vector<Row>&);
  template <class Row, class Use>
  static bool read_step(HyperliquidVenue& v, uint64_t round, bool ok, std::string_view body,
                        RowParser<Row> parse, std::string_view what, Use&& use) noexcept;
  // One open order as the round's order row (its shadow learns the oid).
  static void add_open_order(HyperliquidVenue& v, const OpenOrderRow& row) noexcept;

  // hl_replay.cpp: the scheduler's hooks.
  static bool replay_go(const HyperliquidVenue& v) noexcept;
  static bool query_fills(HyperliquidVenue& v, const ReplayQuery& query) noexcept;
  static void fills_reply(HyperliquidVenue& v, const ReplayQuery& query, bool ok,
                          std::string_view body) noexcept;
  // The page of a reply that read; its failure text otherwise.
  static std::string read_fill_page(std::string_view body, FillPage& page);
  static bool apply_fill(HyperliquidVenue& v, const FillRow& row) noexcept;
};

}  // namespace quovix::venues::hyperliquid
