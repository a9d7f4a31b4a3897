#pragma once
// What the Hyperliquid frame decoders take and return: the coin lookup, the md feed's
// counters, the per-frame context a connection handler builds and the result record the
// decoder fills. Plain records, one writer: the venue's network thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quovix/core/book_event.hpp"
#include "quovix/core/events.hpp"

namespace quovix {
class InstrumentIndex;
}

namespace quovix::venues::hyperliquid {

inline constexpr uint32_t kMaxSideLevels = 1024;
// The md connection's event buffer: the largest book event (1,024 levels a side) fits; it
// holds 257 trade or ticker events.
inline constexpr std::size_t kEventBufferBytes = book_event_length(2 * kMaxSideLevels);
static_assert(kEventBufferBytes == 32896 && kEventBufferBytes / 128 == 257);

// HyperliquidDecodeResult::status.
inline constexpr uint8_t kDecodeEvents = 0;
inline constexpr uint8_t kDecodeControl = 1;    // nothing to publish
inline constexpr uint8_t kDecodeMalformed = 2;  // the buffer holds nothing usable
inline constexpr uint8_t kDecodeIgnored = 3;    // no known coin, or a trades frame gave no event
inline constexpr uint8_t kDecodeOverflow = 4;   // a side of more than 1,024 levels, a full buffer
inline constexpr uint8_t kDecodeVenueError = 5;

// HyperliquidDecodeResult::payload with kDecodeEvents: the events' type.
inline constexpr uint8_t kPayloadBook = 2;
inline constexpr uint8_t kPayloadTicker = 3;
inline constexpr uint8_t kPayloadTrades = 4;

enum class ControlKind : uint8_t {
  None = 0,
  Subscribed = 1,
  Unsubscribed = 2,
  Pong = 3,
  VenueError = 4,
  Post = 5,
  Other = 6,
};

// A coin name as an instrument index: the name itself (letter case ignored), else, for a
// coin of the configured builder dex ("dex:NAME", the prefix in the dex's own case), the
// name after the colon; kNoInstrumentIndex when neither is known.
struct CoinLookup {
  const InstrumentIndex* instruments = nullptr;
  uint8_t venue = 0;
  std::string dex;

  uint32_t find(std::string_view coin) const noexcept;
};

// One md feed's counters.
struct HyperliquidDecodeStats {
  uint64_t frames = 0;
  uint64_t book_events = 0;
  uint64_t ticker_events = 0;
  uint64_t trades = 0;
  uint64_t control = 0;         // a channel other than l2Book, bbo and trades
  uint64_t other_channels = 0;  // ... and none of pong, subscriptionResponse, error, post
  uint64_t malformed = 0;
  uint64_t unmatched_coins = 0;  // once per l2Book or bbo frame, once per trade
  uint64_t overflow = 0;         // a side of more than 1,024 levels, trades past the buffer
};

// Built for one frame by parse_md_frame (or a handler calling the channel readers itself).
struct HyperliquidDecodeContext {
  HyperliquidDecodeStats* stats = nullptr;
  const CoinLookup* lookup = nullptr;
  uint8_t venue = 0;
  int64_t recv_wall_ns = 0;
  uint64_t recv_tsc = 0;
  uint8_t* out = nullptr;  // 8-byte aligned
  std::size_t capacity = 0;
};

struct HyperliquidDecodeResult {
  uint8_t status = kDecodeControl;
  uint8_t payload = 0;
  uint32_t bytes = 0;  // events written at out, each starting with its 32-bit length
  uint32_t count = 0;
  ControlKind control = ControlKind::None;  // with kDecodeControl and kDecodeVenueError
  // Into the frame or the decoder's parser: valid while the frame is and until the decoder
  // reads the next one.
  std::string_view channel;
  // An "error" frame's text, its escapes decoded, in the decoder's parser: valid until the
  // decoder reads the next frame, whatever becomes of this one.
  std::string_view error;
};

}  // namespace quovix::venues::hyperliquid
