// Deribit market-data frames through parse_md_frame, as the md feed calls it: any frame is
// read or refused without a crash; nothing is written past the capacity handed over; the
// events written lie back to back and their lengths add up to the result's bytes (book
// events a multiple of 64, trades and tops of book 128, option tickers 192); with and
// without the text path the result, the events and the counters are the same. A frame that
// is whole JSON (a simdjson DOM parser takes it) and gives events gives none once cut
// short or continued. Where the DOM reading shows a book notification (plain keys, none
// twice), its ids, times and level counts (each side up to 1,024) are the event's, and its
// prices and amounts agree with the DOM's numbers.
//
// Not checked: that every malformed frame is refused. The readers look only at what they
// use, so a bad scalar in a member they skip passes, and a number is read by its own rules
// (leading zeros pass).
//
// The first input byte picks the event buffer: bits 0-1 all of it, just below it (a book
// does not fit), exactly a ticker's 320 bytes, or bits 4-6 trades' worth of 128 bytes.
// The rest is the frame.

#include <simdjson.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "fuzz_dom.hpp"
#include "fuzz_support.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/book_event.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/market_events.hpp"
#include "quovix/venues/deribit/md_frames.hpp"

using namespace quovix;
using namespace quovix::venues::deribit;

namespace {

namespace dom = simdjson::dom;
using fuzz::unique_keys;
using simdjson::SUCCESS;

constexpr uint8_t kVenue = 3;
constexpr uint32_t kPerp = 0;
constexpr uint32_t kFuture = 1;  // contract multiplier 10
constexpr uint32_t kOption = 2;
constexpr uint32_t kSpot = 3;
constexpr int64_t kWallNs = 1'700'000'000'000'000'007;
constexpr uint64_t kTsc = 77;
constexpr std::size_t kArena = kMdEventBufferBytes + 256;
constexpr uint8_t kPoison = 0xA5;

struct State {
  State() : table(std::make_unique<InstrumentTable>()) {
    add(kPerp, "BTC-PERPETUAL", AssetClass::Perpetual, kFixedScale);
    add(kFuture, "BTC-27DEC24", AssetClass::Future, 10 * kFixedScale);
    add(kOption, "BTC-27DEC24-50000-C", AssetClass::Option, kFixedScale);
    add(kSpot, "BTC_USDC", AssetClass::Spot, kFixedScale);
    // In the symbol table but not in the session's.
    (void)index.insert(kVenue, 9, "ETH-PERPETUAL");
    md = std::make_unique<MdParseState>(&index, table.get(), kVenue, std::size_t{1} << 16);
    parser_only = std::make_unique<MdParseState>(&index, table.get(), kVenue, std::size_t{1} << 16);
    parser_only->text_path = false;
  }
  void add(uint32_t id, const char* symbol, AssetClass cls, int64_t multiplier) {
    Instrument& in = table->instruments[id];
    in.id = id;
    in.venue = kVenue;
    in.asset_class = cls;
    in.contract_multiplier = multiplier;
    table->count = id + 1 > table->count ? id + 1 : table->count;
    (void)index.insert(kVenue, id, symbol);
  }
  InstrumentIndex index;
  std::unique_ptr<InstrumentTable> table;
  std::unique_ptr<MdParseState> md;
  std::unique_ptr<MdParseState> parser_only;  // the same frames without the text path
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
      return kMdEventBufferBytes;
    case 1:
      return kMdEventBufferBytes - 64;
    case 2:
      return kMdTickerBytes;
    default:
      return std::size_t{(b >> 4) & 7u} * kEventBytes;
  }
}

void check_head(const MarketDataHead& h, uint32_t instrument) {
  QUOVIX_FUZZ_CHECK(h.header.version == kEventVersion && h.header.venue == kVenue);
  QUOVIX_FUZZ_CHECK(h.header.instrument == instrument);
  QUOVIX_FUZZ_CHECK(h.receive_ns == kWallNs && h.receive_tsc == kTsc);
  QUOVIX_FUZZ_CHECK(h.decode_ticks == 0 && h.reserved1 == 0);
  for (uint8_t b : h.reserved0) QUOVIX_FUZZ_CHECK(b == 0);
}

// The events of a result, walked by their lengths.
void check_events(const State& s, std::size_t capacity, const MdFrameResult& r) {
  QUOVIX_FUZZ_CHECK(r.bytes != 0 && r.bytes <= capacity && r.events >= 1);
  QUOVIX_FUZZ_CHECK(r.message_class == MdMessageClass::Notification);
  const uint32_t instrument = at<uint32_t>(s.events, 8);
  QUOVIX_FUZZ_CHECK(instrument < s.table->count);
  const AssetClass cls = s.table->instruments[instrument].asset_class;
  std::size_t off = 0;
  uint32_t n = 0;
  while (off < r.bytes) {
    QUOVIX_FUZZ_CHECK(off + kEventBytes <= r.bytes);
    MarketDataHead h;
    std::memcpy(&h, s.events + off, sizeof h);
    check_head(h, instrument);
    const uint32_t length = h.header.length;
    QUOVIX_FUZZ_CHECK(length % 64 == 0 && length >= kEventBytes && off + length <= r.bytes);
    switch (r.event_type) {
      case 1:
      case 2: {
        BookEvent ev;
        std::memcpy(&ev, s.events, sizeof ev);
        const bool snap = r.event_type == 2;
        QUOVIX_FUZZ_CHECK(ev.header.type ==
                          (snap ? EventType::BookSnapshot : EventType::BookUpdate));
        QUOVIX_FUZZ_CHECK(ev.bid_count <= kMdSideCap && ev.ask_count <= kMdSideCap);
        QUOVIX_FUZZ_CHECK(length == book_event_length(ev.bid_count + ev.ask_count));
        QUOVIX_FUZZ_CHECK(snap ? ev.header.flags == kBookFlagSnapshot
                               : (ev.header.flags & ~(kMdFlagBidsCapped | kMdFlagAsksCapped)) == 0);
        QUOVIX_FUZZ_CHECK(ev.first_update_id == ev.sequence && ev.last_update_id == ev.sequence);
        const std::size_t used =
            kBookEventHeadBytes + std::size_t{ev.bid_count + ev.ask_count} * sizeof(BookLevel);
        for (std::size_t i = used; i < length; ++i) QUOVIX_FUZZ_CHECK(s.events[i] == 0);
        break;
      }
      case 4:
        QUOVIX_FUZZ_CHECK(h.header.type == EventType::Trade && length == kEventBytes);
        QUOVIX_FUZZ_CHECK(s.events[off + offsetof(TradeEvent, side)] <= 1);
        break;
      case 3:
        if (n == 0) {
          QUOVIX_FUZZ_CHECK(h.header.type == EventType::TopOfBook && length == kEventBytes);
        } else if (cls == AssetClass::Option) {
          QUOVIX_FUZZ_CHECK(h.header.type == EventType::Ticker && length == 192);
        } else {
          QUOVIX_FUZZ_CHECK(cls == AssetClass::Perpetual || cls == AssetClass::Future);
          QUOVIX_FUZZ_CHECK(h.header.type == EventType::MarkPrice && length == kEventBytes);
          const uint8_t mask = s.events[off + offsetof(MarkPriceEvent, mask)];
          QUOVIX_FUZZ_CHECK(mask != 0 && mask <= 15);
        }
        break;
      default:
        fuzz::fail("event type");
    }
    off += length;
    ++n;
  }
  QUOVIX_FUZZ_CHECK(off == r.bytes && n == r.events);
  if (r.event_type == 1 || r.event_type == 2) QUOVIX_FUZZ_CHECK(n == 1);
  if (r.event_type == 3) QUOVIX_FUZZ_CHECK(cls == AssetClass::Option ? n == 2 : n <= 2);
}

// The instrument of a "book." channel the plain way: prefix, a name, one dot, a rest.
bool ref_book_instrument(const State& s, std::string_view channel, uint32_t& id) {
  if (channel.substr(0, 5) != "book.") return false;
  const std::string_view rest = channel.substr(5);
  const std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  if (rest.find('.', dot + 1) != std::string_view::npos) return false;
  const int32_t found = s.index.find(kVenue, rest.substr(0, dot));
  if (found < 0 || static_cast<uint32_t>(found) >= s.table->count) return false;
  id = static_cast<uint32_t>(found);
  return true;
}

bool close_to(int64_t got, double want_units) {
  const double diff = std::fabs(static_cast<double>(got) - want_units);
  return diff <= 1.0 + std::fabs(want_units) * 1e-14;
}

// A book event against the DOM's reading of the same notification.
void check_book(const State& s, const dom::object& data, uint32_t id, const MdFrameResult& r) {
  if (!unique_keys(data)) return;
  int64_t ts = 0;
  uint64_t change_id = 0;
  std::string_view type;
  dom::array sides[2];
  QUOVIX_FUZZ_CHECK(data["timestamp"].get_int64().get(ts) == SUCCESS);
  QUOVIX_FUZZ_CHECK(data["change_id"].get_uint64().get(change_id) == SUCCESS);
  QUOVIX_FUZZ_CHECK(data["type"].get_string().get(type) == SUCCESS);
  QUOVIX_FUZZ_CHECK(data["bids"].get_array().get(sides[0]) == SUCCESS);
  QUOVIX_FUZZ_CHECK(data["asks"].get_array().get(sides[1]) == SUCCESS);
  QUOVIX_FUZZ_CHECK((type == "snapshot") == (r.event_type == 2));
  uint64_t prev = 0;
  if (data["prev_change_id"].get_uint64().get(prev) != SUCCESS) {
    QUOVIX_FUZZ_CHECK(type == "snapshot");
    prev = 0;
  }
  BookEvent ev;
  std::memcpy(&ev, s.events, sizeof ev);
  QUOVIX_FUZZ_CHECK(ev.header.instrument == id);
  QUOVIX_FUZZ_CHECK(ev.sequence == change_id && ev.prev_update_id == prev);
  QUOVIX_FUZZ_CHECK(ev.exchange_ns == ts * 1'000'000);
  const uint32_t counts[2] = {ev.bid_count, ev.ask_count};
  const int64_t multiplier = s.table->instruments[id].contract_multiplier;
  uint32_t first = 0;
  for (int side = 0; side < 2; ++side) {
    const std::size_t n = sides[side].size();
    QUOVIX_FUZZ_CHECK(counts[side] == (n > kMdSideCap ? kMdSideCap : n));
    if (type == "change") {
      const uint8_t flag = side == 0 ? kMdFlagBidsCapped : kMdFlagAsksCapped;
      QUOVIX_FUZZ_CHECK(((ev.header.flags & flag) != 0) == (n > kMdSideCap));
    }
    if (n > kMdSideCap) {
      first += counts[side];
      continue;  // which levels stay is the unit tests' matter
    }
    uint32_t i = 0;
    for (const dom::element level : sides[side]) {
      dom::array fields;
      std::string_view action;
      double price = 0;
      double amount = 0;
      QUOVIX_FUZZ_CHECK(level.get_array().get(fields) == SUCCESS && fields.size() >= 3);
      QUOVIX_FUZZ_CHECK(fields.at(0).get_string().get(action) == SUCCESS);
      QUOVIX_FUZZ_CHECK(fields.at(1).get_double().get(price) == SUCCESS);
      QUOVIX_FUZZ_CHECK(fields.at(2).get_double().get(amount) == SUCCESS);
      const BookLevel l =
          at<BookLevel>(s.events, kBookEventHeadBytes + (first + i) * sizeof(BookLevel));
      QUOVIX_FUZZ_CHECK(close_to(l.price, price * 1e8));
      if (action == "delete") {
        QUOVIX_FUZZ_CHECK(l.qty == 0);
      } else {
        QUOVIX_FUZZ_CHECK(action == "new" || action == "change");
        const double contracts = multiplier == kFixedScale
                                     ? amount * 1e8
                                     : amount * 1e16 / static_cast<double>(multiplier);
        QUOVIX_FUZZ_CHECK(close_to(l.qty, contracts));
      }
      ++i;
    }
    first += counts[side];
  }
}

// The text path gives what the parser gives: the same result, events and counters.
void check_paths(State& s, const fuzz::Padded& frame, std::size_t capacity,
                 const MdFrameResult& r) {
  std::memset(s.parser_events, kPoison, kArena);
  const MdFrameResult p = parse_md_frame(*s.parser_only, frame.size(), frame.data(), kWallNs, kTsc,
                                         s.parser_events, capacity);
  QUOVIX_FUZZ_CHECK(r.kind == p.kind && r.event_type == p.event_type && r.bytes == p.bytes &&
                    r.events == p.events && r.message_class == p.message_class && r.id == p.id &&
                    r.id_text == p.id_text && r.has_error == p.has_error &&
                    r.error_code == p.error_code && r.error_message == p.error_message &&
                    r.error_reason == p.error_reason && r.result_count == p.result_count);
  if (r.kind == MdFrameKind::Events) {
    QUOVIX_FUZZ_CHECK(std::memcmp(s.events, s.parser_events, r.bytes) == 0);
  }
  QUOVIX_FUZZ_CHECK(std::memcmp(&s.md->counters, &s.parser_only->counters, sizeof(MdCounters)) ==
                    0);
}

// A whole frame that gave events, cut short or with more behind it, gives none. Cuts are
// taken from the frame without its trailing white space, which a cut could drop and leave
// the whole document.
void check_cuts(State& s, const fuzz::Padded& frame) {
  const std::string_view v = frame.view();
  std::size_t end = v.size();
  while (end != 0 && (v[end - 1] == ' ' || v[end - 1] == '\t' || v[end - 1] == '\n' ||
                      v[end - 1] == '\r')) {
    --end;
  }
  const std::size_t cuts[] = {end - 1, end / 2, end * 7 / 8, end / 5};
  for (const std::size_t n : cuts) {
    if (n == 0 || n >= end) continue;
    const fuzz::Padded cut(reinterpret_cast<const uint8_t*>(v.data()), n);
    const MdFrameResult r =
        parse_md_frame(*s.md, cut.size(), cut.data(), kWallNs, kTsc, s.events, kMdEventBufferBytes);
    QUOVIX_FUZZ_CHECK(r.kind != MdFrameKind::Events);
    check_paths(s, cut, kMdEventBufferBytes, r);
  }
  for (const std::string_view tail : {std::string_view("}"), std::string_view(",{}")}) {
    std::string longer(v);
    longer += tail;
    const fuzz::Padded more(reinterpret_cast<const uint8_t*>(longer.data()), longer.size());
    const MdFrameResult r = parse_md_frame(*s.md, more.size(), more.data(), kWallNs, kTsc, s.events,
                                           kMdEventBufferBytes);
    QUOVIX_FUZZ_CHECK(r.kind != MdFrameKind::Events);
    check_paths(s, more, kMdEventBufferBytes, r);
  }
}

// True when the frame is whole JSON and gave events.
bool check_against_dom(State& s, const fuzz::Padded& frame, const MdFrameResult& r) {
  dom::element doc;
  const bool whole = s.reference.parse(frame.data(), frame.size(), false).get(doc) == SUCCESS;
  if (!whole || r.kind != MdFrameKind::Events) return false;
  if (r.event_type > 2) return true;
  // Keys are matched as they stand on the wire.
  if (frame.view().find('\\') != std::string_view::npos) return true;
  dom::object root;
  dom::object params;
  dom::object data;
  std::string_view method;
  std::string_view channel;
  if (doc.get_object().get(root) != SUCCESS || !unique_keys(root)) return true;
  QUOVIX_FUZZ_CHECK(root["method"].get_string().get(method) == SUCCESS && method == "subscription");
  QUOVIX_FUZZ_CHECK(root["params"].get_object().get(params) == SUCCESS);
  if (!unique_keys(params)) return true;
  QUOVIX_FUZZ_CHECK(params["channel"].get_string().get(channel) == SUCCESS);
  uint32_t id = 0;
  QUOVIX_FUZZ_CHECK(ref_book_instrument(s, channel, id));
  QUOVIX_FUZZ_CHECK(params["data"].get_object().get(data) == SUCCESS);
  check_book(s, data, id, r);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static State& s = *new State;
  if (size == 0) return 0;
  const std::size_t capacity = capacity_of(data[0]);
  const fuzz::Padded frame(data + 1, size - 1);
  std::memset(s.events, kPoison, kArena);
  const MdCounters before = s.md->counters;
  const MdFrameResult r =
      parse_md_frame(*s.md, frame.size(), frame.data(), kWallNs, kTsc, s.events, capacity);
  QUOVIX_FUZZ_CHECK(s.md->counters.frames == before.frames + 1);
  for (std::size_t i = capacity; i < kArena; ++i) QUOVIX_FUZZ_CHECK(s.events[i] == kPoison);
  QUOVIX_FUZZ_CHECK(static_cast<uint8_t>(r.kind) <= static_cast<uint8_t>(MdFrameKind::ErrorReply));
  QUOVIX_FUZZ_CHECK(static_cast<uint8_t>(r.message_class) <=
                    static_cast<uint8_t>(MdMessageClass::TestRequest));
  QUOVIX_FUZZ_CHECK(r.reserved == 0);
  if (r.kind == MdFrameKind::Events) {
    check_events(s, capacity, r);
  } else {
    QUOVIX_FUZZ_CHECK(r.bytes == 0 && r.events == 0 && r.event_type == 0);
  }
  if (r.kind == MdFrameKind::Malformed) {
    QUOVIX_FUZZ_CHECK(s.md->counters.malformed == before.malformed + 1);
  }
  if (r.kind == MdFrameKind::ErrorReply) QUOVIX_FUZZ_CHECK(r.has_error);
  check_paths(s, frame, capacity, r);
  // Last: the cut frames overwrite the events.
  if (check_against_dom(s, frame, r)) check_cuts(s, frame);
  return 0;
}
