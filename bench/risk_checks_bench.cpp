// The check chain of a new order with every check switched on (instrument rules, stale
// data, feed lag, collar, fat finger, size and notional limits, position, FX-converted
// exposure caps, underlying net, open orders, self-trade prevention, balance, pool
// account windows, token bucket), beside the floor: the same request through only the
// kill-flag test. Per call; allocations are counted, the chain must make none.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "alloc_counter.hpp"
#include "quovix/core/price_record.hpp"
#include "quovix/core/risk_checks.hpp"

namespace {

using namespace quovix;

constexpr int64_t U = kFixedScale;

// The shape the check chain reads account windows from. It is plain data with no defaults of its
// own, so the zeros for `paused`, `tokens` and the rest come from the braces on `views` in the
// engine.
struct BenchRateView {
  struct Window {
    int64_t interval_ms;
    int64_t used;
    int64_t limit;
    int64_t share_limit;
  };
  int64_t tokens;
  int64_t ns_to_token;
  Window windows[4];
  uint8_t paused;
  uint8_t budget_known;
  uint64_t orders_taken;
};

// An engine whose state lets the order pass every check, each of them switched on.
struct BenchEngine {
  InstrumentTable table{};
  RiskLimits limits{};
  RiskState state{};
  OrderTokenBucket bucket{};
  // Sized for the whole risk index range, not for the two table instruments, because slot 2
  // carries an exchange rate and has no entry in the table.
  PriceRecord prices[kRiskInstruments]{};
  Portfolio book{};
  AssetTable assets;
  PoolPrimaries pools{};
  BenchRateView views[8]{};
  std::vector<uint32_t> members{0, 1};
  int64_t open[kRiskInstruments][2]{};

  // Order matters here: the instruments and pools must be filled in before `build_asset_table`
  // takes them, and the balances are set only after the table is built.
  BenchEngine() {
    table.count = 2;
    for (uint32_t i = 0; i < 2; ++i) {
      Instrument& ins = table.instruments[i];
      ins.id = i;
      ins.venue = 0;
      ins.asset_class = i == 0 ? AssetClass::Spot : AssetClass::Perpetual;
      // The bitwise or works in int, so the cast brings the result back to the one-byte flags.
      ins.flags = static_cast<uint8_t>(kInstrumentEnabled | (i == 1 ? kInstrumentInverse : 0));
      ins.tick = U / 100;
      ins.lot = U / 1000;
      ins.min_qty = U / 1000;
      ins.max_qty = 100 * U;
      ins.min_notional = U;
      // Only the three letters are copied, with no terminator, so the length field must be kept in
      // step with the text.
      std::memcpy(ins.base, "BTC", 3);
      ins.base_len = 3;
      std::memcpy(ins.quote, "USD", 3);
      ins.quote_len = 3;
      prices[i].mid = 100 * U;
      // A stamp of 1 is older than any time the loop passes, but the staleness limit of INT64_MAX
      // / 2 is far beyond the resulting age.
      prices[i].mid_ns = 1;
    }
    table.instruments[1].contract_multiplier = 100 * U;
    // The order's price of 100 sits inside both bands, 99 to 101 and 95 to 105. Only instrument 0
    // gets them, as the request names no other.
    prices[0].collar_low = 99 * U;
    prices[0].collar_high = 101 * U;
    prices[0].fat_finger_low = 95 * U;
    prices[0].fat_finger_high = 105 * U;
    // The conversion rate, 2.0, in the slot that `fx_source` names.
    prices[2].mid = 2 * U;
    prices[2].mid_ns = 1;
    // The request is for 1 at 100, a notional of 100, so it stays under the quantity limit of 10
    // and the notional limit of 10,000.
    limits.max_order_qty = 10 * U;
    limits.max_order_notional = 10'000 * U;
    limits.max_position = 1'000 * U;
    limits.max_open_orders = 100;
    limits.stale_md_ns = INT64_MAX / 2;
    // A quarter of the int64_t range is too large to be reached here, yet leaves room to add
    // amounts without overflow.
    limits.max_gross_notional = INT64_MAX / 4;
    limits.max_net_notional = INT64_MAX / 4;
    limits.stp = true;
    limits.max_feed_lag_ms = 50;
    bucket.configure(4'000'000'000u, 4'000'000'000u, 0);
    FeeTable fees{};
    fees.set(0, FeePair{0, 1000});
    MarginTable margins{};
    // Ties account 3, the one the request uses, to primary 0; both get a USD balance below.
    pools.primary[3] = 0;
    pools.any = true;
    (void)build_asset_table(assets, table, fees, margins, pools, 0);
    for (uint8_t v : {0, 3}) {
      AssetEntry& usd = assets.assets[assets.find_or_add(v, "USD", 3)];
      usd.free = INT64_MAX / 4;
      usd.balance_known = 1;
    }
    for (BenchRateView& v : views) {
      v.budget_known = 1;
      // Windows of 10 seconds, one minute and one day, each with 1 used out of a billion. The
      // fourth entry stays zero.
      v.windows[0] = {10'000, 1, 1'000'000'000, 1'000'000'000};
      v.windows[1] = {60'000, 1, 1'000'000'000, 1'000'000'000};
      v.windows[2] = {86'400'000, 1, 1'000'000'000, 1'000'000'000};
    }
  }

  uint32_t kill_flags() const noexcept { return 0; }
  const InstrumentTable& instruments() const noexcept { return table; }
  const RiskLimits& risk_limits() const noexcept { return limits; }
  RiskState& risk_state() noexcept { return state; }
  OrderTokenBucket& order_bucket() noexcept { return bucket; }
  const PriceRecord& price_record(uint32_t i) const noexcept { return prices[i]; }
  int64_t market_mid(uint32_t i) const noexcept { return prices[i].mid; }
  int64_t feed_lag_hold_until(uint8_t) const noexcept { return 0; }
  const Portfolio& portfolio() const noexcept { return book; }
  // The mask keeps the index at 0 or 1 whatever side is passed.
  int64_t open_qty(uint32_t i, uint8_t side) const noexcept { return open[i][side & 1]; }
  int32_t working_orders(uint32_t) const noexcept { return 3; }
  // An own price of 200 is not crossed by a buy at 100, so self-trade prevention runs and lets the
  // order through.
  int64_t best_own_price(uint32_t, uint8_t) const noexcept { return 200 * U; }
  bool exposure_caps_on() const noexcept { return true; }
  bool fx_conversion_on() const noexcept { return true; }
  uint8_t currency_index(uint32_t) const noexcept { return 1; }
  FxSource fx_source(uint8_t) const noexcept { return FxSource{2, 0}; }
  int64_t stale_fx_ns() const noexcept { return INT64_MAX / 2; }
  uint8_t underlying_of(uint32_t) const noexcept { return 1; }
  int64_t underlying_max_net(uint8_t) const noexcept { return 1'000'000 * U; }
  std::span<const uint32_t> underlying_members(uint8_t) const noexcept { return members; }
  bool balance_check_active() const noexcept { return true; }
  const AssetTable& asset_table() const noexcept { return assets; }
  const PoolPrimaries& pool_primaries() const noexcept { return pools; }
  uint32_t private_down_mask() const noexcept { return 0; }
  uint32_t pool_rotation(uint8_t) const noexcept { return 0; }
  // Returned by value, so nothing the caller does to the copy can change `used` between
  // iterations.
  BenchRateView account_rate_view(uint8_t a) const noexcept { return views[a]; }
  bool store_enabled() const noexcept { return false; }
  bool store_write(const void*, uint32_t) noexcept { return false; }
  void count_risk_reject(RejectReason) noexcept {}
};

OrderRequest bench_request() {
  OrderRequest r;
  r.instrument = 0;
  r.account = 3;  // a pool member: the account windows are read
  r.side = 0;
  r.qty = U;
  r.price = 100 * U;
  return r;
}

// The floor: the one test every order takes.
template <class E>
RiskVerdict kill_flag_only(E& e) noexcept {
  if ((e.kill_flags() & 1u) != 0) return RiskVerdict{RejectReason::KillSwitch, RejectSource::risk};
  return RiskVerdict{};
}

void BM_NewOrderChecks_Full(benchmark::State& state) {
  auto e = std::make_unique<BenchEngine>();
  const OrderRequest r = bench_request();
  int64_t now = 1'000'000;
  uint64_t refused = 0;
  // Read after the engine is built, so its own allocations stay out of the count.
  const uint64_t allocs = quovix::bench::allocations();
  for (auto _ : state) {
    now += 1'000;  // keeps the bucket topped up
    const RiskVerdict v = check_new_order(*e, r, r.account, false, now);
    refused += v.ok() ? 0 : 1;
    benchmark::DoNotOptimize(v);
  }
  state.counters["allocs"] =
      static_cast<double>(quovix::bench::allocations() - allocs);
  state.counters["refused"] = static_cast<double>(refused);
  // A refusal can end the chain early and make it look faster, so even one turns the run into an
  // error.
  if (refused != 0) state.SkipWithError("the full chain refused the order");
}
BENCHMARK(BM_NewOrderChecks_Full);

void BM_NewOrderChecks_KillFlagOnly(benchmark::State& state) {
  auto e = std::make_unique<BenchEngine>();
  const OrderRequest r = bench_request();
  const uint64_t allocs = quovix::bench::allocations();
  for (auto _ : state) {
    // The floor never takes the request, so this keeps it alive in the loop.
    benchmark::DoNotOptimize(r);
    const RiskVerdict v = kill_flag_only(*e);
    benchmark::DoNotOptimize(v);
  }
  state.counters["allocs"] =
      static_cast<double>(quovix::bench::allocations() - allocs);
}
BENCHMARK(BM_NewOrderChecks_KillFlagOnly);

}  // namespace
