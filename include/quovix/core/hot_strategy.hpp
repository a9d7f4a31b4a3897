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
#include "quovix/core/param_table.hpp"
#include "quovix/core/timer_wheel.hpp"

namespace quovix {

struct InstrumentTable;
struct Instrument;
struct L2Book;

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

  // ---- Hook calls (engine thread). E is the engine: engine_now(), instruments(),
  // book(i), quoting_allowed(i), submit_wanted_quotes(i, set), cancel_instrument_quotes(i),
  // strategy_failed(stop).
  template <class E>
  void on_book(E& e, uint32_t instrument, const L2Book& book) noexcept {
    if (active_[0] != 0 && instrument < count_) {
      (void)call_hook(e, active_[0], 0, -1, instrument, book);
    }
  }
  // on_quoting for every instrument in table order, up to the first failure.
  template <class E>
  void run_quoting_cycle(E& e) noexcept {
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
                 const L2Book& book) noexcept {
    const auto& ins = e.instruments().instruments[i];
    fill_context(e.engine_now(), i, e.quoting_allowed(i));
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
      e.cancel_instrument_quotes(i);
      return true;
    }
    if (!convert_quotes(ins)) {
      fail(e, 3, 0, hook, timer);
      return false;
    }
    finish_quotes(ins, book);
    (void)e.submit_wanted_quotes(i, wanted_);
    return true;
  }
  // Context inputs of one call; the outputs are zeroed.
  void fill_context(int64_t now, uint32_t i, bool quoting_allowed) noexcept;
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
