#include "quovix/venues/deribit/md_frames.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

#include "md_text.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/venues/text/decimal8.hpp"
#include "quovix/venues/text/symbol_hash.hpp"
#include "venues/deribit/numbers.hpp"

namespace quovix::venues::deribit {
namespace {

namespace od = simdjson::ondemand;
using simdjson::SUCCESS;

// A key no member has: an ordered look-up for it walks the rest of an object.
constexpr std::string_view kMfNoKey = "\x01";
constexpr std::size_t kMfInitialParserBytes = std::size_t{1} << 16;

MdFrameResult mf_malformed(MdCounters& counters) noexcept {
  ++counters.malformed;
  MdFrameResult r;
  r.kind = MdFrameKind::Malformed;
  return r;
}

MdFrameResult mf_counted(MdFrameResult r, MdFrameKind kind, uint64_t& counter) noexcept {
  ++counter;
  r.kind = kind;
  return r;
}

// The head every event of this file starts with; the rest of the first 64 bytes is zero.
void mf_head(uint8_t* at, uint32_t length, EventType type, uint8_t flags, const MdParseContext& ctx,
             uint64_t sequence, int64_t exchange_ns) noexcept {
  MarketDataHead h{};
  h.header.length = length;
  h.header.type = type;
  h.header.version = kEventVersion;
  h.header.venue = ctx.venue;
  h.header.flags = flags;
  h.header.instrument = ctx.instrument_id;
  h.sequence = sequence;
  h.exchange_ns = exchange_ns;
  h.receive_ns = ctx.wall_ns;
  h.receive_tsc = ctx.tsc;
  std::memcpy(at, &h, sizeof h);
}

// Every level of the side is in staging[0, n): the kMdSideCap nearest the touch go back to
// dest in arrival order. The nth price splits them; levels strictly nearer always stay, and
// ties at the split fill what is left, first come first.
uint32_t mf_keep_nearest(const BookLevel* staged, uint32_t n, BookLevel* dest, int64_t* prices,
                         bool bids) noexcept {
  for (uint32_t i = 0; i < n; ++i) prices[i] = staged[i].price;
  int64_t* nth = prices + (kMdSideCap - 1);
  if (bids) {
    std::nth_element(prices, nth, prices + n, std::greater<int64_t>());
  } else {
    std::nth_element(prices, nth, prices + n);
  }
  const int64_t split = *nth;
  uint32_t nearer = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (bids ? staged[i].price > split : staged[i].price < split) ++nearer;
  }
  uint32_t tie_room = kMdSideCap - nearer;
  uint32_t kept = 0;
  for (uint32_t i = 0; i < n && kept < kMdSideCap; ++i) {
    const BookLevel& l = staged[i];
    if (bids ? l.price > split : l.price < split) {
      dest[kept++] = l;
    } else if (l.price == split && tie_room != 0) {
      --tie_room;
      dest[kept++] = l;
    }
  }
  return kept;
}

// One [action, price, amount, ...] entry; false when it is not one.
bool mf_level(od::value entry, int64_t multiplier, int64_t whole, BookLevel& out) noexcept {
  od::array fields;
  if (entry.get_array().get(fields) != SUCCESS) return false;
  int at = 0;
  bool remove = false;
  int64_t price = 0;
  uint64_t amount = 0;
  for (auto item : fields) {
    od::value v;
    if (std::move(item).get(v) != SUCCESS) return false;
    if (at == 0) {
      od::raw_json_string action;
      if (v.get_raw_json_string().get(action) != SUCCESS) return false;
      if (action.unsafe_is_equal("delete")) {
        remove = true;
      } else if (!action.unsafe_is_equal("new") && !action.unsafe_is_equal("change")) {
        return false;
      }
    } else if (at == 1) {
      if (read_fixed8(v, price) != kFixed8Read) return false;
    } else if (read_fixed8_unsigned(v, amount) != kFixed8Read) {
      return false;
    }
    if (++at == 3) break;  // further elements are skipped by the array walk
  }
  if (at != 3) return false;
  out.price = price;
  out.qty = remove ? 0 : md_contracts(static_cast<int64_t>(amount), multiplier, whole);
  return true;
}

// Where a side's levels go: the event's room first, the staging store once it is full.
struct MfSink {
  BookLevel* dest;
  BookLevel* staged;
  uint32_t n;
  std::vector<BookLevel>& staging;

  // False beyond kMdStagingLevels.
  bool push(const BookLevel& level) noexcept {
    if (staged == nullptr) {
      if (n < kMdSideCap) {
        dest[n++] = level;
        return true;
      }
      // Beyond the event's room: the whole side moves to the staging store.
      if (staging.size() < kMdStagingLevels) staging.resize(kMdStagingLevels);
      staged = staging.data();
      std::memcpy(staged, dest, std::size_t{n} * sizeof(BookLevel));
    }
    if (n == kMdStagingLevels) return false;
    staged[n++] = level;
    return true;
  }
};

// A side the text reader leaves to the parser.
constexpr int kMfSlow = -3;

// A number token ending at the first ',' or ']': its end, or null when there is none near.
inline const char* mf_number_end(const char* p, const char* end) noexcept {
  const char* stop = end - p > 64 ? p + 64 : end;
  for (const char* q = p; q < stop; ++q) {
    if (*q == ',' || *q == ']') return q;
  }
  return nullptr;
}

// A number token ending at ',' or ']' as parse_fixed8 reads it; p moves to the delimiter.
inline bool mf_scan_number(const char*& p, const char* end, int64_t& v) noexcept {
  const char* q = p;
  if (parse_fixed8_plain(q, end, v) && q < end && (*q == ',' || *q == ']')) {
    p = q;
    return true;
  }
  q = mf_number_end(p, end);
  if (q == nullptr) return false;
  const Fixed8 f = deribit::parse_fixed8(static_cast<std::size_t>(q - p), p);
  if (!f.ok) return false;
  v = f.value;
  p = q;
  return true;
}

// The first n bytes of s as a little-endian word.
constexpr uint64_t mf_word(const char* s, int n) noexcept {
  uint64_t w = 0;
  for (int i = n - 1; i >= 0; --i) w = (w << 8) | static_cast<unsigned char>(s[i]);
  return w;
}
constexpr uint64_t kMfNew = mf_word("new\",", 5);
constexpr uint64_t kMfChange = mf_word("change\",", 8);
constexpr uint64_t kMfDelete = mf_word("delete\",", 8);
constexpr uint64_t kMfLow5 = (uint64_t{1} << 40) - 1;

// A side as Deribit writes it, read from the text: [] or [["new",price,amount],...] with
// "new", "change" or "delete", no blanks and numbers parse_fixed8 takes. Anything else is
// kMfSlow, and the parser reads the side (and decides whether it is malformed). The text
// outside strings holds no quote here, so its brackets are the parser's. Reads up to 8
// bytes at a time within the frame's padding. after: just past the side's closing bracket.
int mf_scan_side(const char* p, const char* end, int64_t multiplier, int64_t whole, MfSink& sink,
                 const char*& after) noexcept {
  if (end - p < 2 || *p != '[') return kMfSlow;
  if (*++p == ']') {
    after = p + 1;
    return 0;
  }
  for (;;) {
    if (end - p < 10 || p[0] != '[' || p[1] != '"') return kMfSlow;
    uint64_t w;
    std::memcpy(&w, p + 2, 8);
    bool remove = false;
    if ((w & kMfLow5) == kMfNew) {
      p += 7;
    } else if (w == kMfChange) {
      p += 10;
    } else if (w == kMfDelete) {
      p += 10;
      remove = true;
    } else {
      return kMfSlow;
    }
    int64_t price = 0;
    int64_t amount = 0;
    if (!mf_scan_number(p, end, price) || *p != ',') return kMfSlow;
    ++p;
    if (!mf_scan_number(p, end, amount) || *p != ']') return kMfSlow;
    ++p;
    const BookLevel level{price, remove ? 0 : md_contracts(amount, multiplier, whole)};
    if (!sink.push(level)) return -2;
    if (p == end) return kMfSlow;
    if (*p == ']') {
      after = p + 1;
      return static_cast<int>(sink.n);
    }
    if (*p++ != ',') return kMfSlow;
  }
}

// A side through the parser, element by element.
int mf_read_side(od::value side, int64_t multiplier, int64_t whole, MfSink& sink) noexcept {
  od::array entries;
  if (side.get_array().get(entries) != SUCCESS) return -1;
  for (auto item : entries) {
    od::value entry;
    BookLevel level;
    if (std::move(item).get(entry) != SUCCESS || !mf_level(entry, multiplier, whole, level)) {
      return -1;
    }
    if (!sink.push(level)) return -2;
  }
  return static_cast<int>(sink.n);
}

constexpr uint8_t kMfTimestamp = 1;
constexpr uint8_t kMfType = 2;
constexpr uint8_t kMfChangeId = 4;
constexpr uint8_t kMfBids = 8;
constexpr uint8_t kMfAsks = 16;
constexpr uint8_t kMfPrev = 32;

// A value of another type or a number out of range: the document stays usable.
inline bool mf_value_error(simdjson::error_code e) noexcept {
  return e == simdjson::INCORRECT_TYPE || e == simdjson::NUMBER_ERROR ||
         e == simdjson::NUMBER_OUT_OF_RANGE;
}

// An outcome after which the document may still be read. Any other error can leave the
// parser's iterator abandoned, and a later look-up through it is not safe.
inline bool mf_soft(simdjson::error_code e) noexcept {
  return e == SUCCESS || e == simdjson::NO_SUCH_FIELD || mf_value_error(e);
}

// What the walk over a book's "data" found; each member counts at its first appearance.
struct MfBook {
  uint8_t seen = 0;
  bool prev_ok = false;
  bool snapshot = false;
  bool asks_first = false;
  bool bids_capped = false;
  bool asks_capped = false;
  int bids = -1;
  int asks = -1;
  int64_t timestamp = 0;
  uint64_t change_id = 0;
  uint64_t prev_change_id = 0;
};

// One member of the data object; false when the notification is malformed: a JSON error
// (the document is unfit after it), a head member of the wrong form or a malformed side.
bool mf_book_member(od::field& f, MfBook& b, BookLevel* levels, MdParseContext& ctx) noexcept {
  const od::raw_json_string key = f.key();
  od::value v = f.value();
  const int64_t multiplier = ctx.instrument->contract_multiplier;
  if ((b.seen & kMfBids) == 0 && key.unsafe_is_equal("bids")) {
    b.seen |= kMfBids;
    b.bids = parse_book_levels(v, levels, multiplier, *ctx.staging, *ctx.scratch, 1, b.bids_capped,
                               ctx.text_end);
    return b.bids != -1;
  }
  if ((b.seen & kMfAsks) == 0 && key.unsafe_is_equal("asks")) {
    b.seen |= kMfAsks;
    // Bids usually come first; asks before them wait behind the bid side's room.
    b.asks_first = (b.seen & kMfBids) == 0 || b.bids < 0;
    BookLevel* at = levels + (b.asks_first ? kMdSideCap : static_cast<uint32_t>(b.bids));
    b.asks = parse_book_levels(v, at, multiplier, *ctx.staging, *ctx.scratch, 0, b.asks_capped,
                               ctx.text_end);
    return b.asks != -1;
  }
  if ((b.seen & kMfTimestamp) == 0 && key.unsafe_is_equal("timestamp")) {
    b.seen |= kMfTimestamp;
    return v.get_int64().get(b.timestamp) == SUCCESS;
  }
  if ((b.seen & kMfType) == 0 && key.unsafe_is_equal("type")) {
    b.seen |= kMfType;
    od::raw_json_string type;
    if (v.get_raw_json_string().get(type) != SUCCESS) return false;
    b.snapshot = type.unsafe_is_equal("snapshot");
    return b.snapshot || type.unsafe_is_equal("change");
  }
  if ((b.seen & kMfChangeId) == 0 && key.unsafe_is_equal("change_id")) {
    b.seen |= kMfChangeId;
    return v.get_uint64().get(b.change_id) == SUCCESS;
  }
  if ((b.seen & kMfPrev) == 0 && key.unsafe_is_equal("prev_change_id")) {
    b.seen |= kMfPrev;
    // Needed by a change only, which the type may not have told yet.
    const simdjson::error_code e = v.get_uint64().get(b.prev_change_id);
    b.prev_ok = e == SUCCESS;
    if (!b.prev_ok) b.prev_change_id = 0;
    return b.prev_ok || mf_value_error(e);
  }
  return true;
}

// The trade members of one element, each at its first appearance.
struct MfTrade {
  uint8_t seen = 0;
  bool sell = false;
  int64_t timestamp = 0;
  int64_t price = 0;
  uint64_t amount = 0;
  uint64_t trade_seq = 0;
  uint64_t trade_id = 0;
};

constexpr uint8_t kMfTrTimestamp = 1;
constexpr uint8_t kMfTrPrice = 2;
constexpr uint8_t kMfTrAmount = 4;
constexpr uint8_t kMfTrDirection = 8;
constexpr uint8_t kMfTrSeq = 16;
constexpr uint8_t kMfTrId = 32;
constexpr uint8_t kMfTrRequired =
    kMfTrTimestamp | kMfTrPrice | kMfTrAmount | kMfTrDirection | kMfTrId;

// False on a JSON error or a required member of the wrong form.
bool mf_trade(od::value element, MfTrade& t) noexcept {
  od::object trade;
  if (element.get_object().get(trade) != SUCCESS) return false;
  for (auto member : trade) {
    od::field f;
    if (std::move(member).get(f) != SUCCESS) return false;
    const od::raw_json_string key = f.key();
    od::value v = f.value();
    if ((t.seen & kMfTrTimestamp) == 0 && key.unsafe_is_equal("timestamp")) {
      t.seen |= kMfTrTimestamp;
      if (v.get_int64().get(t.timestamp) != SUCCESS) return false;
    } else if ((t.seen & kMfTrPrice) == 0 && key.unsafe_is_equal("price")) {
      t.seen |= kMfTrPrice;
      if (read_fixed8(v, t.price) != kFixed8Read) return false;
    } else if ((t.seen & kMfTrAmount) == 0 && key.unsafe_is_equal("amount")) {
      t.seen |= kMfTrAmount;
      if (read_fixed8_unsigned(v, t.amount) != kFixed8Read) return false;
    } else if ((t.seen & kMfTrDirection) == 0 && key.unsafe_is_equal("direction")) {
      t.seen |= kMfTrDirection;
      od::raw_json_string direction;
      if (v.get_raw_json_string().get(direction) != SUCCESS) return false;
      t.sell = direction.unsafe_is_equal("sell");
    } else if ((t.seen & kMfTrSeq) == 0 && key.unsafe_is_equal("trade_seq")) {
      t.seen |= kMfTrSeq;
      const simdjson::error_code e = v.get_uint64().get(t.trade_seq);
      if (e != SUCCESS) t.trade_seq = 0;
      if (e != SUCCESS && !mf_value_error(e)) return false;
    } else if ((t.seen & kMfTrId) == 0 && key.unsafe_is_equal("trade_id")) {
      t.seen |= kMfTrId;
      std::string_view id;
      if (v.get_string().get(id) != SUCCESS) return false;
      t.trade_id = symbol_hash(id);
    }
  }
  return (t.seen & kMfTrRequired) == kMfTrRequired;
}

// The event of a book whose members all passed; its levels are in place.
void mf_write_book(const MfBook& b, MdParseContext& ctx, int64_t exchange_ns,
                   MdFrameResult& result) noexcept {
  MdCounters& counters = *ctx.counters;
  BookLevel* levels = reinterpret_cast<BookLevel*>(ctx.out + kBookEventHeadBytes);
  const auto nb = static_cast<uint32_t>(b.bids);
  const auto na = static_cast<uint32_t>(b.asks);
  if (b.asks_first && na != 0 && nb != kMdSideCap) {
    std::memmove(levels + nb, levels + kMdSideCap, std::size_t{na} * sizeof(BookLevel));
  }
  const uint32_t length = book_event_length(nb + na);
  uint8_t flags = kBookFlagSnapshot;
  if (!b.snapshot) {
    flags = static_cast<uint8_t>((b.bids_capped ? kMdFlagBidsCapped : 0) |
                                 (b.asks_capped ? kMdFlagAsksCapped : 0));
  }
  BookEvent head{};
  mf_head(reinterpret_cast<uint8_t*>(&head), length,
          b.snapshot ? EventType::BookSnapshot : EventType::BookUpdate, flags, ctx, b.change_id,
          exchange_ns);
  head.bid_count = nb;
  head.ask_count = na;
  head.first_update_id = b.change_id;
  head.last_update_id = b.change_id;
  head.prev_update_id = b.prev_change_id;
  std::memcpy(ctx.out, &head, sizeof head);
  const std::size_t used = kBookEventHeadBytes + std::size_t{nb + na} * sizeof(BookLevel);
  std::memset(ctx.out + used, 0, length - used);

  const bool capped = b.bids_capped || b.asks_capped;
  if (b.snapshot) {
    ++counters.book_snapshots;
    if (capped) ++counters.capped_snapshots;
  } else {
    ++counters.book_changes;
    if (capped) ++counters.capped_changes;
  }
  result.kind = MdFrameKind::Events;
  result.event_type =
      static_cast<uint8_t>(b.snapshot ? EventType::BookSnapshot : EventType::BookUpdate);
  result.bytes = length;
  result.events = 1;
}

// A book notification's "data" in the venue's compact form, through the frame's end;
// false, with nothing counted, when the text leaves that form or anything in it would not
// give an event (the parser's path then decides).
bool mf_text_book(md_text::Cursor& from, MdParseContext& ctx, MdFrameResult& result) noexcept {
  md_text::Cursor c = from;  // a local the compiler keeps in registers
  if (ctx.capacity < kMdEventBufferBytes || !c.take('{')) return false;
  BookLevel* levels = reinterpret_cast<BookLevel*>(ctx.out + kBookEventHeadBytes);
  const int64_t multiplier = ctx.instrument->contract_multiplier;
  const int64_t whole = md_whole_multiplier(multiplier);
  MfBook b;
  do {
    std::string_view key;
    std::string_view t;
    if (!c.string(key) || !c.take(':')) return false;
    uint8_t member = 0;
    if (md_text::key_is(key, "bids") || md_text::key_is(key, "asks")) {
      const bool bids = md_text::key_is(key, "bids");
      member = bids ? kMfBids : kMfAsks;
      if ((b.seen & member) != 0) return false;
      if (!bids) b.asks_first = (b.seen & kMfBids) == 0;
      BookLevel* at = levels + (bids ? 0 : (b.asks_first ? kMdSideCap : uint32_t(b.bids)));
      MfSink sink{at, nullptr, 0, *ctx.staging};
      const char* after = nullptr;
      const int n = mf_scan_side(c.p, c.end, multiplier, whole, sink, after);
      if (n < 0) return false;
      bool& capped = bids ? b.bids_capped : b.asks_capped;
      capped = sink.staged != nullptr;
      if (capped) {
        if (ctx.scratch->size() < kMdStagingLevels) ctx.scratch->resize(kMdStagingLevels);
        (bids ? b.bids : b.asks) =
            static_cast<int>(mf_keep_nearest(sink.staged, sink.n, at, ctx.scratch->data(), bids));
      } else {
        (bids ? b.bids : b.asks) = n;
      }
      c.p = after;
    } else if (md_text::key_is(key, "type")) {
      member = kMfType;
      if ((b.seen & member) != 0 || !c.string(t)) return false;
      b.snapshot = md_text::key_is(t, "snapshot");
      if (!b.snapshot && !md_text::key_is(t, "change")) return false;
    } else if (md_text::key_is(key, "timestamp")) {
      member = kMfTimestamp;
      if ((b.seen & member) != 0 || !c.int64(b.timestamp)) return false;
    } else if (md_text::key_is(key, "change_id") || md_text::key_is(key, "prev_change_id")) {
      const bool prev = key[0] == 'p';
      member = prev ? kMfPrev : kMfChangeId;
      if ((b.seen & member) != 0 || !c.uint64(prev ? b.prev_change_id : b.change_id)) {
        return false;
      }
      if (prev) b.prev_ok = true;
    } else if (md_text::key_is(key, "instrument_name")) {
      if (!c.string(t)) return false;
    } else {
      return false;
    }
    b.seen |= member;
  } while (c.take(','));
  constexpr uint8_t kNeeded = kMfTimestamp | kMfType | kMfChangeId | kMfBids | kMfAsks;
  int64_t exchange_ns = 0;
  if (!c.take('}') || !md_text::notification_tail(c) || (b.seen & kNeeded) != kNeeded ||
      (!b.snapshot && !b.prev_ok) || !md_time_ns(b.timestamp, exchange_ns)) {
    return false;
  }
  mf_write_book(b, ctx, exchange_ns, result);
  return true;
}

}  // namespace

MdParseState::MdParseState(const InstrumentIndex* symbol_index,
                           const InstrumentTable* instrument_table, uint8_t venue_index,
                           std::size_t max_bytes)
    : parser(max_bytes), symbols(symbol_index), instruments(instrument_table), venue(venue_index) {
  // A failed reservation is not fatal: the parser grows with the first large frame.
  const simdjson::error_code reserved = parser.allocate(std::min(max_bytes, kMfInitialParserBytes));
  (void)reserved;
  staging.resize(kMdStagingLevels);
  scratch.resize(kMdStagingLevels);
  found_names.fill(-1);
}

MdFrameResult fail_frame(MdFrameResult result, MdCounters& counters) noexcept {
  ++counters.malformed;
  result.kind = MdFrameKind::Malformed;
  result.event_type = 0;
  result.bytes = 0;
  result.events = 0;
  return result;
}

int parse_book_levels(od::value side, BookLevel* dest, int64_t multiplier,
                      std::vector<BookLevel>& staging, std::vector<int64_t>& scratch, int bids,
                      bool& capped, const char* text_end) noexcept {
  capped = false;
  MfSink sink{dest, nullptr, 0, staging};
  const int64_t whole = md_whole_multiplier(multiplier);
  int read = kMfSlow;
  if (text_end != nullptr) {
    const std::string_view at = side.raw_json_token();
    const char* after = nullptr;
    read = mf_scan_side(at.data(), text_end, multiplier, whole, sink, after);
    if (read == kMfSlow) {
      sink.staged = nullptr;
      sink.n = 0;
    }
  }
  if (read == kMfSlow) read = mf_read_side(side, multiplier, whole, sink);
  if (read < 0) return read;
  if (sink.staged == nullptr) return static_cast<int>(sink.n);
  if (scratch.size() < kMdStagingLevels) scratch.resize(kMdStagingLevels);
  capped = true;
  return static_cast<int>(mf_keep_nearest(sink.staged, sink.n, dest, scratch.data(), bids != 0));
}

MdFrameResult parse_book(MdFrameResult result, MdParseContext& ctx, od::object& params) noexcept {
  MdCounters& counters = *ctx.counters;
  if (ctx.capacity < kMdEventBufferBytes)
    return mf_counted(result, MdFrameKind::Overflow, counters.overflow);
  od::object data;
  if (params.find_field_unordered("data").get_object().get(data) != SUCCESS) {
    return fail_frame(result, counters);
  }
  BookLevel* levels = reinterpret_cast<BookLevel*>(ctx.out + kBookEventHeadBytes);
  MfBook b;
  for (auto member : data) {
    od::field f;
    if (std::move(member).get(f) != SUCCESS || !mf_book_member(f, b, levels, ctx)) {
      return fail_frame(result, counters);
    }
  }
  constexpr uint8_t kHead = kMfTimestamp | kMfType | kMfChangeId;
  int64_t exchange_ns = 0;
  if ((b.seen & kHead) != kHead || !md_time_ns(b.timestamp, exchange_ns)) {
    return fail_frame(result, counters);
  }
  if (b.bids == -1 || b.asks == -1) return fail_frame(result, counters);
  if (b.bids == -2 || b.asks == -2) {
    return mf_counted(result, MdFrameKind::Overflow, counters.overflow);
  }
  if (!b.snapshot && !b.prev_ok) return fail_frame(result, counters);

  mf_write_book(b, ctx, exchange_ns, result);
  return result;
}

MdFrameResult parse_trades(MdFrameResult result, MdParseContext& ctx, od::object& params) noexcept {
  MdCounters& counters = *ctx.counters;
  od::array data;
  if (params.find_field_unordered("data").get_array().get(data) != SUCCESS) {
    return fail_frame(result, counters);
  }
  const int64_t multiplier = ctx.instrument->contract_multiplier;
  uint32_t written = 0;
  for (auto item : data) {
    od::value element;
    MfTrade t;
    int64_t exchange_ns = 0;
    if (std::move(item).get(element) != SUCCESS || !mf_trade(element, t) ||
        !md_time_ns(t.timestamp, exchange_ns)) {
      return fail_frame(result, counters);
    }
    const std::size_t at = std::size_t{written} * sizeof(TradeEvent);
    if (ctx.capacity < at + sizeof(TradeEvent)) {
      // The trades so far stay; the rest of the array is left unread.
      ++counters.overflow;
      break;
    }
    TradeEvent e{};
    mf_head(reinterpret_cast<uint8_t*>(&e), sizeof(TradeEvent), EventType::Trade, 0, ctx,
            t.trade_seq, exchange_ns);
    e.price = t.price;
    e.qty = rescale_to_e8(static_cast<int64_t>(t.amount), multiplier);
    e.trade_id = t.trade_id;
    e.side = t.sell ? 1 : 0;
    std::memcpy(ctx.out + at, &e, sizeof e);
    ++written;
  }
  if (written == 0) return mf_counted(result, MdFrameKind::Handled, counters.ignored);
  counters.trades += written;
  result.kind = MdFrameKind::Events;
  result.event_type = static_cast<uint8_t>(EventType::Trade);
  result.bytes = written * static_cast<uint32_t>(sizeof(TradeEvent));
  result.events = written;
  return result;
}

MdFrameResult parse_reply(MdFrameResult result, MdCounters& counters, od::object& root) noexcept {
  od::value id;
  simdjson::error_code e = root.find_field_unordered("id").get(id);
  if (e == simdjson::NO_SUCH_FIELD) {
    result.message_class = MdMessageClass::Ignored;
    return mf_counted(result, MdFrameKind::Handled, counters.ignored);
  }
  if (e != SUCCESS) return mf_malformed(counters);
  result.message_class = MdMessageClass::Reply;
  int64_t number = -1;
  e = id.get_int64().get(number);
  if (e == SUCCESS) {
    result.id = number;
  } else {
    std::string_view text;
    e = id.get_string().get(text);
    if (e == SUCCESS) result.id_text = text;
  }
  if (!mf_soft(e)) return mf_malformed(counters);

  od::object error;
  e = root.find_field_unordered("error").get_object().get(error);
  if (!mf_soft(e)) return mf_malformed(counters);
  if (e == SUCCESS) {
    result.kind = MdFrameKind::ErrorReply;
    result.has_error = true;
    int64_t code = 0;
    e = error.find_field_unordered("code").get_int64().get(code);
    if (e == SUCCESS) result.error_code = code;
    std::string_view text;
    if (mf_soft(e)) e = error.find_field_unordered("message").get_string().get(text);
    if (e == SUCCESS) result.error_message = text;
    od::object data;
    if (mf_soft(e)) e = error.find_field_unordered("data").get_object().get(data);
    if (e == SUCCESS) e = data.find_field_unordered("reason").get_string().get(text);
    if (e == SUCCESS) result.error_reason = text;
    if (!mf_soft(e)) return mf_malformed(counters);
    ++counters.replies;
    return result;
  }
  od::array items;
  e = root.find_field_unordered("result").get_array().get(items);
  std::size_t n = 0;
  if (e == SUCCESS) e = items.count_elements().get(n);
  if (!mf_soft(e)) return mf_malformed(counters);
  result.result_count = static_cast<uint32_t>(n);
  ++counters.replies;
  result.kind = MdFrameKind::Handled;
  return result;
}

namespace {

enum class MfChannel : uint8_t { None, Book, Ticker, Trades };

// The channel's reader and the instrument name between its prefix and its one dot.
MfChannel mf_channel(std::string_view channel, std::string_view& name) noexcept {
  MfChannel kind = MfChannel::None;
  std::string_view rest;
  if (channel.starts_with("book.")) {
    kind = MfChannel::Book;
    rest = channel.substr(5);
  } else if (channel.starts_with("ticker.")) {
    kind = MfChannel::Ticker;
    rest = channel.substr(7);
  } else if (channel.starts_with("trades.")) {
    kind = MfChannel::Trades;
    rest = channel.substr(7);
  } else {
    return MfChannel::None;
  }
  const std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0 ||
      rest.find('.', dot + 1) != std::string_view::npos) {
    return MfChannel::None;
  }
  name = rest.substr(0, dot);
  return kind;
}

MdFrameResult mf_heartbeat(MdCounters& counters, od::object& root) noexcept {
  MdFrameResult r;
  r.message_class = MdMessageClass::Heartbeat;
  od::object params;
  od::raw_json_string type;
  simdjson::error_code e = root.find_field_unordered("params").get_object().get(params);
  if (e == SUCCESS) e = params.find_field_unordered("type").get_raw_json_string().get(type);
  if (e == SUCCESS && type.unsafe_is_equal("test_request")) {
    r.message_class = MdMessageClass::TestRequest;
  }
  if (!mf_soft(e)) return mf_malformed(counters);
  return mf_counted(r, MdFrameKind::Handled, counters.heartbeats);
}

uint64_t mf_word(const char* p) noexcept {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// a and b the same bytes: three word compares for a channel name (8 to 24 bytes), where a
// library compare costs a call.
bool mf_same(std::string_view a, std::string_view b) noexcept {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  if (n < 8 || n > 24) return a == b;
  const std::size_t mid = n < 16 ? n - 8 : 8;
  return mf_word(a.data()) == mf_word(b.data()) &&
         mf_word(a.data() + mid) == mf_word(b.data() + mid) &&
         mf_word(a.data() + n - 8) == mf_word(b.data() + n - 8);
}

// The slot of a name in MdParseState::found_names: from its length and its first and last
// eight bytes, as options of one expiry differ only in their strike near the end.
std::size_t mf_name_slot(std::string_view name) noexcept {
  const std::size_t n = name.size();
  uint64_t h = n;
  if (n >= 8) {
    h ^= mf_word(name.data()) * 0x9E3779B97F4A7C15u;
    h ^= mf_word(name.data() + n - 8);
  } else {
    for (const char ch : name) h = h * 131 + static_cast<unsigned char>(ch);
  }
  return static_cast<std::size_t>((h * 0x9E3779B97F4A7C15u) >> 58);
}

// The instrument of a channel's name, or -1. A feed names a few instruments over and
// over: the one last found in the name's slot is taken when the index holds exactly that
// text for it (the index does not change while the venue runs), else the index is
// searched, case ignored, and a find remembered.
int32_t mf_find(MdParseState& state, std::string_view name) noexcept {
  const std::size_t slot = mf_name_slot(name);
  const int16_t last = state.found_names[slot];
  if (last >= 0 && mf_same(state.symbols->upper(static_cast<uint32_t>(last)), name)) return last;
  const int32_t id = state.symbols->find(state.venue, name);
  if (id >= 0) state.found_names[slot] = static_cast<int16_t>(id);
  return id;
}

// The session instrument of a channel's name; false when the session has none.
bool mf_instrument(MdParseState& state, std::string_view name, uint32_t& id) noexcept {
  const int32_t found = state.symbols != nullptr ? mf_find(state, name) : -1;
  if (found < 0 || state.instruments == nullptr ||
      static_cast<uint32_t>(found) >= state.instruments->count) {
    return false;
  }
  id = static_cast<uint32_t>(found);
  return true;
}

void mf_context(MdParseContext& ctx, MdParseState& state, uint32_t id, const char* text_end,
                int64_t wall_ns, uint64_t tsc, uint8_t* out, std::size_t capacity) noexcept {
  ctx.counters = &state.counters;
  ctx.staging = &state.staging;
  ctx.scratch = &state.scratch;
  ctx.instrument = &state.instruments->instruments[id];
  ctx.instrument_id = id;
  ctx.venue = state.venue;
  ctx.wall_ns = wall_ns;
  ctx.tsc = tsc;
  ctx.out = out;
  ctx.capacity = capacity;
  ctx.text_end = text_end;
}

MdFrameResult mf_notification(MdParseState& state, od::object& root, const char* text_end,
                              int64_t wall_ns, uint64_t tsc, uint8_t* out,
                              std::size_t capacity) noexcept {
  MdCounters& counters = state.counters;
  MdFrameResult r;
  r.message_class = MdMessageClass::Notification;
  od::object params;
  std::string_view channel;
  if (root.find_field_unordered("params").get_object().get(params) != SUCCESS ||
      params.find_field_unordered("channel").get_string().get(channel) != SUCCESS) {
    return fail_frame(r, counters);
  }
  std::string_view name;
  const MfChannel kind = mf_channel(channel, name);
  if (kind == MfChannel::None) return mf_counted(r, MdFrameKind::Handled, counters.ignored);
  uint32_t id = 0;
  if (!mf_instrument(state, name, id)) {
    return mf_counted(r, MdFrameKind::UnknownInstrument, counters.unknown_instrument);
  }
  MdParseContext ctx;
  mf_context(ctx, state, id, text_end, wall_ns, tsc, out, capacity);
  switch (kind) {
    case MfChannel::Book:
      return parse_book(r, ctx, params);
    case MfChannel::Ticker:
      return parse_ticker(ctx, params, r);
    default:
      return parse_trades(r, ctx, params);
  }
}

// A book or ticker notification in the venue's compact form, read from the text; false
// (nothing written that counts, nothing counted) for any other frame.
bool mf_text_frame(MdParseState& state, const char* data, std::size_t length, int64_t wall_ns,
                   uint64_t tsc, uint8_t* out, std::size_t capacity, MdFrameResult& r) noexcept {
  md_text::Cursor c{data, data + length};
  std::string_view channel;
  std::string_view name;
  uint32_t id = 0;
  if (!md_text::notification_head(c, channel)) return false;
  const MfChannel kind = mf_channel(channel, name);
  if ((kind != MfChannel::Book && kind != MfChannel::Ticker) || !mf_instrument(state, name, id)) {
    return false;
  }
  MdParseContext ctx;
  mf_context(ctx, state, id, data + length, wall_ns, tsc, out, capacity);
  r = MdFrameResult{};
  r.message_class = MdMessageClass::Notification;
  const bool read =
      kind == MfChannel::Book ? mf_text_book(c, ctx, r) : md_text::text_ticker(c, ctx, r);
  if (read) ++state.text_frames;
  return read;
}

}  // namespace

MdFrameResult parse_md_frame(MdParseState& state, std::size_t length, const char* data,
                             int64_t wall_ns, uint64_t tsc, uint8_t* out,
                             std::size_t capacity) noexcept {
  MdCounters& counters = state.counters;
  ++counters.frames;
  if (data == nullptr || length > state.parser.max_capacity()) return mf_malformed(counters);
  MdFrameResult r;
  if (state.text_path && mf_text_frame(state, data, length, wall_ns, tsc, out, capacity, r)) {
    return r;
  }
  od::document doc;
  od::object root;
  const simdjson::padded_string_view view(data, length, length + kMdFramePadding);
  if (state.parser.iterate(view).get(doc) != SUCCESS || doc.get_object().get(root) != SUCCESS) {
    return mf_malformed(counters);
  }

  const MdCounters before = counters;
  od::raw_json_string method;
  const simdjson::error_code e =
      root.find_field_unordered("method").get_raw_json_string().get(method);
  if (e == simdjson::NO_SUCH_FIELD || e == simdjson::INCORRECT_TYPE) {
    r = parse_reply(MdFrameResult{}, counters, root);
  } else if (e != SUCCESS) {
    return mf_malformed(counters);
  } else if (method.unsafe_is_equal("subscription")) {
    r = mf_notification(state, root, data + length, wall_ns, tsc, out, capacity);
  } else if (method.unsafe_is_equal("heartbeat")) {
    r = mf_heartbeat(counters, root);
  } else {
    r = mf_counted(MdFrameResult{}, MdFrameKind::Handled, counters.ignored);
  }
  if (r.kind == MdFrameKind::Malformed) return r;

  // On-Demand reads only what it is asked for: the rest of the frame must still be JSON
  // and end with the root object, or a frame cut short could pass for the one it began.
  const char* rest = nullptr;
  if (root.find_field(kMfNoKey).error() != simdjson::NO_SUCH_FIELD ||
      doc.current_location().get(rest) != simdjson::OUT_OF_BOUNDS) {
    counters = before;
    return mf_malformed(counters);
  }
  return r;
}

}  // namespace quovix::venues::deribit
