#pragma once
// Hyperliquid private-stream readers: the orderUpdates, userFills and userFundings entries
// of the private connection, each turned into at most one engine event staged in the
// frame's EventBatch, and the frame reader that finds the channel and walks its entries.
// Publishing the staged events (against the order shadows), logging and reconcile requests
// are the venue's; nothing here does any of it.
//
// Staged events lie back to back in the staging area, each starting with its 32-bit length
// (128, 256 for a fill), every byte without a field 0. Common to all (write_md_head):
//    0  4  length        4  1  type      5  1  version 1      6  1  venue      7  1  flags 0
//    8  4  instrument   32  8  venue time ns (entry ms x 1e6, 0 without)
//   40  8  receive wall ns   48  8  receive TSC   56  4  dispatch stamp (the publisher's)
// Then, by type:
//    5 ack       64 cloid id, 72 venue order id text (40), 112 its length
//    6 reject    64 cloid id, 72 RejectReason, 76 venue code 0, 80 status text (40), 120 length
//    7 canceled, 10 order status
//                64 cloid id, 72 venue order id text, 112 length, 120 filled (origSz - sz, >= 0)
//    9 fill      24 tid, 64 cloid id, 72 oid text, 112 length, 113 tid text, 153 length,
//                160 px, 168 sz, 176 cumulative 0, 184 remaining 0, 192 fee, 200 side
//                (0 B, 1 A), 201 liquidity (1 maker, 2 taker), 202 fee asset (0 USDC, 2 other)
//   27 funding   64 usdc amount, 72 "TIME_MS:COIN" (40), 112 length, 113 "USDC", 121 4
// The cloid id is the client order id of a cloid this system wrote (decode_cloid), else 0.
// Amounts are 1e-8 fixed point: px with parse_decimal, sizes, fee and usdc rounded.
//
// Venue thread only, one frame at a time. Nothing here throws, logs, locks or (once the
// decoder is built, for frames up to kMdParserPreparedBytes) allocates.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <simdjson.h>

#include "quovix/core/events.hpp"
#include "quovix/core/fill_event.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "venues/hyperliquid/decode_records.hpp"
#include "venues/hyperliquid/md_messages.hpp"

namespace quovix::venues::hyperliquid {

// Where each staged event keeps its fields; the publisher reads them back from here.
namespace staged {
inline constexpr std::size_t kLengthAt = 0;
inline constexpr std::size_t kTypeAt = 4;
inline constexpr std::size_t kInstrumentAt = 8;
inline constexpr std::size_t kTradeIdAt = 24;  // fills
inline constexpr std::size_t kVenueTimeAt = 32;
inline constexpr std::size_t kReceiveWallAt = 40;
inline constexpr std::size_t kReceiveTscAt = 48;
inline constexpr std::size_t kDispatchStampAt = 56;
inline constexpr std::size_t kClientOrderIdAt = 64;  // types 5, 6, 7, 9, 10
inline constexpr std::size_t kVenueOrderIdAt = 72;   // types 5, 7, 9, 10
inline constexpr std::size_t kVenueOrderIdLenAt = 112;
inline constexpr std::size_t kFilledSizeAt = 120;  // types 7, 10
inline constexpr std::size_t kRejectCodeAt = 72;
inline constexpr std::size_t kRejectVenueCodeAt = 76;
inline constexpr std::size_t kRejectTextAt = 80;
inline constexpr std::size_t kRejectTextLenAt = 120;
inline constexpr std::size_t kFillTradeIdTextAt = 113;
inline constexpr std::size_t kFillTradeIdLenAt = 153;
inline constexpr std::size_t kFillPriceAt = 160;
inline constexpr std::size_t kFillQtyAt = 168;
inline constexpr std::size_t kFillCumulativeAt = 176;
inline constexpr std::size_t kFillRemainingAt = 184;
inline constexpr std::size_t kFillFeeAt = 192;
inline constexpr std::size_t kFillSideAt = 200;
inline constexpr std::size_t kFillLiquidityAt = 201;
inline constexpr std::size_t kFillFeeAssetAt = 202;
inline constexpr std::size_t kFundingAmountAt = 64;
inline constexpr std::size_t kFundingIdAt = 72;
inline constexpr std::size_t kFundingIdLenAt = 112;
inline constexpr std::size_t kFundingAssetAt = 113;
inline constexpr std::size_t kFundingAssetLenAt = 121;
inline constexpr std::size_t kTextMax = 40;

// The same places as the engine's own event records.
static_assert(kVenueTimeAt == venues::kVenueTimeAt && kReceiveWallAt == offsetof(Event, wall_ns));
static_assert(kReceiveTscAt == offsetof(Event, tsc) && kDispatchStampAt == offsetof(Event, word));
static_assert(kClientOrderIdAt == kAckClientIdAt && kVenueOrderIdAt == kAckVenueIdAt);
static_assert(kVenueOrderIdLenAt == kAckVenueIdLenAt && kFilledSizeAt == kCanceledLateQtyAt);
static_assert(kRejectCodeAt == offsetof(RejectEvent, reason));
static_assert(kRejectVenueCodeAt == offsetof(RejectEvent, venue_code));
static_assert(kRejectTextAt == offsetof(RejectEvent, text));
static_assert(kRejectTextLenAt == offsetof(RejectEvent, text_len));
static_assert(kClientOrderIdAt == offsetof(FillEvent, client_order_id));
static_assert(kVenueOrderIdAt == offsetof(FillEvent, venue_order_id));
static_assert(kVenueOrderIdLenAt == offsetof(FillEvent, venue_order_id_len));
static_assert(kFillTradeIdTextAt == offsetof(FillEvent, execution_id));
static_assert(kFillTradeIdLenAt == offsetof(FillEvent, execution_id_len));
static_assert(kFillPriceAt == offsetof(FillEvent, price) && kFillQtyAt == offsetof(FillEvent, qty));
static_assert(kFillCumulativeAt == offsetof(FillEvent, cumulative));
static_assert(kFillRemainingAt == offsetof(FillEvent, remaining));
static_assert(kFillFeeAt == offsetof(FillEvent, fee) && kFillSideAt == offsetof(FillEvent, side));
static_assert(kFillLiquidityAt == offsetof(FillEvent, liquidity));
static_assert(kFillFeeAssetAt == offsetof(FillEvent, fee_asset));
static_assert(kFundingAmountAt == venues::kFundingAmountAt && kFundingIdAt == venues::kFundingIdAt);
static_assert(kFundingIdLenAt == venues::kFundingIdLenAt);
static_assert(kFundingAssetAt == venues::kFundingAssetAt);
static_assert(kFundingAssetLenAt == venues::kFundingAssetLenAt);
}  // namespace staged

// The private decoder's counters.
struct PrivateDecoderCounters {
  uint64_t frames = 0;
  uint64_t order_updates = 0;  // orderUpdates entries read
  uint64_t fills = 0;          // fill entries read
  uint64_t fundings = 0;       // funding entries read
  uint64_t snapshots = 0;      // snapshots skipped
  uint64_t control = 0;        // a channel other than the three data channels
  uint64_t unknown_channels = 0;
  uint64_t malformed = 0;
  uint64_t unknown_coins = 0;
  uint64_t overflow = 0;  // events dropped because the staging area was full
};

// One frame's staging: built on the stack for each frame over the venue's staging area
// (8-byte aligned, capacity bytes).
struct EventBatch {
  PrivateDecoderCounters* counters = nullptr;
  const CoinLookup* lookup = nullptr;
  uint8_t venue = 0;
  int64_t recv_wall_ns = 0;
  uint64_t recv_tsc = 0;
  uint8_t* staging = nullptr;
  uint32_t capacity = static_cast<uint32_t>(kEventBufferBytes);
  uint32_t used = 0;
  uint32_t count = 0;
  bool overflow = false;  // an event did not fit; the walkers stop at the next entry
};

// The private connection's parser, counters and coin lookup, built once.
struct PrivateDecoder {
  // max_bytes: the largest frame accepted (tests pass a small one).
  PrivateDecoder(const InstrumentIndex* instruments, uint8_t venue, std::string_view dex,
                 std::size_t max_bytes = kMdFrameMaxBytes);

  // An empty batch over staging for a frame received at (wall_ns, tsc).
  EventBatch batch(int64_t recv_wall_ns, uint64_t recv_tsc, uint8_t* staging,
                   uint32_t capacity = static_cast<uint32_t>(kEventBufferBytes)) noexcept;

  simdjson::ondemand::parser parser;
  PrivateDecoderCounters counters;
  CoinLookup lookup;
};

// "0x7176000000000000" (either case) and 16 hex digits (either case) of a client order id
// other than 0; anything else is none.
std::optional<uint64_t> decode_cloid(std::string_view text) noexcept;

// The reject code of a rejected order status ("tickRejected", ...; VenueReject for others).
RejectReason reject_code_of(std::string_view status) noexcept;

// The entry parsers: true goes on (an event staged, or the entry skipped: a status without
// an event, an unknown coin, no room), false refuses the entry and makes the frame malformed.
// The events staged before a refused entry stay in the staging area.
bool parse_order_update(EventBatch& batch, simdjson::ondemand::object& entry) noexcept;
bool parse_user_fill(EventBatch& batch, simdjson::ondemand::object& entry) noexcept;
bool parse_user_funding(EventBatch& batch, simdjson::ondemand::object& entry) noexcept;

using EntryParser = bool (*)(EventBatch&, simdjson::ondemand::object&) noexcept;

// A userFills or userFundings "data" object: its members in order, "isSnapshot" (a boolean)
// setting snapshot, the array_key array's elements handed to parse; once snapshot is set the
// array is not read. Other members are passed over. False refuses the frame.
bool read_user_channel(EventBatch& batch, simdjson::ondemand::object& data,
                       std::string_view array_key, EntryParser parse, bool& snapshot) noexcept;

// What a private frame was.
enum class PrivateFrameKind : uint8_t {
  Entries = 0,   // a data channel: publish the staged events (there may be none)
  Snapshot = 1,  // skipped: publish nothing
  Pong = 2,
  SubscriptionResponse = 3,
  VenueError = 4,  // "error": error holds its "data" text
  OtherChannel = 5,
  Malformed = 6,  // publish the events staged before the fault, then reconcile
};

struct PrivateFrameOutcome {
  PrivateFrameKind kind = PrivateFrameKind::Malformed;
  // Entries (and Malformed): entries did not fit; publish those that did, then reconcile.
  bool overflow = false;
  uint32_t bytes = 0;  // the batch's staged events to publish: bytes used and count
  uint32_t count = 0;
  // Into the frame or the parser; valid until the parser reads the next frame.
  std::string_view channel;
  std::string_view error;  // VenueError: "data" unescaped, empty when not a string
};

// One private frame: text[0, length) followed by kFramePadding readable bytes. Starts the
// batch empty, counts the frame, reads "channel" and dispatches: orderUpdates ("data" an
// array of objects through parse_order_update), userFills and userFundings ("data" through
// read_user_channel), else a control frame. A frame that is not whole JSON, has no string
// "channel", a "data" of the wrong kind or a refused entry is malformed (counted once).
PrivateFrameOutcome read_private_frame(simdjson::ondemand::parser& parser, std::size_t length,
                                       const char* text, EventBatch& batch) noexcept;

}  // namespace quovix::venues::hyperliquid
