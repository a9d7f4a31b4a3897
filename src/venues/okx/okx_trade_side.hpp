#pragma once
// Order entry's and the trade connection's own state: the parsers of trade frames and REST
// order replies, the padded copy a REST body is read from, and the helpers of those files
// (nested, so they reach the venue's members). Venue thread only; private to
// okx_orders.cpp, okx_order_rest.cpp and okx_trade.cpp.

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quovix/core/reasons.hpp"
#include "venues/okx/okx_venue.hpp"

namespace quovix::net {
struct HttpResponse;
}

namespace quovix::venues::okx {

inline constexpr uint8_t kOrdKindNew = 0;
inline constexpr uint8_t kOrdKindCancel = 1;
inline constexpr uint8_t kOrdKindAmend = 2;

// Trade replies are small: the first frame finds this much in place.
inline constexpr std::size_t kTradeFirstFrameBytes = 64u << 10;

// What a REST order request's reply needs of its command.
struct RestOrderSent {
  uint8_t kind = 0;
  uint32_t instrument = 0;
  uint64_t client_order_id = 0;
  uint64_t orig_client_order_id = 0;
  uint64_t generation = 0;
};

struct OkxVenue::TradeSide {
  TradeSide() {
    // A failure leaves the parsers to grow on their first text.
    simdjson::error_code e = frames.allocate(kTradeFirstFrameBytes);
    e = rest.allocate(kTradeFirstFrameBytes);
    (void)e;
    body.reserve(kTradeFirstFrameBytes);
  }

  simdjson::ondemand::parser frames{kMdParserMaxBytes};
  simdjson::ondemand::parser rest{kMdParserMaxBytes};
  std::string body;  // a REST reply's body with the parser's 64 bytes behind it

  // okx_orders.cpp
  static void count_sent(OkxVenue& v, uint8_t kind, int delta) noexcept;
  static void count_answered(OkxVenue& v) noexcept;
  // A local refusal: a reject (a cancel: a cancel-reject) with reason and text, the mark
  // answered, the command counted answered.
  static void refuse(OkxVenue& v, const OrderCommandView& cmd, RejectReason reason,
                     std::string_view text) noexcept;
  static void refuse_table_full(OkxVenue& v, const OrderCommandView& cmd) noexcept;
  // The round's WebSocket commands after a flush that did not get them out.
  static void reject_unwritten_batch(OkxVenue& v, bool cut_in_flush) noexcept;
  // The frame of one command on the trade wire; false sends it over REST.
  static bool send_trade_frame(OkxVenue& v, const OrderCommandView& cmd, const OrderShadow* shadow,
                               uint64_t engine_stamp, int64_t now) noexcept;
  // okx_order_rest.cpp
  static void on_rest_reply(OkxVenue& v, const RestOrderSent& sent, bool written,
                            const net::HttpResponse& response) noexcept;
  // okx_trade.cpp
  static void trade_lost(OkxVenue& v, uint8_t previous) noexcept;
  static void on_event_frame(OkxVenue& v, const WsReply& reply) noexcept;
};

}  // namespace quovix::venues::okx
