#include "venues/binance_usdm/md_frames.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <new>

#include "../binance_common/frame_members.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/market_events.hpp"

namespace quovix::venues::binance_usdm {
namespace {

using binance::json::Got;
namespace json = binance::json;
namespace od = simdjson::ondemand;

constexpr int64_t kNsPerMs = 1'000'000;

MdParseResult refuse(MdContext& ctx) noexcept {
  return binance::count_parse_error(ctx.stats, MdParseResult{});
}

// The symbol's instrument, or -1 counted as not found.
int32_t instrument_of(MdContext& ctx, std::string_view symbol) noexcept {
  const int32_t i = ctx.symbols.find(ctx.venue, symbol);
  if (i < 0) ++ctx.stats.unknown_symbols;
  return i;
}

bool to_ns(int64_t ms, int64_t& ns) noexcept { return !__builtin_mul_overflow(ms, kNsPerMs, &ns); }

bool decimal(std::string_view text, int64_t& out) noexcept {
  const DecimalResult r = parse_decimal(text);
  out = r.value();
  return r.has_value;
}

// Fixed or scientific notation, whole text, no locale; "inf" and "nan" convert and are
// left for the caller to keep out.
bool funding_rate(std::string_view text, double& out) noexcept {
  const char* end = text.data() + text.size();
  const auto r = std::from_chars(text.data(), end, out, std::chars_format::general);
  return r.ec == std::errc{} && r.ptr == end;
}

void start_event(MarketDataHead& h, EventType type, const MdContext& ctx,
                 int32_t instrument) noexcept {
  h.header = EventHeader{kEventBytes, type, kEventVersion,
                         ctx.venue,   0,    static_cast<uint32_t>(instrument)};
  h.receive_ns = ctx.receive_ns;
  h.receive_tsc = ctx.receive_tsc;
}

// The interval follows the spacing of funding times as it shows right after a payment:
// the next funding time moved on by whole hours, at most a day, within 300 s of the last.
void learn_interval(MdParseStats& stats, FundingSlot& slot, int64_t e_ms, int64_t t_ms) noexcept {
  constexpr int64_t kHourMs = 3'600'000;
  constexpr int64_t kDayMs = 86'400'000;
  constexpr int64_t kAfterPaymentMs = 299'999;
  const int64_t prev = slot.next_funding_ms;
  slot.next_funding_ms = t_ms;
  if (prev <= 0 || t_ms <= prev || e_ms < prev || e_ms - prev > kAfterPaymentMs) return;
  const int64_t step = t_ms - prev;
  if (step % kHourMs != 0 || step > kDayMs || step == slot.interval_ns / kNsPerMs) return;
  slot.interval_ns = step * kNsPerMs;
  ++stats.funding_interval_changes;
}

enum class Kind : uint8_t { None, Depth, BookTicker, Trade, MarkPrice };

// From the text behind the stream name's first '@'. Partial-book streams put a level
// count right after "@depth" and are not diffs.
Kind stream_kind(std::string_view name) noexcept {
  const std::size_t at = name.find('@');
  if (at == std::string_view::npos) return Kind::None;
  const std::string_view suffix = name.substr(at);
  if (suffix == "@depth" || suffix.starts_with("@depth@")) return Kind::Depth;
  if (suffix == "@bookTicker") return Kind::BookTicker;
  if (suffix == "@aggTrade") return Kind::Trade;
  if (suffix == "@markPrice" || suffix.starts_with("@markPrice@")) return Kind::MarkPrice;
  return Kind::None;
}

Kind event_kind(std::string_view e) noexcept {
  if (e == "depthUpdate") return Kind::Depth;
  if (e == "bookTicker") return Kind::BookTicker;
  if (e == "aggTrade") return Kind::Trade;
  if (e == "markPriceUpdate") return Kind::MarkPrice;
  return Kind::None;
}

}  // namespace

MdParseResult parse_depth_update(MdContext& ctx, od::object& msg) noexcept {
  return binance::parse_depth_message(ctx, msg, "T", true);
}

MdParseResult parse_book_ticker(MdContext& ctx, od::object& msg) noexcept {
  return binance::parse_book_ticker(ctx, msg, "T");
}

namespace {

using binance::json::Members;
namespace member = binance::json::member;

constexpr uint32_t kAggTradeMembers = member::kAggId | member::kSymbol | member::kPrice |
                                      member::kQty | member::kTime | member::kMaker;
constexpr uint32_t kMarkPriceMembers = member::kEventTime | member::kSymbol | member::kPrice |
                                       member::kIndex | member::kRate | member::kTime;

// Written in place, as on spot: nothing before the last check.
template <class Ev>
[[gnu::always_inline]] inline Ev* place_event(const MdContext& ctx, EventType type,
                                              int32_t instrument) noexcept {
  static_assert(sizeof(Ev) == kEventBytes);
  auto* ev = ::new (static_cast<void*>(ctx.out)) Ev;
  std::memset(ev, 0, sizeof(Ev));
  start_event(ev->head, type, ctx, instrument);
  return ev;
}

MdParseResult agg_trade_of(MdContext& ctx, const Members& m) noexcept {
  if (!m.has(kAggTradeMembers)) return refuse(ctx);
  const int32_t instrument = instrument_of(ctx, m.symbol.view());
  if (instrument < 0) return MdParseResult{kMdUnknownSymbol, 0, 0};
  int64_t price = 0, qty = 0, venue_ns = 0;
  if (!decimal(m.price.view(), price) || !decimal(m.qty.view(), qty) ||
      !to_ns(m.time_ms, venue_ns)) {
    return refuse(ctx);
  }
  auto* ev = place_event<TradeEvent>(ctx, EventType::Trade, instrument);
  ev->head.sequence = m.agg_id;
  ev->head.exchange_ns = venue_ns;
  ev->price = price;
  ev->qty = qty;
  ev->trade_id = m.agg_id;
  ev->side = m.maker ? 1 : 0;
  ++ctx.stats.trades;
  return MdParseResult{kMdOk, kMdKindTrade, kEventBytes};
}

MdParseResult mark_price_of(MdContext& ctx, FundingSlot (&funding)[kFundingSlots],
                            const Members& m) noexcept {
  if (!m.has(kMarkPriceMembers)) return refuse(ctx);
  const int32_t instrument = instrument_of(ctx, m.symbol.view());
  if (instrument < 0) return MdParseResult{kMdUnknownSymbol, 0, 0};
  const int64_t e_ms = m.event_ms;
  const int64_t t_ms = m.time_ms;
  int64_t mark = 0;
  int64_t index = 0;
  double rate = 0;
  int64_t venue_ns = 0;
  int64_t next_ns = 0;
  const bool has_funding = m.rate.size != 0;
  if (!decimal(m.price.view(), mark) || !decimal(m.index.view(), index) ||
      (has_funding && !funding_rate(m.rate.view(), rate)) || (e_ms > 0 && !to_ns(e_ms, venue_ns)) ||
      (t_ms > 0 && !to_ns(t_ms, next_ns))) {
    return refuse(ctx);
  }

  uint8_t mask = 0;
  if (mark > 0) mask |= kMarkHasMark;
  if (index > 0) mask |= kMarkHasIndex;
  int64_t interval_ns = 0;
  if (has_funding && static_cast<uint32_t>(instrument) < kFundingSlots) {
    FundingSlot& slot = funding[instrument];
    // A rate that is not finite is not passed on, but the funding time still counts.
    if (t_ms > 0) learn_interval(ctx.stats, slot, e_ms, t_ms);
    if (std::isfinite(rate)) {
      interval_ns = slot.interval_ns;
      mask |= kMarkHasFunding;
    }
  }
  if (mask == 0) return refuse(ctx);
  auto* ev = place_event<MarkPriceEvent>(ctx, EventType::MarkPrice, instrument);
  ev->head.exchange_ns = venue_ns;
  if ((mask & kMarkHasMark) != 0) ev->mark = mark;
  if ((mask & kMarkHasIndex) != 0) ev->index = index;
  if ((mask & kMarkHasFunding) != 0) {
    ev->funding_rate = rate;
    ev->funding_interval_ns = interval_ns;
    ev->next_funding_ns = next_ns;
  }
  ev->mask = mask;
  ++ctx.stats.mark_prices;
  return MdParseResult{kMdOk, kMdKindMarkPrice, kEventBytes};
}

// The event of a known kind from what a pass took; depth is read by look-ups instead.
MdParseResult event_of(MdContext& ctx, FundingSlot (&funding)[kFundingSlots], Kind kind,
                       const Members& m) noexcept {
  switch (kind) {
    case Kind::BookTicker:
      return binance::book_ticker_of(ctx, m, true);
    case Kind::Trade:
      return agg_trade_of(ctx, m);
    case Kind::MarkPrice:
      return mark_price_of(ctx, funding, m);
    case Kind::Depth:
    case Kind::None:
      break;
  }
  ++ctx.stats.ignored;
  return MdParseResult{kMdIgnored, 0, 0};
}

// A book ticker, aggregate trade or mark price read from the frame's text (kind from the
// stream name when combined, else from "e"), as the pass over the root reads it; false
// when the text is not of that shape, for that pass to read.
bool flat_event(MdContext& ctx, FundingSlot (&funding)[kFundingSlots], const char* text,
                std::size_t len, MdParseResult& r) noexcept {
  Members m;
  if (!binance::json::flat_frame(text, len, m)) return false;
  Kind kind = Kind::None;
  if ((m.typed & member::kStream) != 0) {
    kind = stream_kind(m.stream.view());
  } else if ((m.typed & member::kName) != 0) {
    kind = event_kind(m.name.view());
  }
  if (kind == Kind::None || kind == Kind::Depth) return false;
  r = event_of(ctx, funding, kind, m);
  return true;
}

MdParseResult read_event(MdContext& ctx, FundingSlot (&funding)[kFundingSlots], Kind kind,
                         od::object& msg) noexcept {
  if (kind == Kind::Depth) return binance_usdm::parse_depth_update(ctx, msg);
  if (kind == Kind::None) {
    ++ctx.stats.ignored;
    return MdParseResult{kMdIgnored, 0, 0};
  }
  Members m;
  if (!binance::json::take_all(msg, m)) return refuse(ctx);
  return event_of(ctx, funding, kind, m);
}

// A combined frame's "data", of the kind its stream name gives.
MdParseResult read_data(MdContext& ctx, FundingSlot (&funding)[kFundingSlots],
                        std::string_view stream, od::value& value) noexcept {
  od::object data;
  if (value.get_object().get(data) != simdjson::SUCCESS) return refuse(ctx);
  return read_event(ctx, funding, stream_kind(stream), data);
}

}  // namespace

MdParseResult parse_agg_trade(MdContext& ctx, od::object& msg) noexcept {
  Members m;
  if (!binance::json::take_all(msg, m)) return refuse(ctx);
  return agg_trade_of(ctx, m);
}

MdParseResult parse_mark_price(MdContext& ctx, FundingSlot (&funding)[kFundingSlots],
                               od::object& msg) noexcept {
  Members m;
  if (!binance::json::take_all(msg, m)) return refuse(ctx);
  return mark_price_of(ctx, funding, m);
}

MdParseResult dispatch_md_frame(MdParser& parser, std::size_t len, const char* text,
                                int64_t receive_ns, uint64_t receive_tsc, uint8_t* out,
                                std::size_t capacity) noexcept {
  ++parser.stats.frames;
  if (len >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0) {
    text += 3;
    len -= 3;
  }
  MdContext ctx{parser.stats, *parser.symbols, out,       parser.venue, receive_ns,
                receive_tsc,  parser.overflow, text + len};
  if (capacity < kMdOutputBytes) return refuse(ctx);
  MdParseResult flat;
  if (flat_event(ctx, parser.funding, text, len, flat)) return flat;
  od::document doc;
  od::object root;
  if (!binance::frame_root(parser.json, len, text, doc, root)) return refuse(ctx);

  // One forward pass over the root. A string "stream" names a combined frame's kind and
  // its "data" is the event (what follows the data is not read; "e" inside it is not
  // consulted); otherwise the root is the event, named by a string "e".
  Members m;
  for (auto item : root) {
    if (item.error() != simdjson::SUCCESS) return refuse(ctx);
    od::field& f = item.value_unsafe();
    switch (binance::json::take<true>(m, f)) {
      case binance::json::Root::Member:
      case binance::json::Root::Name:
        break;
      case binance::json::Root::Stream:
        if ((m.repeated & member::kStream) != 0) return refuse(ctx);
        if ((m.typed & member::kStream) != 0 && (m.seen & member::kData) != 0) {
          // The data stood first: read again up to it.
          bool more = false;
          if (root.reset().get(more) != simdjson::SUCCESS) return refuse(ctx);
          for (auto again : root) {
            od::field d;
            if (std::move(again).get(d) != simdjson::SUCCESS) return refuse(ctx);
            if (d.key().unsafe_is_equal("data")) {
              return read_data(ctx, parser.funding, m.stream.view(), d.value());
            }
          }
          return refuse(ctx);
        }
        break;
      case binance::json::Root::Data:
        if ((m.typed & member::kStream) != 0) {
          return read_data(ctx, parser.funding, m.stream.view(), f.value());
        }
        break;
    }
  }
  if ((m.typed & member::kStream) != 0) return refuse(ctx);  // combined, without data
  if ((m.repeated & member::kName) != 0) return refuse(ctx);
  const Kind kind = (m.typed & member::kName) != 0 ? event_kind(m.name.view()) : Kind::None;
  if (kind == Kind::Depth) {
    bool more = false;
    if (root.reset().get(more) != simdjson::SUCCESS) return refuse(ctx);
    return binance_usdm::parse_depth_update(ctx, root);
  }
  return event_of(ctx, parser.funding, kind, m);
}

std::string stream_path(std::string_view prefix, const InstrumentIndex& symbols,
                        std::span<const uint32_t> instruments,
                        std::span<const std::string_view> suffixes) {
  std::string out(prefix);
  out += "?streams=";
  binance::append_stream_names(out, symbols, instruments, suffixes);
  return out;
}

}  // namespace quovix::venues::binance_usdm
