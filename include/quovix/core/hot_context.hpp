#pragma once
// The records every strategy hook receives, a binary interface with the strategy's native
// code (little-endian, fixed offsets), and the wanted quote set its decision becomes.
//
//   HotContext (664 bytes)                        BookView (744 bytes)
//     0 now i64          8 instrument u32           0 book time i64     8 valid u8
//    12 quoting ok u8   13 link live u8            12 bid count i32    16 ask count i32
//    14 fill side u8    15 fill maker u8           24 mid f64          32 best bid px f64
//    16 tick f64   24 lot f64   32 min_qty f64     40 best ask px      48 best bid qty
//    40 position f64                               56 best ask qty     64 mid i64
//    48 tick i64   56 lot i64   64 min_qty i64     72 bid px  80 ask px  88 bid qty
//    72 position i64                               96 ask qty (all 1e-8)
//    80 fill px f64  88 fill qty f64               104 bid px[10] f64  184 bid qty[10]
//    96 fill px i64 104 fill qty i64               264 ask px[10]      344 ask qty[10]
//   112 quote action u32  116 quote flags u32      424 bid px[10] i64  504 bid qty[10]
//   120 bid levels i32    124 ask levels i32       584 ask px[10]      664 ask qty[10]
//   128 zero              132 fail code u32
//   136 slots[64]: f64 bid px 0..7, bid qty 8..15, ask px 16..23, ask qty 24..31;
//       i64 bid px 32..39, bid qty 40..47, ask px 48..55, ask qty 56..63
//   648 selector[16]: levels 0..7 bids, 8..15 asks; 1 = take the i64 slots

#include <cstddef>
#include <cstdint>

namespace quovix {

inline constexpr uint32_t kQuoteLevels = 8;
inline constexpr uint32_t kViewDepth = 10;

// Quote action values and flag bits a hook leaves in the context.
inline constexpr uint32_t kQuoteActionLeave = 0;
inline constexpr uint32_t kQuoteActionCancel = 2;
inline constexpr uint32_t kQuoteFlagUncross = 1u << 0;
inline constexpr uint32_t kQuoteFlagKeepPassive = 1u << 1;

struct HotContext {
  int64_t now;
  uint32_t instrument;
  uint8_t quoting_allowed;
  uint8_t link_live;
  uint8_t fill_side;  // 1 sell, 0 buy
  uint8_t fill_maker;
  double tick;
  double lot;
  double min_qty;
  double position;
  int64_t tick_fixed;
  int64_t lot_fixed;
  int64_t min_qty_fixed;
  int64_t position_fixed;
  double fill_price;
  double fill_qty;
  int64_t fill_price_fixed;
  int64_t fill_qty_fixed;
  // Outputs; 112..135 are zeroed before every call.
  uint32_t quote_action;
  uint32_t quote_flags;
  int32_t bid_levels;
  int32_t ask_levels;
  uint32_t reserved;
  uint32_t fail_code;
  uint64_t slots[64];  // doubles (bit patterns) in 0..31, signed 1e-8 in 32..63
  uint8_t selector[16];
};
static_assert(sizeof(HotContext) == 664);
static_assert(offsetof(HotContext, now) == 0);
static_assert(offsetof(HotContext, instrument) == 8);
static_assert(offsetof(HotContext, quoting_allowed) == 12);
static_assert(offsetof(HotContext, link_live) == 13);
static_assert(offsetof(HotContext, fill_side) == 14);
static_assert(offsetof(HotContext, fill_maker) == 15);
static_assert(offsetof(HotContext, tick) == 16);
static_assert(offsetof(HotContext, position) == 40);
static_assert(offsetof(HotContext, tick_fixed) == 48);
static_assert(offsetof(HotContext, position_fixed) == 72);
static_assert(offsetof(HotContext, fill_price) == 80);
static_assert(offsetof(HotContext, fill_qty_fixed) == 104);
static_assert(offsetof(HotContext, quote_action) == 112);
static_assert(offsetof(HotContext, quote_flags) == 116);
static_assert(offsetof(HotContext, bid_levels) == 120);
static_assert(offsetof(HotContext, ask_levels) == 124);
static_assert(offsetof(HotContext, reserved) == 128);
static_assert(offsetof(HotContext, fail_code) == 132);
static_assert(offsetof(HotContext, slots) == 136);
static_assert(offsetof(HotContext, selector) == 648);

// Where the outputs start and how long they are: zeroed before every hook call.
inline constexpr size_t kHotContextOutputsAt = 112;
inline constexpr size_t kHotContextOutputsLen = 24;

struct BookView {
  int64_t book_time;
  uint8_t valid;
  uint8_t pad0[3];
  int32_t bid_count;
  int32_t ask_count;
  uint8_t pad1[4];
  double mid;
  double best_bid;
  double best_ask;
  double best_bid_qty;
  double best_ask_qty;
  int64_t mid_fixed;
  int64_t best_bid_fixed;
  int64_t best_ask_fixed;
  int64_t best_bid_qty_fixed;
  int64_t best_ask_qty_fixed;
  double bid_px[kViewDepth];
  double bid_qty[kViewDepth];
  double ask_px[kViewDepth];
  double ask_qty[kViewDepth];
  int64_t bid_px_fixed[kViewDepth];
  int64_t bid_qty_fixed[kViewDepth];
  int64_t ask_px_fixed[kViewDepth];
  int64_t ask_qty_fixed[kViewDepth];
};
static_assert(sizeof(BookView) == 744);
static_assert(offsetof(BookView, valid) == 8);
static_assert(offsetof(BookView, bid_count) == 12);
static_assert(offsetof(BookView, ask_count) == 16);
static_assert(offsetof(BookView, mid) == 24);
static_assert(offsetof(BookView, best_bid) == 32);
static_assert(offsetof(BookView, best_ask_qty) == 56);
static_assert(offsetof(BookView, mid_fixed) == 64);
static_assert(offsetof(BookView, best_ask_qty_fixed) == 96);
static_assert(offsetof(BookView, bid_px) == 104);
static_assert(offsetof(BookView, bid_qty) == 184);
static_assert(offsetof(BookView, ask_px) == 264);
static_assert(offsetof(BookView, ask_qty) == 344);
static_assert(offsetof(BookView, bid_px_fixed) == 424);
static_assert(offsetof(BookView, bid_qty_fixed) == 504);
static_assert(offsetof(BookView, ask_px_fixed) == 584);
static_assert(offsetof(BookView, ask_qty_fixed) == 664);

struct WantedLevel {
  int64_t price;  // 1e-8
  int64_t qty;
};

// The quotes a hook wants for one instrument, in the order it gave them.
struct WantedQuotes {
  uint32_t bid_count;
  uint32_t ask_count;
  WantedLevel bids[kQuoteLevels];
  WantedLevel asks[kQuoteLevels];
  uint64_t trailer[2];  // all ones

  void reset() noexcept {
    bid_count = 0;
    ask_count = 0;
    trailer[0] = ~0ull;
    trailer[1] = ~0ull;
  }
  // Moves the ladders so that the first bid stays at least a tick under the best ask and
  // the first ask a tick over the best bid; 0 means that side of the book is empty.
  void keep_passive(int64_t best_bid, int64_t best_ask, int64_t tick) noexcept;
};

}  // namespace quovix
