#pragma once
// The market-data reader's inside, shared by its two readings of a frame: the parser's walk
// (advanced_md_frames.cpp) and the text pass (advanced_md_text.cpp). Private to them and
// their tests.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "quovix/core/book_event.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/market_events.hpp"
#include "quovix/venues/coinbase/advanced_md_frames.hpp"
#include "quovix/venues/events/md_event_head.hpp"

namespace quovix::venues::coinbase {

namespace adv_md {

enum class Channel : uint8_t { None, Book, Trades, Heartbeats, Subscriptions, Other };
Channel channel_of(std::string_view c) noexcept;

enum class BookType : uint8_t { None, Snapshot, Update, Other };

// An l2_data event's results.
enum class L2 : uint8_t { Written, Malformed, Unknown, OutOfOrder, Dropped };

// What a walk's callback answers: go on, stop here (the frame still sound), or fail (the
// frame is malformed).
enum class Walk : uint8_t { Next, Stop, Fail };

// One side of the book event being assembled: the first kAdvSideLevels in the staging
// area, an update's further levels in the side's overflow buffer.
struct Side {
  BookLevel* staged;
  SmallVector* overflow;
  uint32_t n;
  int64_t last;       // a snapshot side's last price
  bool cut;           // a snapshot side past kAdvSideLevels: further levels skipped
  bool overflowed;    // an update side past kAdvMaxSideLevels
  bool out_of_order;  // a snapshot side not strictly moving away from the touch
};

// One frame being read.
struct Frame {
  Frame(AdvMdFeed& fd, AdvMdFrame& result, uint8_t* out, std::size_t room, MdReceipt rc) noexcept
      : feed(fd), r(result), batch(out), capacity(room), receipt(rc) {}

  AdvMdFeed& feed;
  AdvMdFrame& r;
  uint8_t* batch;
  std::size_t capacity;
  std::size_t offset = 0;
  uint32_t events = 0;
  MdReceipt receipt;
  Channel channel = Channel::None;
  bool broken = false;       // the parser failed: nothing more can be read
  bool malformed = false;    // a member of the wrong form: the events are not read further
  bool stop_events = false;  // the batch filled while writing trades
  bool dropped_book = false;
  bool skipped_trade_snapshot = false;
  AdvInstrumentSet written;  // products with a book event in the batch
  // The last trade's product and what the index found for it: a frame's trades are
  // mostly of one product.
  bool trade_cached = false;
  std::string_view trade_product;
  int32_t trade_instrument = -1;
  // The last trade time's whole seconds ("YYYY-MM-DDTHH:MM:SS") and their nanoseconds:
  // a frame's trades mostly share their second.
  bool second_cached = false;
  std::string_view second_text;
  int64_t second_ns = 0;
};

struct L2Event {
  BookType type = BookType::None;
  BookType levels = BookType::None;  // the type the levels were read as
  bool type_seen = false;
  bool updates_seen = false;
  std::string_view product;
  int32_t instrument = -1;
  int64_t exchange_ns = 0;
  Side bids;
  Side asks;
};

[[gnu::always_inline]] inline bool price_of(std::string_view t, int64_t& v) noexcept {
  const ParsedValue p = parse_fixed8(t);
  v = p.value;
  return p.ok;
}

[[gnu::always_inline]] inline bool qty_of(std::string_view t, int64_t& v) noexcept {
  const DecimalResult q = parse_decimal(t);
  v = q.value();
  return q.has_value;
}

// One level of a snapshot: the first kAdvSideLevels kept, each further from the touch
// than the one before (else the side is out of order, the level still kept). ok: both
// texts were read to p and q; a level past the cut is not looked at.
[[gnu::always_inline]] inline bool snapshot_level(Side& s, bool bids, bool ok, int64_t p,
                                                  int64_t q) noexcept {
  if (s.cut) return true;
  if (!ok) return false;
  if (s.n == kAdvSideLevels) {
    s.cut = true;
    return true;
  }
  if (s.n != 0 && (bids ? p >= s.last : p <= s.last)) s.out_of_order = true;
  s.staged[s.n++] = BookLevel{p, q};
  s.last = p;
  return true;
}

[[gnu::always_inline]] inline bool snapshot_level(Side& s, bool bids, std::string_view price,
                                                  std::string_view qty) noexcept {
  if (s.cut) return true;
  int64_t p = 0;
  int64_t q = 0;
  const bool ok = price_of(price, p) && qty_of(qty, q);
  return snapshot_level(s, bids, ok, p, q);
}

// One level of an update: into the staging area, then from the 1,025th on into the
// overflow buffer (the staged ones moved there first), up to kAdvMaxSideLevels.
[[gnu::always_inline]] inline void update_level(Side& s, int64_t p, int64_t q) noexcept {
  const uint32_t n = s.n;
  if (n < kAdvSideLevels) {
    s.staged[n] = BookLevel{p, q};
    s.n = n + 1;
    return;
  }
  if (n == kAdvMaxSideLevels) {
    s.overflowed = true;
    return;
  }
  if (n == kAdvSideLevels) std::memcpy(s.overflow->data(), s.staged, kAdvSideLevels * 16);
  s.overflow->data()[n] = BookLevel{p, q};
  s.n = n + 1;
}

[[gnu::always_inline]] inline bool update_level(Side& s, std::string_view price,
                                                std::string_view qty) noexcept {
  int64_t p = 0;
  int64_t q = 0;
  if (!price_of(price, p) || !qty_of(qty, q)) return false;
  update_level(s, p, q);
  return true;
}

// "event_time" as nanoseconds, 0 when it does not parse.
int64_t time_or_zero(std::string_view t) noexcept;
// Both sides empty in a fresh staging area.
void start_levels(Frame& f, L2Event& e) noexcept;
// The product looked up once read, so that a later fault still names it.
void found_product(Frame& f, L2Event& e) noexcept;
// After the event object: its result, the event in the batch when it fits.
L2 end_l2_event(Frame& f, L2Event& e) noexcept;
// One event's result taken into the frame: Fail makes the frame malformed. before is the
// instrument the result named before the event.
Walk take_l2_result(Frame& f, L2 result, std::string_view product, uint32_t before) noexcept;
// A trade's members as read. The text pass may read price, size and trade id as it meets
// them (their read flag set); the others are read from their texts.
struct Trade {
  std::string_view id, product, price, size, side, time;
  int64_t id_value = 0;
  int64_t price_value = 0;
  int64_t size_value = 0;
  bool id_read = false;
  bool price_read = false;
  bool size_read = false;
};
// One trade: Stop when the batch is full, Fail when the trade is malformed.
Walk write_trade(Frame& f, const Trade& t) noexcept;
// The frame's outcome and counters, once its text is read.
void finish_frame(Frame& f) noexcept;

// The text pass: true when it read the whole frame (f and the batch then hold the
// answer); false when it met a form it does not take, and the caller reads the frame
// afresh with the parser, the counters and the result put back as they were.
bool scan_frame(Frame& f, std::size_t length, const char* text) noexcept;

}  // namespace adv_md

}  // namespace quovix::venues::coinbase
