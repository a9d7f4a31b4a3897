#pragma once
// Market-data events besides books, as the venues write them onto the input rings:
// best bid and offer (type 3) and trades (type 4), 128 bytes each. The common fields
// follow the event header: sequence at 24, exchange time at 32 (0 = none), receive time
// at 40, receive stamp at 48 and the stamp's decode duration at 56. Type-24 venue ticker
// records (192 bytes) carry the same common fields; the engine reads nothing else of them.
//
//   BboEvent:   64 bid px   72 bid qty   80 ask px   88 ask qty
//   TradeEvent: 64 price    72 qty       80 trade id 88 side (1: the aggressor sold)
//   MarkPriceEvent (type 29): 64 mark   72 index   80 funding rate (double)
//               88 funding interval ns   96 next funding ns   104 open interest
//               112 mask: 1 mark, 2 index, 4 the funding fields 80-103, 8 open interest

#include <cstddef>
#include <cstdint>

#include "quovix/core/events.hpp"

namespace quovix {

inline constexpr uint8_t kEventSnapshotFlag = 0x04;  // snapshot or replay: not timed

struct MarketDataHead {
  EventHeader header;
  uint8_t reserved0[12];
  uint64_t sequence;
  int64_t exchange_ns;
  int64_t receive_ns;
  uint64_t receive_tsc;
  uint32_t decode_ticks;
  uint32_t reserved1;
};
static_assert(sizeof(MarketDataHead) == 64);
static_assert(offsetof(MarketDataHead, sequence) == 24);
static_assert(offsetof(MarketDataHead, exchange_ns) == 32);
static_assert(offsetof(MarketDataHead, receive_ns) == 40);
static_assert(offsetof(MarketDataHead, receive_tsc) == 48);
static_assert(offsetof(MarketDataHead, decode_ticks) == 56);

struct BboEvent {
  MarketDataHead head;
  int64_t bid_px;
  int64_t bid_qty;
  int64_t ask_px;
  int64_t ask_qty;
  uint8_t reserved[32];
};
static_assert(sizeof(BboEvent) == 128);
static_assert(offsetof(BboEvent, bid_px) == 64 && offsetof(BboEvent, ask_qty) == 88);

struct TradeEvent {
  MarketDataHead head;
  int64_t price;
  int64_t qty;
  uint64_t trade_id;
  uint8_t side;
  uint8_t reserved[39];
};
static_assert(sizeof(TradeEvent) == 128);
static_assert(offsetof(TradeEvent, price) == 64 && offsetof(TradeEvent, qty) == 72);
static_assert(offsetof(TradeEvent, trade_id) == 80 && offsetof(TradeEvent, side) == 88);

inline constexpr uint8_t kMarkHasMark = 1;
inline constexpr uint8_t kMarkHasIndex = 2;
inline constexpr uint8_t kMarkHasFunding = 4;
inline constexpr uint8_t kMarkHasOpenInterest = 8;

struct MarkPriceEvent {
  MarketDataHead head;
  int64_t mark;
  int64_t index;
  double funding_rate;
  int64_t funding_interval_ns;
  int64_t next_funding_ns;
  int64_t open_interest;
  uint8_t mask;
  uint8_t reserved[15];
};
static_assert(sizeof(MarkPriceEvent) == 128);
static_assert(offsetof(MarkPriceEvent, mark) == 64 && offsetof(MarkPriceEvent, index) == 72);
static_assert(offsetof(MarkPriceEvent, funding_rate) == 80);
static_assert(offsetof(MarkPriceEvent, funding_interval_ns) == 88);
static_assert(offsetof(MarkPriceEvent, next_funding_ns) == 96);
static_assert(offsetof(MarkPriceEvent, open_interest) == 104);
static_assert(offsetof(MarkPriceEvent, mask) == 112);

}  // namespace quovix
