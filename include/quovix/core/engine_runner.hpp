#pragma once
// The boundary between the live session and the engine. The session drives the engine
// through these slots only: run or run_inline on the engine thread, request_stop from any
// thread, counters and read_status from the session thread.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "quovix/core/engine_status.hpp"

namespace quovix {

using InlinePollFn = uint64_t (*)(void* ctx);

// An order the engine still holds live.
struct OpenOrderRef {
  uint64_t client_id = 0;
  uint8_t venue = 0;
  int64_t qty = 0;
  int64_t filled = 0;
};

class IEngineRunner {
 public:
  virtual ~IEngineRunner();
  virtual void run() = 0;
  virtual void request_stop() = 0;
  virtual uint64_t poll() = 0;
  virtual bool run_inline(InlinePollFn fn, void* ctx) = 0;
  virtual uint64_t drain() = 0;
  virtual EngineCounters counters() const = 0;
  virtual EngineStatus read_status() const = 0;
  virtual std::string_view name() const = 0;
  virtual bool save_state(std::string& out) = 0;
  virtual void restore_state(std::string&& in) = 0;
  // Which native extension built the runner; 0 for none.
  virtual uint32_t extension_id() const { return 0; }
  // The runner's own account of a failure; empty when it has none to give.
  virtual void describe_error(std::string& out) { std::string().swap(out); }
  // Session thread, once the engine thread has stopped: the orders the engine still holds
  // live, up to room of them into out; how many it holds.
  virtual uint32_t open_orders(OpenOrderRef* out, uint32_t room) const {
    (void)out;
    (void)room;
    return 0;
  }
};

// Owns the strategy and the engine built over it; keeps no state of its own. The engine
// is destroyed before the strategy it points to.
template <class EngineT, class StrategyT>
class EngineRunner final : public IEngineRunner {
 public:
  EngineRunner(std::unique_ptr<StrategyT> strategy, std::unique_ptr<EngineT> engine) noexcept
      : strategy_(std::move(strategy)), engine_(std::move(engine)) {}
  ~EngineRunner() override { engine_.reset(); }

  void run() override { engine_->run(); }
  void request_stop() override { engine_->request_stop(); }
  uint64_t poll() override { return engine_->poll(); }
  bool run_inline(InlinePollFn fn, void* ctx) override { return engine_->run_inline(fn, ctx); }
  uint64_t drain() override { return engine_->drain(); }
  EngineCounters counters() const override { return engine_->counters(); }
  // The defaults first, so the copy matches a block the engine built; then the copy under
  // the sequence word. The block is returned in place (the caller's storage).
  EngineStatus read_status() const override {
    EngineStatus out;
    preset_status_defaults(out);
    engine_->read_status(out);
    return out;
  }
  std::string_view name() const override { return "python_hot"; }
  // This runner keeps no strategy state.
  bool save_state(std::string& /*out*/) override { return false; }
  void restore_state(std::string&& in) override {
    std::string discarded(std::move(in));
    in.clear();
  }
  uint32_t extension_id() const override { return 0; }
  // Hook failures travel in the strategy's failure record, not as text.
  void describe_error(std::string& out) override { std::string().swap(out); }
  uint32_t open_orders(OpenOrderRef* out, uint32_t room) const override {
    uint32_t n = 0;
    // An engine without an order table (a test's) holds none.
    if constexpr (requires(const EngineT& e) { e.orders().live_list(); }) {
      const auto& table = std::as_const(*engine_).orders();
      for (const uint32_t i : table.live_list()) {
        if (n < room) {
          const auto& s = table.slot(i);
          out[n] = OpenOrderRef{s.client_id, s.venue, s.qty, s.filled};
        }
        ++n;
      }
    } else {
      (void)out;
      (void)room;
    }
    return n;
  }

  EngineT& engine() noexcept { return *engine_; }
  StrategyT& strategy() noexcept { return *strategy_; }

 private:
  std::unique_ptr<StrategyT> strategy_;
  std::unique_ptr<EngineT> engine_;
};

}  // namespace quovix
