#include "venues/okx/md_channels.hpp"

#include <charconv>
#include <cstring>
#include <system_error>
#include <utility>

#include "quovix/core/decimal.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/market_events.hpp"
#include "quovix/core/text.hpp"
#include "venues/okx/md_books.hpp"

#include "md_text.hpp"

namespace quovix::venues::okx {
namespace {

namespace od = simdjson::ondemand;
using simdjson::SUCCESS;

inline bool ch_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// "data"[0] as an object; false when "data" is no array, empty, or its first element is
// no object.
bool ch_first_object(od::value& data, od::object& out) noexcept {
  od::array arr;
  if (data.get_array().get(arr) != SUCCESS) return false;
  for (auto element : arr) return element.get_object().get(out) == SUCCESS;
  return false;
}

// A required decimal string member. A parser error other than a value of another type
// makes the push malformed as well.
bool ch_decimal_text(od::value& v, std::string_view& out) noexcept {
  return v.get_string().get(out) == SUCCESS;
}

// Exactly one JSON number (no sign but '-', no leading zero, no bare '.', no blanks),
// as a double; false outside a double's range ("1e400").
bool ch_number_double(std::string_view t, double& out) noexcept {
  std::size_t i = 0;
  const std::size_t n = t.size();
  if (i < n && t[i] == '-') ++i;
  const std::size_t int_start = i;
  while (i < n && ch_digit(t[i])) ++i;
  if (i == int_start || (i - int_start > 1 && t[int_start] == '0')) return false;
  if (i < n && t[i] == '.') {
    const std::size_t frac = ++i;
    while (i < n && ch_digit(t[i])) ++i;
    if (i == frac) return false;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    const std::size_t exp = i;
    while (i < n && ch_digit(t[i])) ++i;
    if (i == exp) return false;
  }
  if (i != n) return false;
  const auto r = std::from_chars(t.data(), t.data() + n, out, std::chars_format::general);
  return r.ec == std::errc{} && r.ptr == t.data() + n;
}

void ch_fill_head(MarketDataHead& h, EventType type, uint32_t instrument,
                  const MdParseContext& ctx) noexcept {
  h.header = EventHeader{kEventBytes, type, kEventVersion, ctx.venue, 0, instrument};
  h.receive_ns = ctx.recv_ns;
  h.receive_tsc = static_cast<uint64_t>(ctx.recv_tsc);
}

MdParseResult ch_events(MdParseResult dflt, uint8_t kind, uint32_t n) noexcept {
  dflt.status = kMdEvents;
  dflt.kind = kind;
  dflt.bytes = n * kEventBytes;
  dflt.events = n;
  return dflt;
}

MdParseResult ch_nothing(uint64_t& counter, MdParseResult dflt) noexcept {
  ++counter;
  dflt.status = kMdNothing;
  return dflt;
}

// One event too many for the buffer.
inline bool ch_no_room(const MdParseContext& ctx, uint32_t n) noexcept {
  return ctx.events == nullptr || ctx.capacity < (std::size_t{n} + 1) * kEventBytes;
}

// The members of one trade element, the first of each name counting.
struct ChTradeRead {
  std::string_view trade_id, px, sz, side;
  int64_t ts = 0;
  bool seen_ts = false;
};

// False when malformed.
bool ch_read_trade(od::object& t, ChTradeRead& r) noexcept {
  for (auto member : t) {
    od::field f;
    if (std::move(member).get(f) != SUCCESS) return false;
    const od::raw_json_string key = f.key();
    std::string_view* text = nullptr;
    if (key.unsafe_is_equal("tradeId")) {
      text = &r.trade_id;
    } else if (key.unsafe_is_equal("px")) {
      text = &r.px;
    } else if (key.unsafe_is_equal("sz")) {
      text = &r.sz;
    } else if (key.unsafe_is_equal("side")) {
      text = &r.side;
    } else if (key.unsafe_is_equal("ts") && !r.seen_ts) {
      r.seen_ts = true;
      int64_t v = 0;
      const JsonInt g = json_int_string(f.value(), v);
      if (g == JsonInt::Broken) return false;
      r.ts = g == JsonInt::Yes ? v : 0;
    }
    if (text != nullptr && text->data() == nullptr && !ch_decimal_text(f.value(), *text)) {
      return false;
    }
  }
  return r.trade_id.data() != nullptr && r.px.data() != nullptr && r.sz.data() != nullptr &&
         r.side.data() != nullptr;
}

}  // namespace

void bbo_event(const MdParseContext& ctx, BookLevel bid, BookLevel ask, int64_t ts_ms,
               int64_t seq) noexcept {
  BboEvent ev{};
  ch_fill_head(ev.head, EventType::TopOfBook, static_cast<uint32_t>(ctx.instrument), ctx);
  ev.head.sequence = static_cast<uint64_t>(seq);
  ev.head.exchange_ns = md_ms_to_ns(ts_ms);
  if (bid.qty != 0) {
    ev.bid_px = bid.price;
    ev.bid_qty = bid.qty;
  }
  if (ask.qty != 0) {
    ev.ask_px = ask.price;
    ev.ask_qty = ask.qty;
  }
  std::memcpy(ctx.events, &ev, sizeof ev);
}

void trade_event(const MdParseContext& ctx, uint32_t n, uint64_t id, int64_t ts_ms, int64_t px,
                 int64_t qty, bool sell) noexcept {
  // Filled in place: a record built aside and copied costs a second pass over its bytes.
  auto* ev = reinterpret_cast<TradeEvent*>(ctx.events + std::size_t{n} * kEventBytes);
  std::memset(ev, 0, sizeof *ev);
  ch_fill_head(ev->head, EventType::Trade, static_cast<uint32_t>(ctx.instrument), ctx);
  ev->head.sequence = id;
  ev->head.exchange_ns = md_ms_to_ns(ts_ms);
  ev->price = px;
  ev->qty = qty;
  ev->trade_id = id;
  ev->side = sell ? 1 : 0;
}

MdParseResult parse_bbo(const MdParseContext& ctx, od::value& data, MdParseResult dflt) noexcept {
  MdFeedStats& stats = *ctx.stats;
  od::object top;
  if (!ch_first_object(data, top)) return md_malformed(stats, dflt);
  BookLevel bids[2] = {};
  BookLevel asks[2] = {};
  int32_t nb = -1;
  int32_t na = -1;
  bool seen_ts = false;
  bool seen_seq = false;
  int64_t ts = 0;
  int64_t seq = 0;
  for (auto member : top) {
    od::field f;
    if (std::move(member).get(f) != SUCCESS) return md_malformed(stats, dflt);
    const od::raw_json_string key = f.key();
    if (key.unsafe_is_equal("asks")) {
      if (na >= 0) return md_malformed(stats, dflt);
      // A third level is past the room and as malformed as a broken one.
      na = parse_book_side(f.value(), asks, nullptr, 2, nullptr);
      if (na < 0) return md_malformed(stats, dflt);
    } else if (key.unsafe_is_equal("bids")) {
      if (nb >= 0) return md_malformed(stats, dflt);
      nb = parse_book_side(f.value(), bids, nullptr, 2, nullptr);
      if (nb < 0) return md_malformed(stats, dflt);
    } else if (!seen_ts && key.unsafe_is_equal("ts")) {
      seen_ts = true;
      int64_t v = 0;
      const JsonInt g = json_int_string(f.value(), v);
      if (g == JsonInt::Broken) return md_malformed(stats, dflt);
      ts = g == JsonInt::Yes ? v : 0;
    } else if (!seen_seq && key.unsafe_is_equal("seqId")) {
      seen_seq = true;
      int64_t v = 0;
      const JsonInt g = json_int_number(f.value(), v);
      if (g == JsonInt::Broken) return md_malformed(stats, dflt);
      seq = g == JsonInt::Yes && v > 0 ? v : 0;
    }
  }
  if (na < 0 || nb < 0) return md_malformed(stats, dflt);
  if (ch_no_room(ctx, 0)) return ch_nothing(stats.overflows, dflt);
  bbo_event(ctx, nb > 0 ? bids[0] : BookLevel{}, na > 0 ? asks[0] : BookLevel{}, ts, seq);
  ++stats.tops;
  return ch_events(dflt, kMdKindTopOfBook, 1);
}

MdParseResult parse_trades(const MdParseContext& ctx, od::value& data,
                           MdParseResult dflt) noexcept {
  MdFeedStats& stats = *ctx.stats;
  od::array arr;
  if (data.get_array().get(arr) != SUCCESS) return md_malformed(stats, dflt);
  uint32_t n = 0;
  bool any = false;
  for (auto element : arr) {
    any = true;
    od::object t;
    ChTradeRead tr;
    if (element.get_object().get(t) != SUCCESS || !ch_read_trade(t, tr)) {
      return md_malformed(stats, dflt);
    }
    const DecimalResult id = parse_int(tr.trade_id);
    const ParsedValue px = parse_fixed8(tr.px);
    const ParsedValue sz = parse_fixed8(tr.sz);
    if (!id.has_value || !px.ok || !sz.ok) return md_malformed(stats, dflt);
    if (ch_no_room(ctx, n)) {
      ++stats.overflows;
      break;
    }
    trade_event(ctx, n, static_cast<uint64_t>(id.value()), tr.ts, px.value, sz.value,
                tr.side == "sell");
    ++n;
  }
  if (!any) return ch_nothing(stats.ignored, dflt);
  // Not one trade fitted: nothing to forward, the overflow is counted.
  if (n == 0) {
    dflt.status = kMdNothing;
    return dflt;
  }
  stats.trades += n;
  return ch_events(dflt, kMdKindTrades, n);
}

MdParseResult parse_mark_funding_oi(const MdParseContext& ctx, uint8_t mode, od::value& data,
                                    MdParseResult dflt) noexcept {
  MdFeedStats& stats = *ctx.stats;
  od::object obj;
  if (!ch_first_object(data, obj)) return md_malformed(stats, dflt);
  std::string_view value_text;  // markPx, fundingRate or oi
  bool seen_ts = false;
  bool seen_funding = false;
  bool seen_next = false;
  int64_t ts = 0;
  int64_t funding_ms = 0;
  int64_t next_ms = 0;
  const char* value_key = mode == kModeMarkPrice ? "markPx"
                          : mode == kModeFunding ? "fundingRate"
                                                 : "oi";
  for (auto member : obj) {
    od::field f;
    if (std::move(member).get(f) != SUCCESS) return md_malformed(stats, dflt);
    const od::raw_json_string key = f.key();
    int64_t* int_out = nullptr;
    if (key.unsafe_is_equal(value_key)) {
      if (value_text.data() != nullptr) continue;
      if (!ch_decimal_text(f.value(), value_text)) return md_malformed(stats, dflt);
    } else if (!seen_ts && key.unsafe_is_equal("ts")) {
      seen_ts = true;
      int_out = &ts;
    } else if (mode == kModeFunding && !seen_funding && key.unsafe_is_equal("fundingTime")) {
      seen_funding = true;
      int_out = &funding_ms;
    } else if (mode == kModeFunding && !seen_next && key.unsafe_is_equal("nextFundingTime")) {
      seen_next = true;
      int_out = &next_ms;
    }
    if (int_out != nullptr) {
      int64_t v = 0;
      const JsonInt g = json_int_string(f.value(), v);
      if (g == JsonInt::Broken) return md_malformed(stats, dflt);
      *int_out = g == JsonInt::Yes ? v : 0;
    }
  }
  if (value_text.data() == nullptr) return md_malformed(stats, dflt);

  MarkPriceEvent ev{};
  ch_fill_head(ev.head, EventType::MarkPrice, static_cast<uint32_t>(ctx.instrument), ctx);
  ev.head.exchange_ns = ts > 0 ? md_ms_to_ns(ts) : 0;
  if (mode == kModeMarkPrice) {
    const ParsedValue mark = parse_fixed8(value_text);
    if (!mark.ok) return md_malformed(stats, dflt);
    if (mark.value <= 0) return ch_nothing(stats.ignored, dflt);
    ev.mark = mark.value;
    ev.mask = kMarkHasMark;
  } else if (mode == kModeFunding) {
    double rate = 0;
    if (!ch_number_double(value_text, rate) || funding_ms <= 0) {
      return md_malformed(stats, dflt);
    }
    const int64_t funding_ns = md_ms_to_ns(funding_ms);
    if (funding_ns == 0) return md_malformed(stats, dflt);  // beyond the ns range
    ev.funding_rate = rate;
    ev.next_funding_ns = funding_ns;
    ev.funding_interval_ns = next_ms > funding_ms ? md_ms_to_ns(next_ms - funding_ms) : 0;
    ev.mask = kMarkHasFunding;
  } else {
    const DecimalResult oi = parse_decimal_rounded(value_text);
    if (!oi.has_value) return md_malformed(stats, dflt);
    ev.open_interest = oi.value();
    ev.mask = kMarkHasOpenInterest;
  }
  if (ch_no_room(ctx, 0)) return ch_nothing(stats.overflows, dflt);
  std::memcpy(ctx.events, &ev, sizeof ev);
  ++stats.stats_events;
  return ch_events(dflt, kMdKindStats, 1);
}

MdParseResult parse_index_tickers(const MdParseContext& ctx, std::string_view inst_id,
                                  std::span<const IndexInstrument> index_list, od::value& data,
                                  MdParseResult dflt) noexcept {
  MdFeedStats& stats = *ctx.stats;
  od::object obj;
  if (!ch_first_object(data, obj)) return md_malformed(stats, dflt);
  std::string_view idx_text;
  bool seen_ts = false;
  int64_t ts = 0;
  for (auto member : obj) {
    od::field f;
    if (std::move(member).get(f) != SUCCESS) return md_malformed(stats, dflt);
    const od::raw_json_string key = f.key();
    if (idx_text.data() == nullptr && key.unsafe_is_equal("idxPx")) {
      if (!ch_decimal_text(f.value(), idx_text)) return md_malformed(stats, dflt);
    } else if (!seen_ts && key.unsafe_is_equal("ts")) {
      seen_ts = true;
      int64_t v = 0;
      const JsonInt g = json_int_string(f.value(), v);
      if (g == JsonInt::Broken) return md_malformed(stats, dflt);
      ts = g == JsonInt::Yes ? v : 0;
    }
  }
  if (idx_text.data() == nullptr) return md_malformed(stats, dflt);
  const ParsedValue idx = parse_fixed8(idx_text);
  if (!idx.ok) return md_malformed(stats, dflt);
  if (idx.value <= 0) return ch_nothing(stats.ignored, dflt);
  uint32_t n = 0;
  for (const IndexInstrument& entry : index_list) {
    if (!iequals(entry.name, inst_id)) continue;
    if (ch_no_room(ctx, n)) {
      ++stats.overflows;
      break;
    }
    MarkPriceEvent ev{};
    ch_fill_head(ev.head, EventType::MarkPrice, entry.instrument, ctx);
    ev.head.exchange_ns = ts > 0 ? md_ms_to_ns(ts) : 0;
    ev.index = idx.value;
    ev.mask = kMarkHasIndex;
    std::memcpy(ctx.events + std::size_t{n} * kEventBytes, &ev, sizeof ev);
    ++n;
  }
  if (n == 0) return ch_nothing(stats.ignored, dflt);
  stats.stats_events += n;
  return ch_events(dflt, kMdKindStats, n);
}

}  // namespace quovix::venues::okx
