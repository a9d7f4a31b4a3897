#pragma once
// The "testvenue" kind of the slot tests: a venue that counts its calls, drains its order
// ring, answers its reference data from a script and publishes a chosen status block; a
// fake engine runner; and a small configuration builder.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quovix/config/config.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/config/venue_kinds.hpp"
#include "quovix/core/engine_runner.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/live/venue_slot.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/venue.hpp"

namespace quovix::live::test {

// What the next built test venue does and what the built ones did.
struct TestVenueScript {
  std::string load_error;      // non-empty: load_reference_data fails with it
  std::string load_fails_for;  // the venue that fails; empty: every venue
  bool refused = false;        // start_refused
  venues::VenueStatus status{};
};

inline TestVenueScript& venue_script() {
  static TestVenueScript s;
  return s;
}

class TestVenue final : public venues::Venue {
 public:
  TestVenue(venues::VenueId id, std::string name) : id_(id), name_(std::move(name)) {
    ++live_count();
  }
  ~TestVenue() override { --live_count(); }
  static std::atomic<int>& live_count() {
    static std::atomic<int> n{0};
    return n;
  }

  venues::VenueId id() const noexcept override { return id_; }
  std::string_view name() const noexcept override { return name_; }
  venues::VenueReadiness readiness() const noexcept override { return {}; }
  venues::VenueOutcome<venues::Nothing> load_reference_data(InstrumentTable&) override {
    const TestVenueScript& script = venue_script();
    if (!script.load_error.empty() &&
        (script.load_fails_for.empty() || script.load_fails_for == name_)) {
      return venues::VenueOutcome<venues::Nothing>::failure(venue_script().load_error);
    }
    return {};
  }
  bool start_refused() const noexcept override { return venue_script().refused; }
  void attach(const InstrumentIndex*, InstrumentTable*, RingWriter* md, RingWriter* events,
              MsgRing* orders) override {
    md_ = md;
    events_ = events;
    orders_ = orders;
  }
  void connect(net::Reactor& reactor) override {
    reactor_ = &reactor;
    connect_thread = std::this_thread::get_id();
    connects.fetch_add(1);  // publishes the thread id
  }
  void disconnect() override { disconnects.fetch_add(1); }
  void subscribe(const uint32_t* ids, std::size_t count) override {
    subscribed.assign(ids, ids + count);
    subscribe_calls++;
  }
  void tick(int64_t) override {}
  void drain_commands() override {
    drain_calls.fetch_add(1, std::memory_order_relaxed);
    if (orders_ == nullptr) return;
    uint64_t n = 0;
    while (orders_->front() != nullptr) {
      orders_->pop();
      ++n;
    }
    drained.fetch_add(n, std::memory_order_relaxed);
  }
  void send_commands(const venues::OrderCommand* const*, uint32_t count) override {
    sent_direct.fetch_add(count);
  }
  void poll() override {
    polls.fetch_add(1, std::memory_order_relaxed);
    if (on_poll) on_poll(*this);
  }
  void resync_books() override {}
  void request_reconcile() override {}
  void refresh_balances() override {
    refresh_thread = std::this_thread::get_id();
    refreshes.fetch_add(1);  // publishes the thread id
  }
  bool cancel_all() override { return true; }
  venues::VenueStatus read_status() const noexcept override { return venue_script().status; }

  // A 128-byte event of type on a writer; false when dropped.
  static bool push_event(RingWriter& w, uint8_t type) {
    alignas(8) uint8_t m[128] = {};
    const uint32_t len = 128;
    std::memcpy(m, &len, 4);
    m[4] = type;
    m[5] = 1;
    return w.push(m);
  }
  RingWriter* md() const { return md_; }
  RingWriter* events() const { return events_; }

  std::atomic<int> connects{0};
  std::atomic<int> disconnects{0};
  std::atomic<uint64_t> drain_calls{0};
  std::atomic<uint64_t> drained{0};
  std::atomic<uint64_t> polls{0};
  std::atomic<uint32_t> sent_direct{0};
  std::atomic<int> refreshes{0};
  std::thread::id connect_thread;
  std::thread::id refresh_thread;
  std::vector<uint32_t> subscribed;
  int subscribe_calls = 0;
  // Venue thread, once per pass (set before the thread starts).
  void (*on_poll)(TestVenue&) = nullptr;
  void* user = nullptr;

 private:
  venues::VenueId id_;
  std::string name_;
  net::Reactor* reactor_ = nullptr;
  RingWriter* md_ = nullptr;
  RingWriter* events_ = nullptr;
  MsgRing* orders_ = nullptr;
};

inline constexpr std::string_view kTestAliases[] = {"tv"};
inline constexpr venues::VenueKeySpec kTestKeys[] = {
    {"depth", venues::VenueKeyType::Integer, 0, "book depth (20)"},
    {"token", venues::VenueKeyType::String, 1, "required token"},
};

inline std::unique_ptr<venues::Venue> make_test_venue(VenueId id, const VenueConfig& config,
                                                      const venues::VenueFactoryContext&) {
  return std::make_unique<TestVenue>(id, config.name);
}

// The registry of one test: the kind, with the source-binding and standby bytes as asked.
inline std::vector<venues::VenueKind> test_registry(bool source_binding = true,
                                                    bool standby_hold = true, bool paper = false) {
  venues::VenueKind row;
  row.kind = "testvenue";
  row.description = "slot tests";
  row.aliases = kTestAliases;
  row.keys = kTestKeys;
  row.capabilities[venues::kCapSourceBinding] = source_binding ? 1 : 0;
  row.capabilities[venues::kCapStandbyHold] = standby_hold ? 1 : 0;
  row.capabilities[venues::kCapPaperInDryRun] = paper ? 1 : 0;
  row.factory = &make_test_venue;
  std::vector<venues::VenueKind> table;
  venues::add_venue_kind(table, row);
  return table;
}

inline VenueConfig test_table(std::string name, std::string kind = "testvenue") {
  VenueConfig v;
  v.name = std::move(name);
  v.kind = std::move(kind);
  v.extra["token"] = "t";
  return v;
}

inline TestVenue& test_venue(VenueSlot& slot) { return static_cast<TestVenue&>(*slot.venue); }

// Counts run, drain and stop; run_inline answers as told and drives the poll callback.
class FakeRunner final : public IEngineRunner {
 public:
  explicit FakeRunner(bool can_inline = true) : can_inline_(can_inline) {}
  void run() override {
    runs.fetch_add(1);
    while (stop_.load() == 0) {
      uint64_t n = 0;
      for (MsgRing* r : rings) {
        while (r->front() != nullptr) {
          r->pop();
          ++n;
        }
      }
      consumed.fetch_add(n);
      if (n == 0) __builtin_ia32_pause();
    }
  }
  void request_stop() override { stop_.store(1); }
  uint64_t poll() override { return 0; }
  bool run_inline(InlinePollFn fn, void* ctx) override {
    if (!can_inline_) return false;
    while (stop_.load() == 0) {
      inline_work.fetch_add(fn(ctx));
      passes.fetch_add(1);
    }
    return true;
  }
  uint64_t drain() override {
    drains.fetch_add(1);
    uint64_t n = 0;
    for (MsgRing* r : rings) {
      while (r->front() != nullptr) {
        r->pop();
        ++n;
      }
    }
    consumed.fetch_add(n);
    return n;
  }
  EngineCounters counters() const override { return {}; }
  EngineStatus read_status() const override { return {}; }
  std::string_view name() const override { return "fake"; }
  bool save_state(std::string&) override { return false; }
  void restore_state(std::string&&) override {}

  std::vector<MsgRing*> rings;  // set before the thread starts
  std::atomic<int> runs{0};
  std::atomic<uint64_t> drains{0};
  std::atomic<uint64_t> consumed{0};
  std::atomic<uint64_t> inline_work{0};
  std::atomic<uint64_t> passes{0};

 private:
  bool can_inline_;
  std::atomic<uint8_t> stop_{0};
};

}  // namespace quovix::live::test
