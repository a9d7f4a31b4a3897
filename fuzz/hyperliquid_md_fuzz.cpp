// Hyperliquid market-data frames through parse_md_frame, as the md handler calls it: any
// frame is read or refused without a crash; the text path's answer (status, payload,
// control kind, channel, error text, events, counters) is the parser's alone; nothing is
// written past the capacity handed over; the events written lie back to back and their
// lengths add up to the result's bytes, every byte without a field 0. A frame that gives
// events gives none once cut short. Where a simdjson DOM reading shows an l2Book frame with
// plain keys (none twice), its coin, time and levels are the event's; where it shows a
// trades frame, every trade the event list holds is the DOM's next one of a known coin,
// with its tid, price, size and side.
//
// The first input byte picks the event buffer (see capacity_of); the rest is the frame.

#include <simdjson.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "fuzz_dom.hpp"
#include "fuzz_support.hpp"
#include "quovix/core/book_event.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/market_events.hpp"
#include "quovix/venues/events/event_bytes.hpp"
#include "venues/hyperliquid/md_messages.hpp"

using namespace quovix;
using namespace quovix::venues::hyperliquid;

namespace {

namespace dom = simdjson::dom;
using fuzz::unique_keys;
using simdjson::SUCCESS;

constexpr uint8_t kVenue = 6;
constexpr int64_t kWallNs = 1'700'000'000'000'000'007;
constexpr uint64_t kTsc = 77;
constexpr std::size_t kArena = kEventBufferBytes + 256;
constexpr uint8_t kPoison = 0xA5;
constexpr std::string_view kDex = "xyz";

struct State {
  State() {
    (void)index.insert(kVenue, 0, "BTC");
    (void)index.insert(kVenue, 1, "ETH");
    (void)index.insert(kVenue, 2, "xyz:GOLD");
    md = std::make_unique<MdFrameDecoder>(&index, kVenue, kDex, std::size_t{1} << 20);
    parser_only = std::make_unique<MdFrameDecoder>(&index, kVenue, kDex, std::size_t{1} << 20);
    parser_only->text_path = false;
  }
  InstrumentIndex index;
  std::unique_ptr<MdFrameDecoder> md;
  std::unique_ptr<MdFrameDecoder> parser_only;
  dom::parser reference;
  uint8_t* events = static_cast<uint8_t*>(::operator new (kArena, std::align_val_t{64}));
  uint8_t* parser_events = static_cast<uint8_t*>(::operator new (kArena, std::align_val_t{64}));
};

template <class T>
T at(const uint8_t* p, std::size_t offset) {
  return venues::event_load<T>(p, offset);
}

// The event buffer the first input byte picks: the whole of it below 0xF0, else a short
// one of (byte & 15) x 96 bytes (0 to 1,440: room for no event, some, or a part of one).
std::size_t capacity_of(uint8_t b) {
  return b < 0xF0 ? kEventBufferBytes : std::size_t{b & 15u} * 96;
}

bool zero(const uint8_t* e, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (e[i] != 0) return false;
  }
  return true;
}

void check_events(const State& s, std::size_t capacity, const HyperliquidDecodeResult& r) {
  QUOVIX_FUZZ_CHECK(r.bytes != 0 && r.bytes <= capacity && r.count >= 1);
  std::size_t off = 0;
  for (uint32_t i = 0; i < r.count; ++i) {
    QUOVIX_FUZZ_CHECK(off + 64 <= r.bytes);
    const uint8_t* e = s.events + off;
    const uint32_t length = at<uint32_t>(e, 0);
    const uint8_t type = e[4];
    QUOVIX_FUZZ_CHECK(type == r.payload && e[5] == kEventVersion && e[6] == kVenue);
    QUOVIX_FUZZ_CHECK(at<uint32_t>(e, 8) <= 2 && zero(e, 12, 24));
    QUOVIX_FUZZ_CHECK(at<int64_t>(e, 40) == kWallNs && at<uint64_t>(e, 48) == kTsc);
    QUOVIX_FUZZ_CHECK(zero(e, 56, 64));
    if (type == kPayloadBook) {
      QUOVIX_FUZZ_CHECK(r.count == 1 && e[7] == kBookFlagSnapshot);
      const uint32_t nb = at<uint32_t>(e, 64);
      const uint32_t na = at<uint32_t>(e, 68);
      QUOVIX_FUZZ_CHECK(nb <= kMaxSideLevels && na <= kMaxSideLevels);
      QUOVIX_FUZZ_CHECK(length == book_event_length(nb + na));
      const int64_t ms = at<int64_t>(e, 24);
      QUOVIX_FUZZ_CHECK(ms >= 1 && at<int64_t>(e, 72) == ms && at<int64_t>(e, 80) == ms);
      QUOVIX_FUZZ_CHECK(at<int64_t>(e, 32) == ms * 1'000'000 && at<uint64_t>(e, 88) == 0);
      QUOVIX_FUZZ_CHECK(zero(e, 96 + 16 * std::size_t{nb + na}, length));
    } else {
      QUOVIX_FUZZ_CHECK(length == kEventBytes && e[7] == 0);
      QUOVIX_FUZZ_CHECK(type == kPayloadTicker || type == kPayloadTrades);
      if (type == kPayloadTicker) {
        QUOVIX_FUZZ_CHECK(r.count == 1 && zero(e, 96, 128));
        QUOVIX_FUZZ_CHECK(at<int64_t>(e, 32) == at<int64_t>(e, 24) * 1'000'000);
      } else {
        QUOVIX_FUZZ_CHECK(at<uint64_t>(e, 80) == at<uint64_t>(e, 24) && e[88] <= 1);
        QUOVIX_FUZZ_CHECK(zero(e, 89, 128));
      }
    }
    off += length;
  }
  QUOVIX_FUZZ_CHECK(off == r.bytes);
}

// What a frame added to each counter.
std::array<uint64_t, 9> moved(const HyperliquidDecodeStats& a, const HyperliquidDecodeStats& b) {
  static_assert(sizeof(HyperliquidDecodeStats) == 9 * sizeof(uint64_t));
  return {a.frames - b.frames,
          a.book_events - b.book_events,
          a.ticker_events - b.ticker_events,
          a.trades - b.trades,
          a.control - b.control,
          a.other_channels - b.other_channels,
          a.malformed - b.malformed,
          a.unmatched_coins - b.unmatched_coins,
          a.overflow - b.overflow};
}

int64_t decimal_or(std::string_view t, int64_t fail) {
  const DecimalResult r = parse_decimal(t);
  return r.has_value ? r.value() : fail;
}
int64_t rounded_or(std::string_view t, int64_t fail) {
  const DecimalResult r = parse_decimal_rounded(t);
  return r.has_value ? r.value() : fail;
}

// The DOM reading of an l2Book "data" against the event.
void check_book(const State& s, const dom::object& data) {
  if (!unique_keys(data)) return;
  const uint8_t* e = s.events;
  std::string_view coin;
  int64_t time = 0;
  dom::array sides;
  QUOVIX_FUZZ_CHECK(data["coin"].get_string().get(coin) == SUCCESS &&
                    data["time"].get_int64().get(time) == SUCCESS &&
                    data["levels"].get_array().get(sides) == SUCCESS);
  QUOVIX_FUZZ_CHECK(at<int64_t>(e, 24) == time && at<uint32_t>(e, 8) == s.md->lookup.find(coin));
  const uint32_t counts[2] = {at<uint32_t>(e, 64), at<uint32_t>(e, 68)};
  uint32_t k = 0;
  for (int side = 0; side < 2; ++side) {
    dom::array levels;
    QUOVIX_FUZZ_CHECK(sides.at(side).get_array().get(levels) == SUCCESS);
    QUOVIX_FUZZ_CHECK(levels.size() == counts[side]);
    for (dom::element level : levels) {
      dom::object o;
      std::string_view px;
      std::string_view sz;
      QUOVIX_FUZZ_CHECK(level.get_object().get(o) == SUCCESS);
      if (!unique_keys(o)) return;
      QUOVIX_FUZZ_CHECK(o["px"].get_string().get(px) == SUCCESS &&
                        o["sz"].get_string().get(sz) == SUCCESS);
      QUOVIX_FUZZ_CHECK(at<int64_t>(e, 96 + 16 * k) == decimal_or(px, -1));
      QUOVIX_FUZZ_CHECK(at<int64_t>(e, 96 + 16 * k + 8) == rounded_or(sz, -1));
      ++k;
    }
  }
}

// The DOM reading of a trades "data" against the events, in order.
void check_trades(const State& s, const dom::array& data, const HyperliquidDecodeResult& r) {
  uint32_t k = 0;
  for (dom::element el : data) {
    if (k == r.count) break;
    dom::object t;
    if (el.get_object().get(t) != SUCCESS || !unique_keys(t)) return;
    std::string_view coin;
    std::string_view px;
    std::string_view sz;
    std::string_view side;
    QUOVIX_FUZZ_CHECK(
        t["coin"].get_string().get(coin) == SUCCESS && t["px"].get_string().get(px) == SUCCESS &&
        t["sz"].get_string().get(sz) == SUCCESS && t["side"].get_string().get(side) == SUCCESS);
    const uint32_t instrument = s.md->lookup.find(coin);
    if (instrument == kNoInstrumentIndex) continue;
    const uint8_t* e = s.events + std::size_t{k} * kEventBytes;
    QUOVIX_FUZZ_CHECK(at<uint32_t>(e, 8) == instrument);
    QUOVIX_FUZZ_CHECK(at<int64_t>(e, 64) == decimal_or(px, -1));
    QUOVIX_FUZZ_CHECK(at<int64_t>(e, 72) == rounded_or(sz, -1));
    QUOVIX_FUZZ_CHECK(e[88] == (side == "A" ? 1 : 0));
    uint64_t tid = 0;
    if (t["tid"].get_uint64().get(tid) != SUCCESS) tid = 0;
    QUOVIX_FUZZ_CHECK(at<uint64_t>(e, 24) == tid);
    ++k;
  }
  QUOVIX_FUZZ_CHECK(k == r.count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static State s;
  if (size == 0) return 0;
  const std::size_t capacity = capacity_of(data[0]);
  const fuzz::Padded frame(data + 1, size - 1);
  std::memset(s.events, kPoison, kArena);
  std::memset(s.parser_events, kPoison, kArena);
  const HyperliquidDecodeStats before = s.md->stats;
  const HyperliquidDecodeStats parser_before = s.parser_only->stats;
  const HyperliquidDecodeResult r =
      parse_md_frame(*s.md, frame.size(), frame.data(), kWallNs, kTsc, s.events, capacity);
  const HyperliquidDecodeResult p = parse_md_frame(*s.parser_only, frame.size(), frame.data(),
                                                   kWallNs, kTsc, s.parser_events, capacity);
  QUOVIX_FUZZ_CHECK(s.md->stats.frames == before.frames + 1);
  QUOVIX_FUZZ_CHECK(p.status == r.status && p.payload == r.payload && p.count == r.count &&
                    p.bytes == r.bytes && p.control == r.control && p.channel == r.channel &&
                    p.error == r.error);
  QUOVIX_FUZZ_CHECK(std::memcmp(s.parser_events, s.events, r.bytes) == 0);
  QUOVIX_FUZZ_CHECK(moved(s.md->stats, before) == moved(s.parser_only->stats, parser_before));
  for (std::size_t i = capacity; i < kArena; ++i) QUOVIX_FUZZ_CHECK(s.events[i] == kPoison);
  if (r.status != kDecodeEvents) {
    QUOVIX_FUZZ_CHECK(r.bytes == 0 && r.count == 0 && r.status <= kDecodeVenueError);
    if (r.status == kDecodeMalformed) {
      QUOVIX_FUZZ_CHECK(s.md->stats.malformed == before.malformed + 1);
    }
    QUOVIX_FUZZ_CHECK((r.control != ControlKind::None) ==
                      (r.status == kDecodeControl || r.status == kDecodeVenueError));
    return 0;
  }
  check_events(s, capacity, r);

  // Cut short, the same frame gives nothing.
  const char last = frame.view().back();
  if (last != ' ' && last != '\n' && last != '\t' && last != '\r') {
    const fuzz::Padded cut(data + 1, size - 2);
    uint8_t* scratch = s.parser_events;
    const HyperliquidDecodeResult c =
        parse_md_frame(*s.md, cut.size(), cut.data(), kWallNs, kTsc, scratch, capacity);
    QUOVIX_FUZZ_CHECK(c.status != kDecodeEvents);
  }

  dom::element doc;
  dom::object root;
  if (s.reference.parse(frame.data(), frame.size(), false).get(doc) != SUCCESS ||
      doc.get_object().get(root) != SUCCESS || !unique_keys(root)) {
    return 0;
  }
  const std::string_view channel = fuzz::text_or_empty(root, "channel");
  if (channel == "l2Book") {
    dom::object d;
    QUOVIX_FUZZ_CHECK(root["data"].get_object().get(d) == SUCCESS);
    check_book(s, d);
  } else if (channel == "trades") {
    dom::array d;
    QUOVIX_FUZZ_CHECK(root["data"].get_array().get(d) == SUCCESS);
    check_trades(s, d, r);
  }
  return 0;
}
