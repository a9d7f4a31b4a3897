#include "quovix/venues/binance_usdm/md_frames.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "../binance/json_read.hpp"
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

// The required members of one event, looked up in turn; the first one missing or of
// another type fails the lot, and nothing is read after it (the document may be broken).
class Members {
 public:
  explicit Members(od::object& o) noexcept : o_(o) {}

  Members& i64(std::string_view key, int64_t& out) noexcept {
    return take(ok_ ? json::int64(o_, key, out) : Got::Broken);
  }
  Members& u64(std::string_view key, uint64_t& out) noexcept {
    return take(ok_ ? json::uint64(o_, key, out) : Got::Broken);
  }
  Members& text(std::string_view key, std::string_view& out) noexcept {
    return take(ok_ ? json::text(o_, key, out) : Got::Broken);
  }
  Members& flag(std::string_view key, bool& out) noexcept {
    return take(ok_ ? json::boolean(o_, key, out) : Got::Broken);
  }
  bool ok() const noexcept { return ok_; }

 private:
  Members& take(Got g) noexcept {
    ok_ = g == Got::Yes;
    return *this;
  }

  od::object& o_;
  bool ok_ = true;
};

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

MdParseResult parse_agg_trade(MdContext& ctx, od::object& msg) noexcept {
  uint64_t id = 0;
  int64_t t_ms = 0;
  bool buyer_maker = false;
  std::string_view symbol, price, qty;
  Members m(msg);
  m.u64("a", id).text("s", symbol).text("p", price).text("q", qty).i64("T", t_ms);
  if (!m.flag("m", buyer_maker).ok()) return refuse(ctx);
  const int32_t instrument = instrument_of(ctx, symbol);
  if (instrument < 0) return MdParseResult{kMdUnknownSymbol, 0, 0};
  TradeEvent ev{};
  if (!decimal(price, ev.price) || !decimal(qty, ev.qty) || !to_ns(t_ms, ev.head.exchange_ns)) {
    return refuse(ctx);
  }
  start_event(ev.head, EventType::Trade, ctx, instrument);
  ev.head.sequence = id;
  ev.trade_id = id;
  ev.side = buyer_maker ? 1 : 0;
  std::memcpy(ctx.out, &ev, sizeof ev);
  ++ctx.stats.trades;
  return MdParseResult{kMdOk, kMdKindTrade, kEventBytes};
}

MdParseResult parse_mark_price(MdContext& ctx, FundingSlot (&funding)[kFundingSlots],
                               od::object& msg) noexcept {
  int64_t e_ms = 0;
  int64_t t_ms = 0;
  std::string_view symbol, mark_text, index_text, rate_text;
  Members m(msg);
  m.i64("E", e_ms).text("s", symbol).text("p", mark_text).text("i", index_text);
  if (!m.text("r", rate_text).i64("T", t_ms).ok()) return refuse(ctx);
  const int32_t instrument = instrument_of(ctx, symbol);
  if (instrument < 0) return MdParseResult{kMdUnknownSymbol, 0, 0};
  int64_t mark = 0;
  int64_t index = 0;
  double rate = 0;
  int64_t venue_ns = 0;
  int64_t next_ns = 0;
  const bool has_funding = !rate_text.empty();
  if (!decimal(mark_text, mark) || !decimal(index_text, index) ||
      (has_funding && !funding_rate(rate_text, rate)) || (e_ms > 0 && !to_ns(e_ms, venue_ns)) ||
      (t_ms > 0 && !to_ns(t_ms, next_ns))) {
    return refuse(ctx);
  }

  MarkPriceEvent ev{};
  start_event(ev.head, EventType::MarkPrice, ctx, instrument);
  ev.head.exchange_ns = venue_ns;
  if (mark > 0) {
    ev.mark = mark;
    ev.mask |= kMarkHasMark;
  }
  if (index > 0) {
    ev.index = index;
    ev.mask |= kMarkHasIndex;
  }
  if (has_funding && static_cast<uint32_t>(instrument) < kFundingSlots) {
    FundingSlot& slot = funding[instrument];
    // A rate that is not finite is not passed on, but the funding time still counts.
    if (t_ms > 0) learn_interval(ctx.stats, slot, e_ms, t_ms);
    if (std::isfinite(rate)) {
      ev.funding_rate = rate;
      ev.funding_interval_ns = slot.interval_ns;
      ev.next_funding_ns = next_ns;
      ev.mask |= kMarkHasFunding;
    }
  }
  if (ev.mask == 0) return refuse(ctx);
  std::memcpy(ctx.out, &ev, sizeof ev);
  ++ctx.stats.mark_prices;
  return MdParseResult{kMdOk, kMdKindMarkPrice, kEventBytes};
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
  od::document doc;
  od::object root;
  if (capacity < kMdOutputBytes || !binance::frame_root(parser.json, len, text, doc, root)) {
    return refuse(ctx);
  }

  // A combined-stream envelope names its kind in "stream"; "e" inside it is not consulted.
  od::object data;
  od::object* event = &root;
  Kind kind = Kind::None;
  std::string_view name;
  Got g = json::text(root, "stream", name);
  if (g == Got::Broken) return refuse(ctx);
  if (g == Got::Yes) {
    od::value v;
    if (json::find(root, "data", v) != Got::Yes || v.get_object().get(data) != simdjson::SUCCESS) {
      return refuse(ctx);
    }
    event = &data;
    kind = stream_kind(name);
  } else {
    g = json::text(root, "e", name);
    if (g == Got::Broken) return refuse(ctx);
    if (g == Got::Yes) kind = event_kind(name);
  }
  switch (kind) {
    case Kind::Depth:
      return binance_usdm::parse_depth_update(ctx, *event);
    case Kind::BookTicker:
      return binance_usdm::parse_book_ticker(ctx, *event);
    case Kind::Trade:
      return parse_agg_trade(ctx, *event);
    case Kind::MarkPrice:
      return parse_mark_price(ctx, parser.funding, *event);
    case Kind::None:
      break;
  }
  ++parser.stats.ignored;
  return MdParseResult{kMdIgnored, 0, 0};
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
