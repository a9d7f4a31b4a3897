#pragma once
// The state and steps of hl_private.cpp: the user-channel reader with its parser and the
// staging area one frame's events wait in, the subscription answers of the open session,
// the trades already booked, the open-lag samples and the counters. Venue thread only;
// private to the venue's files.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "venues/hyperliquid/hyperliquid_venue.hpp"
#include "venues/hyperliquid/private_messages.hpp"

namespace quovix::venues::hyperliquid {

// Subscription answers that open the private session: orderUpdates, userFills, userFundings.
inline constexpr uint32_t kPrivateAnswersForLive = 3;
// Trades remembered to tell a repeated delivery; a slot is overwritten by a later trade.
inline constexpr std::size_t kPrivateSeenTrades = 4096;

struct HyperliquidVenue::PrivateSide {
  // What the side saw beyond the reader's own counters (decoder.counters).
  struct Counters {
    uint64_t foreign = 0;         // order updates naming no order of ours: ignored
    uint64_t repeated_fills = 0;  // a trade delivered again: not booked twice
    uint64_t shadow_drops = 0;    // told already, or not to be told (a replaced order)
    uint64_t malformed_frames = 0;
    uint64_t overflow_frames = 0;
    uint64_t live_asks = 0;     // mark_live calls
    uint64_t venue_errors = 0;  // "error" frames
  };
  // One remembered trade: its id and side (both sides of a self-trade share the id).
  struct SeenTrade {
    uint64_t tid = 0;
    uint8_t side = 0;
  };

  // The decoder names no instruments until attach has given them (on_private_text).
  PrivateSide()
      : decoder(nullptr, 0, {}), seen(std::make_unique<SeenTrade[]>(kPrivateSeenTrades)) {}

  PrivateDecoder decoder;
  std::unique_ptr<SeenTrade[]> seen;
  Counters counters;
  uint32_t answers = 0;  // subscriptionResponse frames since the session opened
  alignas(64) uint8_t staging[kEventBufferBytes];

  // Runs at the end of the venue's constructor.
  static void on_construct(HyperliquidVenue& v);
  // One subscription answer: the third asks the newest session to go live.
  static void on_answer(HyperliquidVenue& v) noexcept;
  // The staged events of a frame, in order, each held against the shadows.
  static void publish_staged(HyperliquidVenue& v, uint32_t bytes, uint32_t count) noexcept;
  // One staged event of length len.
  static void publish_one(HyperliquidVenue& v, uint8_t* e, uint32_t len) noexcept;
  static void on_ack(HyperliquidVenue& v, uint8_t* e, uint32_t len) noexcept;
  static void on_fill(HyperliquidVenue& v, uint8_t* e, uint32_t len) noexcept;
  // False when the trade (tid, side) was seen before; remembers it otherwise.
  static bool first_sighting(PrivateSide& side, uint64_t tid, uint8_t fill_side) noexcept;
};

}  // namespace quovix::venues::hyperliquid
