// Publishing the status file and rendering the `status` reply, over a full snapshot: 256
// instrument blocks with two-sided quotes, 8 venues with budgets and feeds, 32 balances
// and perpetuals. Beside the publication, in the same binary: the floor, one memcpy of
// the same 128,784 bytes into the mapping. Allocations per call are counted.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "alloc_counter.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/live/control_plane.hpp"
#include "quovix/live/status_file.hpp"
#include "quovix/live/status_text.hpp"
#include "quovix/venues/venue.hpp"

namespace {

using namespace quovix;
using namespace quovix::live;

// A venue with no connection behind it: the actions have empty bodies and only the readable side,
// meaning the name, the status and the rate budgets, carries data. That is enough for a
// publication to have something to gather from each venue.
class BenchVenue final : public venues::Venue {
 public:
  explicit BenchVenue(std::string name) : name_(std::move(name)) {
    status_.md_state = 2;
    status_.md_msgs = 123'456;
    status_.t2t_all.p50 = 15'000;
    status_.feed[0] = 3;
    // The budgets are not part of status_; they go through the base class's publish_rate_status,
    // so filling status_ alone would leave them out. The published mark has to be set before the
    // hand-over.
    venues::RateStatus r = venues::empty_rate_status();
    r.orders_10s = {10'000, 12, 40, 50};
    r.published = 1;
    publish_rate_status(r);
  }
  // Every instance answers id 0, so the eight venues differ only by name and by their place in the
  // list.
  venues::VenueId id() const noexcept override { return venues::VenueId{0}; }
  std::string_view name() const noexcept override { return name_; }
  venues::VenueReadiness readiness() const noexcept override { return {}; }
  venues::VenueOutcome<venues::Nothing> load_reference_data(InstrumentTable&) override {
    return {};
  }
  void attach(const InstrumentIndex*, InstrumentTable*, RingWriter*, RingWriter*,
              MsgRing*) override {}
  void connect(net::Reactor&) override {}
  void disconnect() override {}
  void subscribe(const uint32_t*, std::size_t) override {}
  void tick(int64_t) override {}
  void drain_commands() override {}
  void send_commands(const venues::OrderCommand* const*, uint32_t) override {}
  void resync_books() override {}
  void request_reconcile() override {}
  bool cancel_all() override { return false; }
  venues::VenueStatus read_status() const noexcept override { return status_; }

 private:
  std::string name_;
  venues::VenueStatus status_{};
};

// Fills each counted array up to its capacity constant, so the loops over instruments, balances
// and perpetuals run at full length. The block is about 98 KB, hence the heap.
std::unique_ptr<EngineStatus> full_engine() {
  auto e = std::make_unique<EngineStatus>();
  preset_status_defaults(*e);
  e->instrument_count = kStatusInstruments;
  for (uint32_t i = 0; i < kStatusInstruments; ++i) {
    StatusInstrument& r = e->instruments[i];
    r.instrument = i;
    r.position = 1'000'000 * i;
    for (StatusSide* s : {&r.bid, &r.ask}) {
      // The asked price is i raw units above the best working one: equal for instrument 0, 255
      // apart for the last of 256.
      s->asked_price = 10'000'000'000 + i;
      s->asked_qty = 100'000'000;
      s->best_working = 10'000'000'000;
      s->working_qty = 100'000'000;
      s->orders = 2;
      s->obstacle = 0;
    }
  }
  e->balance_count = kStatusBalances;
  for (uint32_t i = 0; i < kStatusBalances; ++i) {
    std::memcpy(e->balances[i].name, "USDT", 4);
    e->balances[i].balance_known = 1;
    // 32 balances over 8 venues gives each venue four, and the index stays within the eight venues
    // of the fixture.
    e->balances[i].venue = static_cast<uint8_t>(i % 8);
    e->balances[i].amounts[0] = 123'450'000'000;
  }
  e->perp_count = kStatusPerps;
  for (uint32_t i = 0; i < kStatusPerps; ++i) {
    e->perps[i].instrument = i;
    e->perps[i].mark = 5'000'000'000'000;
    e->perps[i].funding_rate = 0.0001;
    e->perps[i].funding_age_ns = 1;
  }
  for (uint32_t c = 0; c < kRejectCodes; ++c) e->counters.risk_rejects_by_code[c] = c;
  for (auto& h : e->latency.histograms) h = {1000, 1500, 2000, 2500, 3000, 9000, 1800};
  return e;
}

// Owns everything the publication p points at. The engine_status callback captures this, so the
// object must stay at one address for as long as p is used.
struct Fixture {
  // The process id keeps two runs at the same time from sharing one file.
  std::string path =
      std::string("/dev/shm/quovix-bench-").append(std::to_string(::getpid())) + ".status";
  StatusMapping mapping;
  std::unique_ptr<StatusSnapshot> record = std::make_unique<StatusSnapshot>();
  std::unique_ptr<EngineStatus> engine = full_engine();
  InstrumentTable table{};
  std::vector<std::unique_ptr<BenchVenue>> owned;
  std::vector<const venues::Venue*> venue_list;
  std::vector<std::string> underlyings{"BTC", "ETH", "SOL", "XRP", "DOGE", "ADA", "AVAX", "DOT"};
  StatusPublication p;
  // Writing 0x11 to every byte touches the source pages here, before the floor is timed.
  std::vector<uint8_t> image = std::vector<uint8_t>(kStatusFileBytes, 0x11);

  Fixture() {
    // /dev/shm is backed by memory; /tmp is the fallback where the file cannot be created there.
    if (!create_status_file(path, false, "bench", mapping)) {
      path = std::string("/tmp/quovix-bench-").append(std::to_string(::getpid())) + ".status";
      create_status_file(path, false, "bench", mapping);
    }
    table.count = kStatusInstruments;
    for (uint32_t i = 0; i < kStatusInstruments; ++i) {
      table.instruments[i].id = i;
      std::memcpy(table.instruments[i].symbol, "BTCUSDT-PERP", 12);
      // Exactly the 12 characters are copied, without a terminator, so the length is stored beside
      // them.
      table.instruments[i].symbol_len = 12;
    }
    for (int v = 0; v < 8; ++v) {
      owned.push_back(
          std::make_unique<BenchVenue>(std::string("venue-").append(std::to_string(v))));
      // The raw pointer stays good when owned grows, because only the unique_ptr moves, not the
      // venue.
      venue_list.push_back(owned.back().get());
    }
    StatusIdentity id;
    id.engine = "bench";
    id.strategy = "grid";
    id.venues = 8;
    prepare_status_record(*record, id);
    p.record = record.get();
    p.mapping = &mapping;
    // Each publish_status call that asks for the engine block pays for one full copy of it.
    p.engine_status = [this](EngineStatus& out) { std::memcpy(&out, engine.get(), sizeof out); };
    p.venues = venue_list;
    p.instruments = &table;
    p.underlyings = underlyings;
    // This must come last, once p is complete. It fills the record that the record-only and render
    // benchmarks then use directly, without refreshing it.
    publish_status(p, StatusState::running);
  }
  ~Fixture() {
    mapping.unmap();
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove(path, ignored);
  }
};

// Built on the first call and shared by all the benchmarks here, so setup falls outside the timed
// loops; destruction at exit removes the file.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// The floor: the same bytes into the same mapping with one memcpy.
void BM_MemcpyIntoMapping(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    // This overwrites the whole mapping, header included. Rendering is unaffected, since it reads
    // f.record and not the file.
    std::memcpy(f.mapping.data(), f.image.data(), kStatusFileBytes);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStatusFileBytes));
}
BENCHMARK(BM_MemcpyIntoMapping);

// The publication of a prepared full record: sequence odd, word copy, magic, even.
void BM_PublishStatusRecord(benchmark::State& state) {
  Fixture& f = fixture();
  // Read after fixture(), whose first call allocates heavily and would otherwise be counted.
  const uint64_t before = bench::allocations();
  for (auto _ : state) {
    publish_status_record(f.mapping.data(), *f.record);
    benchmark::ClobberMemory();
  }
  // The total is divided by the iterations, so a single allocation in 1,000 calls shows as 0.001,
  // not 0.
  state.counters["allocs/op"] = benchmark::Counter(
      static_cast<double>(bench::allocations() - before), benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kStatusFileBytes));
}
BENCHMARK(BM_PublishStatusRecord);

// The whole publish_status: the engine block copied in, the record refreshed from it and
// from 8 venues, then published.
void BM_PublishStatus(benchmark::State& state) {
  Fixture& f = fixture();
  const uint64_t before = bench::allocations();
  for (auto _ : state) {
    publish_status(f.p, StatusState::running);
    benchmark::ClobberMemory();
  }
  state.counters["allocs/op"] = benchmark::Counter(
      static_cast<double>(bench::allocations() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PublishStatus);

void BM_RenderStatus(benchmark::State& state) {
  Fixture& f = fixture();
  ControlPlane plane;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The string is built and freed inside the loop, so its allocations are part of the measured
    // time.
    std::string text = render_status(*f.record, plane);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["text_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderStatus);

}  // namespace
