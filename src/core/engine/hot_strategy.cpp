/*
 * Holds a loaded strategy program's per-instrument state and parameters, and translates between
 * the engine's fixed-point values and the context its hooks use. Before a hook, fill_context and
 * prepare_state set up its inputs, with set_fill adding a fill. Afterwards convert_quotes turns
 * the output slots into wanted levels, and finish_quotes adjusts and summarizes them. Hooks share
 * one context, one book view and one wanted set, so their contents belong to the latest call.
 */
#include "quovix/core/hot_strategy.hpp"

#include <cmath>
#include <cstring>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/instrument.hpp"
#include "quovix/core/l2_book.hpp"

namespace quovix {

namespace {

constexpr double kFixed = 1e8;
constexpr double kMaxQuoteValue = 9.2e10;  // keeps x * 1e8 inside signed 64 bits

// The slots are raw 64-bit words; copying the bits reads a double without breaking aliasing rules.
double slot_double(const HotContext& c, uint32_t slot) noexcept {
  double d;
  std::memcpy(&d, &c.slots[slot], sizeof d);
  return d;
}
int64_t slot_fixed(const HotContext& c, uint32_t slot) noexcept {
  return static_cast<int64_t>(c.slots[slot]);
}

// One level of one side; returns false when the set must fail.
bool convert_level(const HotContext& c, bool bid, uint32_t i, int64_t tick, int64_t lot,
                   WantedLevel* out, uint32_t& count) noexcept {
  // Each side has eight price slots followed by eight quantity slots, and the fixed-point twins
  // sit 32 further on. Ask level 2 reads slots 18 and 26, or 50 and 58 when selector 10 is 1.
  const uint32_t px_slot = (bid ? 0u : 16u) + i;
  const uint32_t qty_slot = px_slot + 8;
  int64_t price;
  int64_t qty;
  // Fixed-point values are used as given, with no rounding to tick or lot.
  if (c.selector[(bid ? 0u : 8u) + i] == 1) {
    price = slot_fixed(c, px_slot + 32);
    qty = slot_fixed(c, qty_slot + 32);
  } else {
    const double p = slot_double(c, px_slot);
    const double q = slot_double(c, qty_slot);
    // Written so that NaN fails every comparison and so the set.
    if (!(std::fabs(p) <= kMaxQuoteValue) || !(q >= 0.0) || !(q <= kMaxQuoteValue)) return false;
    price = static_cast<int64_t>(std::round(p * kFixed));
    // Rounding makes a quote less aggressive, never more: with tick 5, a bid of 103 becomes 100
    // and an ask of 103 becomes 105.
    price = bid ? floor_to_step(price, tick) : ceil_to_step(price, tick);
    // Adding 0.5 absorbs binary error before the lot floor: with lot 1,000,000, a product of
    // 28999999.999999996 would otherwise fall to 28,000,000 instead of 29,000,000.
    qty = floor_to_step(static_cast<int64_t>(std::trunc(q * kFixed + 0.5)), lot);
  }
  // An empty level is skipped, not an error, and the levels after it close up.
  if (price <= 0 || qty <= 0 || count >= kQuoteLevels) return true;
  out[count++] = WantedLevel{price, qty};
  return true;
}

double to_double(int64_t v) noexcept { return static_cast<double>(v) / kFixed; }

}  // namespace

HotStrategy::HotStrategy() noexcept { wanted_.reset(); }

// The checks come before the first assignment, so a refused spec leaves the loaded program and its
// state as they were.
bool HotStrategy::load(const HotSpec& spec, const InstrumentTable& instruments) {
  if (spec.record.size() < spec.param_bytes) return false;
  if (spec.timer_count > kHotTimers) return false;
  if (spec.fields.size() * 12 > kMaxFieldTableBytes) return false;
  for (const ParamField& f : spec.fields) {
    const uint64_t width = f.kind == static_cast<uint8_t>(ParamKind::Bool) ? 1 : 8;
    // Offsets are checked once here, which lets later parameter stores go unchecked. With 64
    // parameter bytes, an 8-byte field may start at 56 but not at 57.
    if (static_cast<uint64_t>(f.offset) + width > spec.param_bytes) return false;
    if (f.raw_offset >= 0 && static_cast<uint64_t>(f.raw_offset) + 8 > spec.param_bytes) {
      return false;
    }
  }

  program_ = spec;
  std::memcpy(active_, spec.hooks, sizeof active_);
  record_size_ = spec.record.size();
  param_bytes_ = spec.param_bytes;
  book_depth_ = spec.book_depth;

  const uint32_t n = instruments.count;
  count_ = n;
  // Every instrument gets its own copy of the template record, and its first param_bytes_ bytes
  // also seed the parameter block.
  states_.assign(n * record_size_, 0);
  params_.assign(n * param_bytes_, 0);
  for (uint32_t i = 0; i < n; ++i) {
    if (record_size_ != 0) std::memcpy(state_record(i), spec.record.data(), record_size_);
    if (param_bytes_ != 0) std::memcpy(param_block(i), spec.record.data(), param_bytes_);
  }
  infos_.assign(n, HotInstrumentInfo{});
  fixed_.assign(n, FixedInfo{});
  summaries_.assign(2 * static_cast<size_t>(n), QuoteSideSummary{});
  last_tops_.assign(n, TopOfBook{});
  for (uint32_t k = 0; k < n; ++k) {
    const Instrument& ins = instruments.instruments[k];
    // The tables are indexed by instrument id, not by position, so an id of n or more has no place
    // in them.
    if (ins.id >= n) continue;
    infos_[ins.id] = {to_double(ins.tick), to_double(ins.lot), to_double(ins.min_qty)};
    fixed_[ins.id] = {ins.tick, ins.lot, ins.min_qty};
  }
  failure_ = HookError{};
  hook_calls_ = 0;
  param_times_.assign(n, 0);
  param_versions_.assign(n, 0);
  slow_next_ns_ = 0;
  slow_pending_ = 0;
  slow_timer_armed_ = 0;
  return true;
}

// Stops the program: timer entries and active hooks are cleared until the next load. Only the
// first failure is kept, and only that call returns true, so a caller can report it once.
bool HotStrategy::record_failure(uint32_t status, uint32_t fail_code, int32_t hook, int32_t timer,
                                 int64_t now_ns) noexcept {
  const bool first = failure_.status == 0;
  if (first) failure_ = HookError{status, fail_code, hook, timer, now_ns};
  for (HotTimer& t : program_.timers) t.entry = 0;
  std::memset(active_, 0, sizeof active_);
  return first;
}

// Parameters are copied over the head of the state record each time, so a hook's writes there are
// lost at the next call while the rest of the record persists.
uint8_t* HotStrategy::prepare_state(uint32_t i) noexcept {
  uint8_t* state = state_record(i);
  if (param_bytes_ != 0) std::memcpy(state, param_block(i), param_bytes_);
  return state;
}

// On false, wanted_ may be partly filled, for example with all bids when an ask fails, so the
// caller must not use it.
bool HotStrategy::convert_quotes(const Instrument& instrument) noexcept {
  wanted_.reset();
  const int32_t nb = ctx_.bid_levels < 0 ? 0 : (ctx_.bid_levels > 8 ? 8 : ctx_.bid_levels);
  const int32_t na = ctx_.ask_levels < 0 ? 0 : (ctx_.ask_levels > 8 ? 8 : ctx_.ask_levels);
  for (int32_t i = 0; i < nb; ++i) {
    if (!convert_level(ctx_, true, static_cast<uint32_t>(i), instrument.tick, instrument.lot,
                       wanted_.bids, wanted_.bid_count)) {
      return false;
    }
  }
  for (int32_t i = 0; i < na; ++i) {
    if (!convert_level(ctx_, false, static_cast<uint32_t>(i), instrument.tick, instrument.lot,
                       wanted_.asks, wanted_.ask_count)) {
      return false;
    }
  }
  return true;
}

// Moves a whole side by one amount, so the spacing between levels survives. With best ask 105 and
// tick 1, bids 106 and 104 become 104 and 102. Only level 0 is tested, so it must be the most
// aggressive. A best price of 0 means that side is empty and sets no limit.
void WantedQuotes::keep_passive(int64_t best_bid, int64_t best_ask, int64_t tick) noexcept {
  if (bid_count > 0 && best_ask > 0) {
    const int64_t limit = best_ask - tick;
    if (bids[0].price > limit) {
      const int64_t shift = bids[0].price - limit;
      for (uint32_t i = 0; i < bid_count; ++i) bids[i].price -= shift;
    }
    while (bid_count > 0 && bids[bid_count - 1].price < 1) --bid_count;
  }
  if (ask_count > 0 && best_bid > 0) {
    const int64_t floor = best_bid + tick;
    if (asks[0].price < floor) {
      const int64_t shift = floor - asks[0].price;
      for (uint32_t i = 0; i < ask_count; ++i) asks[i].price += shift;
    }
  }
}

// Also clears the fill fields, so set_fill must come after it.
void HotStrategy::fill_context(int64_t now, uint32_t i, bool quoting_allowed,
                               int64_t position) noexcept {
  HotContext& c = ctx_;
  const HotInstrumentInfo& in = infos_[i];
  c.now = now;
  c.instrument = i;
  c.quoting_allowed = quoting_allowed ? 1 : 0;
  c.fill_side = 0;
  c.fill_maker = 0;
  c.tick = in.tick;
  c.lot = in.lot;
  c.min_qty = in.min_qty;
  c.tick_fixed = fixed_[i].tick;
  c.lot_fixed = fixed_[i].lot;
  c.min_qty_fixed = fixed_[i].min_qty;
  c.position = to_double(position);
  c.position_fixed = position;
  c.fill_price = c.fill_qty = 0.0;
  c.fill_price_fixed = c.fill_qty_fixed = 0;
  // Without this, quotes or flags left by the previous hook would be read as output of the next
  // one.
  std::memset(reinterpret_cast<uint8_t*>(&c) + kHotContextOutputsAt, 0, kHotContextOutputsLen);
}

void HotStrategy::set_fill(const HookFill& fill) noexcept {
  ctx_.fill_side = fill.side;
  ctx_.fill_maker = fill.maker;
  ctx_.fill_price = to_double(fill.price);
  ctx_.fill_qty = to_double(fill.qty);
  ctx_.fill_price_fixed = fill.price;
  ctx_.fill_qty_fixed = fill.qty;
}

// Returns the half-open range of instruments touched, empty for an unknown one. Values go into the
// parameter blocks, and a state record sees them at its next prepare_state.
ParamRange HotStrategy::apply_param_update(const uint8_t* event, int64_t now) noexcept {
  uint32_t instrument;
  uint32_t count;
  uint64_t sequence;
  std::memcpy(&instrument, event + 8, 4);
  std::memcpy(&count, event + 64, 4);
  std::memcpy(&sequence, event + 72, 8);
  ParamRange r;
  // All ones addresses every instrument at once.
  if (instrument == 0xFFFFFFFFu) {
    r = {0, count_};
  } else if (instrument < count_) {
    r = {instrument, instrument + 1};
  }
  if (r.first == r.last) return r;
  if (param_bytes_ != 0) {
    const uint32_t pairs = count < kMaxParamPairs ? count : static_cast<uint32_t>(kMaxParamPairs);
    const std::size_t fields = program_.fields.size();
    for (uint32_t i = r.first; i < r.last; ++i) {
      uint8_t* block = param_block(i);
      for (uint32_t j = 0; j < pairs; ++j) {
        uint16_t f;
        uint64_t raw;
        // Field indices and values are parallel arrays in the event: pair 3 has its index at byte
        // 86 and its value at 216.
        std::memcpy(&f, event + 80 + 2 * j, 2);
        std::memcpy(&raw, event + 192 + 8 * j, 8);
        // An unknown field index drops that pair alone.
        if (f < fields) ParamField::store(program_.fields[f], block, raw);
      }
    }
  }
  // Time and sequence are stamped even when no pair was stored.
  for (uint32_t i = r.first; i < r.last; ++i) {
    param_times_[i] = now;
    param_versions_[i] = sequence;
  }
  return r;
}

// The order matters: uncrossing may raise the first ask, the passive shift then works on that
// result, and the summaries record the final prices.
void HotStrategy::finish_quotes(const Instrument& instrument, const L2Book& book) noexcept {
  WantedQuotes& w = wanted_;
  const int64_t tick = instrument.tick;
  if ((ctx_.quote_flags & kQuoteFlagUncross) != 0 && w.bid_count > 0 && w.ask_count > 0 &&
      w.bids[0].price >= w.asks[0].price) {
    // The bid keeps its price: bid 105 and ask 103 with tick 1 give an ask of 106.
    w.asks[0].price = w.bids[0].price + tick;
  }
  if ((ctx_.quote_flags & kQuoteFlagKeepPassive) != 0) {
    w.keep_passive(book.bids.empty() ? 0 : book.bids.best().price,
                   book.asks.empty() ? 0 : book.asks.best().price, tick);
  }
  const uint32_t i = ctx_.instrument;
  auto summarize = [](QuoteSideSummary& s, const WantedLevel* levels, uint32_t n) {
    s.first_price = n > 0 ? levels[0].price : 0;
    s.total_qty = 0;
    for (uint32_t k = 0; k < n; ++k) s.total_qty += levels[k].qty;
    s.levels = static_cast<uint8_t>(n);
  };
  // Two summaries per instrument, bids at the even index and asks at the odd one.
  summarize(summaries_[i * 2], w.bids, w.bid_count);
  summarize(summaries_[i * 2 + 1], w.asks, w.ask_count);
}

void HotStrategy::fill_book_view(const L2Book& book) noexcept {
  BookView& v = view_;
  const bool has_bid = !book.bids.empty();
  const bool has_ask = !book.asks.empty();
  const BookLevel bid = has_bid ? book.bids.best() : BookLevel{0, 0};
  const BookLevel ask = has_ask ? book.asks.best() : BookLevel{0, 0};
  v.book_time = book.book_time;
  // A locked or crossed book is marked invalid, yet its mid and best prices are still filled in.
  v.valid = (book.valid != 0 && has_bid && has_ask && bid.price < ask.price) ? 1 : 0;
  const int32_t nb = static_cast<int32_t>(book.bids.count < kViewDepth ? book.bids.count : kViewDepth);
  const int32_t na = static_cast<int32_t>(book.asks.count < kViewDepth ? book.asks.count : kViewDepth);
  v.bid_count = nb;
  v.ask_count = na;
  v.mid_fixed = has_bid && has_ask ? l2_mid(bid.price, ask.price) : 0;
  v.mid = has_bid && has_ask ? to_double(v.mid_fixed) : 0.0;
  v.best_bid_fixed = bid.price;
  v.best_ask_fixed = ask.price;
  v.best_bid_qty_fixed = bid.qty;
  v.best_ask_qty_fixed = ask.qty;
  v.best_bid = to_double(bid.price);
  v.best_ask = to_double(ask.price);
  v.best_bid_qty = to_double(bid.qty);
  v.best_ask_qty = to_double(ask.qty);
  // A program that asks for no depth gets the top of book only.
  if (book_depth_ == 0) return;
  // Each side's best level is its last; the view lists best first. The best levels'
  // doubles are those just computed: a division each saved.
  if (nb > 0) {
    v.bid_px_fixed[0] = bid.price;
    v.bid_qty_fixed[0] = bid.qty;
    v.bid_px[0] = v.best_bid;
    v.bid_qty[0] = v.best_bid_qty;
  }
  for (int32_t i = 1; i < nb; ++i) {
    // With 10 bids, view level 1 reads index 8.
    const BookLevel& l = book.bids.levels[book.bids.count - 1 - static_cast<uint32_t>(i)];
    v.bid_px_fixed[i] = l.price;
    v.bid_qty_fixed[i] = l.qty;
    v.bid_px[i] = to_double(l.price);
    v.bid_qty[i] = to_double(l.qty);
  }
  // Only slots used last time need clearing: going from five bids to three zeroes slots 3 and 4.
  for (int32_t i = nb; i < view_bids_prev_; ++i) {
    v.bid_px_fixed[i] = v.bid_qty_fixed[i] = 0;
    v.bid_px[i] = v.bid_qty[i] = 0.0;
  }
  if (na > 0) {
    v.ask_px_fixed[0] = ask.price;
    v.ask_qty_fixed[0] = ask.qty;
    v.ask_px[0] = v.best_ask;
    v.ask_qty[0] = v.best_ask_qty;
  }
  for (int32_t i = 1; i < na; ++i) {
    const BookLevel& l = book.asks.levels[book.asks.count - 1 - static_cast<uint32_t>(i)];
    v.ask_px_fixed[i] = l.price;
    v.ask_qty_fixed[i] = l.qty;
    v.ask_px[i] = to_double(l.price);
    v.ask_qty[i] = to_double(l.qty);
  }
  for (int32_t i = na; i < view_asks_prev_; ++i) {
    v.ask_px_fixed[i] = v.ask_qty_fixed[i] = 0;
    v.ask_px[i] = v.ask_qty[i] = 0.0;
  }
  // These counts must match what the arrays now hold, or the next call would leave stale levels
  // behind.
  view_bids_prev_ = nb;
  view_asks_prev_ = na;
}

}  // namespace quovix
