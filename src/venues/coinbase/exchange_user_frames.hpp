#pragma once
// The frames of the Coinbase Exchange user channel: "received", "match", "done", "change"
// and "balance" messages, subscription replies, heartbeats and "error" messages.
//
// UserDecoder::decode reads one frame with the decoder's simdjson On-Demand parser in one
// forward pass, in place: text[0, length) followed by kUserFramePadding readable bytes (the
// receive buffer's). Members come in any order; string members are kept as views of their
// raw text. The decoder's known-order table (keyed by uuid_key of the venue order id)
// carries each order's size and filled quantity from "received" to "done", so a "match"
// can report cumulative and remaining quantities. Events go to the caller's work area:
//
//    0 EventHeader: length, type, version 1, the decoder's venue, flags 0, instrument
//   32 venue time ns ("time"; 0 absent or unreadable)  40 receive wall clock ns
//   48 receive TSC                                     56 left 0 (the handler's ticks)
//   type 5 ack (128):          64 client order id  72 "order_id" (40)  112 its length
//   type 7 canceled, 10 expired (128): as type 5, and 120 the order's filled quantity
//   type 9 fill (256):         the fill event layout (quovix/core/fill_event.hpp) with fill
//                              flags 0: a live fill, never a replayed one
//   type 28 balance (128):     the balance row; free "available", locked "holds", total and
//                              equity their sum; venue time from "updated" or "timestamp"
//
// A frame either writes all of its events and table changes or none: a frame whose events
// would not fit the work area changes nothing and returns kUserNoRoom.
//
// Venue thread only, one frame at a time. Nothing here logs, throws, locks or (once the
// parser has grown to the largest frame) allocates. Views in a result point into the frame
// and hold while it does.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <simdjson.h>

#include "quovix/core/instrument_index.hpp"
#include "quovix/venues/tables/hash_slots.hpp"

namespace quovix::venues::coinbase {

inline constexpr std::size_t kUserScratchBytes = 32'896;
inline constexpr std::size_t kUserFramePadding = 64;
static_assert(kUserFramePadding >= simdjson::SIMDJSON_PADDING);
inline constexpr std::size_t kUserFrameMaxBytes = std::size_t{1} << 20;
inline constexpr std::size_t kUserFrameMaxDepth = 1024;

// The known-order table: 8,192 slots; new orders are refused once 7,168 are in use.
using KnownOrderSlots = HashSlots<13>;
inline constexpr std::size_t kKnownOrderSlots = KnownOrderSlots::kSlots;
inline constexpr uint64_t kKnownOrderLimit = 7'168;

// The cancel reason of an order the venue ended for its time in force.
inline constexpr int64_t kCancelReasonExpired = 101;

// UserDecodeResult::status
inline constexpr uint8_t kUserEvents = 0;
inline constexpr uint8_t kUserNothing = 1;
inline constexpr uint8_t kUserMalformed = 2;
inline constexpr uint8_t kUserUnknownProduct = 3;
inline constexpr uint8_t kUserNoRoom = 4;  // the work area cannot hold the frame's events

// UserDecodeResult::outcome (status 0)
inline constexpr uint8_t kUserOutcomeBalance = 0;
inline constexpr uint8_t kUserOutcomeAck = 1;
inline constexpr uint8_t kUserOutcomeCanceled = 3;
inline constexpr uint8_t kUserOutcomeFills = 5;
inline constexpr uint8_t kUserOutcomeExpired = 6;

// UserDecodeResult::control
inline constexpr uint8_t kUserControlNone = 0;
inline constexpr uint8_t kUserControlSubscriptions = 1;
inline constexpr uint8_t kUserControlHeartbeat = 2;
inline constexpr uint8_t kUserControlError = 3;

// Offsets of the 128-byte order events.
inline constexpr std::size_t kUserClientIdAt = 64;
inline constexpr std::size_t kUserVenueIdAt = 72;
inline constexpr std::size_t kUserVenueIdLenAt = 112;
inline constexpr std::size_t kUserFilledAt = 120;  // types 7 and 10

// One slot of the known-order table (`key` and `used` as HashSlots wants).
struct KnownOrder {
  uint64_t key = 0;              // uuid_key of the venue order id
  uint64_t client_order_id = 0;  // 0: not this system's
  int64_t size = 0;              // 1e-8
  int64_t filled = 0;            // 1e-8
  int32_t instrument = -1;
  uint8_t side = 0;  // 1 sell
  uint8_t used = 0;
};
static_assert(sizeof(KnownOrder) == 40);

struct UserCounters {
  uint64_t frames = 0;
  uint64_t control = 0;
  uint64_t received = 0;
  uint64_t fills = 0;
  uint64_t done = 0;
  uint64_t change = 0;
  uint64_t balance = 0;
  uint64_t ignored = 0;
  uint64_t malformed = 0;
  uint64_t unknown_products = 0;
  uint64_t unknown_orders = 0;
  uint64_t overflow = 0;
  uint64_t no_room = 0;
};

// The members of one message; raw text views (empty when absent or not a string) except
// trade_id and cancel_code.
struct UserRecord {
  std::string_view type, time, product_id, order_id, client_oid, size, price, side, reason,
      cancel_reason, maker_order_id, taker_order_id, maker_fee_rate, taker_fee_rate, new_size,
      message, currency, available, holds, updated, timestamp;
  uint64_t trade_id = 0;     // 0 when absent
  int64_t cancel_code = -1;  // -1 when absent or carrying no number
};

struct UserDecodeResult {
  uint8_t status = kUserNothing;
  uint8_t outcome = 0;
  uint32_t bytes = 0;  // of events written into the work area
  uint32_t count = 0;  // events written
  uint8_t control = kUserControlNone;
  std::string_view message;  // of a control message
  std::string_view reason;
};

// The user reader's state, built once by the venue's attach (about 330 KiB: keep it on the
// heap).
struct UserDecoder {
  // symbols: the venue's instrument index (null: every product is unknown).
  UserDecoder(const InstrumentIndex* symbols, uint8_t venue,
              std::size_t max_bytes = kUserFrameMaxBytes);

  // Records or updates a venue order: an update takes the client order id, instrument and
  // side, the size only when above 0, the filled quantity only when larger. False when the
  // id is not a UUID with a key, or the table is full (counted as overflow).
  bool remember(std::string_view venue_order_id, uint64_t client_order_id, int32_t instrument,
                uint8_t side, int64_t size, int64_t filled) noexcept;

  // The table slot of a venue order id, or null.
  const KnownOrder* find(std::string_view venue_order_id) const noexcept;

  // Removes the entry whose table key is key (a slot's `key`, not a venue order id text);
  // false when there is none. A caller walking `orders` collects keys first: the removal
  // moves later entries back.
  bool erase(uint64_t key) noexcept;

  // One frame into out (8-byte aligned, capacity bytes; nothing is written past
  // out + result.bytes). Never throws.
  UserDecodeResult decode(const char* text, std::size_t length, int64_t wall_ns, uint64_t tsc,
                          uint8_t* out, std::size_t capacity) noexcept;

  simdjson::ondemand::parser parser;
  const InstrumentIndex* symbols;
  uint8_t venue;
  KnownOrder orders[kKnownOrderSlots] = {};
  uint64_t order_count = 0;
  UserCounters counters;
};

// The members of one message object into out; false when the object is broken, or its
// "trade_id" is not a JSON unsigned integer within 64 bits.
bool read_user_record(simdjson::ondemand::object& object, UserRecord& out) noexcept;

// Decimal text to 1e-8 units, fraction digits beyond the 8th dropped (they must be digits).
struct TruncatedDecimal {
  int64_t value = 0;
  bool ok = false;
};
TruncatedDecimal parse_decimal_truncated(std::string_view text) noexcept;

// The client order id a client_oid text of this system carries ("71760000-0000-4000-8000-"
// and 12 lowercase hexadecimal digits); none for any other text or for 0.
std::optional<uint64_t> decode_client_oid(std::string_view text) noexcept;

}  // namespace quovix::venues::coinbase
