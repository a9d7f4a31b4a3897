#pragma once
// What every Gate frame decoder takes and returns: the per-frame context a connection
// handler builds, the result record the decoder fills and the connection's counters. The
// md and private connections each own one GateFeedStats and use the counters of their
// side. Plain records, one writer: the venue's network thread.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quovix {
class InstrumentIndex;
struct InstrumentTable;
}  // namespace quovix

namespace quovix::venues::gate {

// The md and private connections' event buffer: the largest book event (1,024 levels a
// side) fits.
inline constexpr std::size_t kEventBufferBytes = 32896;
// Frames above these are malformed; the parsers never grow beyond them.
inline constexpr std::size_t kMdFrameMaxBytes = std::size_t{4} << 20;
inline constexpr std::size_t kPrivateFrameMaxBytes = std::size_t{1} << 20;
// Readable bytes the receive buffer keeps behind every frame.
inline constexpr std::size_t kFramePadding = 64;

// GateDecodeResult::status.
inline constexpr uint8_t kDecodeEvents = 0;
inline constexpr uint8_t kDecodeNothing = 1;
inline constexpr uint8_t kDecodeMalformed = 2;
inline constexpr uint8_t kDecodeUnknownContract = 3;  // also: a trades frame with no event
inline constexpr uint8_t kDecodeOverflow = 4;         // too many levels, or the buffer full
inline constexpr uint8_t kDecodeVenueError = 5;

// GateDecodeResult::payload_kind, market data with status kDecodeEvents.
inline constexpr uint8_t kPayloadBookUpdate = 1;
inline constexpr uint8_t kPayloadBookSnapshot = 2;
inline constexpr uint8_t kPayloadBookTicker = 3;
inline constexpr uint8_t kPayloadTrades = 4;
inline constexpr uint8_t kPayloadTickers = 5;

// GateDecodeResult::private_kind, with status kDecodeEvents.
inline constexpr uint8_t kPrivateOrdersOrBalances = 1;
inline constexpr uint8_t kPrivateUserTrades = 5;
inline constexpr uint8_t kPrivatePositions = 7;

enum class EnvelopeKind : uint8_t {
  None = 0,  // not classified
  Subscribed = 1,
  Unsubscribed = 2,
  Pong = 3,
  ApiReply = 4,
  System = 5,
  Other = 6,
};

struct GateFeedStats {
  uint64_t frames = 0;
  // md connection
  uint64_t obu_full = 0;
  uint64_t obu_updates = 0;
  uint64_t book_tickers = 0;
  uint64_t trades = 0;
  uint64_t tickers = 0;
  // private connection
  uint64_t orders = 0;
  uint64_t user_trades = 0;
  uint64_t positions = 0;
  uint64_t balances = 0;
  uint64_t dual_mode_positions = 0;
  uint64_t funding_payments = 0;
  uint64_t not_ours = 0;
  // both
  uint64_t control = 0;  // classify_envelope ran, or an API reply was set aside
  uint64_t ignored = 0;
  uint64_t malformed = 0;
  uint64_t unknown_contract = 0;
  uint64_t overflow = 0;
};

// Built by a connection handler for one frame. The views in a result point into the frame
// and hold while the handler deals with it.
struct GateDecodeContext {
  GateFeedStats* stats = nullptr;
  const InstrumentIndex* instruments = nullptr;
  uint8_t venue = 0;
  int64_t recv_wall_ns = 0;
  int64_t recv_tsc = 0;
  int64_t time_ms = 0;     // the frame's "time_ms": the default event time
  uint8_t* out = nullptr;  // 8-byte aligned
  std::size_t capacity = 0;
  // The private row readers' batch: the session's instruments (settlement assets), the
  // bytes and events appended so far, and whether a balances row arrived.
  const InstrumentTable* instrument_table = nullptr;
  std::size_t used = 0;
  uint32_t count = 0;
  bool balances_changed = false;
};

// The caller passes a default record (status kDecodeNothing) that the decoder updates.
struct GateDecodeResult {
  uint8_t status = kDecodeNothing;
  uint8_t payload_kind = 0;
  uint8_t private_kind = 0;
  uint32_t bytes = 0;  // events written at out, each starting with its 32-bit length
  uint32_t count = 0;
  EnvelopeKind envelope = EnvelopeKind::None;
  uint8_t no_error = 0;  // the classifier found no "error" object
  std::string_view channel;
  std::string_view error_message;
  int64_t error_code = 0;
  // Private decoder: a balances row was read; account rows may have been lost (a
  // malformed frame or row, a full buffer), so the caller asks for a reconcile.
  bool balances_changed = false;
  bool reconcile_wanted = false;
};

}  // namespace quovix::venues::gate
