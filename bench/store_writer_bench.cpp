// Rows per second into the store file, all on the same schema and file settings (WAL,
// synchronous NORMAL, checkpoint every 256 pages):
//   StoreThread/*     records through the store ring and the "qv-store" thread in batches
//                     of 512 (fills, or orders each written new and then updated);
//   Naive/*           the usual first attempt: a loop of single-row INSERTs in autocommit;
//   Floor/*           one big transaction over one prepared statement, nothing else.
// items_per_second is rows/s. CommitLatency reports p50/p99/max of a 512-row commit over
// many batches, so WAL checkpoints are in the tail. DrainAllocations counts operator new
// calls per record in the drain (SQLite's own malloc is not ours and not counted).

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/store/backend.hpp"
#include "quovix/store/store_thread.hpp"

namespace {

using namespace quovix;
using namespace quovix::store;

constexpr uint64_t kRowsPerIteration = 4096;

// A fresh store file in a directory of its own, removed at the end.
struct BenchStore {
  std::string dir;
  std::unique_ptr<Backend> backend;

  BenchStore() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr ? base : "/var/tmp") + "/qv_store_bench_XXXXXX";
    dir = ::mkdtemp(pattern.data()) != nullptr ? pattern : "/var/tmp";
    make_sqlite_backend(backend);
    ConfigTextMap storage;
    storage["path"] = dir + "/bench.db";
    OpenOptions options;
    options.storage = &storage;
    if (!backend->open(options).ok()) std::abort();
    SessionRow row;
    row.session_id = 1;
    row.engine = "bench";
    row.venues = {"binance"};
    backend->begin_session(row);
    Instrument in;
    in.id = 0;
    in.venue = 0;
    std::memcpy(in.symbol, "BTCUSDT", 7);
    in.symbol_len = 7;
    backend->insert_instruments(1, &in, 1);
  }
  ~BenchStore() {
    backend.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
  sqlite3* db() { return sqlite_backend_connection(*backend); }
};

FillRecord fill(uint64_t seq) {
  FillRecord r;
  std::memset(&r, 0, sizeof r);
  r.length = sizeof r;
  r.kind = 1;
  r.version = 1;
  r.sequence = seq;
  r.engine_ns = 1709251200'000'000'000 + static_cast<int64_t>(seq) * 1000;
  r.session_id = 1;
  r.client_order_id = seq / 3 + 1;
  r.price = 6'500'000'000'000;
  r.qty = 1'000'000;
  r.qty_booked = 1'000'000;
  r.liquidity = 1;
  std::memcpy(r.venue_order_id, "8389765432101234", 16);
  r.venue_order_id_len = 16;
  const std::string exec = "T" + std::to_string(seq);
  std::memcpy(r.execution_id, exec.data(), exec.size());
  r.execution_id_len = static_cast<uint8_t>(exec.size());
  return r;
}

OrderRecord order(uint64_t seq, uint64_t client_id, uint8_t state) {
  OrderRecord r;
  std::memset(&r, 0, sizeof r);
  r.length = sizeof r;
  r.kind = 2;
  r.version = 1;
  r.sequence = seq;
  r.engine_ns = 1709251200'000'000'000 + static_cast<int64_t>(seq) * 1000;
  r.session_id = 1;
  r.slot.client_id = client_id;
  r.slot.state = state;
  r.slot.price = 6'500'000'000'000;
  r.slot.qty = 1'000'000;
  r.slot.send_ns = r.engine_ns;
  std::memcpy(r.slot.venue_order_id, "8389765432101234", 16);
  r.slot.venue_order_id_len = 16;
  return r;
}

// The benchmark's own thread waits by sleeping, so it takes no CPU from the writer.
void push(MsgRing& ring, const void* record) {
  while (!ring.try_push(record)) std::this_thread::sleep_for(std::chrono::microseconds(50));
}

void wait_for(const StoreThread& store, uint64_t records) {
  while (store.stats().records < records)
    std::this_thread::sleep_for(std::chrono::microseconds(50));
}

// ---- Ours: through the ring and the writer thread.

void StoreThreadFills(benchmark::State& state) {
  BenchStore s;
  MsgRing ring(1 << 22);
  StoreThread store(ring, std::move(s.backend));
  store.start();
  uint64_t seq = 0;
  std::vector<FillRecord> records;
  for (auto _ : state) {
    state.PauseTiming();
    records.clear();
    for (uint64_t i = 0; i < kRowsPerIteration; ++i) records.push_back(fill(++seq));
    state.ResumeTiming();
    for (const FillRecord& r : records) push(ring, &r);
    wait_for(store, seq);
  }
  store.stop();
  state.SetItemsProcessed(static_cast<int64_t>(seq));
  state.counters["rows"] = static_cast<double>(store.backend().rows_written());
  state.counters["errors"] = static_cast<double>(store.backend().errors());
}

void StoreThreadOrders(benchmark::State& state) {
  BenchStore s;
  MsgRing ring(1 << 22);
  StoreThread store(ring, std::move(s.backend));
  store.start();
  uint64_t seq = 0;
  uint64_t id = 0;
  std::vector<OrderRecord> records;
  for (auto _ : state) {
    state.PauseTiming();
    records.clear();
    for (uint64_t i = 0; i < kRowsPerIteration / 2; ++i) {
      ++id;
      records.push_back(order(++seq, id, 1));  // new row
      records.push_back(order(++seq, id, 6));  // the same row updated
    }
    state.ResumeTiming();
    for (const OrderRecord& r : records) push(ring, &r);
    wait_for(store, seq);
  }
  store.stop();
  state.SetItemsProcessed(static_cast<int64_t>(seq));
  state.counters["errors"] = static_cast<double>(store.backend().errors());
}

// ---- Baselines on the same file settings: plain prepared INSERTs of the same columns.

constexpr const char* kFillInsert =
    "INSERT OR IGNORE INTO fills VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";

void bind_fill(sqlite3_stmt* st, const FillRecord& r) {
  sqlite3_reset(st);
  int i = 0;
  auto i64 = [&](int64_t v) { sqlite3_bind_int64(st, ++i, v); };
  auto text = [&](const char* p, std::size_t n) {
    sqlite3_bind_text(st, ++i, n == 0 ? "" : p, static_cast<int>(n), SQLITE_TRANSIENT);
  };
  const ClientOrderIdText cl = format_client_order_id(ClientOrderId{r.client_order_id});
  i64(static_cast<int64_t>(r.session_id));
  i64(static_cast<int64_t>(r.sequence));
  i64(r.engine_ns);
  text("2024-03-01", 10);
  i64(r.instrument);
  i64(r.venue);
  text("BTCUSDT", 7);
  text(cl.data, cl.len);
  text(r.venue_order_id, r.venue_order_id_len);
  text(r.execution_id, r.execution_id_len);
  text("Buy", 3);
  text("Maker", 5);
  for (const int64_t v :
       {r.price, r.qty, r.qty_booked, r.cumulative, r.remaining, r.fee_booked, r.fee_reported}) {
    i64(v);
  }
  text("quote", 5);
  for (const int64_t v :
       {r.position, r.avg_price, r.realized, r.fees, int64_t{0}, int64_t{0}, r.venue_ns}) {
    i64(v);
  }
}

void NaiveFills(benchmark::State& state) {
  BenchStore s;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(s.db(), kFillInsert, -1, &st, nullptr);
  uint64_t seq = 0;
  std::vector<FillRecord> records;
  for (auto _ : state) {
    state.PauseTiming();
    records.clear();
    for (uint64_t i = 0; i < kRowsPerIteration; ++i) records.push_back(fill(++seq));
    state.ResumeTiming();
    for (const FillRecord& r : records) {
      bind_fill(st, r);
      sqlite3_step(st);  // each its own transaction
    }
  }
  sqlite3_finalize(st);
  state.SetItemsProcessed(static_cast<int64_t>(seq));
}

void FloorFills(benchmark::State& state) {
  BenchStore s;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(s.db(), kFillInsert, -1, &st, nullptr);
  uint64_t seq = 0;
  std::vector<FillRecord> records;
  for (auto _ : state) {
    state.PauseTiming();
    records.clear();
    for (uint64_t i = 0; i < kRowsPerIteration; ++i) records.push_back(fill(++seq));
    state.ResumeTiming();
    sqlite3_exec(s.db(), "BEGIN", nullptr, nullptr, nullptr);
    for (const FillRecord& r : records) {
      bind_fill(st, r);
      sqlite3_step(st);
    }
    sqlite3_exec(s.db(), "COMMIT", nullptr, nullptr, nullptr);
  }
  sqlite3_finalize(st);
  state.SetItemsProcessed(static_cast<int64_t>(seq));
}

// ---- Commit latency of a 512-row batch, checkpoints included.

void CommitLatency(benchmark::State& state) {
  BenchStore s;
  Backend& b = *s.backend;
  uint64_t seq = 0;
  std::vector<double> ns;
  std::vector<FillRecord> batch(StoreThread::kBatchRecords);
  for (auto _ : state) {
    for (FillRecord& r : batch) r = fill(++seq);
    b.begin();
    for (const FillRecord& r : batch) b.insert_fill(r);
    const auto t0 = std::chrono::steady_clock::now();
    b.commit();
    ns.push_back(
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ns.begin(), ns.end());
  auto at = [&](double q) {
    return ns.empty() ? 0.0 : ns[static_cast<std::size_t>(q * (ns.size() - 1))];
  };
  state.counters["commit_p50_ns"] = at(0.50);
  state.counters["commit_p99_ns"] = at(0.99);
  state.counters["commit_max_ns"] = ns.empty() ? 0.0 : ns.back();
  state.SetItemsProcessed(static_cast<int64_t>(seq));
}

// ---- Allocations of our code per drained record.

void DrainAllocations(benchmark::State& state) {
  BenchStore s;
  MsgRing ring(1 << 22);
  StoreThread store(ring, std::move(s.backend));
  uint64_t seq = 0;
  uint64_t allocations = 0;
  uint64_t drained = 0;
  std::vector<FillRecord> records;
  for (auto _ : state) {
    state.PauseTiming();
    records.clear();
    for (uint64_t i = 0; i < kRowsPerIteration; ++i) records.push_back(fill(++seq));
    for (const FillRecord& r : records) push(ring, &r);
    state.ResumeTiming();
    const uint64_t before = bench::allocations();
    drained += store.drain();
    allocations += bench::allocations() - before;
  }
  state.SetItemsProcessed(static_cast<int64_t>(drained));
  state.counters["allocs_per_record"] =
      drained == 0 ? 0.0 : static_cast<double>(allocations) / static_cast<double>(drained);
}

BENCHMARK(StoreThreadFills)
    ->Name("StoreThread/fills")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(StoreThreadOrders)
    ->Name("StoreThread/orders")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(NaiveFills)->Name("Naive/fills")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(FloorFills)->Name("Floor/fills")->UseRealTime()->Unit(benchmark::kMillisecond);
// 600 commits put several WAL checkpoints in the tail; the sanitized smoke run only checks
// that the code runs, and 600 sanitized commits there take about 14 s.
#if defined(QUOVIX_SANITIZED_LIBS)
constexpr int kCommitLatencyBatches = 20;
#else
constexpr int kCommitLatencyBatches = 600;
#endif
BENCHMARK(CommitLatency)
    ->UseRealTime()
    ->Iterations(kCommitLatencyBatches)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(DrainAllocations)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
