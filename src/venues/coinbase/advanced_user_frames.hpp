#pragma once
// The frames of the Advanced Trade user channel: order reports (status and cumulative
// filled quantity, never the fills themselves), subscription confirmations, heartbeats and
// error frames.
//
// read_adv_user_frame reads one frame with the feed's simdjson On-Demand parser in one
// forward pass, in place: text[0, length) followed by kAdvFramePadding readable bytes (the
// receive buffer's). The batch the handler passes holds kAdvBatchBytes,
// and control kinds are numbered as the market-data reader's. A leading UTF-8 byte-order mark is skipped. Keys are compared after
// unescaping; members are handled in the order they come, so "events" are only understood
// after a "channel" of "user". Each order of ours is applied to the feed's progress table
// and the events it calls for are written at the running offset of the caller's batch:
//
//    0 EventHeader: length 128, type, version 1, the feed's venue, flags 0, instrument
//   32 venue time (0: the channel gives none)   40 receive wall clock ns   48 receive TSC
//   56 left 0 (the handler's decode ticks)      64 client order id
//   type 5 ack:                 72 "order_id" (40, zero-filled)   112 its length
//   type 6 rejected:            72 RejectReason (map_failure_reason) of "reject_reason"  80 "reject_reason" (40)
//                               120 its length
//   type 7 canceled, 10 status: as type 5, and 120 this update's "cumulative_quantity"
//
// What was applied to the table is always handed back: bytes, events and the fill checks
// describe every event written and every rise listed in this frame, whatever its outcome.
// A frame found malformed after some of its orders were applied (outcome 2) keeps their
// table changes and returns their events and checks; the handler publishes them and treats
// the rest of the frame as lost. A rise beyond the 64th check and an event that found the
// batch full set fill_checks_cut and batch_full: the order's later fills need a replay run
// and its state a reconcile.
//
// Venue thread only, one frame at a time. Nothing here logs, throws, locks or (once the
// parser has grown to the largest frame) allocates. Text views of a result point into the
// frame or the parser's string buffer and hold until the next frame is read.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <simdjson.h>

#include "quovix/core/instrument_index.hpp"
#include "quovix/venues/coinbase/advanced_md_frames.hpp"
#include "quovix/venues/tables/hash_slots.hpp"

namespace quovix::venues::coinbase {

// The largest user frame accepted by default; the venue may pass another.
inline constexpr std::size_t kAdvUserFrameMaxBytes = std::size_t{1} << 24;
inline constexpr std::size_t kAdvUserFrameMaxDepth = 1024;
inline constexpr std::size_t kAdvUserEventBytes = 128;
inline constexpr std::size_t kAdvTextMax = 40;
inline constexpr uint32_t kAdvMaxFillChecks = 64;

// The progress table: 8,192 slots keyed by client order id; new orders are refused once
// 7,168 are in use, so a probe always meets a free slot.
using AdvProgressSlots = HashSlots<13>;
inline constexpr std::size_t kAdvProgressSlots = AdvProgressSlots::kSlots;
inline constexpr uint64_t kAdvProgressLimit = 7'168;

// Event offsets beyond the common head.
inline constexpr std::size_t kAdvClientIdAt = 64;
inline constexpr std::size_t kAdvVenueIdAt = 72;
inline constexpr std::size_t kAdvVenueIdLenAt = 112;
inline constexpr std::size_t kAdvCumulativeAt = 120;  // types 7 and 10
inline constexpr std::size_t kAdvRejectReasonAt = 72;
inline constexpr std::size_t kAdvRejectTextAt = 80;
inline constexpr std::size_t kAdvRejectTextLenAt = 120;

// AdvUserFrame::outcome
inline constexpr uint8_t kAdvUserEvents = 0;
inline constexpr uint8_t kAdvUserNothing = 1;
inline constexpr uint8_t kAdvUserMalformed = 2;
inline constexpr uint8_t kAdvUserRefused = 5;

// One slot of the progress table, keyed by client order id (`key`, as HashSlots wants).
struct AdvOrderProgress {
  uint64_t key = 0;
  int64_t filled = 0;  // highest cumulative filled quantity seen, 1e-8
  bool acknowledged = false;
  uint8_t used = 0;
};
static_assert(sizeof(AdvOrderProgress) == 24);

struct AdvUserCounters {
  uint64_t frames = 0;
  uint64_t order_updates = 0;
  uint64_t fill_checks = 0;
  uint64_t control_frames = 0;  // subscription confirmations, heartbeats, errors
  uint64_t idle_frames = 0;     // nothing for the engine
  uint64_t malformed_frames = 0;
  uint64_t unknown_products = 0;
  uint64_t foreign_orders = 0;  // client order ids this system did not write
  uint64_t table_full = 0;
};

// The user reader's state, built once by the venue's attach (about 200 KiB: keep it on the
// heap).
struct AdvUserFeed {
  // symbols: the venue's instrument index (null: every product is unknown).
  AdvUserFeed(const InstrumentIndex* symbols, uint8_t venue,
              std::size_t max_bytes = kAdvUserFrameMaxBytes);

  simdjson::ondemand::parser parser;
  const InstrumentIndex* symbols;
  uint8_t venue;
  AdvOrderProgress progress[kAdvProgressSlots] = {};
  uint64_t progress_count = 0;
  AdvUserCounters counters;
};

// The members of one order object, empty when absent or not a string.
struct AdvOrderUpdate {
  std::string_view order_id;
  std::string_view client_order_id;
  std::string_view cumulative_quantity;
  std::string_view status;
  std::string_view product_id;
  std::string_view time_in_force;
  std::string_view reject_reason;
};

// One order whose cumulative filled quantity rose in this frame.
struct AdvFillCheck {
  uint64_t client_order_id = 0;
  uint32_t instrument = 0;
  int64_t cumulative = 0;  // 1e-8
  char venue_order_id[kAdvTextMax] = {};  // cut beyond 40, zero-filled
  uint8_t venue_order_id_len = 0;

  std::string_view venue_order_id_view() const noexcept {
    return {venue_order_id, venue_order_id_len};
  }
};

struct AdvUserFrame {
  uint8_t outcome = kAdvUserNothing;
  uint32_t bytes = 0;   // of events written into the batch
  uint32_t events = 0;  // events written
  uint8_t control = kAdvControlNone;
  std::string_view message;  // the root "message" string
  // A frame that turns out malformed reports no sequence number: the handler's gap check
  // then sees the orders the frame lost.
  bool has_sequence = false;
  uint64_t sequence = 0;
  bool fill_checks_cut = false;  // a rise beyond the 64th was stored but not listed
  bool batch_full = false;       // an order's event found no room; its work stopped there
  uint32_t fill_check_count = 0;
  AdvFillCheck fill_checks[kAdvMaxFillChecks];
};

// "sequence_num": a JSON number written as 1 to 20 digits, no sign, no leading zero but 0
// itself, no fraction or exponent, within 64 bits unsigned. False for anything else (a
// string of digits included); broken is set when the value itself could not be read.
bool read_adv_sequence_num(simdjson::ondemand::value value, uint64_t& out, bool& broken) noexcept;

// Frame state of one read: the feed, the batch and its running offset, the stamps and the
// result.
struct AdvUserContext {
  AdvUserFeed& feed;
  AdvUserFrame& result;
  uint8_t* batch;
  std::size_t capacity;
  std::size_t offset = 0;
  int64_t wall_ns = 0;
  uint64_t tsc = 0;
};

// The members of an order object into out (each string member last given wins); false when
// the object's structure is broken.
bool read_adv_order_update(simdjson::ondemand::object& order, AdvOrderUpdate& out) noexcept;

// Applies one order to the progress table and writes its events; false when the order is
// unusable (ours, a known product, and no "status", no "order_id" or an unreadable
// "cumulative_quantity"), which makes the frame malformed. Orders of other systems, of
// unknown products or refused by a full table are counted and ignored.
bool apply_adv_order_update(AdvUserContext& ctx, const AdvOrderUpdate& update) noexcept;

// One user-channel frame. batch is 8-byte aligned with capacity bytes; nothing is written
// at or past batch + capacity, nor past batch + result.bytes. Fills result, updates the
// progress table and the counters; never throws.
void read_adv_user_frame(AdvUserFeed& feed, std::size_t length, const char* text, int64_t wall_ns,
                         uint64_t tsc, AdvUserFrame& result, uint8_t* batch,
                         std::size_t capacity) noexcept;

}  // namespace quovix::venues::coinbase
