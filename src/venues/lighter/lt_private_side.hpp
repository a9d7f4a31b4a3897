#pragma once
// The account stream's own state (lt_private.cpp) and the reconcile's (lt_reconcile.cpp):
// the account connection's message reader, its subscription confirmations, the trades
// already booked, the order-open lag samples and the counters. Nested, so the steps reach
// the venue's members. Venue thread only; private to the venue's files.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "venues/lighter/account_rows.hpp"
#include "venues/lighter/lighter_venue.hpp"
#include "venues/lighter/ws_messages.hpp"

namespace quovix::venues::lighter {

// Both account channels answer "subscribed/" before the session is live.
inline constexpr uint32_t kAccountConfirmationsForLive = 2;
// Samples kept between two latency log lines; past it a sample is dropped.
inline constexpr std::size_t kLatencySamplesMax = 100'000;
// Trade sides remembered, so that a trade delivered twice (an update and the snapshot of a
// new session) raises an order's booked fills once; a slot is overwritten by a later trade.
inline constexpr std::size_t kBookedTradeSlots = 4096;

struct LighterVenue::PrivateSide {
  struct Counters {
    uint64_t confirmations = 0;    // "subscribed/" messages, every session
    uint64_t live_asks = 0;        // mark_live calls
    uint64_t malformed = 0;        // kind 5
    uint64_t channel_errors = 0;   // kinds 3 and 4
    uint64_t rows_skipped = 0;     // order rows of no order in the table
    uint64_t fills_booked = 0;     // fills the ring took, live or replayed
    uint64_t fills_replayed = 0;   // of those, from a "subscribed/" message
    uint64_t fills_refused = 0;    // the ring refused them: a reconcile round follows
    uint64_t repeated_trades = 0;  // a trade side booked before: not booked again
    uint64_t trades_unmapped = 0;  // no order and no market of this venue
    uint64_t subscribe_failures = 0;
  };
  // One trade side booked: both sides of a self-trade share the trade id.
  struct BookedTrade {
    uint64_t trade_id = 0;
    uint8_t is_ask = 0;
    uint8_t used = 0;
  };

  std::unique_ptr<MessageReader> reader;
  std::unique_ptr<BookedTrade[]> booked;
  std::vector<int64_t> open_lags;  // ms, venue time of the first "open" minus the send
  uint32_t confirmations = 0;      // "subscribed/" messages of the open session
  Counters counters;
  // Tests: every text the account connection sent or tried to send.
  std::vector<std::string>* sends = nullptr;

  // Runs at the end of the venue's constructor.
  static void on_construct(LighterVenue& v);

  // ---- the account stream (lt_private.cpp) ----
  static void on_confirmation(LighterVenue& v) noexcept;
  // The client order id the venue's index stands for (the alias map, else the index); 0
  // for an index of 0 or below.
  static uint64_t resolve(LighterVenue& v, int64_t client_order_index) noexcept;
  static void on_order_row(LighterVenue& v, const OrderRow& row) noexcept;
  // The end of a "canceled" (1) or a "canceled-..." after the acknowledgement or a fill (2):
  // finished now when the booked fills reach the venue's filled amount, else held.
  static void record_end(LighterVenue& v, uint64_t id, OrderShadow& s, const OrderRow& row,
                         uint8_t end_state) noexcept;
  // One trade side as a fill; replayed: read from a "subscribed/" message.
  static void on_trade_row(LighterVenue& v, const AccountTradeRow& row, bool replayed) noexcept;
  // False when the side was booked before; remembers it otherwise.
  static bool first_booking(PrivateSide& side, uint64_t trade_id, uint8_t is_ask) noexcept;
  static void forget_booking(PrivateSide& side, uint64_t trade_id, uint8_t is_ask) noexcept;

  // ---- account queries (lt_reconcile.cpp) ----
  static void on_snapshot(LighterVenue& v, uint64_t round, bool ok, std::string_view body) noexcept;
  static bool fetch_positions(LighterVenue& v, uint64_t round) noexcept;
  static void on_positions(LighterVenue& v, uint64_t round, bool ok,
                           std::string_view body) noexcept;
  static void on_balances(LighterVenue& v, uint64_t round, bool ok, std::string_view body) noexcept;
};

}  // namespace quovix::venues::lighter
