#pragma once
// Perpetual contract figures the venues publish (mark, index, funding rate and interval,
// next funding time, open interest), per instrument id 0..255, and whether the venue's
// mark values the position. Also the funding store record (kind 5, 192 bytes):
//     0  4 length, 192     4 1 kind, 5     5 1 version, 1     6 1 venue of the instrument
//     7  1 flags (0x20 replayed)            8 4 instrument, then 4 zero bytes
//    16  8 store sequence  24 8 engine time  32 8 engine time  40 8 store session
//    48  8 venue time of the payment        56 8 zero
//    64  8 amount          72 8 position after booking         80 8 its realized PnL
//    88  8 funding of the instrument        96 8 funding total
//   104 40 funding id     144 1 its length  145 8 asset name   153 1 its length
// Engine thread only.

#include <cstddef>
#include <cstdint>

#include "quovix/core/fill_booking_state.hpp"

namespace quovix {

inline constexpr uint32_t kPerpEntries = 256;
inline constexpr uint8_t kFundingRecordKind = 5;

struct PerpEntry {
  int64_t mark;
  int64_t index;
  double funding_rate;
  int64_t funding_interval_ns;
  int64_t next_funding_ns;
  int64_t open_interest;
  int64_t venue_ns;
  int64_t mark_ns;
  int64_t index_ns;
  int64_t funding_ns;
  int64_t open_interest_ns;
  uint64_t events;
  uint8_t has_mark;
};

struct PerpBook {
  uint8_t mark_mode = 1;                      // 1: venue marks value positions
  int64_t stale_mark_ns = 15'000'000'000;     // [accounting] stale_mark_ms
  int64_t stale_funding_ns = 180'000'000'000; // [accounting] stale_funding_ms
  PerpEntry entries[kPerpEntries] = {};
  uint64_t instruments_with_marks = 0;
  uint8_t any_mark = 0;
  uint64_t stale_marks = 0;  // marks found stale by the book handler
};

// Fundings seen lately: the same table as executions, keyed by the funding id and the
// instrument.
struct SeenFundings {
  SeenExecutions keys;
  uint64_t not_booked = 0;
};

constexpr uint64_t funding_key(const char* id, uint32_t len, uint32_t instrument) noexcept {
  return venue_id_hash(id, len) ^ (uint64_t{instrument} * 0x9e3779b97f4a7c15ull);
}

struct FundingRecord {
  uint32_t length;
  uint8_t kind;
  uint8_t version;
  uint8_t venue;
  uint8_t flags;
  uint32_t instrument;
  uint32_t reserved0;
  uint64_t sequence;
  int64_t time_ns;
  int64_t time_ns_copy;
  uint64_t session_id;
  int64_t venue_ns;
  int64_t reserved1;
  int64_t amount;
  int64_t position;
  int64_t realized;
  int64_t funding;
  int64_t funding_total;
  char funding_id[40];
  uint8_t funding_id_len;
  char asset[8];
  uint8_t asset_len;
  uint8_t reserved2[38];
};
static_assert(sizeof(FundingRecord) == 192);
static_assert(offsetof(FundingRecord, venue_ns) == 48 && offsetof(FundingRecord, amount) == 64);
static_assert(offsetof(FundingRecord, position) == 72 && offsetof(FundingRecord, realized) == 80);
static_assert(offsetof(FundingRecord, funding) == 88);
static_assert(offsetof(FundingRecord, funding_total) == 96);
static_assert(offsetof(FundingRecord, funding_id) == 104);
static_assert(offsetof(FundingRecord, funding_id_len) == 144);
static_assert(offsetof(FundingRecord, asset) == 145 && offsetof(FundingRecord, asset_len) == 153);

}  // namespace quovix
