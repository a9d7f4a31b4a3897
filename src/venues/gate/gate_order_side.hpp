#pragma once
// Order entry's own state and helpers (gate_orders.cpp, gate_order_rest.cpp): the WebSocket
// commands of the open batch, the buffer REST order replies are read from, the signing
// buffer, and the steps of those files (nested, so they reach the venue's members). Venue
// thread only; private to the venue's files.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quovix/core/reasons.hpp"
#include "quovix/venues/orders/order_command_view.hpp"
#include "venues/gate/gate_usdt_venue.hpp"
#include "venues/gate/rest_orders.hpp"

namespace quovix::net {
struct HttpResponse;
}

namespace quovix::venues::gate {

inline constexpr uint8_t kGoKindNew = 0;
inline constexpr uint8_t kGoKindCancel = 1;
inline constexpr uint8_t kGoKindAmend = 2;

// What a REST order request's reply needs of its command.
struct GateRestOrderSent {
  uint8_t kind = 0;
  uint32_t instrument = 0;
  uint64_t client_order_id = 0;
  uint64_t orig_client_order_id = 0;
};

struct GateUsdtVenue::OrderSide {
  // One command written on the trade WebSocket in the open batch.
  struct BatchEntry {
    uint8_t kind = 0;
    uint32_t instrument = 0;
    uint64_t client_order_id = 0;
    uint64_t orig_client_order_id = 0;
  };

  BatchEntry in_batch[kOrderBatch];
  uint32_t in_batch_count = 0;
  // A send refused behind frames already corked: the session broke under the batch.
  bool send_broke = false;
  RestReplyBuffer reply;
  std::string headers;  // signed header block, reused from request to request

  static char letter(uint8_t kind) noexcept {
    return kind == kGoKindNew ? 'n' : kind == kGoKindCancel ? 'c' : 'r';
  }
  static void count_sent(GateUsdtVenue& v, uint8_t kind, int delta) noexcept;

  // gate_orders.cpp
  // A local refusal posted: a cancel as a cancel reject (type 8), anything else as an
  // order reject (type 6).
  static void reject_local(GateUsdtVenue& v, const OrderCommandView& cmd, RejectReason reason,
                           std::string_view text) noexcept;
  static void reject_table_full(GateUsdtVenue& v, const OrderCommandView& cmd) noexcept;
  // The batch's WebSocket commands after a flush that did not get them out; cut_in_flush:
  // they may have reached the venue.
  static void reject_unsent_batch(GateUsdtVenue& v, bool cut_in_flush) noexcept;
  // The command on the corked trade wire; false sends it over REST.
  static bool send_ws(GateUsdtVenue& v, const OrderCommandView& cmd, const WorkingOrder* shadow,
                      uint64_t engine_stamp, int64_t now) noexcept;

  // gate_order_rest.cpp
  static void on_rest_reply(GateUsdtVenue& v, const GateRestOrderSent& sent, bool written,
                            const net::HttpResponse& response) noexcept;
};

}  // namespace quovix::venues::gate
