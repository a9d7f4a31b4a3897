#pragma once
// The fill event (type 9): one execution of one of the account's orders, written by the
// venue adapters onto the engine's input ring and read by fill booking and the fill
// record writer. A binary interface; little-endian, fixed offsets:
//
//     0  4  length, 256                 4  1  type, 9          5  1  version, 1
//     6  1  venue index                 7  1  header flags (0)
//     8  4  instrument id              12 20  zero
//    32  8  venue time of the execution, ns (0 = not given)
//    40  8  wall-clock time of receipt, ns
//    48  8  TSC at receipt             56  8  common header words (decode duration at 56)
//    64  8  client order id (0 = none)
//    72 40  venue order id, zero padded          112  1  its length (at most 40)
//   113 40  execution id, zero padded            153  1  its length (0 = none)
//   154  6  zero
//   160  8  price                     168  8  quantity
//   176  8  cumulative filled quantity after this execution (0 or less = not reported)
//   184  8  remaining quantity as the venue reports it
//   192  8  fee amount, in the asset the fee asset byte names
//   200  1  side: 0 buy, any other value sell
//   201  1  liquidity: 1 maker, 2 taker, 0 not reported
//   202  1  fee asset: 0 quote, 1 base, 2 another asset (larger values are booked as 0)
//   203  1  flags: bit 0 replayed from the venue's execution history; bit 1 booked
//           naming no order while the venue still looks its order up (held)
//   204 52  zero

#include <cstddef>
#include <cstdint>

#include "quovix/core/events.hpp"

namespace quovix {

inline constexpr uint32_t kFillEventBytes = 256;
inline constexpr uint32_t kFillTextBytes = 40;

// Bits of FillEvent::fill_flags.
inline constexpr uint8_t kFillReplayed = 1u << 0;
// The venue books it again naming its order once the lookup resolves.
inline constexpr uint8_t kFillHeld = 1u << 1;

enum class FillLiquidity : uint8_t { Unknown = 0, Maker = 1, Taker = 2 };
enum class FeeAsset : uint8_t { Quote = 0, Base = 1, Other = 2 };

struct FillEvent {
  EventHeader header;
  uint8_t zero0[20];
  int64_t venue_ns;
  int64_t wall_ns;
  uint64_t tsc;
  uint32_t decode;
  uint32_t zero1;
  uint64_t client_order_id;
  char venue_order_id[kFillTextBytes];
  uint8_t venue_order_id_len;
  char execution_id[kFillTextBytes];
  uint8_t execution_id_len;
  uint8_t zero2[6];
  int64_t price;
  int64_t qty;
  int64_t cumulative;
  int64_t remaining;
  int64_t fee;
  uint8_t side;
  uint8_t liquidity;
  uint8_t fee_asset;
  uint8_t fill_flags;
  uint8_t zero3[52];
};
static_assert(sizeof(FillEvent) == kFillEventBytes);
static_assert(offsetof(FillEvent, zero0) == 12);
static_assert(offsetof(FillEvent, venue_ns) == 32 && offsetof(FillEvent, wall_ns) == 40);
static_assert(offsetof(FillEvent, tsc) == 48 && offsetof(FillEvent, decode) == 56);
static_assert(offsetof(FillEvent, client_order_id) == 64);
static_assert(offsetof(FillEvent, venue_order_id) == 72);
static_assert(offsetof(FillEvent, venue_order_id_len) == 112);
static_assert(offsetof(FillEvent, execution_id) == 113);
static_assert(offsetof(FillEvent, execution_id_len) == 153);
static_assert(offsetof(FillEvent, zero2) == 154);
static_assert(offsetof(FillEvent, price) == 160 && offsetof(FillEvent, qty) == 168);
static_assert(offsetof(FillEvent, cumulative) == 176 && offsetof(FillEvent, remaining) == 184);
static_assert(offsetof(FillEvent, fee) == 192 && offsetof(FillEvent, side) == 200);
static_assert(offsetof(FillEvent, liquidity) == 201 && offsetof(FillEvent, fee_asset) == 202);
static_assert(offsetof(FillEvent, fill_flags) == 203 && offsetof(FillEvent, zero3) == 204);

}  // namespace quovix
