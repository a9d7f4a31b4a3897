#pragma once
// The engine: one object driven by one pinned thread. The run loop takes messages from
// the input rings under per-ring budgets and steps each one in place: count, stamp the
// time, journal, remember the quoting gate, dispatch by type, then run the quoting cycle
// while the gate keeps changing. Between passes it applies clock calibrations, fires due
// timers and publishes its status; when idle it spins or sleeps on the feed's futex word.
//
// Engine<Strategy, Clock, Transport, Feed> asks of its parameters:
//   Strategy: run_quoting_cycle(engine), on_timer(engine, payload), timer_count(),
//             timer_period_ns(i), timer_enabled(i)            (all noexcept); and, when it
//             has them, on_book, push_top_row, push_trade_row, apply_param_update,
//             on_params, request_slow_publish, publish_slow_snapshot, slow_channel()
//   Clock:    now() -> ns, poll_calibration() -> CalibrationOutcome, step_threshold_ns(),
//             last_offset_ns()                                   (EngineClock)
//   Transport: a LiveTransport: batch(), flush() -> FlushResult, supports_replace(),
//             rate_view(venue); tests derive from it to watch the flushes
//   Feed:     the RingFeed interface
// Hot path: nothing here allocates, locks or throws.

#include <algorithm>
#include <array>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <utility>

#include "quovix/config/instrument_table.hpp"
#include "quovix/config/risk_limits.hpp"
#include "quovix/config/settlement.hpp"
#include "quovix/core/asset_balances.hpp"
#include "quovix/core/asset_table.hpp"
#include "quovix/core/engine_clock.hpp"
#include "quovix/core/engine_feed.hpp"
#include "quovix/core/engine_journal.hpp"
#include "quovix/core/engine_runner.hpp"
#include "quovix/core/engine_settings.hpp"
#include "quovix/core/engine_status.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/feed_lag.hpp"
#include "quovix/core/fill_booking_state.hpp"
#include "quovix/core/fill_event.hpp"
#include "quovix/core/hot_strategy.hpp"
#include "quovix/core/kill_record.hpp"
#include "quovix/core/l2_book.hpp"
#include "quovix/core/latency_histogram.hpp"
#include "quovix/core/live_transport.hpp"
#include "quovix/core/market_events.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/core/order_lifecycle_state.hpp"
#include "quovix/core/order_table.hpp"
#include "quovix/core/order_types.hpp"
#include "quovix/core/perp_book.hpp"
#include "quovix/core/portfolio.hpp"
#include "quovix/core/price_record.hpp"
#include "quovix/core/quote_manager.hpp"
#include "quovix/core/reasons.hpp"
#include "quovix/core/risk_checks.hpp"
#include "quovix/core/store_records.hpp"
#include "quovix/core/store_sink.hpp"
#include "quovix/core/timer_wheel.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/orders/order_command.hpp"

namespace quovix {

// Thread placement and the inline idle sleep, outside the header's includes.
void pin_engine_thread(int32_t cpu) noexcept;
void name_engine_thread() noexcept;
void sleep_engine_thread(int64_t ns) noexcept;

inline constexpr uint32_t kEngineEventTypes = 30;  // types with a meaning, 0..29
inline constexpr uint32_t kQuoteWaitSlots = 256;

// Messages and operations that reached a handler whose work is still to come; each is
// counted here rather than dropped without a trace.
struct EngineNoops {
  uint64_t by_type[kEngineEventTypes];
  uint64_t requotes;
  uint64_t wanted_sets;     // wanted quotes that passed the gate, for the quote manager
  uint64_t quote_cancels;   // cancel-all decisions of the strategy, for the quote manager
  uint64_t malformed_books; // book events whose level counts overrun their length
};

// Market data, parameter updates and the checks they trigger, engine thread only.
struct EngineMarketStats {
  uint64_t trades;
  uint64_t crossed_pulls;      // crossed or locked books past the grace: quotes pulled
  uint64_t max_loss_trips;
  uint64_t param_updates;
  uint64_t param_age_expiries;
  uint64_t param_records_dropped;
  int64_t param_update_ns;     // engine time of the latest update
  uint64_t control_param_seq;  // sequence of the latest operator update
  uint64_t malformed;          // trades and parameter updates shorter than their layout
};

// Control messages with no effect of their own yet.
struct EngineControlStats {
  uint64_t counted;           // kind 14
};

// An operator flatten: outcome in the engine's flatten state byte (0 never, 1 working,
// 2 flat, 3 gave up, 4 stopped by a resume).
struct FlattenState {
  uint32_t target = kNoInstrumentIndex;  // every instrument
  int64_t slippage_bps = 0;
  int64_t deadline_ns = INT64_MAX;
  uint64_t last_order[kMaxInstruments] = {};  // client id of the last slice per instrument
  uint64_t started = 0;
  uint64_t orders = 0;  // slices sent in the session
  uint64_t passes = 0;
};

// How the loop idled, for the session's view and for tests.
struct EngineIdleStats {
  uint64_t futex_waits;     // FUTEX_WAIT entered
  uint64_t futex_wakes;     // ... and ended by a wake-up
  uint64_t futex_timeouts;  // ... and ended by its timeout
  uint64_t futex_changed;   // ... and returned at once: a producer cleared the word first
  uint64_t aborted_sleeps;  // data or a stop request seen after announcing the sleep
  uint64_t inline_sleeps;   // run_inline's nanosleeps
};

template <class Strategy, class Clock, class Transport, class Feed = RingFeed>
class alignas(64) Engine {
 public:
  using Handler = void (Engine::*)(const uint8_t* msg) noexcept;

  Engine(const EngineSettings& settings, const InstrumentTable& instruments, Strategy& strategy,
         Clock clock = Clock{}) noexcept
      : settings_(settings), clock_(clock), strategy_(&strategy), instruments_(instruments) {
    static_assert(noexcept(std::declval<Strategy&>().run_quoting_cycle(std::declval<Engine&>())));
    static_assert(noexcept(std::declval<Strategy&>().on_timer(std::declval<Engine&>(), 0ull)));
    static_assert(noexcept(std::declval<Transport&>().flush()));
    static_assert(std::same_as<decltype(std::declval<Transport&>().flush()), FlushResult>);
    static_assert(
        std::same_as<decltype(std::declval<Clock&>().poll_calibration()), CalibrationOutcome>);
    // A limit of 0 would leave every ring full for good; take one message per pass.
    if (settings_.max_events_per_step == 0) settings_.max_events_per_step = 1;
    std::memset(&counters_, 0, sizeof counters_);
    std::memset(&noops_, 0, sizeof noops_);
    std::memset(&idle_, 0, sizeof idle_);
    std::memset(&staging_, 0, sizeof staging_);
    std::memset(&market_, 0, sizeof market_);
    std::memset(prices_, 0, sizeof prices_);
    std::memset(fx_source_, 0, sizeof fx_source_);
    std::memset(fx_inverted_, 0, sizeof fx_inverted_);
    std::memset(fx_valid_, 0, sizeof fx_valid_);
    std::memset(latest_param_, 0, sizeof latest_param_);
    latest_param_[6] = kNoVenueIndex;
    std::memcpy(latest_param_ + 8, &kNoInstrumentIndex, 4);
    for (LatencyHistogram& h : latency_) h.reset();
    quoting_switch_ = settings_.quoting_switch;
    // With a maximum parameter age, quoting waits for the first update.
    awaiting_params_ = settings_.max_param_age_ns > 0 ? 1 : 0;
    const int64_t now = clock_.now();
    timers_.reset(now);
    bucket_.configure(static_cast<uint32_t>(settings_.risk.orders_per_sec < 0
                                                ? 0
                                                : settings_.risk.orders_per_sec),
                      static_cast<uint32_t>(settings_.risk.burst < 0 ? 0 : settings_.risk.burst),
                      now);
    transport_.set_stamp_source(&Engine::clock_stamp, &clock_);
    for (uint32_t k = 0; k < instruments_.count; ++k) {
      const Instrument& ins = instruments_.instruments[k];
      quotes_.set_replace_allowed(ins, transport_.supports_replace(ins.venue));
    }
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- Set-up (before the engine thread starts).
  Feed& feed() noexcept { return feed_; }
  Transport& transport() noexcept { return transport_; }
  Clock& clock() noexcept { return clock_; }
  void set_journal_ring(MsgRing* ring) noexcept {
    journal_ = ring;
    transport_.set_journal(ring, journal_seq_, journal_ok_, &counters_.journal_dropped, nullptr);
  }
  // The venues' replace support, set on the transport after construction.
  void refresh_replace_support() noexcept {
    for (uint32_t k = 0; k < instruments_.count; ++k) {
      const Instrument& ins = instruments_.instruments[k];
      quotes_.set_replace_allowed(ins, transport_.supports_replace(ins.venue));
    }
  }
  void set_pools(const PoolPrimaries& pools) noexcept { pools_ = pools; }
  AssetTable& assets() noexcept { return assets_; }
  OrderTable& orders() noexcept { return orders_; }
  void set_store_ring(MsgRing* ring, uint64_t session_id) noexcept {
    store_.ring = ring;
    store_.session_id = session_id;
  }
  // Instrument i is the FX source of currency number source - 1 (1..8); inverted when
  // the pair is quoted the other way round.
  void set_fx_source(uint32_t instrument, uint8_t source, bool inverted) noexcept {
    if (instrument >= kMaxInstruments || source == 0 || source > kPortfolioCurrencies) return;
    fx_source_[instrument] = source;
    fx_inverted_[source - 1] = inverted ? 1 : 0;
  }
  Portfolio& portfolio() noexcept { return portfolio_; }

  // ---- Run loop (engine thread).
  void run() noexcept { run_loop(nullptr, nullptr); }
  bool run_inline(InlinePollFn fn, void* ctx) noexcept {
    run_loop(fn, ctx);
    return true;
  }
  // One pass: messages stepped plus timers fired.
  uint64_t poll() noexcept { return pass(); }
  // Steps every pending message now, without a per-pass limit, timers or publication;
  // 0 at once when called from inside a pass, a drain, the start or the stop.
  uint64_t drain() noexcept {
    if (busy_ != 0) return 0;
    busy_ = 1;
    uint64_t stepped = 0;
    for (const uint8_t* m = feed_.next(); m != nullptr; m = feed_.next()) {
      step(m);
      feed_.consume();
      ++stepped;
    }
    busy_ = 0;
    return stepped;
  }
  // Any thread.
  void request_stop() noexcept {
    stop_requested_.store(1, std::memory_order_seq_cst);
    feed_.wake();
  }
  bool stop_requested() const noexcept {
    return stop_requested_.load(std::memory_order_seq_cst) != 0;
  }

  // ---- Session start and end (engine thread, called by the run loop).
  // Maps and warms what the first real events touch: the log ring, every book (a full
  // 16-level apply, then emptied again) and the histogram path.
  void warm_up() noexcept {
    warm_sink_ = orders_.warm_up();
    // The first log line of the session must not have to register the thread's ring.
    (void)Logger::instance().thread_ring();
    alignas(64) uint8_t buf[384];
    for (uint32_t k = 0; k < instruments_.count; ++k) {
      const Instrument& ins = instruments_.instruments[k];
      if (ins.id >= instruments_.count) continue;
      std::memset(buf, 0, sizeof buf);
      BookEvent head{};
      head.header.length = sizeof buf;
      head.header.type = EventType::BookUpdate;
      head.header.version = kEventVersion;
      head.header.venue = ins.venue;
      head.header.flags = kEventSnapshotFlag;
      head.header.instrument = ins.id;
      head.bid_count = 8;
      head.ask_count = 8;
      std::memcpy(buf, &head, sizeof head);
      auto* levels = reinterpret_cast<BookLevel*>(buf + sizeof head);
      for (int64_t j = 0; j < 8; ++j) {
        levels[j] = BookLevel{(1000 - j) * ins.tick, ins.lot};
        levels[8 + j] = BookLevel{(1001 + j) * ins.tick, ins.lot};
      }
      L2Book& b = books_[ins.id];
      (void)b.apply(*reinterpret_cast<const BookEvent*>(buf));
      b.reset();
    }
    LatencyHistogram& t2t = latency_[static_cast<uint8_t>(Latency::tick_to_trade)];
    for (int i = 0; i < 1024; ++i) t2t.record(100);
    for (LatencyHistogram& h : latency_) h.reset();
  }
  void start_session() noexcept {
    if (session_started_ != 0) return;
    session_started_ = 1;
    busy_ = 1;
    const int64_t now = clock_.now();
    enter_step_time(now);
    bucket_.restart(now);
    if (journal_ != nullptr) (void)journal_marker(SessionMarkerKind::session_start, now);
    QUOVIX_LOG_INFO("strategy {} hooks: {}", "python_hot",
                    "start book trade fill timer connection quoting params");
    if (settings_.ack_timeout_ns > 0) {
      ack_timer_ = timers_.arm(now + settings_.ack_timeout_ns,
                               timer_period(settings_.ack_timeout_ns), 0, true);
    }
    const bool gate = quoting_gate();
    const uint32_t n = strategy_->timer_count();
    for (uint32_t i = 0; i < n; ++i) {
      if (!strategy_->timer_enabled(i)) continue;
      const int64_t period = strategy_->timer_period_ns(i);
      (void)timers_.arm(now + period, timer_period(period), kHotTimerTag + i, true);
    }
    if constexpr (requires { strategy_->publish_slow_snapshot(*this); }) {
      if (strategy_->slow_channel() != nullptr) strategy_->publish_slow_snapshot(*this);
    }
    settle_gate(gate);
    flush_outbound();
    step_time_valid_ = 0;
    busy_ = 0;
  }
  void stop_sequence() noexcept {
    if (session_started_ == 0 || session_ended_ != 0) return;
    session_ended_ = 1;
    busy_ = 1;
    const int64_t now = clock_.now();
    enter_step_time(now);
    if (journal_ != nullptr) (void)journal_marker(SessionMarkerKind::session_end, now);
    flush_outbound();
    if (store_.ring != nullptr) {
      flush_reject_repeats(*this, now, true);
      for (uint32_t k = 0; k < instruments_.count; ++k) {
        const uint32_t i = instruments_.instruments[k].id;
        if (i >= kPortfolioInstruments) continue;
        const Position& p = portfolio_.position(i);
        if (p.position != 0 || p.fills != 0) publish_position(i);
      }
    }
    publish_periodic(now);
    step_time_valid_ = 0;
    busy_ = 0;
  }

  // ---- The step.
  void step(const uint8_t* msg) noexcept {
    counter_add(counters_.events);
    const int64_t now = clock_.now();
    enter_step_time(now);
    if (journal_ != nullptr) journal_consumed(msg, now);
    receive_stamp_ = load_u64_at(msg, kEventReceiveStampAt);
    decode_end_stamp_ = receive_stamp_ + load_u32_at(msg, kEventDecodeAt);
    const bool gate = quoting_gate();
    const uint8_t type = msg[4];
    if (type != static_cast<uint8_t>(EventType::ParamUpdate) && param_age_armed_ != 0 &&
        now >= param_age_deadline_ns_) {
      on_param_age_expired();
    }
    if (quote_waiters_pending()) drain_quote_waiters();
    if (type < kEngineEventTypes) dispatch(type, msg);
    settle_gate(gate);
    step_time_valid_ = 0;
  }

  // ---- Timers.
  // The wheel's firing callback: the firing is handled like an input event.
  void fire_timer(uint32_t index, uint64_t payload) noexcept {
    const int64_t now = clock_.now();
    enter_step_time(now);
    const bool gate = quoting_gate();
    counter_add(counters_.timers_fired);
    const TimerKind kind = timer_kind(index);
    if (journal_ != nullptr) {
      TimerEvent ev{};
      ev.length = sizeof ev;
      ev.type = static_cast<uint8_t>(EventType::TimerFired);
      ev.version = kEventVersion;
      ev.venue = kNoVenueIndex;
      ev.flags = 1;
      ev.instrument = kNoInstrumentIndex;
      ev.timer = index;
      ev.kind = static_cast<uint8_t>(kind);
      ev.payload = payload;
      ev.fired_ns = now;
      journal_consumed(reinterpret_cast<const uint8_t*>(&ev), now);
    }
    if (param_age_armed_ != 0 && now >= param_age_deadline_ns_) on_param_age_expired();
    if (quote_waiters_pending()) drain_quote_waiters();
    switch (kind) {
      case TimerKind::ack_sweep:
        sweep_ack_timeouts(now);
        flush_outbound();
        break;
      case TimerKind::flatten:
        if (flatten_state_ == kFlattenWorking) flatten_pass();
        break;
      case TimerKind::param_age:
        param_age_timer_ = kNoTimer;
        flush_outbound();
        break;
      case TimerKind::strategy:
        strategy_->on_timer(*this, payload);
        flush_outbound();
        break;
    }
    settle_gate(gate);
    step_time_valid_ = 0;
  }
  TimerKind timer_kind(uint32_t index) const noexcept {
    if (index == ack_timer_) return TimerKind::ack_sweep;
    if (index == flatten_timer_) return TimerKind::flatten;
    if (index == param_age_timer_) return TimerKind::param_age;
    return TimerKind::strategy;
  }
  TimerWheel& timers() noexcept { return timers_; }
  // The parameter-age deadline after an applied update; replaces the pending one.
  void arm_param_age(int64_t now) noexcept {
    if (settings_.max_param_age_ns <= 0) return;
    timers_.cancel(param_age_timer_);
    const int64_t due = now + settings_.max_param_age_ns;
    param_age_timer_ = timers_.arm(due, 0, 0, false);
    params_fresh_ = 1;
    param_age_armed_ = 1;
    param_age_deadline_ns_ = due;
  }
  // The periodic flatten step, while an operator flatten runs.
  void arm_flatten_timer(int64_t now) noexcept {
    if (flatten_timer_ != kNoTimer || settings_.flatten_interval_ns <= 0) return;
    flatten_timer_ = timers_.arm(now + settings_.flatten_interval_ns,
                                 timer_period(settings_.flatten_interval_ns), 0, true);
  }
  void cancel_flatten_timer() noexcept {
    timers_.cancel(flatten_timer_);
    flatten_timer_ = kNoTimer;
  }
  // The one-shot slow-tier publication timer.
  uint32_t arm_slow_timer(int64_t due) noexcept {
    return timers_.arm(due, 0, kSlowTimerTag, false);
  }
  uint32_t ack_timer() const noexcept { return ack_timer_; }
  uint32_t flatten_timer() const noexcept { return flatten_timer_; }
  uint32_t param_age_timer() const noexcept { return param_age_timer_; }
  bool param_age_armed() const noexcept { return param_age_armed_ != 0; }
  int64_t param_age_deadline_ns() const noexcept { return param_age_deadline_ns_; }
  uint8_t flatten_state() const noexcept { return flatten_state_; }
  const FlattenState& flatten() const noexcept { return flatten_; }
  PerpBook& perp_book() noexcept { return perp_; }
  uint64_t fundings_not_booked() const noexcept { return fundings_.not_booked; }
  // ---- Flatten (engine_flatten.hpp).
  // Control kind 9: every instrument (kNoInstrumentIndex) or one; slippage <= 0 takes the
  // configured one.
  void start_flatten(uint32_t target, int64_t slippage_bps) noexcept;
  // One round of slices.
  void flatten_pass() noexcept;
  // Ends the flatten with outcome 2 (flat), 3 (gave up) or 4 (stopped by a resume).
  void finish_flatten(uint8_t outcome) noexcept;
  void set_flatten_state(uint8_t state) noexcept { flatten_state_ = state; }

  // ---- Quotes waiting for order tokens.
  // False when the instrument is outside the table's range or already waits.
  bool enqueue_quote_waiter(uint32_t instrument) noexcept {
    if (instrument >= kQuoteWaitSlots || quote_waiting_[instrument] != 0) return false;
    quote_waiting_[instrument] = 1;
    quote_wait_[quote_wait_tail_++ & (kQuoteWaitSlots - 1)] = static_cast<uint16_t>(instrument);
    return true;
  }
  bool quote_waiters_pending() const noexcept { return quote_wait_head_ != quote_wait_tail_; }
  uint64_t quote_waiters() const noexcept { return quote_wait_tail_ - quote_wait_head_; }
  bool quote_waiting(uint32_t instrument) const noexcept {
    return instrument < kQuoteWaitSlots && quote_waiting_[instrument] != 0;
  }
  // Requotes waiting instruments while tokens above the reserve are available, taking
  // no more entries than the queue held on entry.
  void drain_quote_waiters() noexcept {
    const int64_t now = engine_now();
    const auto reserve = static_cast<uint64_t>(settings_.quotes.quote_token_reserve);
    if (order_tokens(now) <= reserve) return;
    uint64_t k = quote_wait_tail_ - quote_wait_head_;
    while (k-- > 0 && quote_wait_head_ != quote_wait_tail_) {
      if (order_tokens(now) <= reserve) break;
      const uint16_t inst = quote_wait_[quote_wait_head_++ & (kQuoteWaitSlots - 1)];
      quote_waiting_[inst] = 0;
      if (may_requote(inst, now)) requote(inst);
    }
    flush_outbound();
  }
  // Whole order tokens the bucket would hold at now (the level is not changed).
  uint64_t order_tokens(int64_t now) const noexcept {
    if (!bucket_.enabled()) return UINT64_MAX;
    const int64_t t = bucket_.whole_tokens(now);
    return t <= 0 ? 0 : static_cast<uint64_t>(t);
  }
  void set_order_token_level(int64_t micro_tokens, int64_t refill_ns) noexcept {
    bucket_.set_level(micro_tokens, refill_ns);
  }
  bool order_bucket_on() const noexcept { return bucket_.enabled(); }
  OrderTokenBucket& order_bucket() noexcept { return bucket_; }

  // ---- Quoting gate and the state it reads.
  bool quoting_gate() const noexcept {
    return quoting_switch_ != 0 && (reconciling_mask_ | unreconciled_mask_) == 0 &&
           awaiting_params_ == 0 && (kill_flags_.load(std::memory_order_relaxed) & 1u) == 0;
  }
  void set_quoting_switch(bool on) noexcept { quoting_switch_ = on ? 1 : 0; }
  void set_awaiting_params(bool on) noexcept { awaiting_params_ = on ? 1 : 0; }
  void set_reconcile_masks(uint32_t reconciling, uint32_t unreconciled) noexcept {
    reconciling_mask_ = reconciling;
    unreconciled_mask_ = unreconciled;
  }
  void set_instrument_pulled(uint32_t instrument, bool pulled) noexcept {
    if (instrument < kMaxInstruments) pulled_instruments_[instrument] = pulled ? 1 : 0;
  }
  void set_venue_pulled(uint32_t venue, bool pulled) noexcept {
    if (venue >= 32) return;
    pulled_venues_ = pulled ? (pulled_venues_ | (1u << venue)) : (pulled_venues_ & ~(1u << venue));
  }
  void set_no_orders_before(uint32_t venue, int64_t ns) noexcept {
    if (venue < 8) no_orders_before_ns_[venue] = ns;
  }

  // ---- Strategy results.
  // A hook failure: the engine-disabled bit, the StrategyError kill switch, and the stop
  // when the program asks for it.
  void strategy_failed(bool stop) noexcept {
    if ((kill_flags_.fetch_or(1u, std::memory_order_acq_rel) & 1u) == 0) ++kill_trips_;
    kill_switch(KillReason::StrategyError, false);
    if (stop) request_stop();
  }
  // Gate conditions 1 and 3 for one instrument: what a hook sees as "quoting allowed".
  bool quoting_allowed(uint32_t instrument) const noexcept {
    if (!quoting_gate() || instrument >= instruments_.count) return false;
    const uint32_t venue = instruments_.instruments[instrument].venue;
    const uint32_t bit = venue_kill_bit(venue);
    return (kill_flags_.load(std::memory_order_relaxed) & bit) == 0;
  }
  // The strategy's wanted quotes, sent only through the full gate. False when gated.
  bool submit_wanted_quotes(uint32_t instrument, const WantedQuotes& wanted) noexcept {
    const int64_t now = engine_now();
    if (instrument >= instruments_.count ||
        !may_requote(static_cast<uint16_t>(instrument), now)) {
      return false;
    }
    counter_add(noops_.wanted_sets);
    quotes_.apply_wanted(*this, instruments_.instruments[instrument], wanted, now);
    flush_outbound();
    return true;
  }
  // Pulls every quote of the instrument (no gate applies); the caller flushes.
  void cancel_instrument_quotes(uint32_t instrument) noexcept {
    counter_add(noops_.quote_cancels);
    if (instrument >= instruments_.count) return;
    (void)engine_now();
    quotes_.cancel_all(*this, instruments_.instruments[instrument]);
  }

  // ---- Orders (engine_orders.hpp).
  // A new order through the account choice and every risk check; flatten skips the
  // position-dependent checks of a reduce-only liquidation.
  OrderResult send_new(const OrderRequest& request, bool flatten) noexcept;
  // Low byte the reason (0 accepted), high byte 1 when accepted.
  uint16_t send_replace(uint32_t slot, int64_t price, int64_t qty) noexcept;
  uint16_t cancel_order(uint32_t slot) noexcept;
  // A prepared message of at most 192 bytes onto the outbound batch.
  bool queue_message(const void* message) noexcept;
  // Sends the batch; a transport that cannot take it all trips TransportFull.
  void flush_outbound() noexcept;
  const QuoteManager<Engine>& quotes() const noexcept { return quotes_; }
  const OrderTable& orders() const noexcept { return orders_; }
  const RiskState& risk() const noexcept { return risk_; }

  // ---- Order lifecycle from venue events (engine_lifecycle.hpp).
  void on_order_ack(const uint8_t* msg) noexcept;       // type 5
  void on_reject(const uint8_t* msg) noexcept;          // type 6
  void on_order_canceled(const uint8_t* msg) noexcept;  // type 7
  void on_cancel_reject(const uint8_t* msg) noexcept;   // type 8
  void on_order_status(const uint8_t* msg) noexcept;    // type 10
  // The ack-timeout timer: cancels orders the venue has not acknowledged in time.
  void sweep_ack_timeouts(int64_t now) noexcept;
  // Everything that follows from a changed order view; event is the message that
  // caused it (null without one), from_fill set by fill booking.
  void after_order_update(OrderView& view, const uint8_t* event, bool from_fill) noexcept;
  // The order records of a view to the store ring.
  void publish_order(const OrderView& view) noexcept;
  // The row of a replace's new client id, while the slot still holds it as its pending id:
  // PendingNew at the send, terminal where it ends without taking the order over.
  void publish_replacement(const OrderSlot& slot, OrderState state,
                           uint8_t reject_reason = 0) noexcept;

  // ---- Fill booking, positions and balances (engine_fills.hpp).
  void handle_fill(const uint8_t* msg) noexcept;        // type 9
  void on_position_event(const uint8_t* msg) noexcept;  // type 11
  void on_balance_report(const uint8_t* msg) noexcept;  // type 28
  // A venue's position of one instrument (also the reconcile snapshot's).
  void on_position_report(uint32_t instrument, uint8_t venue, int64_t qty, int64_t entry) noexcept;
  // The fill record and then the instrument's position record; event null for a fill
  // learned from an order status. estimate_settled: the part of qty a status estimate
  // booked before.
  void publish_fill(uint32_t instrument, uint8_t side, int64_t price, int64_t qty,
                    int64_t qty_booked, int64_t fee_booked, uint8_t fee_kind, const OrderView& view,
                    const FillEvent* event, int64_t estimate_settled = 0) noexcept;
  void publish_position(uint32_t instrument) noexcept;
  const LifecycleState& lifecycle() const noexcept { return lifecycle_; }
  // -- lifecycle helpers: further member functions of engine_lifecycle.hpp go here.
  // The slot's balance reservation brought in line with the view (fill booking calls it
  // with the fill's venue time).
  void update_reservation(const OrderView& view, int64_t venue_ns) noexcept;
  // Set by reconcile from its start record: the venue replayed its executions first.
  void set_executions_replayed(bool replayed) noexcept;
  void note_quote_presence(const OrderView& view, int64_t now) noexcept;
  void book_status_fill(const OrderView& view, int64_t venue_ns) noexcept;
  void cancel_unknown_live(const OrderView& view, const uint8_t* event) noexcept;
  void request_venue_reconcile(const OrderView& view) noexcept;
  void report_venue_reject(const OrderView& view, const uint8_t* msg) noexcept;
  // The live slot of the event's client order id; kNoSlot after passing an order that is
  // not live on as Ignored.
  uint32_t find_event_order(const uint8_t* msg, OrderView& view) noexcept;
  // An event (order event or fill) whose instrument is not that of the order its id found
  // (the live slot, else the retired entry in the view): a WARN, and the view emptied as
  // for an id of no order. False when they agree or the event names no instrument.
  bool event_names_other_instrument(const uint8_t* msg, uint64_t client_id, uint32_t slot,
                                    OrderView& view) noexcept;
  // -- end of lifecycle helpers
  // -- fill helpers: further member functions of engine_fills.hpp go here.
  // The first balance report turns tracking on and reserves every working order.
  void start_balance_tracking() noexcept;
  // The session loss limit: trips the kill switch with MaxLoss once.
  void check_loss_limit() noexcept;
  // Steps of handle_fill: the order the fill belongs to, its booking, the strategy.
  void attribute_fill(const FillEvent& fill, OrderView& view) noexcept;
  // The fill names a venue order id, and the order its client id finds (live, else
  // retired) holds another one. An order that holds none yet, or a pending replacement's
  // fill, is never another's.
  bool fill_names_other_venue_order(const FillEvent& fill) noexcept;
  FillBooked book_fill(const FillEvent& fill, OrderView& view) noexcept;
  void fill_to_strategy(const FillEvent& fill, const FillBooked& booked) noexcept;
  // -- end of fill helpers
  // ---- Reconcile gating (engine_reconcile.hpp).
  // -- reconcile: declarations of engine_reconcile.hpp go here.
  void on_reconcile(const uint8_t* msg) noexcept;  // type 15
  void reconcile_start(const uint8_t* msg, uint8_t venue) noexcept;
  void reconcile_order_row(const uint8_t* msg) noexcept;
  void reconcile_position_row(const uint8_t* msg, uint8_t venue) noexcept;
  void reconcile_end(const uint8_t* msg, uint8_t venue) noexcept;
  // At the end that leaves no venue reconciling or unreconciled: the quotes a start
  // pulled come back where quoting may go on, or their wish is dropped.
  void requote_after_reconcile() noexcept;
  // A kind-9 store record: an order row the engine does not hold (flags 0), the end, or
  // the confirmed cancel (an order event) of an order it never held.
  void store_listed_order(const uint8_t* msg, uint8_t flags) noexcept;
  uint32_t reconciling_mask() const noexcept { return reconciling_mask_; }
  uint32_t unreconciled_mask() const noexcept { return unreconciled_mask_; }
  const ReconcileCutoff& reconcile_cutoff(uint8_t venue) const noexcept {
    return reconcile_cutoffs_[venue];
  }
  const ReconcileStats& reconcile_stats() const noexcept { return reconcile_; }
  // -- end of reconcile
  const FillBookingState& fill_booking() const noexcept { return fill_state_; }

  // ---- What the quote manager and the risk checks read of the engine.
  const OrderSlot& order_slot(uint32_t slot) const noexcept { return orders_.slot(slot); }
  bool order_live(uint32_t slot) const noexcept { return orders_.is_live(slot); }
  uint32_t find_slot(uint64_t client_id) const noexcept { return orders_.find_id(client_id); }
  int64_t position_qty(uint32_t instrument) const noexcept { return position(instrument).position; }
  int64_t open_qty(uint32_t instrument, uint8_t side) const noexcept {
    return orders_.open_qty(instrument, side);
  }
  int32_t working_orders(uint32_t instrument) const noexcept { return orders_.working(instrument); }
  int64_t best_own_price(uint32_t instrument, uint8_t side) const noexcept {
    return orders_.best_price(instrument, side);
  }
  bool balance_check_active() const noexcept { return assets_.balance_check_applies(); }
  bool pools_configured() const noexcept { return pools_.any; }
  const PoolPrimaries& pool_primaries() const noexcept { return pools_; }
  uint32_t pool_rotation(uint8_t venue) const noexcept {
    return venue < 8 ? pool_rotation_[venue] : 0;
  }
  uint32_t private_down_mask() const noexcept { return private_down_mask_; }
  uint8_t choose_account(const OrderRequest& request, const Instrument& instrument) noexcept {
    return ::quovix::choose_account(*this, request, instrument);
  }
  bool check_balance(uint32_t instrument, uint8_t account, uint8_t side, bool market,
                     int64_t price, int64_t qty, int64_t reserved, bool reduce_only,
                     int64_t same_side_open) const noexcept {
    if (instrument >= instruments_.count) return false;
    const int64_t p = market ? market_mid(instrument) : price;
    return ::quovix::check_balance(assets_, instruments_.instruments[instrument], account, side,
                                   p, qty, reserved, reduce_only, position_qty(instrument),
                                   same_side_open);
  }
  const AssetTable& asset_table() const noexcept { return assets_; }
  const RiskLimits& risk_limits() const noexcept { return settings_.risk; }
  RiskState& risk_state() noexcept { return risk_; }
  // The mid of a valid, two-sided, uncrossed book, else 0.
  int64_t market_mid(uint32_t instrument) const noexcept {
    if (instrument >= instruments_.count) return 0;
    const L2Book& b = books_[instrument];
    if (b.valid == 0 || !b.two_sided() || b.bids.best().price >= b.asks.best().price) return 0;
    return l2_mid(b.bids.best().price, b.asks.best().price);
  }
  int64_t feed_lag_hold_until(uint8_t venue) const noexcept {
    return venue < kFeedLagVenues ? feed_lag_[venue].hold_until : 0;
  }
  // Caps apply with a gross or net limit, or (several settlement currencies) a loss limit.
  bool exposure_caps_on() const noexcept {
    const RiskLimits& r = settings_.risk;
    const bool caps = r.max_gross_notional > 0 || r.max_net_notional > 0;
    return portfolio_.multi_currency() ? caps || r.max_loss > 0 : caps;
  }
  bool fx_conversion_on() const noexcept { return portfolio_.multi_currency() && exposure_caps_on(); }
  uint8_t currency_index(uint32_t instrument) const noexcept {
    return portfolio_.currency_of(instrument);
  }
  FxSource fx_source(uint8_t currency) const noexcept {
    FxSource out;
    if (currency >= kPortfolioCurrencies) return out;
    for (uint32_t i = 0; i < instruments_.count && i < kMaxInstruments; ++i) {
      if (fx_source_[i] == currency + 1) {
        out.instrument = static_cast<int32_t>(i);
        out.inverted = fx_inverted_[currency] != 0;
        break;
      }
    }
    return out;
  }
  int64_t stale_fx_ns() const noexcept { return settings_.stale_fx_ns; }
  // 1-based underlying of the instrument; 0 = none.
  uint8_t underlying_of(uint32_t instrument) const noexcept {
    return instrument < kMaxInstruments ? underlyings_.slot_of[instrument] : 0;
  }
  int64_t underlying_max_net(uint8_t u) const noexcept {
    return u >= 1 && u <= underlyings_.count ? underlyings_.max_net[u - 1] : 0;
  }
  std::span<const uint32_t> underlying_members(uint8_t u) const noexcept {
    if (u < 1 || u > underlyings_.count) return {};
    const uint16_t a = underlyings_.first[u - 1];
    const uint16_t b = underlyings_.first[u];
    return {underlying_members_ + a, static_cast<std::size_t>(b > a ? b - a : 0)};
  }
  // The session's underlying limits, before the engine thread starts.
  void set_underlyings(const UnderlyingLimits& limits) noexcept {
    underlyings_ = limits;
    for (uint32_t i = 0; i < kMaxInstruments; ++i) {
      underlying_members_[i] = limits.instruments[i] < 0 ? 0 : static_cast<uint32_t>(limits.instruments[i]);
    }
  }
  int64_t feed_lag_limit_ns() const noexcept {
    return static_cast<int64_t>(settings_.risk.max_feed_lag_ms) * 1'000'000;
  }
  // The account's published rate view with the orders still in its ring and the engine's
  // own tokens; budget unknown while no consistent copy could be had.
  AccountRateView account_rate_view(uint8_t account) const noexcept {
    AccountRateView v{};
    const AccountRateBlock* block = account < 8 ? transport_.rate_view(account) : nullptr;
    if (block == nullptr || !block->try_read(v) || v.budget_known == 0) {
      std::memset(&v, 0, sizeof v);
    } else {
      const uint64_t sent = in_flight_[account];
      const int64_t queued = sent > v.orders_taken ? static_cast<int64_t>(sent - v.orders_taken) : 0;
      for (uint32_t w = 0; w < 3; ++w) {
        if (v.windows[w].limit > 0) v.windows[w].used += queued;
      }
    }
    const int64_t now = step_time_valid_ != 0 ? step_time_ : clock_.now();
    v.tokens = bucket_.enabled() ? bucket_.whole_tokens(now) : INT64_MAX;
    v.ns_to_token = bucket_.ns_until_token(now);
    return v;
  }
  bool store_enabled() const noexcept { return store_.ring != nullptr; }
  bool store_write(const void* record, uint32_t length) noexcept {
    if (store_.write(record, length)) return true;
    if (store_.ring != nullptr) counter_add(counters_.store_dropped);
    return false;
  }
  void count_risk_reject(RejectReason reason) noexcept {
    counter_add(counters_.risk_rejects);
    const auto r = static_cast<uint8_t>(reason);
    if (r < kRejectCodes) counter_add(counters_.risk_rejects_by_code[r]);
  }

  // ---- Books, prices, positions.
  const L2Book& book(uint32_t instrument) const noexcept { return books_[instrument]; }
  const PriceRecord& price_record(uint32_t instrument) const noexcept {
    return prices_[instrument < kPriceRecords ? instrument : 0];
  }
  const Position& position(uint32_t instrument) const noexcept {
    return portfolio_.position(instrument < kPortfolioInstruments ? instrument : 0);
  }
  const Portfolio& portfolio() const noexcept { return portfolio_; }
  // Quantity of the engine's own working orders of one side (0 buy, 1 sell).
  int64_t working_qty(uint32_t instrument, uint32_t side) const noexcept {
    return orders_.open_qty(instrument, static_cast<uint8_t>(side));
  }
  bool fx_valid(uint8_t currency) const noexcept {
    return currency < kPortfolioCurrencies && fx_valid_[currency] != 0;
  }

  // ---- Feed lag and latency.
  const FeedLagMonitor& feed_lag(uint32_t venue) const noexcept {
    return feed_lag_[venue < kFeedLagVenues ? venue : 0];
  }
  const LatencyHistogram& latency(Latency h) const noexcept {
    return latency_[static_cast<uint8_t>(h)];
  }
  // The quoting decision of this step, for the strategy and serialize histograms.
  void mark_decision() noexcept {
    hook_end_stamp_ = raw_stamp();
    hook_mark_ = 1;
  }
  // Clock ticks (or ns without a TSC mapping) as ns.
  uint64_t ticks_to_ns(uint64_t ticks) const noexcept {
    if constexpr (requires { clock_.has_tsc(); clock_.slope_q32(); }) {
      if (clock_.has_tsc() && clock_.slope_q32() != 0) {
        return static_cast<uint64_t>((static_cast<unsigned __int128>(ticks) * clock_.slope_q32()) >>
                                     32);
      }
    }
    return ticks;
  }
  static uint64_t clock_stamp(const void* clock) noexcept {
    const Clock& c = *static_cast<const Clock*>(clock);
    if constexpr (requires { c.raw_now(); }) {
      return c.raw_now();
    } else {
      return static_cast<uint64_t>(c.now());
    }
  }
  // The clock's raw reading: TSC ticks with a mapping, else ns.
  uint64_t raw_stamp() const noexcept {
    if constexpr (requires { clock_.raw_now(); }) {
      return clock_.raw_now();
    } else {
      return static_cast<uint64_t>(clock_.now());
    }
  }

  // ---- Parameter updates.
  const EngineMarketStats& market_stats() const noexcept { return market_; }
  const uint8_t* latest_param_update() const noexcept { return latest_param_; }
  bool params_stale() const noexcept { return awaiting_params_ != 0; }
  const StoreSink& store() const noexcept { return store_; }

  // ---- Kill switch.
  // Callers set bit 0 of kill_flags first and count the trip; see journal_overflow.
  // ---- Kill switch, venue kills and pulls (engine_kill.hpp).
  // Callers set bit 0 of kill_flags first and count the trip; see journal_overflow.
  void kill_switch(KillReason reason, bool stopping) noexcept;
  // Latches bit 0, counts the trip and runs the kill switch; false (nothing done) when the
  // switch was latched already.
  bool trip_kill(KillReason reason) noexcept {
    if ((kill_flags_.fetch_or(1u, std::memory_order_acq_rel) & 1u) != 0) return false;
    ++kill_trips_;
    kill_switch(reason, false);
    return true;
  }
  // One venue out of the market; the engine-wide switch when no venue is left.
  void kill_venue(uint32_t venue, KillReason reason) noexcept;
  // Cancels every instrument's quotes, then flushes.
  void pull_quotes() noexcept;
  // Cancels every acknowledged working order, then flushes.
  void cancel_all() noexcept;
  void pull_instrument(uint32_t instrument) noexcept;
  // The engine clock as the step time.
  int64_t refresh_now() noexcept {
    step_time_ = clock_.now();
    return step_time_;
  }
  uint64_t venue_kills() const noexcept { return venue_kills_; }
  KillReason venue_kill_reason(uint32_t venue) const noexcept {
    return static_cast<KillReason>(venue_kill_reasons_[venue_kill_slot(venue)]);
  }
  uint64_t kill_records_written() const noexcept { return kill_records_written_; }
  uint64_t kill_records_dropped() const noexcept { return kill_records_dropped_; }
  const EngineControlStats& control_stats() const noexcept { return control_; }
  bool instrument_pulled(uint32_t i) const noexcept {
    return i < kMaxInstruments && pulled_instruments_[i] != 0;
  }
  uint32_t pulled_venues() const noexcept { return pulled_venues_; }
  bool quoting_switch() const noexcept { return quoting_switch_ != 0; }
  uint32_t kill_flags() const noexcept { return kill_flags_.load(std::memory_order_relaxed); }
  KillReason kill_reason() const noexcept {
    return static_cast<KillReason>(kill_reason_.load(std::memory_order_relaxed));
  }
  int64_t kill_ns() const noexcept { return kill_ns_.load(std::memory_order_relaxed); }
  uint64_t kill_trips() const noexcept { return kill_trips_; }
  uint64_t kill_count() const noexcept { return kill_count_; }

  // ---- Publication (engine_publish.hpp).
  // -- publication: declarations and inline members of engine_publish.hpp go here.
  // The run loop's periodic step: aged reject repeats flushed, the latency summary
  // computed and published, the status block rebuilt, a statistics record journaled.
  void publish_periodic(int64_t now) noexcept;
  // Rebuilds the status block from the engine's state and the given summary and publishes
  // it; advances the presence times and the sides' obstacle start times as it goes.
  void build_status(const LatencySummary& summary) noexcept;
  // build_status with the last published summary.
  void republish_status() noexcept;
  // What a change the block shows at once calls: kill, venue kill, control, flatten end.
  void publish_status() noexcept { republish_status(); }
  void read_status(EngineStatus& out) const noexcept { status_.read(out); }
  const Seqlocked<EngineStatus>& status() const noexcept { return status_; }
  void read_latency_summary(LatencySummary& out) const noexcept { summary_.read(out); }
  const Seqlocked<LatencySummary>& latency_summary() const noexcept { return summary_; }
  // Plain reads of the live fields, from any thread: a few events may separate the values.
  EngineCounters counters() const noexcept {
    EngineCounters out;
    copy_words_out(&out, reinterpret_cast<const uint64_t*>(&counters_), sizeof out / 8);
    out.last_kill_reason = static_cast<uint8_t>(kill_reason());
    out.last_kill_ns = kill_ns();
    // The session's PnL, in the reporting currency with several settlement currencies.
    const bool multi = portfolio_.multi_currency();
    out.realized = multi ? portfolio_.reporting(PnlTerm::Realized) : portfolio_.realized_total();
    out.unrealized =
        multi ? portfolio_.reporting(PnlTerm::Unrealized) : portfolio_.unrealized_total();
    out.fees = multi ? portfolio_.reporting(PnlTerm::Fees) : portfolio_.fees_total();
    out.funding = portfolio_.funding_total_reported();
    const LatencyHistogram& t2t = latency_[static_cast<uint8_t>(Latency::tick_to_trade)];
    out.tick_to_trade_p50_ns = t2t.percentile(0.5);
    out.tick_to_trade_p99_ns = t2t.percentile(0.99);
    return out;
  }
  int64_t last_publish_ns() const noexcept { return last_publish_ns_; }
  // Where each instrument side's obstacle stands (instrument id < 256, side 0 bid).
  const SideObstacleState& side_obstacle(uint32_t instrument, uint32_t side) const noexcept {
    return obstacles_[instrument < kMaxInstruments ? instrument : 0][side & 1u];
  }
  // -- end of publication

  // ---- Clock.
  // The step time inside a step, a firing, the start or the stop; the clock otherwise.
  int64_t engine_now() noexcept {
    if (step_time_valid_ != 0) return step_time_;
    step_time_ = clock_.now();
    return step_time_;
  }
  bool step_time_valid() const noexcept { return step_time_valid_ != 0; }
  int64_t step_time() const noexcept { return step_time_; }
  // A published calibration, applied now; also the operator's recalibrate command.
  CalibrationOutcome check_calibration() noexcept {
    const CalibrationOutcome o = clock_.poll_calibration();
    if (o == CalibrationOutcome::stepped) {
      log_clock_step(clock_.last_offset_ns(), clock_.step_threshold_ns());
    } else if (o == CalibrationOutcome::ignored) {
      log_calibration_ignored();
    }
    return o;
  }
  static void log_clock_step(int64_t offset_ns, int64_t threshold_ns) noexcept {
    QUOVIX_LOG_WARN("TSC recalibration stepped the engine clock by {} ns (threshold {} ns)",
                    offset_ns, threshold_ns);
  }
  static void log_calibration_ignored() noexcept {
    QUOVIX_LOG_WARN("ignoring a published TSC calibration without a TSC mapping");
  }

  // ---- Observation.
  const EngineSettings& settings() const noexcept { return settings_; }
  const InstrumentTable& instruments() const noexcept { return instruments_; }
  uint64_t events_stepped() const noexcept { return counter_load(counters_.events); }
  uint64_t journal_sequence() const noexcept { return journal_seq_; }
  bool journal_ok() const noexcept { return journal_ok_ != 0; }
  uint64_t noops(uint8_t type) const noexcept {
    return type < kEngineEventTypes ? counter_load(noops_.by_type[type]) : 0;
  }
  const EngineNoops& noop_counts() const noexcept { return noops_; }
  EngineIdleStats idle_stats() const noexcept {
    EngineIdleStats out;
    copy_words_out(&out, reinterpret_cast<const uint64_t*>(&idle_), sizeof out / 8);
    return out;
  }
  uint32_t idle_passes() const noexcept {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(idle_passes_))
        .load(std::memory_order_relaxed);
  }
  bool busy() const noexcept { return busy_ != 0; }
  bool session_started() const noexcept { return session_started_ != 0; }
  bool session_ended() const noexcept { return session_ended_ != 0; }
  uint64_t receive_stamp() const noexcept { return receive_stamp_; }
  uint64_t decode_end_stamp() const noexcept { return decode_end_stamp_; }

 private:
  static constexpr uint8_t kFlattenWorking = 1;

  void run_loop(InlinePollFn fn, void* ctx) noexcept {
    if (settings_.cpu >= 0) pin_engine_thread(settings_.cpu);
    name_engine_thread();
    warm_up();
    start_session();
    for (;;) {
      if (stop_requested()) {
        stop_sequence();
        return;
      }
      uint64_t work = fn != nullptr ? fn(ctx) : 0;
      work += pass();
      if (work > 0) {
        set_idle_passes(0);
        continue;
      }
      idle(fn != nullptr);
    }
  }

  uint64_t pass() noexcept {
    busy_ = 1;
    uint64_t stepped = 0;
    const uint32_t limit = settings_.max_events_per_step;
    while (stepped < limit) {
      const uint8_t* m = feed_.next();
      if (m == nullptr) break;
      step(m);
      feed_.consume();
      ++stepped;
    }
    (void)check_calibration();
    const int64_t now = clock_.now();
    const uint32_t fired = timers_.run_due(now, *this);
    if (now - last_publish_ns_ >= settings_.publish_interval_ns) publish_periodic(now);
    busy_ = 0;
    return stepped + fired;
  }

  void idle(bool inline_mode) noexcept {
    // spin_mode "busy" owns its CPU: no PAUSE, which in a guest can exit to the host and,
    // measured, slowed the venue thread's encode and send by a third.
    if (settings_.adaptive_idle == 0) {
      set_idle_passes(idle_passes_ + 1);
      return;
    }
    if (idle_passes_ < settings_.idle_spin_threshold) {
      set_idle_passes(idle_passes_ + 1);
      __builtin_ia32_pause();
      return;
    }
    if (inline_mode) {
      if (settings_.inline_idle_sleep_ns > 0) {
        counter_add(idle_.inline_sleeps);
        sleep_engine_thread(settings_.inline_idle_sleep_ns);
      }
      return;
    }
    const int64_t now = clock_.now();
    int64_t deadline = now + settings_.idle_wait_max_ns;
    if (settings_.publish_interval_ns > 0) {
      deadline = std::min(deadline, last_publish_ns_ + settings_.publish_interval_ns);
    }
    deadline = timers_.earliest_due(now, deadline);
    if (now >= deadline) return;
    std::atomic<uint32_t>& word = feed_.word();
    word.exchange(1, std::memory_order_seq_cst);
    if (feed_.any_pending() || stop_requested()) {
      word.store(0, std::memory_order_seq_cst);
      counter_add(idle_.aborted_sleeps);
      return;
    }
    counter_add(idle_.futex_waits);
    const FutexWaitResult r = futex_wait(&word, 1, deadline - now, feed_.shared());
    if (r == FutexWaitResult::woken) counter_add(idle_.futex_wakes);
    if (r == FutexWaitResult::timed_out) counter_add(idle_.futex_timeouts);
    if (r == FutexWaitResult::changed) counter_add(idle_.futex_changed);
    word.store(0, std::memory_order_seq_cst);
  }
  void set_idle_passes(uint32_t n) noexcept {
    std::atomic_ref<uint32_t>(idle_passes_).store(n, std::memory_order_relaxed);
  }

  void enter_step_time(int64_t now) noexcept {
    step_time_ = now;
    step_time_valid_ = 1;
    receive_stamp_ = 0;
    decode_end_stamp_ = 0;
    hook_end_stamp_ = 0;
    hook_mark_ = 0;
    t2t_recorded_ = 0;
  }

  // While the gate differs from before, run the quoting cycle and send the batch.
  void settle_gate(bool before) noexcept {
    for (bool now = quoting_gate(); now != before; now = quoting_gate()) {
      strategy_->run_quoting_cycle(*this);
      flush_outbound();
      before = now;
    }
  }

  // ---- Journal.
  // A session marker with the next sequence; restarts the time chain on success.
  bool journal_marker(SessionMarkerKind kind, int64_t now) noexcept {
    const uint64_t seq = journal_seq_++;
    uint8_t* p = journal_->reserve(sizeof(SessionMarker));
    if (p == nullptr) {
      counter_add(counters_.journal_dropped);
      journal_ok_ = 0;
      return false;
    }
    SessionMarker m{};
    m.length = sizeof m;
    m.type = static_cast<uint8_t>(EventType::SessionMarker);
    m.version = kEventVersion;
    m.venue = kNoVenueIndex;
    m.flags = 0x01;
    m.instrument = kNoInstrumentIndex;
    m.sequence = seq;
    m.time_ns = now;
    m.kind = kind;
    std::memcpy(p, &m, sizeof m);
    journal_->commit();
    journal_last_ns_ = now;
    journal_ok_ = 1;
    return true;
  }
  // A consumed message or timer event, preceded by a time-base marker when the chain
  // is broken or the delta does not fit 32 bits.
  void journal_consumed(const uint8_t* msg, int64_t now) noexcept {
    int64_t delta = now - journal_last_ns_;
    if (journal_ok_ == 0 || delta < INT32_MIN || delta > INT32_MAX) {
      if (!journal_marker(SessionMarkerKind::time_base, now)) {
        journal_overflow();
        return;
      }
      delta = 0;
    }
    const uint32_t length = load_u32_at(msg, 0);
    const uint64_t seq = journal_seq_++;
    uint8_t* p = journal_->reserve(length);
    if (p == nullptr) {
      counter_add(counters_.journal_dropped);
      journal_overflow();
      return;
    }
    std::memcpy(p, msg, length);
    const auto d32 = static_cast<int32_t>(delta);
    std::memcpy(p + kEventJournalDeltaAt, &d32, sizeof d32);
    std::memcpy(p + kEventJournalSeqAt, &seq, sizeof seq);
    p[7] = static_cast<uint8_t>((p[7] & ~kJournalMarks) | kJournalFlagConsumed);
    journal_->commit();
    journal_last_ns_ = now;
  }
  // A lost journal record trips the kill switch once; later losses only count.
  void journal_overflow() noexcept {
    journal_ok_ = 0;
    (void)trip_kill(KillReason::JournalOverflow);
  }

  // ---- Dispatch: one table lookup over the type byte.
  template <Handler H>
  static void call(Engine& e, const uint8_t* msg) noexcept {
    (e.*H)(msg);
  }
  void dispatch(uint8_t type, const uint8_t* msg) noexcept {
    using Entry = void (*)(Engine&, const uint8_t*) noexcept;
    static constexpr Entry kHandlers[kEngineEventTypes] = {
        &call<&Engine::no_handler>,          // 0 wrap padding
        &call<&Engine::on_book>,             // 1 book update
        &call<&Engine::on_book>,             // 2 book snapshot
        &call<&Engine::on_top_of_book>,      // 3
        &call<&Engine::on_trade>,            // 4
        &call<&Engine::on_order_ack>,        // 5
        &call<&Engine::on_reject>,           // 6
        &call<&Engine::on_order_canceled>,   // 7
        &call<&Engine::on_cancel_reject>,    // 8
        &call<&Engine::handle_fill>,         // 9
        &call<&Engine::on_order_status>,     // 10
        &call<&Engine::on_position_event>,   // 11
        &call<&Engine::on_timer_event>,      // 12
        &call<&Engine::on_control>,          // 13
        &call<&Engine::on_link_state>,       // 14
        &call<&Engine::on_reconcile>,        // 15
        &call<&Engine::no_handler>,          // 16 latency summary
        &call<&Engine::no_handler>,          // 17 new order command
        &call<&Engine::no_handler>,          // 18 cancel command
        &call<&Engine::no_handler>,          // 19 replace command
        &call<&Engine::no_handler>,          // 20 level-3 add
        &call<&Engine::no_handler>,          // 21 level-3 execute
        &call<&Engine::no_handler>,          // 22 level-3 delete
        &call<&Engine::no_handler>,          // 23 level-3 replace
        &call<&Engine::on_ticker>,           // 24
        &call<&Engine::no_handler>,          // 25 session marker
        &call<&Engine::on_param_update>,     // 26
        &call<&Engine::on_funding>,          // 27
        &call<&Engine::on_balance_report>,   // 28
        &call<&Engine::on_mark_price>,       // 29
    };
    kHandlers[type](*this, msg);
  }
  void no_handler(const uint8_t*) noexcept {}

  // Book events, types 1 and 2: the instrument's book, then the strategy's on_book hook.
  void on_book(const uint8_t* msg) noexcept {
    const auto& ev = *reinterpret_cast<const BookEvent*>(msg);
    const uint32_t inst = ev.header.instrument;
    if (inst >= instruments_.count) return;
    L2Book& b = books_[inst];
    if (!b.apply(ev)) {
      counter_add(noops_.malformed_books);
      return;
    }
    counter_add(counters_.book_updates);
    sample_feed_lag(*reinterpret_cast<const MarketDataHead*>(msg));
    const uint64_t start = raw_stamp();
    if (receive_stamp_ != 0) record_event_latency(start);
    check_book_event(inst, b);
    // A quoting strategy may answer with a burst of new orders: their index lines load
    // while the hook runs.
    orders_.prefetch_next_ids(4);
    if constexpr (requires { strategy_->on_book(*this, inst, b); }) {
      strategy_->on_book(*this, inst, b);
    }
    if constexpr (requires { strategy_->push_top_row(*this, inst, b); }) {
      strategy_->push_top_row(*this, inst, b);
    }
    record_strategy_latency(start);
    flush_outbound();
    // The next burst's index lines load while the engine waits for the next event.
    orders_.prefetch_next_ids(4);
  }
  // Mid, collar, revaluation, FX and the loss limit of a usable book; the crossed-book
  // pull of one that stays crossed or locked.
  void check_book_event(uint32_t inst, const L2Book& b) noexcept {
    const BookCheck check = check_book(b, step_time_, settings_.crossed_grace_ns);
    const uint8_t fx = fx_source_[inst];
    if (check != BookCheck::Usable) {
      if (fx != 0) fx_valid_[fx - 1] = 0;
      if (check == BookCheck::CrossedPull) {
        ++market_.crossed_pulls;
        pull_instrument(inst);
      }
      return;
    }
    const int64_t bid = b.bids.best().price;
    const int64_t ask = b.asks.best().price;
    const int64_t mid = l2_mid(bid, ask);
    if (inst < kPriceRecords) {
      update_price_record(prices_[inst], step_time_, mid, bid, ask, settings_.risk.price_collar_bps);
    }
    const Instrument& ins = instruments_.instruments[inst];
    // A fresh venue mark values the position; the mid then revalues nothing.
    if (inst < kPortfolioInstruments && !venue_mark_holds(inst)) {
      portfolio_.revalue_at_mid(inst, bid, ask, ins);
    }
    if (fx != 0) {
      const uint8_t c = static_cast<uint8_t>(fx - 1);
      if (c != 0) portfolio_.set_fx_rate(c, fx_rate_from_mid(mid, fx_inverted_[c] != 0));
      fx_valid_[c] = 1;
    }
    check_loss_limit();
  }
  // The venue's feed-lag monitor for a timed market-data message.
  void sample_feed_lag(const MarketDataHead& m) noexcept {
    const uint8_t v = m.header.venue;
    if (m.exchange_ns == 0 || (m.header.flags & kEventSnapshotFlag) != 0 || v >= kFeedLagVenues) {
      return;
    }
    FeedLagMonitor& mon = feed_lag_[v];
    if (mon.sample(step_time_, feed_lag_of(m.receive_ns, m.exchange_ns),
                   feed_lag_limit_ns())) {
      on_feed_lag(v, feed_lag_limit_ns());
    }
  }
  // A late-feed episode: quotes of the venue pulled (the hold keeps them off).
  void on_feed_lag(uint32_t venue, int64_t limit_ns) noexcept {
    const FeedLagMonitor& mon = feed_lag_[venue];
    if (mon.episodes == 1) {
      const int64_t late = mon.messages == 0 ? 0 : (mon.last_sample - mon.baseline()) / 1000;
      QUOVIX_LOG_WARN(
          "venue {} market data {} us late (max_feed_lag_ms {}): quotes pulled until it is back "
          "under for {} ms (first of this session; ctx.venue_health counts them)",
          venue, late, limit_ns / 1'000'000, 100);
    }
    (void)engine_now();
    for (uint32_t k = 0; k < instruments_.count; ++k) {
      const Instrument& ins = instruments_.instruments[k];
      if (ins.venue == venue && ins.id < instruments_.count) cancel_instrument_quotes(ins.id);
    }
    flush_outbound();
  }
  // Decode, book_apply and wire_to_book from the current event's stamps.
  void record_event_latency(uint64_t start) noexcept {
    const uint64_t r = receive_stamp_;
    const uint64_t p = decode_end_stamp_;
    if (p > r) {
      latency_[static_cast<uint8_t>(Latency::decode)].record(ticks_to_ns(p - r));
      latency_[static_cast<uint8_t>(Latency::book_apply)].record(
          ticks_to_ns(start > p ? start - p : 0));
    }
    latency_[static_cast<uint8_t>(Latency::wire_to_book)].record(
        ticks_to_ns(start > r ? start - r : 0));
  }
  // The handler from its start to the quoting decision, or to now without one.
  void record_strategy_latency(uint64_t start) noexcept {
    const uint64_t end = hook_mark_ != 0 ? hook_end_stamp_ : raw_stamp();
    latency_[static_cast<uint8_t>(Latency::strategy)].record(
        ticks_to_ns(end > start ? end - start : 0));
  }
  void on_top_of_book(const uint8_t* msg) noexcept { on_market_data(msg); }
  // Types 3 and 24: the feed-lag monitor and the event latencies only.
  void on_market_data(const uint8_t* msg) noexcept {
    sample_feed_lag(*reinterpret_cast<const MarketDataHead*>(msg));
    const uint64_t start = raw_stamp();
    if (receive_stamp_ != 0) record_event_latency(start);
    flush_outbound();
  }
  void on_trade(const uint8_t* msg) noexcept {
    if (load_u32_at(msg, 0) < sizeof(TradeEvent)) {
      ++market_.malformed;
      return;
    }
    const auto& t = *reinterpret_cast<const TradeEvent*>(msg);
    ++market_.trades;
    const uint32_t inst = t.head.header.instrument;
    const bool known = inst < instruments_.count;
    if (known && inst < kPriceRecords) {
      update_trade_price(prices_[inst], t.price, settings_.risk.fat_finger_bps);
    }
    sample_feed_lag(t.head);
    const uint64_t start = raw_stamp();
    if (receive_stamp_ != 0) record_event_latency(start);
    if (known) {
      if constexpr (requires { strategy_->push_trade_row(*this, inst, books_[inst], 0, 0, 0); }) {
        strategy_->push_trade_row(*this, inst, books_[inst], t.price, t.qty, t.side);
      }
      record_strategy_latency(start);
    }
    flush_outbound();
  }
  void on_control(const uint8_t* msg) noexcept;  // engine_control.hpp
  void on_link_state(const uint8_t* msg) noexcept;
  void write_kill_record(uint8_t venue, KillReason reason, bool venue_kill) noexcept;
  // Acknowledged orders of a venue (kNoVenueIndex: every venue) and, unless
  // kNoInstrumentIndex, of one instrument.
  void cancel_working(uint32_t venue, uint32_t instrument = kNoInstrumentIndex) noexcept;
  void on_ticker(const uint8_t* msg) noexcept { on_market_data(msg); }
  // Type 26: recorded, stored, applied to the strategy's parameter blocks, the age watch
  // re-armed and on_params called for every instrument it reached.
  void on_param_update(const uint8_t* msg) noexcept {
    if (load_u32_at(msg, 0) < kParamUpdateBytes) {
      ++market_.malformed;
      return;
    }
    ++market_.param_updates;
    std::memcpy(latest_param_, msg, kParamUpdateBytes);
    market_.param_update_ns = step_time_;
    const uint8_t origin = msg[68];
    if (origin == 1) market_.control_param_seq = load_u64_at(msg, 72);
    store_param_update(msg);
    ParamRange range;
    if constexpr (requires { strategy_->apply_param_update(msg, step_time_); }) {
      range = strategy_->apply_param_update(msg, step_time_);
    }
    if (settings_.max_param_age_ns > 0) {
      awaiting_params_ = 0;
      arm_param_age(step_time_);
    }
    if constexpr (requires { strategy_->request_slow_publish(*this); }) {
      strategy_->request_slow_publish(*this);
    }
    if constexpr (requires { strategy_->on_params(*this, range); }) {
      strategy_->on_params(*this, range);
    }
    flush_outbound();
    if (origin == 1) publish_status();
  }
  // The update as store record kind 7: its bytes 64..447 behind a store header.
  void store_param_update(const uint8_t* msg) noexcept {
    if (store_.ring == nullptr) return;
    alignas(64) uint8_t rec[kParamUpdateBytes];
    std::memset(rec, 0, 64);
    const uint32_t length = kParamUpdateBytes;
    std::memcpy(rec, &length, 4);
    rec[4] = 7;
    rec[5] = 1;
    rec[6] = kNoVenueIndex;
    std::memcpy(rec + 8, msg + 8, 4);
    std::memcpy(rec + 24, &step_time_, 8);
    std::memcpy(rec + 32, &step_time_, 8);
    std::memcpy(rec + 64, msg + 64, kParamUpdateBytes - 64);
    if (!store_.write(rec, length)) {
      ++market_.param_records_dropped;
      counter_add(counters_.store_dropped);
    }
  }
  void on_funding(const uint8_t* msg) noexcept;     // engine_funding.hpp
  void on_mark_price(const uint8_t* msg) noexcept;  // engine_funding.hpp
  bool venue_mark_holds(uint32_t instrument) noexcept;
  // No update within the maximum age: stale until the next one, every quote pulled.
  void on_param_age_expired() noexcept {
    awaiting_params_ = 1;
    param_age_armed_ = 0;
    ++market_.param_age_expiries;
    QUOVIX_LOG_WARN("no parameter update for {} ms (max_param_age_ms): quotes pulled until the next",
                    settings_.max_param_age_ns / 1'000'000);
    (void)engine_now();
    for (uint32_t k = 0; k < instruments_.count; ++k) {
      const uint32_t i = instruments_.instruments[k].id;
      if (i < instruments_.count) cancel_instrument_quotes(i);
    }
    flush_outbound();
  }
  void requote(uint16_t instrument) noexcept {
    counter_add(noops_.requotes);
    if (instrument < instruments_.count) {
      quotes_.requote(*this, instruments_.instruments[instrument], engine_now());
    }
  }

  // A timer event read from a ring (a replayed journal), by its kind byte.
  void on_timer_event(const uint8_t* msg) noexcept {
    switch (msg[68]) {
      case 0:
        strategy_->on_timer(*this, load_u64_at(msg, 72));
        flush_outbound();
        break;
      case 2:
        sweep_ack_timeouts(step_time_);
        flush_outbound();
        break;
      case 3:
        if (flatten_state_ == kFlattenWorking) flatten_pass();
        break;
      case 4:
      case 5:
      case 6:
        break;
      default:  // 1, and every kind from 7 on
        if (param_age_armed_ != 0 && step_time_ >= param_age_deadline_ns_) on_param_age_expired();
        break;
    }
  }

  bool may_requote(uint16_t inst, int64_t now) const noexcept {
    if (!quoting_gate() || inst >= instruments_.count || pulled_instruments_[inst] != 0) {
      return false;
    }
    const uint32_t venue = instruments_.instruments[inst].venue;
    if (venue < 32 && (pulled_venues_ & (1u << venue)) != 0) return false;
    const uint32_t bit = venue_kill_bit(venue);
    if ((kill_flags_.load(std::memory_order_relaxed) & bit) != 0) return false;
    if (venue < kFeedLagVenues && feed_lag_[venue].holding(now)) return false;
    return venue >= 8 || now >= no_orders_before_ns_[venue];
  }

  // Per-step state, read on every message.
  EngineSettings settings_;
  uint8_t busy_ = 0;
  uint8_t step_time_valid_ = 0;
  uint8_t session_started_ = 0;
  uint8_t session_ended_ = 0;
  uint8_t quoting_switch_ = 1;
  uint8_t awaiting_params_ = 0;
  uint8_t param_age_armed_ = 0;
  uint8_t params_fresh_ = 0;
  uint8_t journal_ok_ = 0;
  uint8_t hook_mark_ = 0;
  uint8_t flatten_state_ = 0;
  uint32_t idle_passes_ = 0;
  uint32_t reconciling_mask_ = 0;
  uint32_t unreconciled_mask_ = 0;
  int64_t step_time_ = 0;
  int64_t last_publish_ns_ = 0;
  int64_t param_age_deadline_ns_ = 0;
  uint64_t receive_stamp_ = 0;
  uint64_t decode_end_stamp_ = 0;
  uint64_t hook_end_stamp_ = 0;
  MsgRing* journal_ = nullptr;
  uint64_t journal_seq_ = 1;
  int64_t journal_last_ns_ = 0;
  uint32_t ack_timer_ = kNoTimer;
  uint32_t flatten_timer_ = kNoTimer;
  uint32_t param_age_timer_ = kNoTimer;
  Clock clock_;
  Strategy* strategy_;
  Transport transport_{};

  // Kill state.
  alignas(64) std::atomic<uint32_t> kill_flags_{0};
  std::atomic<uint8_t> kill_reason_{0};  // the first reason latched, read by any thread
  std::atomic<int64_t> kill_ns_{0};
  uint64_t kill_trips_ = 0;
  uint64_t kill_count_ = 0;
  uint64_t venue_kills_ = 0;
  uint64_t kill_records_written_ = 0;
  uint64_t kill_records_dropped_ = 0;
  uint8_t venue_kill_reasons_[31] = {};
  uint32_t cancel_scratch_[kOrderSlots];  // slots a cancel-all visits
  EngineControlStats control_{};
  FlattenState flatten_;
  PerpBook perp_;
  SeenFundings fundings_;
  uint8_t quoting_off_by_pull_ = 0;  // a global pull switched quoting off
  std::atomic<uint8_t> stop_requested_{0};

  // The quote wait queue and the pulls.
  uint32_t pulled_venues_ = 0;
  uint64_t quote_wait_head_ = 0;
  uint64_t quote_wait_tail_ = 0;
  std::array<int64_t, 8> no_orders_before_ns_{};
  std::array<uint16_t, kQuoteWaitSlots> quote_wait_{};
  std::array<uint8_t, kQuoteWaitSlots> quote_waiting_{};
  std::array<uint8_t, kMaxInstruments> pulled_instruments_{};

  alignas(64) EngineCounters counters_;
  EngineNoops noops_;
  EngineIdleStats idle_;
  Feed feed_;
  TimerWheel timers_;
  InstrumentTable instruments_;
  std::array<L2Book, kMaxInstruments> books_{};
  PriceRecord prices_[kPriceRecords];
  Portfolio portfolio_;
  FeedLagMonitor feed_lag_[kFeedLagVenues];
  LatencyHistogram latency_[kLatencyHistograms];
  EngineMarketStats market_;
  StoreSink store_;
  uint8_t fx_source_[kMaxInstruments];
  uint8_t fx_inverted_[kPortfolioCurrencies];
  uint8_t fx_valid_[kPortfolioCurrencies];
  alignas(64) uint8_t latest_param_[kParamUpdateBytes];
  UnderlyingLimits underlyings_;
  uint32_t underlying_members_[kMaxInstruments] = {};
  OrderTokenBucket bucket_;
  OrderTable orders_;
  QuoteManager<Engine> quotes_{settings_.quotes};
  AssetTable assets_;
  RiskState risk_;
  PoolPrimaries pools_;
  uint32_t pool_rotation_[8] = {};
  uint32_t private_down_mask_ = 0;
  uint64_t in_flight_[8] = {};  // orders sent per account, against the venue's taken count
  uint32_t warm_sink_ = 0;
  LifecycleState lifecycle_;
  FillBookingState fill_state_;
  uint8_t t2t_recorded_ = 0;
  // -- publication members
  void build_status_at(const LatencySummary& summary, int64_t now) noexcept;
  uint32_t flatten_instruments_left() const noexcept;
  void fill_status_instrument(StatusInstrument& r, const Instrument& ins, int64_t now) noexcept;
  void fill_status_side(StatusSide& out, const Instrument& ins, uint32_t side,
                        int64_t now) noexcept;
  void fill_status_underlyings(EngineStatus& s, int64_t now) noexcept;
  void fill_status_balances(EngineStatus& s) noexcept;
  void fill_status_perps(EngineStatus& s, int64_t now) noexcept;
  void journal_statistics(const LatencySummary& summary, int64_t now) noexcept;
  EngineStatus staging_;
  Seqlocked<EngineStatus> status_;
  Seqlocked<LatencySummary> summary_;
  SideObstacleState obstacles_[kMaxInstruments][2] = {};
  // -- end of publication members
  // -- reconcile members
  ReconcileCutoff reconcile_cutoffs_[256] = {};  // by venue index, 255 included
  ReconcileStats reconcile_;
  uint32_t reconcile_scratch_[kOrderSlots];  // the unlisted orders an end record closes
  // -- end of reconcile members
};

}  // namespace quovix

#include "quovix/core/engine_control.hpp"
#include "quovix/core/engine_fills.hpp"
#include "quovix/core/engine_flatten.hpp"
#include "quovix/core/engine_funding.hpp"
#include "quovix/core/engine_kill.hpp"
#include "quovix/core/engine_lifecycle.hpp"
#include "quovix/core/engine_orders.hpp"
#include "quovix/core/engine_publish.hpp"
#include "quovix/core/engine_reconcile.hpp"
