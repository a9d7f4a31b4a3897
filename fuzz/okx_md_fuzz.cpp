// OKX public market-data frames through parse_md_frame, as the md handler calls it: any
// frame is read or refused without a crash; every event written fits the buffer, carries
// its type and length, and a books event matches the level texts it leaves; a frame that
// writes no event leaves no level text (and, off the books channels, no byte written).
// Where a validating parser also takes the frame (plain keys, none twice), the dispatch,
// the books events and the trade events agree with a plain reading by simdjson's DOM.
//
// The first input byte picks the settings: bits 0-1 the event buffer (all of it, just the
// largest book event, 0-7 events' worth, or none), bits 2-3 how many perpetuals the
// "index-tickers" list maps to "BTC-USDT", bits 4-6 the event count for the small buffer.
// The rest is the frame.

#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "fuzz_dom.hpp"
#include "fuzz_support.hpp"
#include "quovix/core/book_event.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/market_events.hpp"
#include "quovix/venues/okx/md_frames.hpp"
#include "venues/okx/md_books.hpp"
#include "venues/okx/md_channels.hpp"

using namespace quovix;
using namespace quovix::venues::okx;

namespace {

namespace dom = simdjson::dom;
using fuzz::unique_keys;
using simdjson::SUCCESS;

constexpr uint8_t kVenue = 6;
constexpr uint32_t kSwap = 5;
constexpr uint32_t kSpot = 9;
constexpr int64_t kRecvNs = 1'700'000'000'000'000'003;
constexpr int64_t kRecvTsc = 91;
// The buffer runs past the largest capacity handed over, so a write beyond it shows.
constexpr std::size_t kArena = kMdEventBufferBytes + 256;
constexpr uint8_t kPoison = 0xA5;

struct State {
  State() {
    (void)index.insert(kVenue, kSwap, "BTC-USDT-SWAP");
    (void)index.insert(kVenue, kSpot, "ETH-USDT");
    // Same symbol on another venue: must not be found for this one.
    (void)index.insert(kVenue + 1, 11, "XRP-USDT");
    feed = new MdFeedState(index, kVenue, 1 << 16);
  }
  InstrumentIndex index;
  MdFeedState* feed = nullptr;
  dom::parser reference;
  uint8_t* events = static_cast<uint8_t*>(::operator new (kArena, std::align_val_t{64}));
};

struct Settings {
  uint8_t* events = nullptr;
  std::size_t capacity = 0;  // what the reader is told
  std::size_t room = 0;      // what it may use (0 without a buffer)
  uint32_t index_entries = 0;
};

Settings settings_of(State& s, uint8_t b) {
  Settings c;
  c.events = s.events;
  switch (b & 3) {
    case 0:
      c.capacity = kMdEventBufferBytes;
      break;
    case 1:
      c.capacity = kMaxBookEventBytes;
      break;
    case 2:
      c.capacity = std::size_t{(b >> 4) & 7u} * kEventBytes;
      break;
    default:
      c.events = nullptr;
      c.capacity = kMdEventBufferBytes;
      break;
  }
  c.room = c.events != nullptr ? c.capacity : 0;
  c.index_entries = (b >> 2) & 3u;
  return c;
}

template <class T>
T at(const uint8_t* p, std::size_t offset) {
  T v;
  std::memcpy(&v, p + offset, sizeof v);
  return v;
}

bool is_instrument(uint32_t i, uint32_t index_entries) {
  return i == kSwap || i == kSpot || (i >= 20 && i < 20 + index_entries);
}

// ---- whatever the frame ----

// whole_json: the frame is one JSON document, so no reader met an error after writing.
void check_shape(const State& s, const Settings& c, const fuzz::Padded& frame, bool whole_json,
                 const MdParseResult& r) {
  const MdFeedState& st = *s.feed;
  for (std::size_t i = c.room; i < kArena; ++i) QUOVIX_FUZZ_CHECK(s.events[i] == kPoison);
  QUOVIX_FUZZ_CHECK(r.status <= kMdRefused);
  if (r.status != kMdEvents) {
    QUOVIX_FUZZ_CHECK(r.bytes == 0 && r.events == 0 && r.kind == 0);
    QUOVIX_FUZZ_CHECK(st.level_count == 0 && st.bid_count == 0);
    if (r.status != kMdNothing && r.status != kMdRefused) {
      QUOVIX_FUZZ_CHECK(r.event == WsEventKind::None && r.accepted == 0);
    }
    if (r.status == kMdRefused) {
      QUOVIX_FUZZ_CHECK(r.event == WsEventKind::Error || r.event == WsEventKind::Login);
    }
    // The books reader uses the buffer as scratch and the trades reader writes each trade
    // before the next is read; the others write once, on success. A channel name needs
    // its letters or an escape, and a frame broken after its push may leave its bytes.
    const std::string_view v = frame.view();
    if (whole_json && v.find("books") == std::string_view::npos &&
        v.find("trades") == std::string_view::npos && v.find('\\') == std::string_view::npos) {
      for (std::size_t i = 0; i < c.room; ++i) QUOVIX_FUZZ_CHECK(s.events[i] == kPoison);
    }
    return;
  }
  QUOVIX_FUZZ_CHECK(r.event == WsEventKind::None && r.accepted == 0);
  QUOVIX_FUZZ_CHECK(r.bytes != 0 && r.bytes <= c.room && r.events >= 1);
  if (r.kind == kMdKindBookUpdate || r.kind == kMdKindBookSnapshot) {
    BookEvent ev;
    std::memcpy(&ev, s.events, sizeof ev);
    const bool snap = r.kind == kMdKindBookSnapshot;
    QUOVIX_FUZZ_CHECK(r.events == 1 && ev.header.length == r.bytes);
    QUOVIX_FUZZ_CHECK(ev.header.type == (snap ? EventType::BookSnapshot : EventType::BookUpdate));
    QUOVIX_FUZZ_CHECK(ev.header.version == kEventVersion && ev.header.venue == kVenue);
    QUOVIX_FUZZ_CHECK(ev.header.instrument == kSwap || ev.header.instrument == kSpot);
    QUOVIX_FUZZ_CHECK(ev.bid_count <= kBookSideCap && ev.ask_count <= kBookSideCap);
    QUOVIX_FUZZ_CHECK(book_event_length(ev.bid_count + ev.ask_count) == r.bytes);
    QUOVIX_FUZZ_CHECK(r.bytes % 64 == 0 && r.bytes <= kMaxBookEventBytes);
    QUOVIX_FUZZ_CHECK(ev.first_update_id == ev.sequence && ev.last_update_id == ev.sequence);
    QUOVIX_FUZZ_CHECK(snap ? ev.header.flags == kBookFlagSnapshot
                           : (ev.header.flags & ~(kBookFlagBidsCut | kBookFlagAsksCut)) == 0);
    QUOVIX_FUZZ_CHECK(ev.prev_update_id <= uint64_t{INT64_MAX});
    QUOVIX_FUZZ_CHECK(ev.receive_ns == kRecvNs && ev.receive_tsc == kRecvTsc);
    QUOVIX_FUZZ_CHECK(r.has_checksum == 0 ? r.checksum == 0 : r.has_checksum == 1);
    // The level texts are the event's levels, in the same order.
    QUOVIX_FUZZ_CHECK(st.level_count == ev.bid_count + ev.ask_count &&
                      st.bid_count == ev.bid_count);
    for (uint32_t i = 0; i < st.level_count; ++i) {
      const BookLevel l = at<BookLevel>(s.events, kBookEventHeadBytes + i * sizeof(BookLevel));
      const LevelText& t = st.levels[i];
      const ParsedValue p = parse_fixed8(t.price_text);
      const ParsedValue q = parse_fixed8(t.size_text);
      QUOVIX_FUZZ_CHECK(p.ok && q.ok && p.value == l.price && t.price == l.price);
      QUOVIX_FUZZ_CHECK(q.value == l.qty && t.removed == (l.qty == 0 ? 1 : 0));
    }
    const std::size_t end = kBookEventHeadBytes + std::size_t{st.level_count} * sizeof(BookLevel);
    for (std::size_t i = end; i < r.bytes; ++i) QUOVIX_FUZZ_CHECK(s.events[i] == 0);
    return;
  }
  QUOVIX_FUZZ_CHECK(st.level_count == 0 && st.bid_count == 0);
  QUOVIX_FUZZ_CHECK(r.bytes == r.events * kEventBytes && r.has_checksum == 0);
  const EventType want = r.kind == kMdKindTopOfBook ? EventType::TopOfBook
                         : r.kind == kMdKindTrades  ? EventType::Trade
                                                    : EventType::MarkPrice;
  QUOVIX_FUZZ_CHECK(r.kind >= kMdKindTopOfBook && r.kind <= kMdKindStats);
  if (r.kind == kMdKindTopOfBook) QUOVIX_FUZZ_CHECK(r.events == 1);
  if (r.kind == kMdKindStats) QUOVIX_FUZZ_CHECK(r.events == 1 || r.events <= c.index_entries);
  for (uint32_t i = 0; i < r.events; ++i) {
    const uint8_t* e = s.events + std::size_t{i} * kEventBytes;
    MarketDataHead h;
    std::memcpy(&h, e, sizeof h);
    QUOVIX_FUZZ_CHECK(h.header.length == kEventBytes && h.header.type == want);
    QUOVIX_FUZZ_CHECK(h.header.version == kEventVersion && h.header.venue == kVenue &&
                      h.header.flags == 0);
    QUOVIX_FUZZ_CHECK(is_instrument(h.header.instrument, c.index_entries));
    QUOVIX_FUZZ_CHECK(h.receive_ns == kRecvNs && h.receive_tsc == kRecvTsc);
    if (r.kind == kMdKindStats) {
      const uint8_t mask = e[offsetof(MarkPriceEvent, mask)];
      QUOVIX_FUZZ_CHECK(mask == kMarkHasMark || mask == kMarkHasIndex || mask == kMarkHasFunding ||
                        mask == kMarkHasOpenInterest);
      QUOVIX_FUZZ_CHECK((mask == kMarkHasIndex) == (h.header.instrument >= 20));
    }
    if (r.kind == kMdKindTrades) QUOVIX_FUZZ_CHECK(e[offsetof(TradeEvent, side)] <= 1);
  }
  for (std::size_t i = r.bytes; i < c.room; ++i) QUOVIX_FUZZ_CHECK(s.events[i] == kPoison);
}

// ---- the plain reading ----

enum class Route { None, Books, Other, Trades };

Route route_of(std::string_view c) {
  if (c == "books" || c == "books-l2-tbt" || c == "books50-l2-tbt") return Route::Books;
  if (c == "trades") return Route::Trades;
  if (c == "bbo-tbt" || c == "mark-price" || c == "funding-rate" || c == "open-interest" ||
      c == "index-tickers") {
    return Route::Other;
  }
  return Route::None;
}

// A bare JSON integer as the readers take one: within int64, no fraction or exponent.
bool ref_int_number(const dom::element& e, int64_t& v) {
  return e.is_int64() && e.get_int64().get(v) == SUCCESS;
}

// A string holding a decimal integer; 0 otherwise.
int64_t ref_int_string(const dom::element& e) {
  std::string_view t;
  if (e.get_string().get(t) != SUCCESS) return 0;
  const DecimalResult r = parse_int(t);
  return r.has_value ? r.value() : 0;
}

int64_t ref_ns(int64_t ms) {
  int64_t ns = 0;
  return __builtin_mul_overflow(ms, int64_t{1'000'000}, &ns) ? 0 : ns;
}

struct RefLevel {
  int64_t price, qty;
  std::string_view px, sz;
};

// -1 malformed, -2 above kOverflowLevels, -3 above the cap (cut: not compared), else the count.
int32_t ref_side(const dom::element& e, std::vector<RefLevel>& out) {
  dom::array arr;
  if (e.get_array().get(arr) != SUCCESS) return -1;
  out.clear();
  for (const dom::element level : arr) {
    dom::array pair;
    if (level.get_array().get(pair) != SUCCESS || pair.size() < 2) return -1;
    std::string_view t[2];
    for (std::size_t k = 0; k < 2; ++k) {
      if (pair.at(k).get_string().get(t[k]) != SUCCESS) return -1;
    }
    const ParsedValue p = parse_fixed8(t[0]);
    const ParsedValue q = parse_fixed8(t[1]);
    if (!p.ok || !q.ok) return -1;
    if (out.size() == kOverflowLevels) return -2;
    out.push_back(RefLevel{p.value, q.value, t[0], t[1]});
  }
  return out.size() > kBookSideCap ? -3 : static_cast<int32_t>(out.size());
}

void check_books(const State& s, const Settings& c, std::string_view action,
                 const dom::element& data, const MdParseResult& r) {
  if (action != "snapshot" && action != "update") {
    QUOVIX_FUZZ_CHECK(r.status == kMdMalformed);
    return;
  }
  if (c.room < kMaxBookEventBytes) {
    QUOVIX_FUZZ_CHECK(r.status == kMdTooManyLevels);
    return;
  }
  dom::array arr;
  dom::object book;
  if (data.get_array().get(arr) != SUCCESS || arr.size() == 0 ||
      arr.at(0).get_object().get(book) != SUCCESS) {
    QUOVIX_FUZZ_CHECK(r.status == kMdMalformed);
    return;
  }
  if (!unique_keys(book)) return;
  static std::vector<RefLevel>& bids = *new std::vector<RefLevel>;
  static std::vector<RefLevel>& asks = *new std::vector<RefLevel>;
  int32_t nb = -1, na = -1;
  bool seen_prev = false, seen_seq = false;
  int64_t ts = 0, checksum = 0, prev = 0, seq = 0;
  for (const dom::key_value_pair m : book) {
    int32_t* side = nullptr;
    if (m.key == "asks") {
      na = ref_side(m.value, asks);
      side = &na;
    } else if (m.key == "bids") {
      nb = ref_side(m.value, bids);
      side = &nb;
    } else if (m.key == "ts") {
      ts = ref_int_string(m.value);
    } else if (m.key == "checksum") {
      if (!ref_int_number(m.value, checksum)) checksum = 0;
    } else if (m.key == "prevSeqId" || m.key == "seqId") {
      const bool is_seq = m.key == "seqId";
      if (!ref_int_number(m.value, is_seq ? seq : prev)) {
        QUOVIX_FUZZ_CHECK(r.status == kMdMalformed);
        return;
      }
      (is_seq ? seen_seq : seen_prev) = true;
    }
    if (side != nullptr && *side == -1) {
      QUOVIX_FUZZ_CHECK(r.status == kMdMalformed);
      return;
    }
    if (side != nullptr && *side == -2) {
      QUOVIX_FUZZ_CHECK(r.status == kMdTooManyLevels);
      return;
    }
  }
  if (na == -1 || nb == -1 || !seen_prev || !seen_seq) {
    QUOVIX_FUZZ_CHECK(r.status == kMdMalformed);
    return;
  }
  const bool snap = action == "snapshot";
  QUOVIX_FUZZ_CHECK(r.status == kMdEvents &&
                    r.kind == (snap ? kMdKindBookSnapshot : kMdKindBookUpdate));
  QUOVIX_FUZZ_CHECK(r.has_checksum == (checksum != 0 ? 1 : 0) &&
                    r.checksum == static_cast<int32_t>(static_cast<uint32_t>(checksum)));
  BookEvent ev;
  std::memcpy(&ev, s.events, sizeof ev);
  QUOVIX_FUZZ_CHECK(ev.sequence == static_cast<uint64_t>(seq));
  QUOVIX_FUZZ_CHECK(ev.prev_update_id == (prev < 0 ? 0 : static_cast<uint64_t>(prev)));
  QUOVIX_FUZZ_CHECK(ev.exchange_ns == ref_ns(ts));
  const uint8_t cut =
      static_cast<uint8_t>((nb == -3 ? kBookFlagBidsCut : 0) | (na == -3 ? kBookFlagAsksCut : 0));
  QUOVIX_FUZZ_CHECK(ev.header.flags == (snap ? kBookFlagSnapshot : cut));
  if (nb == -3 || na == -3) {
    // A cut side keeps exactly the cap.
    QUOVIX_FUZZ_CHECK(nb != -3 || ev.bid_count == kBookSideCap);
    QUOVIX_FUZZ_CHECK(na != -3 || ev.ask_count == kBookSideCap);
    return;
  }
  QUOVIX_FUZZ_CHECK(ev.bid_count == uint32_t(nb) && ev.ask_count == uint32_t(na));
  const MdFeedState& st = *s.feed;
  for (uint32_t i = 0; i < uint32_t(nb + na); ++i) {
    const RefLevel& w = i < uint32_t(nb) ? bids[i] : asks[i - uint32_t(nb)];
    const BookLevel l = at<BookLevel>(s.events, kBookEventHeadBytes + i * sizeof(BookLevel));
    QUOVIX_FUZZ_CHECK(l.price == w.price && l.qty == w.qty);
    QUOVIX_FUZZ_CHECK(st.levels[i].price_text == w.px && st.levels[i].size_text == w.sz);
  }
}

void check_trades(const State& s, const Settings& c, uint32_t instrument, const dom::element& data,
                  const MdParseResult& r) {
  dom::array arr;
  if (data.get_array().get(arr) != SUCCESS) {
    QUOVIX_FUZZ_CHECK(r.status == kMdMalformed);
    return;
  }
  uint32_t n = 0;
  for (const dom::element e : arr) {
    dom::object t;
    if (e.get_object().get(t) != SUCCESS) {
      QUOVIX_FUZZ_CHECK(r.status == kMdMalformed);
      return;
    }
    if (!unique_keys(t)) return;
    std::string_view id, px, sz, side;
    int64_t ts = 0;
    bool bad = false;
    bool got[4] = {};
    for (const dom::key_value_pair m : t) {
      std::string_view* text = m.key == "tradeId" ? &id
                               : m.key == "px"    ? &px
                               : m.key == "sz"    ? &sz
                               : m.key == "side"  ? &side
                                                  : nullptr;
      if (m.key == "ts") ts = ref_int_string(m.value);
      if (text == nullptr) continue;
      if (m.value.get_string().get(*text) != SUCCESS) {
        bad = true;
        break;
      }
      got[text == &id ? 0 : text == &px ? 1 : text == &sz ? 2 : 3] = true;
    }
    const DecimalResult tid = parse_int(id);
    const ParsedValue p = parse_fixed8(px);
    const ParsedValue q = parse_fixed8(sz);
    if (bad || !got[0] || !got[1] || !got[2] || !got[3] || !tid.has_value || !p.ok || !q.ok) {
      QUOVIX_FUZZ_CHECK(r.status == kMdMalformed);
      return;
    }
    if (c.room < (std::size_t{n} + 1) * kEventBytes) break;
    TradeEvent ev;
    std::memcpy(&ev, s.events + std::size_t{n} * kEventBytes, sizeof ev);
    QUOVIX_FUZZ_CHECK(ev.head.header.instrument == instrument);
    QUOVIX_FUZZ_CHECK(ev.price == p.value && ev.qty == q.value);
    QUOVIX_FUZZ_CHECK(ev.trade_id == static_cast<uint64_t>(tid.value()) &&
                      ev.head.sequence == ev.trade_id);
    QUOVIX_FUZZ_CHECK(ev.side == (side == "sell" ? 1 : 0));
    QUOVIX_FUZZ_CHECK(ev.head.exchange_ns == ref_ns(ts));
    ++n;
  }
  if (n == 0) {
    QUOVIX_FUZZ_CHECK(r.status == kMdNothing);
    return;
  }
  QUOVIX_FUZZ_CHECK(r.status == kMdEvents && r.kind == kMdKindTrades && r.events == n);
}

void check_against_dom(State& s, const Settings& c, const fuzz::Padded& frame,
                       const dom::element& doc, const MdParseResult& r) {
  // Keys are matched as they stand on the wire.
  if (frame.view().find('\\') != std::string_view::npos) return;
  dom::object root;
  if (doc.get_object().get(root) != SUCCESS || !unique_keys(root)) return;
  std::string_view channel, inst_id, action;
  for (const dom::key_value_pair m : root) {
    if (m.key == "event") {
      std::string_view word;
      if (m.value.get_string().get(word) != SUCCESS) {
        QUOVIX_FUZZ_CHECK(r.status == kMdMalformed);
        return;
      }
      const WsEventKind k = event_kind(word.size(), word.data());
      QUOVIX_FUZZ_CHECK(r.event == k);
      QUOVIX_FUZZ_CHECK(r.status == kMdNothing || r.status == kMdRefused);
      QUOVIX_FUZZ_CHECK((r.status == kMdRefused) ==
                        (k == WsEventKind::Error || (k == WsEventKind::Login && r.code != 0)));
      QUOVIX_FUZZ_CHECK(r.accepted == (r.status == kMdNothing ? 1 : 0));
      std::string_view msg;
      if (root.at_key("msg").get_string().get(msg) == SUCCESS) QUOVIX_FUZZ_CHECK(r.msg == msg);
      return;
    }
    if (m.key == "arg") {
      dom::object arg;
      if (m.value.get_object().get(arg) != SUCCESS) {
        QUOVIX_FUZZ_CHECK(r.status == kMdMalformed);
        return;
      }
      if (!unique_keys(arg)) return;
      if (arg.at_key("channel").get_string().get(channel) != SUCCESS) {
        QUOVIX_FUZZ_CHECK(r.status == kMdMalformed);
        return;
      }
      inst_id = fuzz::text_or_empty(arg, "instId");
    } else if (m.key == "action") {
      if (m.value.get_string().get(action) != SUCCESS) {
        QUOVIX_FUZZ_CHECK(r.status == kMdMalformed);
        return;
      }
    } else if (m.key == "data") {
      QUOVIX_FUZZ_CHECK(r.event == WsEventKind::None);
      const Route route = route_of(channel);
      if (route == Route::None) {
        QUOVIX_FUZZ_CHECK(r.status == kMdNothing);
        return;
      }
      // The other channels get the shape checks only.
      if (route == Route::Other) return;
      const int32_t instrument = s.index.find(kVenue, inst_id);
      if (instrument < 0) {
        QUOVIX_FUZZ_CHECK(r.status == kMdUnknownInstrument);
        return;
      }
      if (route == Route::Books) check_books(s, c, action, m.value, r);
      if (route == Route::Trades) check_trades(s, c, uint32_t(instrument), m.value, r);
      if (r.status == kMdEvents && r.kind != kMdKindStats) {
        QUOVIX_FUZZ_CHECK(at<uint32_t>(s.events, 8) == uint32_t(instrument));
      }
      return;
    }
  }
  QUOVIX_FUZZ_CHECK(r.status == kMdNothing && r.event == WsEventKind::None);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static State* state = new State;
  State& s = *state;
  fuzz::Draw draw(data, size);
  const Settings c = settings_of(s, draw.byte());
  s.feed->index_list.clear();
  for (uint32_t i = 0; i < c.index_entries; ++i) {
    s.feed->index_list.push_back(IndexInstrument{"BTC-USDT", 20 + i});
  }
  // Leftovers of the last frame must not pass for this one's.
  s.feed->level_count = 7;
  s.feed->bid_count = 3;
  std::memset(s.events, kPoison, kArena);
  const std::string_view text = draw.rest();
  const fuzz::Padded frame(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  const MdParseResult r =
      parse_md_frame(*s.feed, frame.size(), frame.data(), kRecvNs, kRecvTsc, c.events, c.capacity);
  dom::element doc;
  const bool whole_json = s.reference.parse(frame.data(), frame.size(), false).get(doc) == SUCCESS;
  check_shape(s, c, frame, whole_json, r);
  if (whole_json) check_against_dom(s, c, frame, doc, r);
  return 0;
}
