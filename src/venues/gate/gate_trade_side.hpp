#pragma once
// The trade connection's own state: the parser of its frames, the reply it reads them into,
// and the helpers of gate_trade.cpp and gate_error_actions.cpp (nested, so they reach the
// venue's members). Venue thread only; private to the venue's files.

#include <simdjson.h>

#include <cstddef>
#include <cstdint>

#include "venues/gate/decode_records.hpp"
#include "venues/gate/gate_usdt_venue.hpp"
#include "venues/gate/private_frames.hpp"

namespace quovix::venues::gate {

// Trade replies are small: the first frame finds this much in place.
inline constexpr std::size_t kTradeFirstFrameBytes = 64u << 10;

struct GateUsdtVenue::TradeSide {
  TradeSide() {
    // A failure leaves the parser to grow on its first frame.
    const simdjson::error_code e = frames.allocate(kTradeFirstFrameBytes);
    (void)e;
  }

  simdjson::ondemand::parser frames{kPrivateFrameMaxBytes};
  // The frame being handled; its views point into the frame and the parser.
  GateTradeChannelReply reply;

  // gate_trade.cpp
  // The link went from previous to Connecting or Disconnected.
  static void trade_lost(GateUsdtVenue& v, uint8_t previous) noexcept;
  static void on_login_reply(GateUsdtVenue& v, const GateTradeChannelReply& reply) noexcept;
  // A committed event, or the refusal counted, logged and reconciled.
  static void pushed(GateUsdtVenue& v, bool committed) noexcept;
  // The venue's rate-limit reset as ms: seconds up to 99,999,999,999; 0 for none.
  static int64_t reset_ms(int64_t raw) noexcept;

  // gate_error_actions.cpp
  // The venue's count of the one-second request window: its limit and what is left of it.
  static void note_window(GateUsdtVenue& v, int64_t limit, int64_t remaining) noexcept;
};

}  // namespace quovix::venues::gate
