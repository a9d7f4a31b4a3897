// Gate market-data frames through parse_md_frame, as the md handler calls it: any frame is
// read or refused without a crash; the text path's answer (status, events, counters) is the
// parser's alone; nothing is written past the capacity handed over; the
// events written lie back to back and their lengths add up to the result's bytes (book
// events a multiple of 64, the others 128). A frame that gives events gives none once cut
// short. Where a simdjson DOM reading shows a futures.obu frame with plain keys (none
// twice), its ids, time, contract and levels are the event's; where it shows a
// futures.trades frame, every trade the event list holds is the DOM's next complete one of
// a known contract, with its id, price, size and side.
//
// The first input byte picks the event buffer: bits 0-1 all of it, just below it, a
// single 128-byte event, or bits 4-6 trades' worth of 128 bytes. The rest is the frame.

#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "fuzz_dom.hpp"
#include "fuzz_support.hpp"
#include "quovix/core/book_event.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/market_events.hpp"
#include "venues/gate/md_messages.hpp"

using namespace quovix;
using namespace quovix::venues::gate;

namespace {

namespace dom = simdjson::dom;
using fuzz::unique_keys;
using simdjson::SUCCESS;

constexpr uint8_t kVenue = 6;
constexpr int64_t kWallNs = 1'700'000'000'000'000'007;
constexpr int64_t kTsc = 77;
constexpr std::size_t kArena = kEventBufferBytes + 256;
constexpr uint8_t kPoison = 0xA5;

struct State {
  State() {
    (void)index.insert(kVenue, 0, "BTC_USDT");
    (void)index.insert(kVenue, 1, "ETH_USDT");
    funding.interval_ns[0] = 28'800'000'000'000;
    funding.next_ms[1] = 1'700'000'000'000;
    md = std::make_unique<MdFrameDecoder>(&index, kVenue, std::size_t{1} << 20);
    parser_only = std::make_unique<MdFrameDecoder>(&index, kVenue, std::size_t{1} << 20);
    parser_only->text_path = false;
  }
  InstrumentIndex index;
  FundingTables funding;
  std::unique_ptr<MdFrameDecoder> md;
  std::unique_ptr<MdFrameDecoder> parser_only;
  dom::parser reference;
  uint8_t* events = static_cast<uint8_t*>(::operator new (kArena, std::align_val_t{64}));
  uint8_t* parser_events = static_cast<uint8_t*>(::operator new (kArena, std::align_val_t{64}));
};

template <class T>
T at(const uint8_t* p, std::size_t offset) {
  T v;
  std::memcpy(&v, p + offset, sizeof v);
  return v;
}

std::size_t capacity_of(uint8_t b) {
  switch (b & 3) {
    case 0:
      return kEventBufferBytes;
    case 1:
      return kEventBufferBytes - 64;
    case 2:
      return kEventBytes;
    default:
      return std::size_t{(b >> 4) & 7u} * kEventBytes;
  }
}

void check_events(const State& s, std::size_t capacity, const GateDecodeResult& r) {
  QUOVIX_FUZZ_CHECK(r.bytes != 0 && r.bytes <= capacity && r.count >= 1);
  std::size_t off = 0;
  for (uint32_t i = 0; i < r.count; ++i) {
    QUOVIX_FUZZ_CHECK(off + 64 <= r.bytes);
    const uint8_t* e = s.events + off;
    const uint32_t length = at<uint32_t>(e, 0);
    const uint8_t type = e[4];
    QUOVIX_FUZZ_CHECK(e[5] == kEventVersion && e[6] == kVenue);
    QUOVIX_FUZZ_CHECK(at<uint32_t>(e, 8) <= 1);
    QUOVIX_FUZZ_CHECK(at<int64_t>(e, 40) == kWallNs && at<int64_t>(e, 48) == kTsc);
    QUOVIX_FUZZ_CHECK(at<uint64_t>(e, 56) == 0);
    if (type == 1 || type == 2) {
      QUOVIX_FUZZ_CHECK(r.count == 1 && length % 64 == 0);
      const uint32_t nb = at<uint32_t>(e, 64);
      const uint32_t na = at<uint32_t>(e, 68);
      QUOVIX_FUZZ_CHECK(nb <= kMaxSideLevels && na <= kMaxSideLevels);
      QUOVIX_FUZZ_CHECK(length == book_event_length(nb + na));
      for (uint32_t k = 0; k < nb + na; ++k) {
        QUOVIX_FUZZ_CHECK(at<int64_t>(e, 96 + 16 * k + 8) >= 0);
      }
    } else {
      QUOVIX_FUZZ_CHECK(length == kEventBytes && (type == 3 || type == 4 || type == 29));
    }
    off += length;
  }
  QUOVIX_FUZZ_CHECK(off == r.bytes);
  for (std::size_t i = r.bytes; i < kArena; ++i) {
    // Readers may leave the bytes they do not write: only what lies past the capacity must
    // stay as it was.
    if (i >= capacity) QUOVIX_FUZZ_CHECK(s.events[i] == kPoison);
  }
}

int64_t decimal_or(std::string_view t, int64_t fail) {
  const DecimalResult r = parse_decimal(t);
  return r.has_value ? r.value() : fail;
}

// A size as the DOM sees it, for the plain forms only: an integer or a decimal text.
bool dom_size(dom::element e, int64_t& magnitude, bool& non_negative) {
  int64_t i = 0;
  if (e.get_int64().get(i) == SUCCESS) {
    non_negative = i >= 0;
    const int64_t a = i < 0 ? -i : i;
    return i != INT64_MIN && !__builtin_mul_overflow(a, kFixedScale, &magnitude);
  }
  std::string_view t;
  if (e.get_string().get(t) != SUCCESS || t.empty()) return false;
  non_negative = t[0] != '-';
  if (!non_negative) t.remove_prefix(1);
  if (t.empty() || t[0] == '-' || t[0] == '+') return false;
  const DecimalResult r = parse_decimal(t);
  if (!r.has_value || r.value() < 0) return false;
  magnitude = r.value();
  return true;
}

// The DOM reading of a futures.obu result against the event.
void check_obu(const State& s, const dom::object& result) {
  if (!unique_keys(result)) return;
  const uint8_t* e = s.events;
  std::string_view name;
  uint64_t u = 0;
  if (result["s"].get_string().get(name) != SUCCESS || result["u"].get_uint64().get(u) != SUCCESS) {
    QUOVIX_FUZZ_CHECK(false);
  }
  bool full = false;
  (void)result["full"].get_bool().get(full);
  QUOVIX_FUZZ_CHECK(e[4] == (full ? 2 : 1) && e[7] == (full ? 4 : 0));
  QUOVIX_FUZZ_CHECK(at<uint64_t>(e, 24) == u && at<uint64_t>(e, 80) == u);
  uint64_t first = u;
  if (!full) QUOVIX_FUZZ_CHECK(result["U"].get_uint64().get(first) == SUCCESS && first != 0);
  QUOVIX_FUZZ_CHECK(at<uint64_t>(e, 72) == first);
  if (name.substr(0, 3) == "ob.") name.remove_prefix(3);
  if (name.rfind('.') != std::string_view::npos) name = name.substr(0, name.rfind('.'));
  QUOVIX_FUZZ_CHECK(int64_t(at<uint32_t>(e, 8)) == s.index.find(kVenue, name));
  const uint32_t counts[2] = {at<uint32_t>(e, 64), at<uint32_t>(e, 68)};
  uint32_t k = 0;
  const char* sides[2] = {"b", "a"};
  for (int side = 0; side < 2; ++side) {
    dom::array levels;
    if (result[sides[side]].get_array().get(levels) != SUCCESS) {
      QUOVIX_FUZZ_CHECK(counts[side] == 0);
      continue;
    }
    QUOVIX_FUZZ_CHECK(levels.size() == counts[side]);
    for (dom::element level : levels) {
      std::string_view px;
      QUOVIX_FUZZ_CHECK(level.at(0).get_string().get(px) == SUCCESS);
      QUOVIX_FUZZ_CHECK(at<int64_t>(e, 96 + 16 * k) == decimal_or(px, -1));
      int64_t m = 0;
      bool nn = true;
      if (dom_size(level.at(1).value_unsafe(), m, nn)) {
        QUOVIX_FUZZ_CHECK(at<int64_t>(e, 96 + 16 * k + 8) == m);
      }
      ++k;
    }
  }
}

// The DOM reading of a futures.trades result against the events, in order.
void check_trades(const State& s, const dom::array& result, const GateDecodeResult& r) {
  uint32_t k = 0;
  for (dom::element el : result) {
    if (k == r.count) break;
    dom::object t;
    if (el.get_object().get(t) != SUCCESS || !unique_keys(t)) return;
    std::string_view contract;
    std::string_view price;
    dom::element size;
    if (t["contract"].get_string().get(contract) != SUCCESS ||
        t["price"].get_string().get(price) != SUCCESS || t["size"].get(size) != SUCCESS) {
      continue;
    }
    const int32_t instrument = s.index.find(kVenue, contract);
    if (instrument < 0) continue;
    const uint8_t* e = s.events + std::size_t{k} * kEventBytes;
    QUOVIX_FUZZ_CHECK(e[4] == 4 && int64_t(at<uint32_t>(e, 8)) == instrument);
    QUOVIX_FUZZ_CHECK(at<int64_t>(e, 64) == decimal_or(price, -1));
    uint64_t id = 0;
    if (t["id"].get_uint64().get(id) != SUCCESS) id = 0;
    QUOVIX_FUZZ_CHECK(at<uint64_t>(e, 24) == id && at<uint64_t>(e, 80) == id);
    int64_t m = 0;
    bool nn = true;
    if (dom_size(size, m, nn)) {
      QUOVIX_FUZZ_CHECK(at<int64_t>(e, 72) == m && e[88] == (nn ? 0 : 1));
    }
    ++k;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static State s;
  if (size == 0) return 0;
  const std::size_t capacity = capacity_of(data[0]);
  const fuzz::Padded frame(data + 1, size - 1);
  std::memset(s.events, kPoison, kArena);
  const GateFeedStats before = s.md->stats;
  const GateDecodeResult r = parse_md_frame(*s.md, s.funding, frame.size(), frame.data(), kWallNs,
                                            kTsc, s.events, capacity);
  QUOVIX_FUZZ_CHECK(s.md->stats.frames == before.frames + 1);
  {
    std::memset(s.parser_events, kPoison, kArena);
    const GateFeedStats parser_before = s.parser_only->stats;
    const GateDecodeResult p = parse_md_frame(*s.parser_only, s.funding, frame.size(),
                                              frame.data(), kWallNs, kTsc, s.parser_events, capacity);
    QUOVIX_FUZZ_CHECK(p.status == r.status && p.payload_kind == r.payload_kind &&
                      p.count == r.count && p.bytes == r.bytes && p.envelope == r.envelope &&
                      p.channel == r.channel);
    QUOVIX_FUZZ_CHECK(std::memcmp(s.parser_events, s.events, r.bytes) == 0);
    constexpr std::size_t kCounters = sizeof(GateFeedStats) / sizeof(uint64_t);
    uint64_t ours[kCounters];
    uint64_t theirs[kCounters];
    uint64_t ours0[kCounters];
    uint64_t theirs0[kCounters];
    std::memcpy(ours, &s.md->stats, sizeof ours);
    std::memcpy(theirs, &s.parser_only->stats, sizeof theirs);
    std::memcpy(ours0, &before, sizeof ours0);
    std::memcpy(theirs0, &parser_before, sizeof theirs0);
    for (std::size_t i = 0; i < kCounters; ++i) {
      QUOVIX_FUZZ_CHECK(ours[i] - ours0[i] == theirs[i] - theirs0[i]);
    }
  }
  if (r.status != kDecodeEvents) {
    QUOVIX_FUZZ_CHECK(r.bytes == 0 && r.count == 0);
    if (r.status == kDecodeMalformed)
      QUOVIX_FUZZ_CHECK(s.md->stats.malformed == before.malformed + 1);
    for (std::size_t i = capacity; i < kArena; ++i) QUOVIX_FUZZ_CHECK(s.events[i] == kPoison);
    return 0;
  }
  check_events(s, capacity, r);

  // Cut short, the same frame gives nothing.
  if (frame.size() > 1) {
    const fuzz::Padded cut(data + 1, size - 2);
    std::memset(s.events, kPoison, kArena);
    const GateDecodeResult c =
        parse_md_frame(*s.md, s.funding, cut.size(), cut.data(), kWallNs, kTsc, s.events, capacity);
    QUOVIX_FUZZ_CHECK(c.status != kDecodeEvents || frame.view().back() == ' ' ||
                      frame.view().back() == '\n' || frame.view().back() == '\t' ||
                      frame.view().back() == '\r');
    std::memset(s.events, kPoison, kArena);
    (void)parse_md_frame(*s.md, s.funding, frame.size(), frame.data(), kWallNs, kTsc, s.events,
                         capacity);
  }

  dom::element doc;
  dom::object root;
  if (s.reference.parse(frame.data(), frame.size(), false).get(doc) != SUCCESS ||
      doc.get_object().get(root) != SUCCESS || !unique_keys(root)) {
    return 0;
  }
  const std::string_view channel = fuzz::text_or_empty(root, "channel");
  if (channel == "futures.obu") {
    dom::object result;
    if (root["result"].get_object().get(result) == SUCCESS) check_obu(s, result);
  } else if (channel == "futures.trades") {
    dom::array result;
    if (root["result"].get_array().get(result) == SUCCESS) check_trades(s, result, r);
  }
  return 0;
}
