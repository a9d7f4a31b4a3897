#pragma once
// The Advanced Trade venue's order tables: the shadow of every order it sent (keyed by
// client order id), the index from a venue order id to the client order id, and the trade
// ids the per-order fill fetch booked. Venue thread only; nothing allocates after
// construction (the booked-trade memory is bounded), locks or throws on the order path.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "quovix/venues/orders/shadow_table.hpp"
#include "venues/coinbase/order_ids.hpp"

namespace quovix::venues::coinbase {

// Coinbase order ids are 36-character UUIDs; 40 leaves room.
inline constexpr std::size_t kAdvShadowIdMax = 40;

struct AdvShadow {
  uint64_t key = 0;  // client order id
  uint32_t instrument = 0;
  uint8_t side = 0;  // 0 buy, 1 sell
  int64_t quantity = 0;
  uint64_t mark_seq = 0;  // the OrderMarks sequence when the order was sent
  char order_id[kAdvShadowIdMax] = {};
  uint8_t order_id_len = 0;   // 0 while the venue order id is unknown
  int64_t reported_filled = 0;  // cumulative filled the user channel reported
  int64_t booked_filled = 0;    // filled quantity already sent to the engine as fills
  int64_t fills_retry_at = 0;   // monotonic ns of the next fills fetch; 0 none due
  uint8_t fills_failures = 0;   // fetches in a row that left the order short
  uint8_t fills_in_flight = 0;
  uint8_t fills_again = 0;
  uint8_t cancel_pending = 0;  // a cancel waits for the venue order id
  uint8_t ended = 0;           // the venue finished the order (or its size is booked)
  uint8_t used = 0;

  std::string_view order_id_view() const noexcept { return {order_id, order_id_len}; }
  // The first 40 bytes of id, the rest zeroed.
  void set_order_id(std::string_view id) noexcept {
    const std::size_t n = id.size() < kAdvShadowIdMax ? id.size() : kAdvShadowIdMax;
    for (std::size_t i = 0; i < kAdvShadowIdMax; ++i) order_id[i] = i < n ? id[i] : '\0';
    order_id_len = static_cast<uint8_t>(n);
  }
  // Nothing more to book: ended, every reported fill booked, no fetch outstanding.
  bool done() const noexcept {
    return ended != 0 && booked_filled >= reported_filled && fills_in_flight == 0;
  }
};

using AdvShadowTable = ShadowTable<AdvShadow>;

// The trade ids the per-order fetch booked: at most 8,192, the oldest forgotten first.
class AdvBookedTrades {
 public:
  static constexpr std::size_t kMax = 8'192;
  // False when id was booked already; else records it (evicting the oldest past kMax).
  bool insert(std::string_view trade_id);
  // Forgets id again (a fill the engine ring refused is fetched again).
  void forget(std::string_view trade_id);
  bool contains(std::string_view trade_id) const;
  std::size_t size() const noexcept { return order_.size(); }

 private:
  std::unordered_set<std::string> ids_;
  std::deque<std::string> order_;
};

}  // namespace quovix::venues::coinbase
