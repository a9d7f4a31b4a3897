// The engine and the store together: a cancel reply that says part of the order executed
// books an estimate at the order's price; the real executions arriving later are one fill
// row each in the store, the estimate row nets out, and the rows' booked quantities, fees
// and the last position row agree with the engine's position.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quovix/core/events.hpp"
#include "quovix/store/backend.hpp"
#include "quovix/store/store_thread.hpp"
#include "store/store_test_support.hpp"
#include "support/engine_test_support.hpp"

namespace quovix::store {
namespace {

using test::Db;
using test::Rows;

constexpr int64_t kE8 = 100'000'000;
constexpr uint64_t kSession = 1;

struct Execution {
  const char* id;
  int64_t price;
  int64_t qty;
  int64_t cumulative;  // 0: the venue gave none
  int64_t fee;
  uint8_t flags;
};

std::vector<uint8_t> canceled_with_executed(uint64_t client_id, int64_t executed) {
  std::vector<uint8_t> m(128, 0);
  const uint32_t length = 128;
  std::memcpy(m.data(), &length, 4);
  m[4] = static_cast<uint8_t>(EventType::OrderCanceled);
  m[5] = kEventVersion;
  std::memcpy(m.data() + 64, &client_id, 8);
  std::memcpy(m.data() + 120, &executed, 8);
  return m;
}

FillEvent fill_event(uint64_t client_id, const Execution& x) {
  FillEvent e;
  std::memset(&e, 0, sizeof e);
  e.header.length = kFillEventBytes;
  e.header.type = EventType::Fill;
  e.header.version = kEventVersion;
  e.client_order_id = client_id;
  const std::size_t n = std::strlen(x.id);
  std::memcpy(e.execution_id, x.id, n);
  e.execution_id_len = static_cast<uint8_t>(n);
  std::memcpy(e.venue_order_id, "V-1", 3);
  e.venue_order_id_len = 3;
  e.price = x.price;
  e.qty = x.qty;
  e.cumulative = x.cumulative;
  e.fee = x.fee;
  e.liquidity = 1;
  e.fill_flags = x.flags;
  return e;
}

TEST(EngineToStore, ExecutionsAfterACancelsExecutedQuantityAreOneRowEach) {
  struct Case {
    const char* name;
    std::vector<Execution> executions;  // of the 3 the cancel reply said executed
  };
  const Case cases[] = {
      {"one execution at another price", {{"T1", 101 * kE8, 3 * kE8, 3 * kE8, 7, 0}}},
      {"two executions", {{"T1", 100 * kE8, 2 * kE8, 2 * kE8, 3, 0},
                          {"T2", 102 * kE8, kE8, 3 * kE8, 4, 0}}},
      {"replayed after the outage", {{"T1", 99 * kE8, 3 * kE8, 0, 5, kFillReplayed}}},
      {"replayed, more than the estimate",
       {{"T1", 100 * kE8, 3 * kE8, 0, 5, kFillReplayed},
        {"T2", 100 * kE8, kE8, 0, 1, kFillReplayed}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string path = dir.file("store.db");
    auto table = std::make_unique<InstrumentTable>();
    table->count = 1;
    table->instruments[0] = test::instrument(0, "BTCUSDT", "BTC", "USDT");
    MsgRing ring(1 << 18);
    auto backend = test::open_backend(path);
    ASSERT_TRUE(backend->begin_session(test::session_row(kSession)).ok());
    ASSERT_TRUE(backend->insert_instruments(kSession, table->instruments, 1).ok());
    StoreThread store(ring, std::move(backend));

    std::atomic<int64_t> now{1'000'000'000};
    ::quovix::test::RecordingStrategy strategy;
    auto engine = std::make_unique<::quovix::test::TestEngine>(
        ::quovix::test::test_settings(), *table, strategy, ::quovix::test::ManualClock{&now});
    engine->set_store_ring(&ring, kSession);

    // A buy of 5 at 100, live, whose cancel reply says 3 executed.
    OrderRequest r;
    r.instrument = 0;
    r.side = 0;
    r.price = 100 * kE8;
    r.qty = 5 * kE8;
    const NewAdmission a = engine->orders().admit_new(r, 0, now.load());
    ASSERT_NE(a.slot, kNoSlot);
    OrderSlot& s = engine->orders().slot(a.slot);
    s.state = static_cast<uint8_t>(OrderState::Live);
    std::memcpy(s.venue_order_id, "V-1", 3);
    s.venue_order_id_len = 3;
    const uint64_t id = s.client_id;
    engine->step(canceled_with_executed(id, 3 * kE8).data());
    ASSERT_EQ(engine->position(0).position, 3 * kE8) << "the estimate";

    int64_t traded = 0;
    int64_t fees = 0;
    for (const Execution& x : c.executions) {
      const FillEvent e = fill_event(id, x);
      engine->step(reinterpret_cast<const uint8_t*>(&e));
      traded += x.qty;
      fees += x.fee;
    }
    // The engine's books are exact already.
    EXPECT_EQ(engine->position(0).position, traded);
    EXPECT_EQ(engine->position(0).fees, fees);
    store.drain();
    EXPECT_EQ(store.backend().errors(), 0u) << store.backend().last_error();

    Db db(path, true);
    // One row per trade, each once; the estimate nets out of every count.
    Rows trades;
    for (const Execution& x : c.executions) trades.push_back({x.id, "1"});
    EXPECT_EQ(db.rows("SELECT exec_id, COUNT(*) FROM fills WHERE synthetic <> 2 GROUP BY exec_id "
                      "ORDER BY exec_id"),
              trades);
    EXPECT_EQ(db.value("SELECT COUNT(*) FROM fills WHERE synthetic = 1"), "0");
    EXPECT_EQ(db.value("SELECT COALESCE(SUM(CASE WHEN side = 'Buy' THEN booked_qty_raw ELSE "
                       "-booked_qty_raw END), 0) FROM fills"),
              std::to_string(traded));
    EXPECT_EQ(db.value("SELECT qty_raw FROM positions ORDER BY seq DESC LIMIT 1"),
              std::to_string(traded));
    EXPECT_EQ(db.value("SELECT SUM(fee_raw) FROM fills"), std::to_string(fees));
    // Each trade's row books its whole quantity (after netting an estimate).
    Rows booked;
    for (const Execution& x : c.executions) booked.push_back({x.id, std::to_string(x.qty)});
    EXPECT_EQ(db.rows("SELECT exec_id, booked_qty_raw FROM fills WHERE exec_id <> '' ORDER BY "
                      "exec_id"),
              booked);
  }
}

}  // namespace
}  // namespace quovix::store
