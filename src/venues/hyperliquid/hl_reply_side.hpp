#pragma once
// The state and steps of hl_replies.cpp and hl_budget.cpp: the trade connection's frame
// parser, the REST body's padded copy, the reply being applied, the budget query's flag
// and the counters. Venue thread only; private to the venue's files.

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "venues/hyperliquid/errors.hpp"
#include "venues/hyperliquid/hyperliquid_venue.hpp"
#include "venues/hyperliquid/trade_replies.hpp"

namespace quovix::venues::hyperliquid {

// Post replies are small: the first frame finds this much in place.
inline constexpr std::size_t kReplyFirstFrameBytes = 64u << 10;

struct HyperliquidVenue::ReplySide {
  ReplySide() {
    // A failure leaves the parser to grow on its first frame.
    const simdjson::error_code e = frames.allocate(kReplyFirstFrameBytes);
    (void)e;
  }

  simdjson::ondemand::parser frames{kReplyBodyMaxBytes};
  ReplyBodyBuffer body;
  // The reply being applied (about 2.5 KB): its texts point into the frame or body and
  // the parser that read it.
  ActionReply reply;
  // The answered post, copied out of its slot before the slot is freed.
  Pending answered;
  bool budget_in_flight = false;
  uint64_t malformed_frames = 0;
  uint64_t unmatched_replies = 0;  // no post of ours waits under the reply's id
  uint64_t rate_limited = 0;

  // Runs at the end of the venue's constructor.
  static void on_construct(HyperliquidVenue& v);

  // hl_replies.cpp
  // The venue's answer to the action of p: events, shadows, marks and error reactions.
  static void apply_action_reply(HyperliquidVenue& v, const Pending& p,
                                 const ActionReply& r) noexcept;
  // A REST action whose answer is unknown (lost in transport, unreadable): orders and
  // modifies left to the reconcile, cancels refused with why, one reconcile asked.
  static void answer_unknown(HyperliquidVenue& v, const Pending& p, std::string_view why) noexcept;
  // Counts a committed event; a refused one is counted, logged and reconciled.
  static void pushed(HyperliquidVenue& v, bool committed, uint8_t type) noexcept;

  // hl_budget.cpp
  static void on_budget_reply(HyperliquidVenue& v, bool ok, std::string_view body) noexcept;
};

}  // namespace quovix::venues::hyperliquid
