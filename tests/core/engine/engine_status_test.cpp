#include "quovix/core/engine_status.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>

#include "support/engine_test_support.hpp"

namespace quovix {
namespace {

TEST(EngineStatusLayout, CountersRecordOffsets) {
  struct Case {
    const char* field;
    std::size_t offset;
    std::size_t documented;
  };
  const Case cases[] = {
      {"events", offsetof(EngineCounters, events), 0},
      {"book updates", offsetof(EngineCounters, book_updates), 8},
      {"new orders", offsetof(EngineCounters, new_orders), 16},
      {"cancels", offsetof(EngineCounters, cancels), 24},
      {"replaces", offsetof(EngineCounters, replaces), 32},
      {"fills", offsetof(EngineCounters, fills), 40},
      {"risk rejects", offsetof(EngineCounters, risk_rejects), 48},
      {"journal dropped", offsetof(EngineCounters, journal_dropped), 56},
      {"store dropped", offsetof(EngineCounters, store_dropped), 64},
      {"order ring dropped", offsetof(EngineCounters, order_ring_dropped), 72},
      {"timers fired", offsetof(EngineCounters, timers_fired), 80},
      {"realized", offsetof(EngineCounters, realized), 88},
      {"unrealized", offsetof(EngineCounters, unrealized), 96},
      {"fees", offsetof(EngineCounters, fees), 104},
      {"tick_to_trade p50", offsetof(EngineCounters, tick_to_trade_p50_ns), 112},
      {"tick_to_trade p99", offsetof(EngineCounters, tick_to_trade_p99_ns), 120},
      {"venue rejects", offsetof(EngineCounters, venue_rejects), 128},
      {"risk rejects by code", offsetof(EngineCounters, risk_rejects_by_code), 136},
      {"venue rejects by code", offsetof(EngineCounters, venue_rejects_by_code), 688},
      {"funding", offsetof(EngineCounters, funding), 1240},
      {"quotes withheld", offsetof(EngineCounters, quotes_withheld_balance), 1248},
      {"last kill reason", offsetof(EngineCounters, last_kill_reason), 1256},
      {"last kill time", offsetof(EngineCounters, last_kill_ns), 1264},
      {"record size", sizeof(EngineCounters), 1272},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(c.offset, c.documented);
  }
}

TEST(EngineStatusLayout, StatusBlockOffsets) {
  struct Case {
    const char* field;
    std::size_t offset;
    std::size_t documented;
  };
  const Case cases[] = {
      {"counters", offsetof(EngineStatus, counters), 0},
      {"kill trips", offsetof(EngineStatus, kill_trips), 1272},
      {"venue kills", offsetof(EngineStatus, venue_kills), 1280},
      {"kill flags", offsetof(EngineStatus, kill_flags), 1288},
      {"kill reason", offsetof(EngineStatus, kill_reason), 1292},
      {"flatten state", offsetof(EngineStatus, flatten_state), 1293},
      {"flatten left", offsetof(EngineStatus, flatten_left), 1296},
      {"flatten orders", offsetof(EngineStatus, flatten_orders), 1304},
      {"venue kill reasons", offsetof(EngineStatus, venue_kill_reasons), 1312},
      {"presence", offsetof(EngineStatus, presence_ns), 1344},
      {"two-sided presence", offsetof(EngineStatus, two_sided_ns), 1352},
      {"max loss", offsetof(EngineStatus, max_loss), 1360},
      {"instrument count", offsetof(EngineStatus, instrument_count), 1368},
      {"instrument records", offsetof(EngineStatus, detail), 1376},
      {"block size", sizeof(EngineStatus), 98'352},
      {"area with its sequence word", sizeof(Seqlocked<EngineStatus>), 98'368},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(c.offset, c.documented);
  }
}

struct Words {
  uint64_t w[512];
};

TEST(Seqlocked, ReaderWaitsWhileTheSequenceIsOdd) {
  auto box = std::make_unique<Seqlocked<Words>>();
  auto value = std::make_unique<Words>();
  for (auto& x : value->w) x = 1;
  box->publish(*value);
  ASSERT_EQ(box->sequence(), 2u);

  box->begin_write();
  for (auto& x : value->w) x = 2;
  box->store(*value);  // complete, but the sequence still says a write runs
  uint64_t retries = 0;
  auto got = std::make_unique<Words>();
  std::thread reader([&] { box->read(*got, &retries); });
  ASSERT_TRUE(test::eventually(
      [&] { return std::atomic_ref<uint64_t>(retries).load(std::memory_order_relaxed) >= 100; }));
  box->end_write();
  reader.join();
  EXPECT_EQ(got->w[0], 2u);
  EXPECT_EQ(got->w[511], 2u);
  EXPECT_EQ(box->sequence(), 4u);
}

TEST(Seqlocked, ReaderNeverSeesATornValue) {
  auto box = std::make_unique<Seqlocked<Words>>();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    auto v = std::make_unique<Words>();
    for (uint64_t k = 1; k <= 20'000; ++k) {
      for (auto& x : v->w) x = k;
      box->publish(*v);
    }
    done = true;
  });
  auto got = std::make_unique<Words>();
  uint64_t reads = 0;
  uint64_t torn = 0;
  uint64_t last = 0;
  while (!done.load() || reads == 0) {
    box->read(*got);
    ++reads;
    for (const uint64_t x : got->w) torn += x != got->w[0] ? 1 : 0;
    EXPECT_GE(got->w[0], last) << "values go backwards";
    last = got->w[0];
  }
  writer.join();
  EXPECT_EQ(torn, 0u);
  EXPECT_GT(reads, 0u);
}

}  // namespace
}  // namespace quovix
