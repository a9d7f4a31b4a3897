#pragma once
// Periodic publication and the status block; included at the end of engine.hpp. The
// periodic step flushes aged reject repeats, reduces the latency histograms to the
// summary (published under its own sequence word), rebuilds the status block and journals
// a statistics record. The block is built in the engine's staging buffer and published with
// one copy under the sequence word, so a reader never sees it half built. Engine thread
// only; nothing here allocates, locks or throws.

#include "quovix/core/engine.hpp"

namespace quovix {

inline constexpr int64_t kRefusalShownNs = 2'000'000'000;  // a refusal explains a side this long

// Count, percentiles, maximum and mean of one histogram; all 0 when it is empty.
inline LatencyFigures latency_figures(const LatencyHistogram& h) noexcept {
  LatencyFigures f{};
  if (h.count == 0) return f;
  f.count = h.count;
  f.p50 = h.percentile(0.5);
  f.p90 = h.percentile(0.9);
  f.p99 = h.percentile(0.99);
  f.p999 = h.percentile(0.999);
  f.max = h.max;
  f.mean = h.mean();
  return f;
}

inline LatencySummary summarize_latency(const LatencyHistogram (&h)[kLatencyHistograms],
                                        int64_t now) noexcept {
  LatencySummary s;
  s.time_ns = now;
  for (uint32_t k = 0; k < kLatencyHistograms; ++k) s.histograms[k] = latency_figures(h[k]);
  return s;
}

// What decides a side's obstacle, gathered from the engine.
struct ObstacleFacts {
  int64_t asked_qty = 0;
  int64_t working_qty = 0;
  int64_t min_qty_bps = 0;
  bool quoting_allowed = true;  // the quoting gate is open (switch on, no hold, fresh, no kill)
  bool venue_killed = false;
  bool pulled = false;          // by an operator, by the quote manager, or its venue
  bool feed_lag = false;        // the venue may not take orders yet
  bool backoff = false;
  bool starved = false;         // waiting in the token queue
  uint8_t refusal = 0;          // the side's last refusal reason, 0 none
  int64_t refusal_age_ns = 0;
};

// The first condition that holds, in this order.
constexpr QuoteObstacle decide_quote_obstacle(const ObstacleFacts& f) noexcept {
  if (f.asked_qty <= 0) return QuoteObstacle::not_wanted;
  if (!f.quoting_allowed) return QuoteObstacle::quoting_off;
  if (f.venue_killed) return QuoteObstacle::venue_killed;
  if (f.pulled) return QuoteObstacle::pulled;
  if (f.feed_lag) return QuoteObstacle::feed_lag;
  if (static_cast<__int128>(f.working_qty) * 10'000 >=
      static_cast<__int128>(f.asked_qty) * f.min_qty_bps) {
    return QuoteObstacle::quoting;
  }
  if (f.backoff) return QuoteObstacle::backoff;
  if (f.starved) return QuoteObstacle::starved;
  if (f.refusal != 0 && f.refusal_age_ns < kRefusalShownNs) return QuoteObstacle::refused;
  return QuoteObstacle::pending;
}

// The token fields of the block: whole orders available (-1 without a bucket) and, below one
// order, the ns until the next.
struct TokenFields {
  int64_t available = -1;
  int64_t ns_to_token = 0;
};

inline TokenFields token_fields(const OrderTokenBucket& b, int64_t now) noexcept {
  TokenFields t;
  if (!b.enabled()) return t;
  const int64_t micro = b.level_at(now);  // capped at the capacity; the bucket is not changed
  t.available = micro <= 0 ? 0 : micro / kMicroOrders;
  if (micro < kMicroOrders) {
    // ceil((1e6 - tokens) x 1e9 / (r x 1e6)), i.e. the missing millionths x 1,000 / r.
    const __int128 missing = static_cast<__int128>(kMicroOrders) - micro;
    const __int128 ns = (missing * 1'000 + b.rate - 1) / b.rate;
    t.ns_to_token = ns > INT64_MAX ? INT64_MAX : static_cast<int64_t>(ns);
  }
  return t;
}

#define QUOVIX_ENGINE_TEMPLATE template <class Strategy, class Clock, class Transport, class Feed>
#define QUOVIX_ENGINE Engine<Strategy, Clock, Transport, Feed>

QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::publish_periodic(int64_t now) noexcept {
  last_publish_ns_ = now;
  if (store_.ring != nullptr && risk_.coalescer.pending()) flush_reject_repeats(*this, now, false);
  const LatencySummary summary = summarize_latency(latency_, now);
  summary_.publish(summary);
  build_status_at(summary, now);
  if (journal_ != nullptr) journal_statistics(summary, now);
}

QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::build_status(const LatencySummary& summary) noexcept {
  build_status_at(summary, engine_now());
}

QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::republish_status() noexcept {
  LatencySummary summary;
  summary_.read(summary);
  build_status(summary);
}

QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::build_status_at(const LatencySummary& summary, int64_t now) noexcept {
  EngineStatus& s = staging_;
  preset_status_defaults(s);
  s.counters = counters();

  s.kill_trips = kill_trips_;
  s.venue_kills = venue_kills_;
  s.kill_flags = kill_flags_.load(std::memory_order_relaxed);
  s.kill_reason = static_cast<uint8_t>(kill_reason());
  s.flatten_state = flatten_state_;
  s.flatten_left = flatten_instruments_left();
  s.flatten_orders = flatten_.orders;
  std::memcpy(s.venue_kill_reasons, venue_kill_reasons_, sizeof s.venue_kill_reasons);

  // Presence: every started record brought up to now, as the order updates do.
  for (QuotePresence& p : lifecycle_.presence) {
    if (!p.started) continue;
    p.advance(now);
    s.presence_ns += p.observed_ns;
    s.two_sided_ns += p.both_sides_ns;
  }

  s.max_loss = settings_.risk.max_loss;
  const uint32_t n = instruments_.count < kStatusInstruments ? instruments_.count
                                                             : kStatusInstruments;
  s.instrument_count = n;
  for (uint32_t k = 0; k < n; ++k) {
    fill_status_instrument(s.instruments[k], instruments_.instruments[k], now);
  }

  const TokenFields tokens = token_fields(bucket_, now);
  s.order_tokens = tokens.available;
  s.ns_to_token = tokens.ns_to_token;
  s.orders_per_sec = static_cast<uint32_t>(std::max(settings_.risk.orders_per_sec, 0));
  s.burst = static_cast<uint32_t>(std::max(settings_.risk.burst, 0));

  s.param_updates = market_.param_updates;
  s.control_param_seq = market_.control_param_seq;
  s.param_seq = load_u64_at(latest_param_, 72);
  s.param_ns = market_.param_update_ns;
  s.param_origin = latest_param_[68];
  std::memcpy(s.param_source, latest_param_ + 144, sizeof s.param_source);

  fill_status_underlyings(s, now);
  fill_status_balances(s);
  fill_status_perps(s, now);

  s.latency = summary;
  status_.publish(s);
}

// 0 without a flatten; else the instruments it covers that still hold a position.
QUOVIX_ENGINE_TEMPLATE
uint32_t QUOVIX_ENGINE::flatten_instruments_left() const noexcept {
  if (flatten_state_ == 0) return 0;
  if (flatten_.target != kNoInstrumentIndex) {
    return flatten_.target < kPortfolioInstruments &&
                   portfolio_.position(flatten_.target).position != 0
               ? 1
               : 0;
  }
  uint32_t left = 0;
  for (uint32_t k = 0; k < instruments_.count; ++k) {
    const uint32_t i = instruments_.instruments[k].id;
    if (i < kPortfolioInstruments && portfolio_.position(i).position != 0) ++left;
  }
  return left;
}

QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::fill_status_instrument(StatusInstrument& r, const Instrument& ins,
                                           int64_t now) noexcept {
  const uint32_t id = ins.id;
  r.instrument = id;
  r.venue = ins.venue;
  // An id outside the per-instrument tables has nothing else to show.
  if (id >= kMaxInstruments || id >= kPortfolioInstruments) return;
  const Position& p = portfolio_.position(id);
  r.position = p.position;
  r.avg_price = p.avg_price;
  r.realized = p.realized;
  r.unrealized = p.unrealized;
  const L2Book& b = books_[id];
  r.mid = b.two_sided() ? l2_mid(b.bids.best().price, b.asks.best().price) : 0;
  fill_status_side(r.bid, ins, 0, now);
  fill_status_side(r.ask, ins, 1, now);
}

QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::fill_status_side(StatusSide& out, const Instrument& ins, uint32_t side,
                                     int64_t now) noexcept {
  const uint32_t id = ins.id;
  const InstrumentQuotes& q = quotes_.instrument(id);

  // What the strategy last wanted and the gate let through.
  __int128 asked = 0;
  for (uint32_t l = 0; l < kQuoteLevels; ++l) {
    if (!q.last.wanted(side, l)) continue;
    const WantedLevel& w = q.last.level(side, l);
    if (out.wanted_levels == 0) out.asked_price = w.price;
    asked += w.qty;
    ++out.wanted_levels;
  }
  out.asked_qty = asked > INT64_MAX ? INT64_MAX : static_cast<int64_t>(asked);

  // The side's live quote orders. A slot index is checked against the order's instrument
  // and tag too: a stale index must not count a reused slot's other order.
  uint8_t accounts[9];
  const uint32_t account_count = pools_.any ? pool_accounts(pools_, ins.venue, accounts) : 0;
  for (uint32_t l = 0; l < kQuoteLevels; ++l) {
    const int32_t index = q.slots[side][l].order_index;
    if (index < 0 || static_cast<uint32_t>(index) >= kOrderSlots) continue;
    const auto slot = static_cast<uint32_t>(index);
    if (!orders_.is_live(slot)) continue;
    const OrderSlot& o = orders_.slot(slot);
    if (o.instrument != id || o.tag != quote_tag(side, l)) continue;
    const int64_t remaining = o.qty - o.filled;
    if (remaining <= 0) continue;
    if (out.orders == 0 || (side == 0 ? o.price > out.best_working : o.price < out.best_working)) {
      out.best_working = o.price;
    }
    out.working_qty += remaining;
    uint32_t entry = 0;
    for (uint32_t a = 1; a < account_count && a < kStatusAccounts; ++a) {
      if (accounts[a] == o.venue) entry = a;
    }
    out.working_by_account[entry] += remaining;
    ++out.orders;
  }

  const uint32_t venue = ins.venue;
  ObstacleFacts f;
  f.asked_qty = out.asked_qty;
  f.working_qty = out.working_qty;
  f.min_qty_bps = quotes_.settings().min_qty_bps;
  f.quoting_allowed = quoting_gate();
  f.venue_killed = (kill_flags_.load(std::memory_order_relaxed) & venue_kill_bit(venue)) != 0;
  f.pulled = pulled_instruments_[id] != 0 || q.pulled != 0 ||
             (venue < 32 && (pulled_venues_ & (1u << venue)) != 0);
  // Either hold keeps the venue's orders back: the reconcile's start and a late feed.
  f.feed_lag = venue < kFeedLagVenues &&
               (now < no_orders_before_ns_[venue] || feed_lag_[venue].holding(now));
  f.backoff = q.backoff_active(side, now);
  f.starved = quote_waiting(id);
  if (id < kRiskInstruments) {
    const RejectNote& note = risk_.notes[id][side];
    f.refusal = note.reason;
    f.refusal_age_ns = now - note.ns;
  }
  const QuoteObstacle obstacle = decide_quote_obstacle(f);
  out.obstacle = static_cast<uint8_t>(obstacle);
  out.note = obstacle == QuoteObstacle::refused ? f.refusal : 0;

  SideObstacleState& st = obstacles_[id][side];
  if (st.obstacle != out.obstacle || st.since_ns == 0) {
    st.obstacle = out.obstacle;
    st.since_ns = now;
  }
  out.obstacle_since_ns = st.since_ns;
  std::memcpy(out.quote_record, st.spare, sizeof out.quote_record);
}

QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::fill_status_underlyings(EngineStatus& s, int64_t now) noexcept {
  const uint32_t n = underlyings_.count < kStatusUnderlyings ? underlyings_.count
                                                             : kStatusUnderlyings;
  for (uint32_t k = 0; k < n; ++k) {
    StatusUnderlying& u = s.underlyings[k];
    const auto slot = static_cast<uint8_t>(k + 1);
    u.max_net = underlyings_.max_net[k];
    const std::span<const uint32_t> members = underlying_members(slot);
    if (members.empty()) {
      u.complete = 0;
      continue;
    }
    __int128 net = 0;
    for (const uint32_t m : members) {
      if (m >= instruments_.count || m >= kPortfolioInstruments) continue;
      const int64_t position = portfolio_.position(m).position;
      if (position == 0) continue;
      const Instrument& ins = instruments_.instruments[m];
      const int64_t mark = ins.inverse() ? fresh_mid(*this, m, now) : 0;
      int64_t base = 0;
      if (!base_quantity(ins, position, mark, base)) {
        u.complete = 0;
        continue;
      }
      net += base;
    }
    u.net = net > INT64_MAX ? INT64_MAX : net < INT64_MIN ? INT64_MIN : static_cast<int64_t>(net);
  }
}

QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::fill_status_balances(EngineStatus& s) noexcept {
  const std::size_t n = assets_.assets.size() < kStatusBalances ? assets_.assets.size()
                                                                : kStatusBalances;
  s.balance_count = static_cast<uint32_t>(n);
  for (std::size_t k = 0; k < n; ++k) {
    const AssetEntry& a = assets_.assets[k];
    StatusBalance& b = s.balances[k];
    b.amounts[0] = a.free;
    b.amounts[1] = a.locked;
    b.amounts[2] = a.total;
    b.amounts[3] = a.equity;
    b.amounts[4] = a.maintenance;
    b.report_ns = a.report_ns;
    std::memcpy(b.name, a.name, a.length < sizeof b.name ? a.length : sizeof b.name);
    b.venue = a.venue;
    b.margin_account = a.margin_account;
    b.balance_known = a.balance_known;
    b.available = a.reported_extra != -1 && a.reported_extra < a.free ? a.reported_extra : a.free;
  }
}

QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::fill_status_perps(EngineStatus& s, int64_t now) noexcept {
  if (perp_.instruments_with_marks == 0) return;
  uint32_t filled = 0;
  for (uint32_t k = 0; k < instruments_.count && filled < kStatusPerps; ++k) {
    const Instrument& ins = instruments_.instruments[k];
    if (ins.id >= kPerpEntries) continue;
    const PerpEntry& e = perp_.entries[ins.id];
    if (e.events == 0) continue;
    StatusPerp& p = s.perps[filled++];
    p.mark = e.mark;
    p.index = e.index;
    p.funding_rate = e.funding_rate;
    p.funding_interval_ns = e.funding_interval_ns;
    p.next_funding_ns = e.next_funding_ns;
    p.open_interest = e.open_interest;
    // Marks and index prices are kept only when positive; funding values carry their time.
    const bool has_mark = e.mark > 0;
    const bool has_index = e.index > 0;
    const bool has_funding = e.funding_ns != 0;
    p.mark_age_ns = has_mark ? now - e.mark_ns : -1;
    p.index_age_ns = has_index ? now - e.index_ns : -1;
    p.funding_age_ns = has_funding ? now - e.funding_ns : -1;
    p.mark_events = e.events;
    p.instrument = ins.id;
    p.venue = ins.venue;
    p.mark_stale = !has_mark || p.mark_age_ns > perp_.stale_mark_ns ? 1 : 0;
    p.funding_stale = !has_funding || p.funding_age_ns > perp_.stale_funding_ns ? 1 : 0;
    // What venue_mark_holds would answer, without dropping a stale mark here.
    p.valued = perp_.mark_mode == 1 && e.has_mark != 0 && now - e.mark_ns <= perp_.stale_mark_ns
                   ? 1
                   : 0;
  }
  s.perp_count = filled;
}

// The tick_to_trade figures as a type 16 record. It carries no time delta, so it neither
// needs nor moves the journal's time chain; a full ring only breaks that chain, so the next
// record starts with a time-base marker.
QUOVIX_ENGINE_TEMPLATE
void QUOVIX_ENGINE::journal_statistics(const LatencySummary& summary, int64_t now) noexcept {
  const uint64_t seq = journal_seq_++;
  uint8_t* p = journal_->reserve(sizeof(StatisticsRecord));
  if (p == nullptr) {
    counter_add(counters_.journal_dropped);
    journal_ok_ = 0;
    return;
  }
  const LatencyFigures& f = summary.histograms[static_cast<uint8_t>(Latency::tick_to_trade)];
  StatisticsRecord r{};
  r.length = sizeof r;
  r.type = kStatisticsRecordType;
  r.version = kEventVersion;
  r.venue = kNoVenueIndex;
  r.flags = 1;
  r.instrument = kNoInstrumentIndex;
  r.sequence = seq;
  r.time_ns = now;
  r.histogram = static_cast<uint8_t>(Latency::tick_to_trade);
  r.count = f.count;
  r.p50 = f.p50;
  r.p90 = f.p90;
  r.p99 = f.p99;
  r.p999 = f.p999;
  r.max = f.max;
  std::memcpy(p, &r, sizeof r);
  journal_->commit();
}

#undef QUOVIX_ENGINE
#undef QUOVIX_ENGINE_TEMPLATE

}  // namespace quovix
