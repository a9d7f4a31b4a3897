// compare_executions on one window's rows (1% missing, 1% differing) beside the plain
// alternative: normalise, std::sort both lists by (symbol, exec_id, side) and merge them.
// Counters: rows compared per second and heap allocations per call.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "alloc_counter.hpp"
#include "quovix/core/text.hpp"
#include "quovix/live/fill_audit.hpp"

namespace {

using quovix::AuditFill;

// Times two ways of reconciling the same pair of execution lists, so their figures can be set side
// by side. The rows are made from a fixed random seed and cached by size, and both benchmarks
// borrow them read-only; neither may change or reorder them. Each pass starts from the unsorted
// rows and builds its working data afresh, so the cost of ordering them is paid in every
// iteration.
constexpr int64_t kFromMs = 1'700'000'000'000;

struct Rows {
  // The venue list holds every generated row; the booked list holds copies of about 99% of them,
  // in the same order.
  std::vector<AuditFill> venue;
  std::vector<AuditFill> booked;
  int64_t to_ms = 0;
};

// Built once per size and process: the smoke run stays short under the sanitizers.
const Rows& rows_of(std::size_t n) {
  static std::map<std::size_t, Rows> cache;
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  Rows& r = cache[n];
  static const char* kVenueSymbols[] = {"BTC-USDT", "ETH-USDT", "SOL-USDT", "XRP-USDT",
                                        "DOGE-USDT", "ADA-USDT", "BNB-USDT", "LTC-USDT"};
  std::mt19937_64 rng(42);
  r.venue.reserve(n);
  r.booked.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    AuditFill f;
    f.venue = "binance";
    f.symbol = kVenueSymbols[rng() % 8];
    // The id has ten digits whatever is drawn (4000000000 to 4999999999), so text order equals
    // numeric order. The draws come in no order, which leaves the sort real work to do.
    f.exec_id = std::to_string(4'000'000'000ULL + rng() % 1'000'000'000ULL);
    f.venue_order_id = std::to_string(9'000'000'000ULL + i);
    f.sell = (rng() & 1) != 0;
    f.price = 100'00000000 + static_cast<int64_t>(rng() % 1000);
    f.qty = 1'00000000;
    f.fee = 1000;
    f.fee_known = true;
    f.fee_asset = "BNB";
    f.exch_ms = kFromMs + static_cast<int64_t>(i);
    r.venue.push_back(f);
    const uint64_t fate = rng() % 100;
    if (fate == 0) continue;  // missing
    AuditFill b = f;
    // The booked copy carries the normalised symbol while the venue row keeps its dash, so rows
    // match only once the venue side is normalised too.
    b.symbol = quovix::normalize_symbol(f.symbol);
    b.session_id = 1;
    // One unit in the last place is enough: 100000000 against 100000001 keeps the key equal and
    // makes only the quantity differ.
    if (fate == 1) b.qty += 1;  // differing
    r.booked.push_back(std::move(b));
  }
  // The last row is stamped kFromMs + n - 1, so every row lies before the window's end.
  r.to_ms = kFromMs + static_cast<int64_t>(n);
  return r;
}

// The rows are fetched before the loop, so generating them is not timed. The allocation count is
// read right after the call, but the report's destruction at the end of each iteration is still
// inside the timed region.
void BM_CompareExecutions(benchmark::State& state) {
  const Rows& r = rows_of(static_cast<std::size_t>(state.range(0)));
  uint64_t allocs = 0;
  for (auto _ : state) {
    const uint64_t before = quovix::bench::allocations();
    quovix::FillAuditReport rep = quovix::compare_executions(r.venue, r.booked, kFromMs, r.to_ms);
    allocs += quovix::bench::allocations() - before;
    benchmark::DoNotOptimize(rep.agree);
  }
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(r.venue.size() + r.booked.size()));
}

// The baseline: whole-key sort of each list, then one linear merge.
struct Keyed {
  std::string symbol;
  const AuditFill* row;
};

// The sorts and the merge must use this same order, or the merge would step past matching rows. On
// equal symbol and id, a buy (false) sorts before a sell (true).
bool keyed_less(const Keyed& a, const Keyed& b) {
  if (a.symbol != b.symbol) return a.symbol < b.symbol;
  if (a.row->exec_id != b.row->exec_id) return a.row->exec_id < b.row->exec_id;
  return a.row->sell < b.row->sell;
}

void BM_SortMergeBaseline(benchmark::State& state) {
  const Rows& r = rows_of(static_cast<std::size_t>(state.range(0)));
  uint64_t allocs = 0;
  for (auto _ : state) {
    const uint64_t before = quovix::bench::allocations();
    std::vector<Keyed> a;
    std::vector<Keyed> b;
    a.reserve(r.venue.size());
    b.reserve(r.booked.size());
    for (const AuditFill& f : r.venue) a.push_back({quovix::normalize_symbol(f.symbol), &f});
    for (const AuditFill& f : r.booked) b.push_back({quovix::normalize_symbol(f.symbol), &f});
    std::sort(a.begin(), a.end(), keyed_less);
    std::sort(b.begin(), b.end(), keyed_less);
    uint64_t agree = 0, missing = 0, phantom = 0, differing = 0;
    std::size_t i = 0, j = 0;
    // Two rows match when neither key is less than the other. Each match takes one row from both
    // lists, so a key held twice by the venue and once in the books gives one match and one
    // missing.
    while (i < a.size() && j < b.size()) {
      if (keyed_less(a[i], b[j])) {
        ++missing;
        ++i;
      } else if (keyed_less(b[j], a[i])) {
        ++phantom;
        ++j;
      } else {
        const AuditFill& v = *a[i].row;
        const AuditFill& k = *b[j].row;
        // Symbol, execution id and side are already equal here, being the key; only the remaining
        // figures decide between agree and differing.
        const bool same = v.qty == k.qty && v.price == k.price && v.fee == k.fee &&
                          v.venue_order_id == k.venue_order_id;
        same ? ++agree : ++differing;
        ++i;
        ++j;
      }
    }
    // One list has run out, so whatever is left in the other has no partner. At most one of these
    // two additions is nonzero.
    missing += a.size() - i;
    phantom += b.size() - j;
    allocs += quovix::bench::allocations() - before;
    benchmark::DoNotOptimize(agree + missing + phantom + differing);
  }
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(r.venue.size() + r.booked.size()));
}

BENCHMARK(BM_CompareExecutions)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortMergeBaseline)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
