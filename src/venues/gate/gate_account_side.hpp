#pragma once
// What the reconcile rounds and the trade replay keep between calls (gate_reconcile.cpp,
// gate_replay.cpp): the open-order page being read with the count of full pages the round
// has read and the row the next page must start with, the round's positions, and the
// trade page handed to the replay scheduler (kept so that their capacity is reused from
// page to page). Venue thread only; private to the venue's files.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "venues/gate/gate_usdt_venue.hpp"
#include "venues/gate/rest_orders.hpp"
#include "venues/gate/rest_replies.hpp"

namespace quovix::venues::gate {

struct GateUsdtVenue::AccountSide {
  std::vector<OpenOrderEntry> order_rows;
  uint64_t open_order_pages = 0;  // full pages of the round, every contract together
  std::string page_edge;          // id of the last row of the contract's previous full page
  std::vector<PositionEntry> positions;
  GateTradePage trade_page;

  // The reply handlers and steps of the account files. A nested struct reaches the
  // venue's members, so these stay out of the venue's header.
  // gate_reconcile.cpp
  // A signed GET of the settle's endpoint with query; on_reply(v, response) takes the
  // answer unless the venue has gone since. False when not queued (no signature, refused).
  template <class OnReply>
  static bool signed_get(GateUsdtVenue& v, std::string_view endpoint, std::string query,
                         OnReply on_reply);
  static void open_orders_reply(GateUsdtVenue& v, uint64_t round, uint64_t index, int32_t offset,
                                const net::HttpResponse& response) noexcept;
  static void add_open_order(GateUsdtVenue& v, const OpenOrderEntry& row) noexcept;
  static void positions_reply(GateUsdtVenue& v, uint64_t round,
                              const net::HttpResponse& response) noexcept;
  // The round's positions per subscribed contract into the driver and the position watch;
  // true when a dual-mode position with a size was seen.
  static bool book_positions(GateUsdtVenue& v);
  static void accounts_reply(GateUsdtVenue& v, uint64_t round,
                             const net::HttpResponse& response) noexcept;
  // gate_replay.cpp
  static void trades_reply(GateUsdtVenue& v, const ReplayQuery& query, int64_t offset,
                           const net::HttpResponse& response) noexcept;
};

}  // namespace quovix::venues::gate
