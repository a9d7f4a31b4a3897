#pragma once
// The hot strategy program: native hooks handed over as bare entry addresses, a state
// record template and the parameter fields inside it. `load` checks and copies the
// program once on the host's thread; everything else runs on the engine thread and
// neither allocates, locks nor throws.
//
// Every hook is `int32_t hook(void* state, HotContext* ctx, BookView* view)`; 0 is
// success, anything else a failure whose code the hook leaves at ctx->fail_code.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quovix/core/hot_context.hpp"
#include "quovix/core/l2_book.hpp"
#include "quovix/core/param_table.hpp"
#include "quovix/core/timer_wheel.hpp"
#include "strategies/slow_channel.hpp"

namespace quovix {

struct InstrumentTable;
struct Instrument;

using HotHookFn = int32_t (*)(void* state, HotContext* ctx, BookView* view);

inline constexpr uint32_t kHotHooks = 5;
inline constexpr uint32_t kHotTimers = 16;
inline constexpr uint64_t kMaxFieldTableBytes = 1536;  // 128 entries of 12 bytes

enum class HotHook : int32_t { on_book = 0, on_fill = 1, on_quoting = 2, on_connection = 3, on_params = 4 };

struct HotTimer {
  uint64_t entry = 0;  // 0 = none
  int64_t period_ns = 0;
};

// The program as the host module describes it.
struct HotSpec {
  uint64_t hooks[kHotHooks] = {};  // indexed by HotHook; 0 = absent
  HotTimer timers[kHotTimers] = {};
  uint64_t timer_count = 0;
  std::vector<uint8_t> record;  // state record template
  uint64_t param_bytes = 0;     // the head of the record holding the parameters
  std::vector<ParamField> fields;
  uint8_t stop_on_error = 0;
  uint8_t book_depth = 1;
};

// What the strategy last wanted on one side of one instrument.
struct QuoteSideSummary {
  int64_t first_price = 0;
  int64_t total_qty = 0;
  uint8_t levels = 0;
};

struct HotInstrumentInfo {
  double tick = 0.0;
  double lot = 0.0;
  double min_qty = 0.0;
};

// Instruments a parameter update reached: [first, last).
struct ParamRange {
  uint32_t first = 0;
  uint32_t last = 0;
};

// Caller-set context fields of one hook call: the fill of on_fill.
struct HookFill {
  int64_t price = 0;
  int64_t qty = 0;
  uint8_t side = 0;  // 1 sell, 0 buy
  uint8_t maker = 0;
};

// The first hook failure of the session.
struct HookError {
  uint32_t status = 0;  // 0 = no failure
  uint32_t fail_code = 0;
  int32_t hook = -1;   // hook index, -1 for a timer
  int32_t timer = -1;  // timer index, -1 for a hook
  int64_t now_ns = 0;
};

class HotStrategy {
 public:
  HotStrategy() noexcept;

  // Checks the program against its own sizes; false leaves this object unchanged.
  // Host's thread, before the session: sizes every per-instrument store once.
  bool load(const HotSpec& spec, const InstrumentTable& instruments);

  // Records the first failure (later ones leave it alone) and removes every hook and
  // timer entry. Returns true when this was the first failure. The engine side (kill
  // bit, StrategyError kill switch, stop on error) is the caller's.
  bool record_failure(uint32_t status, uint32_t fail_code, int32_t hook, int32_t timer,
                      int64_t now_ns) noexcept;

  // The context's quote slots into wanted quotes for the instrument's tick and lot;
  // false when a double level is out of range (the set is then unusable).
  bool convert_quotes(const Instrument& instrument) noexcept;

  // The view from the instrument's book; depth arrays only with the book-depth flag.
  void fill_book_view(const L2Book& book) noexcept;

  // Copies the parameter block of instrument i over the head of its state record and
  // returns the record.
  uint8_t* prepare_state(uint32_t i) noexcept;

  // The session's slow tier, or none. Host's thread, before the session.
  void set_slow_channel(SlowChannel* channel) noexcept { slow_ = channel; }
  SlowChannel* slow_channel() const noexcept { return slow_; }

  // Applies a parameter update (type 26) to the parameter blocks and stamps the time and
  // version of every instrument it reached, which it returns.
  ParamRange apply_param_update(const uint8_t* event, int64_t now) noexcept;

  // ---- Hook calls (engine thread). E is the engine: engine_now(), instruments(),
  // book(i), quoting_allowed(i), position(i), submit_wanted_quotes(i, set),
  // cancel_instrument_quotes(i), strategy_failed(stop), quoting_gate(), kill_flags(),
  // working_qty(i, side), arm_slow_timer(due) -> timer index or kNoTimer.
  template <class E>
  void on_book(E& e, uint32_t instrument, const L2Book& book) noexcept {
    if (active_[0] != 0 && instrument < count_) {
      (void)call_hook(e, active_[0], 0, -1, instrument, book);
    }
  }
  // on_params for every instrument the update reached, up to the first failure.
  template <class E>
  void on_params(E& e, ParamRange range) noexcept {
    const uint32_t n = e.instruments().count;
    for (uint32_t i = range.first; i < range.last && i < n && i < count_; ++i) {
      if (active_[4] == 0) return;
      if (!call_hook(e, active_[4], 4, -1, i, e.book(i))) return;
    }
  }
  // on_fill for the fill's instrument, with the fill in the context.
  template <class E>
  void on_fill(E& e, uint32_t instrument, const HookFill& fill) noexcept {
    if (active_[1] != 0 && instrument < count_) {
      (void)call_hook(e, active_[1], 1, -1, instrument, e.book(instrument), &fill);
    }
  }
  // A venue's link changed: the slow tier first, then on_connection for every instrument
  // of the venue in table order with the link-live byte set.
  template <class E>
  void on_connection(E& e, uint32_t venue, bool live) noexcept {
    if (slow_ != nullptr) request_slow_publish(e);
    ctx_.link_live = live ? 1 : 0;
    const auto& table = e.instruments();
    for (uint32_t k = 0; k < table.count && active_[3] != 0; ++k) {
      const auto& ins = table.instruments[k];
      if (ins.venue != venue || ins.id >= count_) continue;
      if (!call_hook(e, active_[3], 3, -1, ins.id, e.book(ins.id))) return;
    }
  }
  // on_quoting for every instrument in table order, up to the first failure.
  template <class E>
  void run_quoting_cycle(E& e) noexcept {
    if (slow_ != nullptr) request_slow_publish(e);
    const auto& table = e.instruments();
    for (uint32_t k = 0; k < table.count && active_[2] != 0; ++k) {
      const uint32_t i = table.instruments[k].id;
      if (i >= count_) continue;
      if (!call_hook(e, active_[2], 2, -1, i, e.book(i))) return;
    }
  }
  // A strategy timer: kHotTimerTag + i runs timer i over every instrument.
  template <class E>
  void on_timer(E& e, uint64_t payload) noexcept {
    if (payload == kSlowTimerTag) {
      slow_timer_armed_ = 0;
      if (slow_ != nullptr && slow_pending_ != 0) publish_slow_snapshot(e);
      return;
    }
    if (payload < kHotTimerTag) return;
    const uint64_t t = payload - kHotTimerTag;
    if (t >= program_.timer_count || t >= kHotTimers) return;
    const auto& table = e.instruments();
    for (uint32_t k = 0; k < table.count; ++k) {
      const uint64_t entry = program_.timers[t].entry;  // cleared by a failure
      if (entry == 0) return;
      const uint32_t i = table.instruments[k].id;
      if (i >= count_) continue;
      if (!call_hook(e, entry, -1, static_cast<int32_t>(t), i, e.book(i))) return;
    }
  }
  template <class E>
  void fail(E& e, uint32_t status, uint32_t fail_code, int32_t hook, int32_t timer) noexcept {
    (void)record_failure(status, fail_code, hook, timer, e.engine_now());
    e.strategy_failed(program_.stop_on_error != 0);
  }

  // ---- Slow tier.
  // Publishes now when the interval allows, else leaves a publication pending behind the
  // one-shot slow timer.
  template <class E>
  void request_slow_publish(E& e) noexcept {
    if (slow_ == nullptr) return;
    const int64_t t = e.engine_now();
    if (t >= slow_next_ns_) {
      publish_slow_snapshot(e);
      return;
    }
    slow_pending_ = 1;
    if (slow_timer_armed_ == 0 && e.arm_slow_timer(slow_next_ns_) != kNoTimer) {
      slow_timer_armed_ = 1;
    }
  }
  // One snapshot of every instrument's row between two sequence updates.
  template <class E>
  void publish_slow_snapshot(E& e) noexcept {
    if (slow_ == nullptr) return;
    const int64_t now = e.engine_now();
    const bool gate = e.quoting_gate();
    slow_->begin_snapshot(now, gate, (e.kill_flags() & 1u) != 0);
    const auto& table = e.instruments();
    const uint64_t rows = slow_->instruments();
    for (uint32_t k = 0; k < table.count; ++k) {
      const uint32_t i = table.instruments[k].id;
      if (i >= rows || i >= count_) continue;
      const auto& p = e.position(i);
      SlowInstrumentState row{};
      fill_top(row.book_ts_ns, row.bid_px, row.bid_qty, row.ask_px, row.ask_qty, e.book(i));
      row.mid = row.bid_px != 0 && row.ask_px != 0 ? l2_mid(row.bid_px, row.ask_px) : 0;
      row.position = p.position;
      row.entry_px = p.avg_price;
      row.realized_pnl = p.realized;
      row.unrealized_pnl = p.unrealized;
      row.fees = p.fees;
      row.engine_fields[0] = e.working_qty(i, 0);
      row.engine_fields[1] = e.working_qty(i, 1);
      row.host_fields[0] = param_times_[i];
      row.host_fields[1] = static_cast<int64_t>(param_versions_[i]);
      row.position_word = p.fills;
      const L2Book& b = e.book(i);
      row.book_usable = b.valid != 0 && b.two_sided() && b.bids.best().price < b.asks.best().price;
      row.quoting_enabled = e.quoting_allowed(i) ? 1 : 0;
      slow_->store_state(i, row);
    }
    slow_->end_snapshot();
    slow_next_ns_ = now + slow_->snapshot_interval_ns();
    slow_pending_ = 0;
  }
  // A top-of-book row when the best levels changed since the last one of the instrument.
  template <class E>
  void push_top_row(E& e, uint32_t instrument, const L2Book& book) noexcept {
    if (slow_ == nullptr) return;
    if (instrument < slow_->instruments() && instrument < count_) {
      SlowRecentRow row{};
      int64_t book_ts = 0;
      fill_top(book_ts, row.bid_px, row.bid_qty, row.ask_px, row.ask_qty, book);
      TopOfBook& last = last_tops_[instrument];
      if (last.bid_px != row.bid_px || last.bid_qty != row.bid_qty ||
          last.ask_px != row.ask_px || last.ask_qty != row.ask_qty) {
        last = {row.bid_px, row.bid_qty, row.ask_px, row.ask_qty};
        row.ts_ns = e.engine_now();
        slow_->append_recent(instrument, row);
      }
    }
    request_slow_publish(e);
  }
  template <class E>
  void push_trade_row(E& e, uint32_t instrument, const L2Book& book, int64_t price, int64_t qty,
                      uint8_t side) noexcept {
    if (slow_ == nullptr) return;
    SlowRecentRow row{};
    int64_t book_ts = 0;
    fill_top(book_ts, row.bid_px, row.bid_qty, row.ask_px, row.ask_qty, book);
    row.ts_ns = e.engine_now();
    row.trade_px = price;
    row.trade_qty = qty;
    row.kind = 1;
    row.trade_side = side;
    slow_->append_recent(instrument, row);
    request_slow_publish(e);
  }
  // A booked fill for the slow tier; a full ring records the overflow in the channel.
  template <class E>
  void push_fill(E& e, uint32_t instrument, const HookFill& fill, int64_t fee,
                 int64_t position_after) noexcept {
    if (slow_ == nullptr) return;
    SlowFill f{};
    f.ts_ns = e.engine_now();
    f.price = fill.price;
    f.qty = fill.qty;
    f.fee = fee;
    f.position = position_after;
    f.instrument = instrument;
    f.side = fill.side;
    f.maker = fill.maker;
    (void)slow_->append_fill(f);
    request_slow_publish(e);
  }
  int64_t slow_next_ns() const noexcept { return slow_next_ns_; }
  bool slow_pending() const noexcept { return slow_pending_ != 0; }
  bool slow_timer_armed() const noexcept { return slow_timer_armed_ != 0; }

  // ---- Engine's Strategy requirements for session start.
  uint32_t timer_count() const noexcept { return static_cast<uint32_t>(program_.timer_count); }
  int64_t timer_period_ns(uint32_t i) const noexcept {
    return i < kHotTimers ? program_.timers[i].period_ns : 0;
  }
  bool timer_enabled(uint32_t i) const noexcept {
    return i < kHotTimers && program_.timers[i].entry != 0;
  }

  // ---- Observation.
  const HotSpec& program() const noexcept { return program_; }
  uint64_t active_hook(HotHook h) const noexcept { return active_[static_cast<int32_t>(h)]; }
  uint64_t record_size() const noexcept { return record_size_; }
  uint64_t param_bytes() const noexcept { return param_bytes_; }
  uint8_t book_depth() const noexcept { return book_depth_; }
  uint32_t instrument_count() const noexcept { return count_; }
  uint8_t* state_record(uint32_t i) noexcept { return states_.data() + i * record_size_; }
  uint8_t* param_block(uint32_t i) noexcept { return params_.data() + i * param_bytes_; }
  const HotInstrumentInfo& info(uint32_t i) const noexcept { return infos_[i]; }
  const HookError& failure() const noexcept { return failure_; }
  uint64_t hook_calls() const noexcept { return hook_calls_; }
  int64_t param_time(uint32_t i) const noexcept { return param_times_[i]; }
  uint64_t param_version(uint32_t i) const noexcept { return param_versions_[i]; }
  HotContext& context() noexcept { return ctx_; }
  BookView& view() noexcept { return view_; }
  WantedQuotes& wanted() noexcept { return wanted_; }
  const QuoteSideSummary& summary(uint32_t i, uint32_t side) const noexcept {
    return summaries_[i * 2 + side];
  }

 private:
  // One hook call for one instrument; false when it left a failure.
  template <class E>
  bool call_hook(E& e, uint64_t entry, int32_t hook, int32_t timer, uint32_t i,
                 const L2Book& book, const HookFill* fill = nullptr) noexcept {
    const auto& ins = e.instruments().instruments[i];
    fill_context(e.engine_now(), i, e.quoting_allowed(i), e.position(i).position);
    if (fill != nullptr) set_fill(*fill);
    fill_book_view(book);
    uint8_t* state = prepare_state(i);
    ++hook_calls_;
    const int32_t r = reinterpret_cast<HotHookFn>(entry)(state, &ctx_, &view_);
    if (r != 0) {
      fail(e, static_cast<uint32_t>(r), ctx_.fail_code, hook, timer);
      return false;
    }
    if (ctx_.quote_action == kQuoteActionLeave) return true;
    if (ctx_.quote_action == kQuoteActionCancel) {
      e.mark_decision();
      e.cancel_instrument_quotes(i);
      return true;
    }
    if (!convert_quotes(ins)) {
      fail(e, 3, 0, hook, timer);
      return false;
    }
    finish_quotes(ins, book);
    e.mark_decision();
    (void)e.submit_wanted_quotes(i, wanted_);
    return true;
  }
  // Context inputs of one call; the outputs are zeroed.
  void fill_context(int64_t now, uint32_t i, bool quoting_allowed, int64_t position) noexcept;
  void set_fill(const HookFill& fill) noexcept;
  // Book time and best levels, zero for an empty side.
  static void fill_top(int64_t& ts, int64_t& bid_px, int64_t& bid_qty, int64_t& ask_px,
                       int64_t& ask_qty, const L2Book& b) noexcept {
    ts = b.book_time;
    bid_px = b.bids.empty() ? 0 : b.bids.best().price;
    bid_qty = b.bids.empty() ? 0 : b.bids.best().qty;
    ask_px = b.asks.empty() ? 0 : b.asks.best().price;
    ask_qty = b.asks.empty() ? 0 : b.asks.best().qty;
  }
  struct TopOfBook {
    int64_t bid_px = 0, bid_qty = 0, ask_px = 0, ask_qty = 0;
  };
  // Uncross and keep-passive adjustments, then the per-side summary.
  void finish_quotes(const Instrument& instrument, const L2Book& book) noexcept;

  HotSpec program_;
  uint64_t active_[kHotHooks] = {};
  uint64_t record_size_ = 0;
  uint64_t param_bytes_ = 0;
  uint8_t book_depth_ = 1;
  uint32_t count_ = 0;
  std::vector<uint8_t> states_;
  std::vector<uint8_t> params_;
  std::vector<HotInstrumentInfo> infos_;
  struct FixedInfo {
    int64_t tick = 0, lot = 0, min_qty = 0;
  };
  std::vector<FixedInfo> fixed_;
  std::vector<int64_t> param_times_;
  std::vector<uint64_t> param_versions_;
  std::vector<QuoteSideSummary> summaries_;  // 2 per instrument: bids, asks
  std::vector<TopOfBook> last_tops_;         // last top-of-book row per instrument
  SlowChannel* slow_ = nullptr;
  HotContext ctx_{};
  BookView view_{};
  WantedQuotes wanted_{};
  HookError failure_{};
  uint64_t hook_calls_ = 0;
  int64_t slow_next_ns_ = 0;
  uint8_t slow_pending_ = 0;
  uint8_t slow_timer_armed_ = 0;
  int32_t view_bids_prev_ = 0;  // depth entries written by the previous view
  int32_t view_asks_prev_ = 0;
};

}  // namespace quovix
