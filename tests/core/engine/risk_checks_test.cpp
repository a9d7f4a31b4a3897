// Pre-trade checks, the order token bucket, pool routing, balance checks, refusal
// handling with its warning line, and the reject records with their coalescing, driven
// through a small engine double that holds every input the checks read.

#include "quovix/core/risk_checks.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quovix/core/msg_ring.hpp"
#include "quovix/core/price_record.hpp"
#include "quovix/core/store_sink.hpp"
#include "support/engine_test_support.hpp"
#include "support/test_units.hpp"

namespace quovix {
namespace {

// Prices, quantities, notionals and balances in this file share this scale, so U / 100 is 0.01 and
// 3 * U / 2 is 1.5.
constexpr int64_t U = kFixedScale;  // one whole unit in 1e-8
constexpr int64_t kNow = 10'000'000'000;
using ::quovix::test::kMs;

// An account's published rate figures with the engine's fields filled in.
struct FakeRateView {
  // The index in the windows array gives the meaning: 0 is the 10-second order window, 1 the
  // 1-minute, 2 the 1-day and 3 the weight window, which the order checks leave out.
  struct Window {
    int64_t interval_ms = 0;
    int64_t used = 0;
    int64_t limit = 0;
    int64_t share_limit = 0;
  };
  // The maximum stands for "no token limit"; a reject record without an account carries the same
  // value in its token field.
  int64_t tokens = INT64_MAX;
  int64_t ns_to_token = 0;
  Window windows[4];
  uint8_t paused = 0;
  // Stays 0 until set_window fills a window, so a default view describes an account whose limits
  // have not been reported.
  uint8_t budget_known = 0;
  uint64_t orders_taken = 0;
};

// Instruments of the double:
//   0 BTCUSDT spot, venue 0        1 ETHUSDT linear perpetual, venue 1
//   2 BTCUSD inverse perpetual (100 USD contracts), venue 1
//   3 EURUSD spot, venue 2 (prices a second settlement currency)
//   4 FILLER spot, venue 2 (carries exposure)
struct FakeEngine {
  // Bit 0 stops everything and bit v + 1 stops venue or account v: 1 << 1 kills venue 0 and 1 << 4
  // kills venue 3. The down mask below has no such offset.
  uint32_t kills = 0;
  InstrumentTable table{};
  RiskLimits limits{};
  RiskState state{};
  OrderTokenBucket bucket{};
  PriceRecord prices[kRiskInstruments]{};
  int64_t book_mids[kRiskInstruments]{};
  int64_t lag_until[8]{};
  Portfolio book{};
  // The second index is the side, 0 for buys and 1 for sells, here and in best_own.
  int64_t open[kRiskInstruments][2]{};
  int32_t working[kRiskInstruments]{};
  // A price of 0 means there is no own order on that side; otherwise a default buy at 100 would
  // count as crossing a sell at 0.
  int64_t best_own[kRiskInstruments][2]{};
  bool caps = false;
  bool fx_on = false;
  uint8_t ccy[kRiskInstruments]{};
  FxSource fx[8]{};
  int64_t stale_fx = 0;
  // The cases number their groups from 1 and leave 0 on instruments that belong to none. A group
  // needs its index here, its instruments in members and a limit in max_net; a limit of 0 tracks
  // the group without refusing.
  uint8_t underlying[kRiskInstruments]{};
  int64_t max_net[9]{};
  std::vector<uint32_t> members[9];
  bool balance_active = false;
  AssetTable assets;
  FeeTable fees{};
  MarginTable margins{};
  PoolPrimaries pools{};
  // Bit a stands for account a directly, so 1 << 0 marks account 0 as having no private channel.
  uint32_t down = 0;
  uint32_t rotation[8]{};
  FakeRateView views[8]{};
  // Owns the ring, while sink.ring only points at it. A test that replaces the ring must point the
  // sink at the new one before anything is written.
  std::unique_ptr<MsgRing> ring;
  StoreSink sink{};
  uint64_t counted[kRejectCodes]{};

  FakeEngine() {
    table.count = 5;
    add(0, "BTCUSDT", 0, AssetClass::Spot, "BTC", "USDT", 0);
    add(1, "ETHUSDT", 1, AssetClass::Perpetual, "ETH", "USDT", 0);
    add(2, "BTCUSD", 1, AssetClass::Perpetual, "BTC", "USD", kInstrumentInverse);
    add(3, "EURUSD", 2, AssetClass::Fx, "EUR", "USD", 0);
    add(4, "FILLER", 2, AssetClass::Spot, "FIL", "USD", 0);
    // One contract is worth 100 USD, so the base quantity depends on the price: 1,000 contracts at
    // 50,000 are 100,000 / 50,000 = 2 BTC.
    table.instruments[2].contract_multiplier = 100 * U;
    // The rate counts millionths: 1000 is 0.1 %, so a buy of 1 @ 100 needs 100.1 in the quote
    // balance.
    fees.set(0, FeePair{0, 1000});  // 10 bps taker
    margins.initial_margin[1] = U / 10;
    // The asset table is built from the instruments, fees and margins, so this comes after them. A
    // case that changes fees or pools later has to build it again.
    rebuild_assets();
    // Every check on; the default order (buy 1 BTC @ 100) passes them all.
    limits.max_order_qty = 10 * U;
    // The default order has a notional of 100, between the instrument's minimum of 10 and this
    // 1,000, and is also the amount it adds to gross and net exposure.
    limits.max_order_notional = 1000 * U;
    limits.max_position = 5 * U;
    limits.max_open_orders = 4;
    limits.stale_md_ns = 1'000 * kMs;
    limits.max_gross_notional = 10'000 * U;
    limits.max_net_notional = 5'000 * U;
    limits.stp = true;
    limits.max_feed_lag_ms = 50;
    bucket.configure(100, 10, kNow);
    // Set by hand: the double does not work this out from the limits, so a case that wants no
    // exposure check clears the flag and may leave the limits as they are.
    caps = true;
    // The mids are 1 ms old against a limit of 1,000 ms, so they are fresh at kNow.
    for (uint32_t i = 0; i < table.count; ++i) set_mid(i, 100 * U, kNow - kMs);
    prices[0].collar_low = 99 * U;
    // The collar of 99 to 101 lies inside the fat-finger band of 95 to 105. A price outside the
    // band is therefore outside the collar too, and a case must widen or clear the collar to reach
    // the fat-finger check.
    prices[0].collar_high = 101 * U;
    prices[0].fat_finger_low = 95 * U;
    prices[0].fat_finger_high = 105 * U;
    ring = std::make_unique<MsgRing>(1 << 16);
    sink.ring = ring.get();
    sink.session_id = 0x5E55;
  }

  // Fills one instrument from C strings. The texts are stored with a length and without a
  // terminator, so they must fit the arrays of Instrument.
  void add(uint32_t i, const char* symbol, uint8_t venue, AssetClass cls, const char* base,
           const char* quote, uint8_t flags) {
    Instrument& ins = table.instruments[i];
    ins.id = i;
    ins.venue = venue;
    ins.asset_class = cls;
    ins.flags = static_cast<uint8_t>(kInstrumentEnabled | flags);
    ins.tick = U / 100;
    ins.lot = U / 1000;
    ins.min_qty = U / 100;
    ins.max_qty = 100 * U;
    // At a price of 100 this asks for a quantity of at least 0.1. A quantity of 0.05 is above
    // min_qty (0.01) but has a notional of 5, which is how the minimum-notional case gets past the
    // lot checks.
    ins.min_notional = 10 * U;
    ins.symbol_len = static_cast<uint8_t>(std::strlen(symbol));
    std::memcpy(ins.symbol, symbol, ins.symbol_len);
    ins.base_len = static_cast<uint8_t>(std::strlen(base));
    std::memcpy(ins.base, base, ins.base_len);
    ins.quote_len = static_cast<uint8_t>(std::strlen(quote));
    std::memcpy(ins.quote, quote, ins.quote_len);
  }
  void rebuild_assets() { (void)build_asset_table(assets, table, fees, margins, pools, 0); }
  // Writes the mid to both places the checks can ask, the price record and the book mid, so that
  // they agree. A mid of 0 means that no price is known.
  void set_mid(uint32_t i, int64_t mid, int64_t at) {
    prices[i].mid = mid;
    prices[i].mid_ns = at;
    book_mids[i] = mid;
  }
  void set_position(uint32_t i, int64_t qty, int64_t price) {
    book.set_position(i, qty, price, table.instruments[i]);
    // The position must be revalued at once: the exposure caps work on notionals, and this gives
    // them a value at the same price the position was set with.
    book.revalue(i, price, table.instruments[i]);
  }
  // Adds the asset if the table does not have it yet, so a case can name a venue and currency pair
  // that no instrument brought in, such as a pool member's.
  AssetEntry& asset(uint8_t venue, const char* code) {
    const uint16_t k = assets.find_or_add(venue, code, static_cast<uint8_t>(std::strlen(code)));
    return assets.assets[k];
  }
  void set_balance(uint8_t venue, const char* code, int64_t free) {
    AssetEntry& a = asset(venue, code);
    a.free = free;
    // Without this mark the balance counts as never reported and the check lets the order pass,
    // even with nothing free.
    a.balance_known = 1;
  }
  void make_pool(uint8_t primary, std::initializer_list<uint8_t> members_of) {
    // Only the other accounts are listed; the primary belongs to its pool without being named.
    // make_pool(0, {2, 5}) gives a pool of 0, 2 and 5 in that order.
    for (uint8_t m : members_of) pools.primary[m] = primary;
    pools.any = true;
    // The members' assets depend on the pools, so the table is rebuilt here. The cases call
    // make_pool before set_balance, so that balances go into the table just built.
    rebuild_assets();
  }
  // A negative share means the account has the whole limit. The windows that are not set keep a
  // limit of 0, which the order checks treat as not enforced: filling only the 1-day window makes
  // that one the reason for the refusal.
  void set_window(uint8_t account, uint32_t w, int64_t used, int64_t limit, int64_t share = -1) {
    views[account].budget_known = 1;
    views[account].windows[w].used = used;
    views[account].windows[w].limit = limit;
    views[account].windows[w].share_limit = share < 0 ? limit : share;
  }

  // ---- What the checks ask of the engine.
  uint32_t kill_flags() const noexcept { return kills; }
  const InstrumentTable& instruments() const noexcept { return table; }
  const RiskLimits& risk_limits() const noexcept { return limits; }
  RiskState& risk_state() noexcept { return state; }
  OrderTokenBucket& order_bucket() noexcept { return bucket; }
  const PriceRecord& price_record(uint32_t i) const noexcept { return prices[i]; }
  int64_t market_mid(uint32_t i) const noexcept { return book_mids[i]; }
  int64_t feed_lag_hold_until(uint8_t v) const noexcept { return lag_until[v]; }
  const Portfolio& portfolio() const noexcept { return book; }
  // Masking the side keeps the index at 0 or 1 for whatever byte is passed.
  int64_t open_qty(uint32_t i, uint8_t side) const noexcept { return open[i][side & 1]; }
  int32_t working_orders(uint32_t i) const noexcept { return working[i]; }
  int64_t best_own_price(uint32_t i, uint8_t side) const noexcept { return best_own[i][side & 1]; }
  bool exposure_caps_on() const noexcept { return caps; }
  bool fx_conversion_on() const noexcept { return fx_on; }
  uint8_t currency_index(uint32_t i) const noexcept { return ccy[i]; }
  FxSource fx_source(uint8_t c) const noexcept { return fx[c]; }
  int64_t stale_fx_ns() const noexcept { return stale_fx; }
  uint8_t underlying_of(uint32_t i) const noexcept { return underlying[i]; }
  int64_t underlying_max_net(uint8_t u) const noexcept { return max_net[u]; }
  std::span<const uint32_t> underlying_members(uint8_t u) const noexcept { return members[u]; }
  bool balance_check_active() const noexcept { return balance_active; }
  const AssetTable& asset_table() const noexcept { return assets; }
  const PoolPrimaries& pool_primaries() const noexcept { return pools; }
  uint32_t private_down_mask() const noexcept { return down; }
  uint32_t pool_rotation(uint8_t v) const noexcept { return rotation[v]; }
  // Returns a copy, so the caller sees the figures as they were at the call.
  FakeRateView account_rate_view(uint8_t a) const noexcept { return views[a]; }
  bool store_enabled() const noexcept { return sink.present(); }
  bool store_write(const void* rec, uint32_t len) noexcept { return sink.write(rec, len); }
  void count_risk_reject(RejectReason r) noexcept { ++counted[static_cast<uint8_t>(r)]; }
};

// The default order, 1 BTC at 100, passes with the settings of the FakeEngine constructor. Cases
// change one property of the order or of the engine, so a refusal can be traced to that change.
OrderRequest buy_btc(int64_t qty = U, int64_t price = 100 * U) {
  OrderRequest r;
  r.instrument = 0;
  r.account = 0;
  r.side = 0;
  r.qty = qty;
  r.price = price;
  return r;
}

OrderRequest sell_btc(int64_t qty = U, int64_t price = 100 * U) {
  OrderRequest r = buy_btc(qty, price);
  r.side = 1;
  return r;
}

std::unique_ptr<FakeEngine> make_engine() { return std::make_unique<FakeEngine>(); }

// One order against one engine state. Setup runs on a new engine, so cases do not affect one
// another.
struct NewOrderCase {
  const char* name;
  std::function<void(FakeEngine&)> setup;
  OrderRequest request;
  RejectReason expected;
  RejectSource source = RejectSource::risk;
  bool flatten = false;
  // Passed to the check separately from request.account, because routing has already chosen the
  // account by then; the request keeps account 0 even where this is 3.
  uint8_t account = 0;
};

void no_setup(FakeEngine&) {}

std::vector<NewOrderCase> new_order_cases() {
  OrderRequest market = buy_btc();
  market.order_type = static_cast<uint8_t>(OrderType::Market);
  market.price = 0;
  OrderRequest ioc = buy_btc();
  ioc.tif = static_cast<uint8_t>(TimeInForce::IOC);
  // Holds venue 0 until 50 ms after kNow. The hold stops resting orders that do not reduce the
  // position; IOC and market orders go through, and it is over once now equals the stored time.
  const auto hold_venue0 = [](FakeEngine& e) { e.lag_until[0] = kNow + 50 * kMs; };
  return {
      {"every check on, order passes", no_setup, buy_btc(), RejectReason::None},
      {"global kill bit", [](FakeEngine& e) { e.kills = 1; }, buy_btc(), RejectReason::KillSwitch},
      {"kill bit of the account's venue", [](FakeEngine& e) { e.kills = 1u << 1; }, buy_btc(),
       RejectReason::VenueKilled},
      {"another venue's kill bit", [](FakeEngine& e) { e.kills = 1u << 2; }, buy_btc(),
       RejectReason::None},
      {"instrument not enabled", [](FakeEngine& e) { e.table.instruments[0].flags = 0; }, buy_btc(),
       RejectReason::InstrumentDisabled},
      {"instrument beyond the table", no_setup,
       [] {
         OrderRequest r = buy_btc();
         // The table has a count of 5, so ids 0 to 4 exist and 5 is the first one beyond it.
         r.instrument = 5;
         return r;
       }(),
       RejectReason::InstrumentDisabled},
      {"price off the tick", no_setup, buy_btc(U, 100 * U + U / 200), RejectReason::InvalidTick},
      {"limit price 0", no_setup, buy_btc(U, 0), RejectReason::InvalidTick},
      {"tick not configured", [](FakeEngine& e) { e.table.instruments[0].tick = 0; }, buy_btc(),
       RejectReason::InvalidTick},
      {"market order needs no price", no_setup, market, RejectReason::None},
      {"quantity off the lot", no_setup, buy_btc(U + U / 2000), RejectReason::InvalidLot},
      {"quantity 0", no_setup, buy_btc(0), RejectReason::InvalidLot},
      {"quantity below min_qty", no_setup, buy_btc(U / 200), RejectReason::InvalidLot},
      {"quantity above max_qty", no_setup, buy_btc(101 * U), RejectReason::InvalidLot},
      {"notional below min_notional", no_setup, buy_btc(U / 20), RejectReason::BelowMinNotional},
      {"no mid yet", [](FakeEngine& e) { e.set_mid(0, 0, 0); }, buy_btc(),
       RejectReason::StaleMarketData},
      {"mid older than stale_md_ms",
       [](FakeEngine& e) { e.set_mid(0, 100 * U, kNow - 1'000 * kMs - 1); }, buy_btc(),
       RejectReason::StaleMarketData},
      {"mid exactly stale_md_ms old",
       [](FakeEngine& e) { e.set_mid(0, 100 * U, kNow - 1'000 * kMs); }, buy_btc(),
       RejectReason::None},
      {"stale check off without a mid",
       [](FakeEngine& e) {
         e.limits.stale_md_ns = 0;
         e.set_mid(0, 0, 0);
         e.prices[0].collar_high = 0;
       },
       buy_btc(), RejectReason::None},
      {"feed lag hold, GTC order adding to the position", hold_venue0, buy_btc(),
       RejectReason::FeedLag},
      {"feed lag hold, IOC order", hold_venue0, ioc, RejectReason::None},
      {"feed lag hold, market order", hold_venue0, market, RejectReason::None},
      {"feed lag hold, order reducing the position",
       [](FakeEngine& e) {
         e.lag_until[0] = kNow + 50 * kMs;
         // Short 2 with a buy of 1 leaves short 1, so the order reduces the position and may pass
         // during the hold.
         e.set_position(0, -2 * U, 100 * U);
       },
       buy_btc(), RejectReason::None},
      {"feed lag hold, reducing only together with the open quantity",
       [](FakeEngine& e) {
         e.lag_until[0] = kNow + 50 * kMs;
         e.set_position(0, -2 * U, 100 * U);
         // The open buys count as if filled: 1.5 open plus the new 1 is 2.5, more than the 2 that
         // are short. The buy could end up long and is no longer a reducing order.
         e.open[0][0] = 3 * U / 2;
       },
       buy_btc(), RejectReason::FeedLag},
      {"feed lag hold, flatten counts as not reducing",
       [](FakeEngine& e) {
         e.lag_until[0] = kNow + 50 * kMs;
         // The same short as in the reducing case, but with flatten set the order gets no
         // exemption from the hold.
         e.set_position(0, -2 * U, 100 * U);
       },
       buy_btc(), RejectReason::FeedLag, RejectSource::risk, true},
      {"feed lag hold ends at its time", [](FakeEngine& e) { e.lag_until[0] = kNow; }, buy_btc(),
       RejectReason::None},
      {"price above the collar", no_setup, buy_btc(U, 101 * U + U / 100),
       RejectReason::PriceCollar},
      {"price below the collar", no_setup, sell_btc(U, 99 * U - U / 100),
       RejectReason::PriceCollar},
      {"price at the collar's ends", no_setup, buy_btc(U, 101 * U), RejectReason::None},
      {"price at the fat-finger band's ends", [](FakeEngine& e) { e.prices[0].collar_high = 0; },
       sell_btc(U, 95 * U), RejectReason::None},
      {"collar not set", [](FakeEngine& e) { e.prices[0].collar_high = 0; }, buy_btc(U, 104 * U),
       RejectReason::None},
      {"price beyond the fat-finger band",
       [](FakeEngine& e) {
         e.prices[0].collar_low = 90 * U;
         // The wider collar of 90 to 110 lets 106 through, so that the band's upper end of 105 is
         // what refuses it.
         e.prices[0].collar_high = 110 * U;
       },
       buy_btc(U, 106 * U), RejectReason::FatFinger},
      {"fat-finger band not set",
       [](FakeEngine& e) {
         // An upper end of 0 turns a band off. Both must be off here, as 150 is outside the one as
         // well as the other.
         e.prices[0].collar_high = 0;
         e.prices[0].fat_finger_low = 0;
         e.prices[0].fat_finger_high = 0;
       },
       buy_btc(U, 150 * U), RejectReason::None},
      {"market order ignores both bands", [](FakeEngine& e) { e.set_mid(0, 200 * U, kNow); },
       market, RejectReason::None},
      {"quantity above max_order_qty", [](FakeEngine& e) { e.limits.max_position = 0; },
       buy_btc(11 * U), RejectReason::MaxOrderQty},
      {"notional above max_order_notional",
       [](FakeEngine& e) {
         e.limits.max_order_notional = 800 * U;
         // The order of 9 would also break the position limit of 5; with that limit off, only the
         // notional of 900 over 800 can refuse it.
         e.limits.max_position = 0;
       },
       buy_btc(9 * U), RejectReason::MaxOrderNotional},
      {"market notional valued at the mid",
       [](FakeEngine& e) {
         e.limits.max_order_notional = 150 * U;
         // A market order carries price 0, so its notional comes from the mid: 1 x 200 is above
         // 150. Valued at its own price it would be 0 and pass.
         e.set_mid(0, 200 * U, kNow);
       },
       market, RejectReason::MaxOrderNotional},
      {"max_position: a buy adding to 3 long",
       [](FakeEngine& e) {
         e.limits.max_position = U;
         // The buy takes 3 long to 4, which is above the limit of 1 and further from zero.
         e.set_position(0, 3 * U, 100 * U);
       },
       buy_btc(), RejectReason::MaxPosition},
      {"max_position: a sell reducing 3 long",
       [](FakeEngine& e) {
         e.limits.max_position = U;
         // The sell leaves 2, still above the limit of 1, but closer to zero than 3. An order that
         // shrinks a position already over the limit must not be blocked.
         e.set_position(0, 3 * U, 100 * U);
       },
       sell_btc(), RejectReason::None},
      {"max_position counts the open quantity of the side",
       [](FakeEngine& e) { e.open[0][0] = 9 * U / 2; }, buy_btc(), RejectReason::MaxPosition},
      {"max_position off",
       [](FakeEngine& e) {
         e.limits.max_position = 0;
         e.open[0][0] = 50 * U;
         // With 50 already open, the exposure caps are switched off as well so that the case shows
         // nothing but the position limit being off.
         e.caps = false;
       },
       buy_btc(), RejectReason::None},
      {"flatten skips max_position",
       [](FakeEngine& e) {
         e.limits.max_position = U;
         e.set_position(0, 3 * U, 100 * U);
       },
       buy_btc(), RejectReason::None, RejectSource::risk, true},
      {"FX rate unknown",
       [](FakeEngine& e) {
         e.fx_on = true;
         // Currency 1 has no source set in fx, so there is no rate to value the order with. The
         // order is refused rather than counted unconverted.
         e.ccy[0] = 1;
       },
       buy_btc(), RejectReason::FxRateUnknown},
      {"FX rate stale",
       [](FakeEngine& e) {
         e.fx_on = true;
         e.ccy[0] = 1;
         // The first field is the instrument whose mid is the rate, here 3 (EURUSD). The second is
         // 0 to multiply by the rate and 1 to divide by it.
         e.fx[1] = FxSource{3, 0};
         e.stale_fx = 100 * kMs;
         // The rate is one nanosecond older than its own limit of 100 ms, which has nothing to do
         // with the age limit for the traded instrument's mid.
         e.set_mid(3, 2 * U, kNow - 100 * kMs - 1);
       },
       buy_btc(), RejectReason::FxRateUnknown},
      {"FX-converted notional reaches the gross cap",
       [](FakeEngine& e) {
         e.fx_on = true;
         e.ccy[0] = 1;
         e.fx[1] = FxSource{3, 0};
         e.set_mid(3, 2 * U, kNow);
         // The net cap of 5,000 would refuse before the point of the case is reached. The order is
         // worth 100 x 2 = 200 after conversion; unconverted, 9,900 + 100 would be exactly 10,000
         // and pass.
         e.limits.max_net_notional = 0;
         e.set_position(4, 9'900 * U, U);  // gross 9,900 + 200 > 10,000
       },
       buy_btc(), RejectReason::MaxGrossNotional},
      {"inverted FX pair halves the notional",
       [](FakeEngine& e) {
         e.fx_on = true;
         e.ccy[0] = 1;
         // Inverted, the order is worth 100 / 2 = 50, so gross becomes 9,990. Unconverted (10,040)
         // or multiplied (10,140) it would be over the cap.
         e.fx[1] = FxSource{3, 1};
         e.set_mid(3, 2 * U, kNow);
         e.limits.max_net_notional = 0;
         e.set_position(4, 9'940 * U, U);  // 9,940 + 50 <= 10,000
       },
       buy_btc(), RejectReason::None},
      {"gross exactly at the cap",
       [](FakeEngine& e) {
         // The position of 9,900 alone is above the net cap, so that cap is off. Gross becomes
         // 9,900 + 100 = 10,000, and reaching the cap exactly is allowed.
         e.limits.max_net_notional = 0;
         e.set_position(4, 9'900 * U, U);
       },
       buy_btc(), RejectReason::None},
      {"gross above the cap",
       [](FakeEngine& e) {
         e.limits.max_net_notional = 0;
         e.set_position(4, 9'901 * U, U);
       },
       buy_btc(), RejectReason::MaxGrossNotional},
      {"net above the cap", [](FakeEngine& e) { e.set_position(4, 4'950 * U, U); }, buy_btc(),
       RejectReason::MaxNetNotional},
      {"net already above the cap, a sell reduces it",
       [](FakeEngine& e) { e.set_position(4, 5'050 * U, U); }, sell_btc(), RejectReason::None},
      {"order against the position skips the exposure caps",
       [](FakeEngine& e) {
         e.set_position(4, 9'990 * U, U);
         // The other position already leaves gross and net over their caps. The buy closes part of
         // a short in its own instrument, so it passes anyway: a cap must not stop an order that
         // lowers the exposure.
         e.set_position(0, -2 * U, 100 * U);
       },
       buy_btc(), RejectReason::None},
      {"exposure caps off",
       [](FakeEngine& e) {
         e.caps = false;
         e.set_position(4, 9'990 * U, U);
       },
       buy_btc(), RejectReason::None},
      {"underlying with an inverse member without a fresh mid",
       [](FakeEngine& e) {
         e.underlying[0] = e.underlying[2] = 1;
         e.members[1] = {0, 2};
         e.max_net[1] = 3 * U;
         // Contracts of an inverse instrument can be turned into base units only with a price.
         // Without one the group's net is unknown, and the order is refused although member 2
         // holds no position.
         e.set_mid(2, 0, 0);
       },
       buy_btc(), RejectReason::UnderlyingMarkUnknown},
      {"underlying net above its limit",
       [](FakeEngine& e) {
         e.underlying[0] = 1;
         e.members[1] = {0};
         e.max_net[1] = 3 * U;
         e.caps = false;
         e.limits.max_position = 0;
         // 2.5 held plus 1 ordered is 3.5, above the group's limit of 3. The position limit and
         // the exposure caps are off so that neither can refuse first.
         e.set_position(0, 5 * U / 2, 100 * U);
       },
       buy_btc(), RejectReason::MaxUnderlyingNet},
      {"underlying counts an inverse member in base units",
       [](FakeEngine& e) {
         e.underlying[0] = e.underlying[2] = 1;
         e.members[1] = {0, 2};
         e.max_net[1] = 3 * U;
         e.caps = false;
         e.set_mid(2, 50'000 * U, kNow);
         // 1,000 contracts of 100 USD at 50,000 are 2 BTC; with 0.5 BTC spot, +1 is 3.5.
         e.set_position(2, 1'000 * U, 50'000 * U);
         e.set_position(0, U / 2, 100 * U);
       },
       buy_btc(), RejectReason::MaxUnderlyingNet},
      {"underlying offset by a short inverse member",
       [](FakeEngine& e) {
         e.underlying[0] = e.underlying[2] = 1;
         e.members[1] = {0, 2};
         e.max_net[1] = 3 * U;
         e.caps = false;
         e.set_mid(2, 50'000 * U, kNow);
         // The short of 1,000 contracts is -2 BTC, so the net after the buy is -2 + 2.5 + 1 = 1.5.
         // The spot leg alone would be 3.5 and over the limit.
         e.set_position(2, -1'000 * U, 50'000 * U);
         e.set_position(0, 5 * U / 2, 100 * U);
       },
       buy_btc(), RejectReason::None},
      {"underlying above its limit, a sell reduces it",
       [](FakeEngine& e) {
         e.underlying[0] = 1;
         e.members[1] = {0};
         e.max_net[1] = 3 * U;
         e.caps = false;
         e.limits.max_position = 0;
         e.set_position(0, 4 * U, 100 * U);
       },
       sell_btc(), RejectReason::None},
      {"underlying tracked without a limit",
       [](FakeEngine& e) {
         e.underlying[0] = 1;
         e.members[1] = {0};
         e.caps = false;
         e.limits.max_position = 0;
         // max_net[1] is still 0, so the group is summed but has no limit, and 41 after the buy is
         // accepted.
         e.set_position(0, 40 * U, 100 * U);
       },
       buy_btc(), RejectReason::None},
      {"working orders at max_open_orders", [](FakeEngine& e) { e.working[0] = 4; }, buy_btc(),
       RejectReason::MaxOpenOrders},
      {"max_open_orders 1 refuses the second order",
       [](FakeEngine& e) {
         e.limits.max_open_orders = 1;
         // The limit counts orders already working: 1 working at a limit of 1 leaves no room,
         // while the first order, with 0 working, would fit.
         e.working[0] = 1;
       },
       buy_btc(), RejectReason::MaxOpenOrders},
      {"max_open_orders 0 never refuses",
       [](FakeEngine& e) {
         e.limits.max_open_orders = 0;
         e.working[0] = 4'000;
       },
       buy_btc(), RejectReason::None},
      {"buy at the own best sell", [](FakeEngine& e) { e.best_own[0][1] = 100 * U; }, buy_btc(),
       RejectReason::SelfTradePrevention},
      {"buy below the own best sell", [](FakeEngine& e) { e.best_own[0][1] = 100 * U + U / 100; },
       buy_btc(), RejectReason::None},
      {"sell at the own best buy", [](FakeEngine& e) { e.best_own[0][0] = 100 * U; }, sell_btc(),
       RejectReason::SelfTradePrevention},
      {"own buy does not stop a buy", [](FakeEngine& e) { e.best_own[0][0] = 100 * U; }, buy_btc(),
       RejectReason::None},
      {"stp off",
       [](FakeEngine& e) {
         e.limits.stp = false;
         // An own sell at 99 would be hit by the buy at 100, so with the check on this would be a
         // self-trade.
         e.best_own[0][1] = 99 * U;
       },
       buy_btc(), RejectReason::None},
      {"market order never self-trades", [](FakeEngine& e) { e.best_own[0][1] = 50 * U; }, market,
       RejectReason::None},
      {"flatten ignores the own orders", [](FakeEngine& e) { e.best_own[0][1] = 99 * U; },
       buy_btc(), RejectReason::None, RejectSource::risk, true},
      {"quote balance short",
       [](FakeEngine& e) {
         e.balance_active = true;
         e.set_balance(0, "USDT", 100 * U);  // needs 100 + 0.1 fee
       },
       buy_btc(), RejectReason::BalanceShort},
      {"quote balance covers the fee",
       [](FakeEngine& e) {
         e.balance_active = true;
         // Exactly the notional of 100 plus the taker fee of 0.1; a balance equal to the need is
         // enough.
         e.set_balance(0, "USDT", 100 * U + U / 10);
       },
       buy_btc(), RejectReason::None},
      {"base balance short for a sell",
       [](FakeEngine& e) {
         e.balance_active = true;
         e.set_balance(0, "BTC", U - 1);
       },
       sell_btc(), RejectReason::BalanceShort},
      {"balance check not active", [](FakeEngine& e) { e.set_balance(0, "USDT", 0); }, buy_btc(),
       RejectReason::None},
      {"pool member account while the primary venue is killed",
       [](FakeEngine& e) {
         e.make_pool(0, {3});
         // Bit 1 is the primary, venue 0, and the order goes to account 3. Killing the primary
         // stops its members too, though bit 4, account 3's own, is clear.
         e.kills = 1u << 1;
       },
       buy_btc(), RejectReason::VenueKilled, RejectSource::risk, false, 3},
      {"pool account paused",
       [](FakeEngine& e) {
         e.make_pool(0, {3});
         e.views[3].paused = 1;
       },
       buy_btc(), RejectReason::RateLimit, RejectSource::account_paused, false, 3},
      {"pool account 10-s window full",
       [](FakeEngine& e) {
         e.make_pool(0, {3});
         e.set_window(3, 0, 10, 10);
       },
       buy_btc(), RejectReason::RateLimit, RejectSource::account_orders_10s, false, 3},
      {"pool account share of the 10-s window used",
       [](FakeEngine& e) {
         // 5 of 10 are used, but the account's share is 5, so the window is full for this account
         // while the venue's limit still has room.
         e.make_pool(0, {3});
         e.set_window(3, 0, 5, 10, 5);
       },
       buy_btc(), RejectReason::RateLimit, RejectSource::account_orders_10s, false, 3},
      {"pool account 1-min window full",
       [](FakeEngine& e) {
         e.make_pool(0, {3});
         // One order is left in the 10-second window, so it does not refuse and the 1-minute
         // window gives the source.
         e.set_window(3, 0, 9, 10);
         e.set_window(3, 1, 60, 60);
       },
       buy_btc(), RejectReason::RateLimit, RejectSource::account_orders_1m, false, 3},
      {"pool account 1-day window full",
       [](FakeEngine& e) {
         e.make_pool(0, {3});
         e.set_window(3, 2, 1000, 1000);
       },
       buy_btc(), RejectReason::RateLimit, RejectSource::account_orders_1d, false, 3},
      {"pool account weight window is not the checks' business",
       [](FakeEngine& e) {
         e.make_pool(0, {3});
         e.set_window(3, 3, 1200, 1200);
       },
       buy_btc(), RejectReason::None, RejectSource::risk, false, 3},
      {"without pools the account view is not read", [](FakeEngine& e) { e.views[0].paused = 1; },
       buy_btc(), RejectReason::None},
      {"order token bucket empty", [](FakeEngine& e) { e.bucket.set_level(999'999, kNow); },
       buy_btc(), RejectReason::RateLimit, RejectSource::risk_bucket},
      {"order token bucket off", [](FakeEngine& e) { e.bucket.configure(0, 0, kNow); }, buy_btc(),
       RejectReason::None},
  };
}

// Runs the table and checks the side effects with the verdict: one check counted per call, a pass
// counted only without a reason, and a token spent only on an order that passes.
TEST(RiskChecks, NewOrderChecksInTheirOrder) {
  for (const NewOrderCase& c : new_order_cases()) {
    SCOPED_TRACE(c.name);
    auto e = make_engine();
    c.setup(*e);
    // Read after setup, because several cases change the bucket's level or settings there.
    const int64_t tokens_before = e->bucket.tokens;
    const RiskVerdict v = check_new_order(*e, c.request, c.account, c.flatten, kNow);
    EXPECT_EQ(v.reason, c.expected) << to_string(v.reason);
    EXPECT_EQ(v.source, c.source);
    EXPECT_EQ(e->state.checks_run, 1u);
    EXPECT_EQ(e->state.checks_passed, c.expected == RejectReason::None ? 1u : 0u);
    // A token goes only to an order that passes (or is refused by the bucket itself).
    if (c.expected == RejectReason::None && e->bucket.enabled()) {
      EXPECT_EQ(e->bucket.tokens, tokens_before - kMicroOrders);
    } else if (c.expected != RejectReason::RateLimit || c.source != RejectSource::risk_bucket) {
      // A refusal by an earlier check must not use up order rate, so the bucket has to be asked
      // last. This branch also takes in the passing order with the bucket off, where no token is
      // spent.
      EXPECT_EQ(e->bucket.tokens, tokens_before);
    }
  }
}

// One replace of the order built by working_buy. Setup may change the slot too, since venue, side
// and filled quantity are read from there and not from a request.
struct ReplaceCase {
  const char* name;
  std::function<void(FakeEngine&, OrderSlot&)> setup;
  int64_t price;
  int64_t qty;
  RejectReason expected;
  RejectSource source = RejectSource::risk;
  // What the working order already holds of the balance; only the need beyond it has to be free.
  int64_t reserved = 0;
};

// A live buy of 1 @ 99 on venue 0, the only working order of instrument 0.
OrderSlot working_buy() {
  OrderSlot s{};
  s.client_id = 0x1234'0000'0007;
  s.instrument = 0;
  s.venue = 0;
  s.side = 0;
  s.state = static_cast<uint8_t>(OrderState::Live);
  s.price = 99 * U;
  s.qty = U;
  return s;
}

TEST(RiskChecks, ReplaceChecksTakeTheOrderFromItsSlot) {
  // The open quantity of 1 is the slot's own order. A replace takes that out before adding the new
  // quantity: 1 - 1 + 5 = 5 just fits max_position, where counting it twice would give 6.
  const auto base = [](FakeEngine& e, OrderSlot&) {
    e.open[0][0] = U;
    e.working[0] = 4;  // at max_open_orders: a replace adds no order
  };
  const std::vector<ReplaceCase> cases = {
      {"replace passes at the open-order limit", base, 100 * U, U, RejectReason::None},
      {"position reaches max_position exactly", base, 100 * U, 5 * U, RejectReason::None},
      {"position above max_position", base, 100 * U, 6 * U, RejectReason::MaxPosition},
      {"partly filled order counts only its remainder",
       [&](FakeEngine& e, OrderSlot& s) {
         base(e, s);
         // Half is filled, so 0.5 is position and 0.5 still open. Taking off the open remainder
         // gives 0.5 + 0.5 - 0.5 + 5 = 5.5, above 5. Taking off the original quantity of 1 would
         // give 5 and let it through.
         s.filled = U / 2;
         e.open[0][0] = U / 2;
         e.set_position(0, U / 2, 100 * U);
       },
       100 * U, 5 * U, RejectReason::MaxPosition},
      {"global kill",
       [&](FakeEngine& e, OrderSlot& s) {
         base(e, s);
         e.kills = 1;
       },
       100 * U, U, RejectReason::KillSwitch},
      {"the slot's venue killed",
       [&](FakeEngine& e, OrderSlot& s) {
         base(e, s);
         // The slot's venue differs from the instrument's venue 0 here. The order rests at venue
         // 3, so that venue's kill bit (1 << 4) is the one that counts.
         s.venue = 3;
         e.kills = 1u << 4;
       },
       100 * U, U, RejectReason::VenueKilled},
      {"price off the tick", base, 100 * U + 1, U, RejectReason::InvalidTick},
      {"new price outside the collar", base, 102 * U, U, RejectReason::PriceCollar},
      {"self-trade",
       [&](FakeEngine& e, OrderSlot& s) {
         base(e, s);
         e.best_own[0][1] = 100 * U;
       },
       100 * U, U, RejectReason::SelfTradePrevention},
      {"feed lag on the slot's venue",
       [&](FakeEngine& e, OrderSlot& s) {
         base(e, s);
         s.venue = 3;
         e.lag_until[3] = kNow + kMs;
       },
       100 * U, U, RejectReason::FeedLag},
      {"feed lag on the instrument's venue only",
       [&](FakeEngine& e, OrderSlot& s) {
         base(e, s);
         s.venue = 3;
         // The counterpart of the case before: a hold on venue 0 does not concern an order resting
         // at venue 3.
         e.lag_until[0] = kNow + kMs;
       },
       100 * U, U, RejectReason::None},
      {"feed lag, the replace reduces the position (its own quantity counted once)",
       [&](FakeEngine& e, OrderSlot& s) {
         base(e, s);
         e.lag_until[0] = kNow + kMs;
         // With the old quantity taken out, open buys are 1 - 1 + 1.5 = 1.5 against a short of 2,
         // so the order still reduces. Counting the old one as well would give 2.5 and a refusal.
         e.set_position(0, -2 * U, 100 * U);
       },
       100 * U, 3 * U / 2, RejectReason::None},
      {"no pool routing for a replace",
       [&](FakeEngine& e, OrderSlot& s) {
         base(e, s);
         e.make_pool(0, {3});
         // A new order on a paused pool account is refused, but a replace stays with the account
         // that holds the order, so the pool's state is not looked at.
         e.views[0].paused = 1;
       },
       100 * U, U, RejectReason::None},
      {"bucket empty",
       [&](FakeEngine& e, OrderSlot& s) {
         base(e, s);
         e.bucket.set_level(0, kNow);
       },
       100 * U, U, RejectReason::RateLimit, RejectSource::risk_bucket},
      {"balance covers the increase over the reservation",
       [&](FakeEngine& e, OrderSlot& s) {
         base(e, s);
         e.balance_active = true;
         e.fees.set(0, FeePair{0, 0});
         e.rebuild_assets();
         // Without a fee the new order needs 100 and the old one holds 99, so a free balance of 1
         // is just enough. The next case has 0.5 free and fails.
         e.set_balance(0, "USDT", U);
       },
       100 * U, U, RejectReason::None, RejectSource::risk, 99 * U},
      {"balance short of the increase",
       [&](FakeEngine& e, OrderSlot& s) {
         base(e, s);
         e.balance_active = true;
         e.fees.set(0, FeePair{0, 0});
         e.rebuild_assets();
         e.set_balance(0, "USDT", U / 2);
       },
       100 * U, U, RejectReason::BalanceShort, RejectSource::risk, 99 * U},
  };
  for (const ReplaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = make_engine();
    OrderSlot slot = working_buy();
    c.setup(*e, slot);
    const RiskVerdict v = check_replace(*e, slot, c.reserved, c.price, c.qty, kNow);
    EXPECT_EQ(v.reason, c.expected) << to_string(v.reason);
    EXPECT_EQ(v.source, c.source);
  }
}

// ---- Order token bucket.

// The limit tests against their definitions written here in 128 bits, over every pair of
// edge values (the 64-bit extremes, around zero, around the limit) and both sides.
TEST(RiskArithmetic, LimitTestsMatchTheirWideDefinitions) {
  using W = __int128;
  // Works in 128 bits, since the magnitude of INT64_MIN does not fit in 64 bits and negating it
  // there would overflow.
  const auto mag = [](W v) { return v < 0 ? -v : v; };
  constexpr int64_t kCap = 1'000 * U;
  const int64_t values[] = {
      INT64_MIN, INT64_MIN + 1, -kCap - 1,         -kCap,         -1,       0, 1, kCap - 1,
      kCap,      kCap + 1,      INT64_MAX / 2 + 1, INT64_MAX - 1, INT64_MAX};
  // The values -1 and 0 stand for a limit that is off: the definitions below then expect no
  // refusal, however large the amounts.
  const int64_t caps[] = {-1, 0, 1, kCap, INT64_MAX};
  for (const int64_t cap : caps) {
    for (const int64_t a : values) {
      for (const int64_t b : values) {
        for (const uint8_t side : {uint8_t{0}, uint8_t{1}}) {
          SCOPED_TRACE(testing::Message()
                       << "cap " << cap << " a " << a << " b " << b << " side " << int{side});
          const W moved = mag(W{a} + (side == 0 ? W{b} : -W{b}));
          // A refusal needs a result above the cap and further from zero than before. With a cap
          // of 1,000, going from 1,200 to 1,100 is allowed although 1,100 is still over.
          const bool over = cap > 0 && moved > cap && moved > mag(W{a});
          EXPECT_EQ(exceeds_max_position(cap, a, side, b), over);
          EXPECT_EQ(exceeds_net(cap, a, side, b), over);
          // Gross only grows with an order and the function takes no side, so one pass over the
          // sides is enough.
          if (side == 0) {
            EXPECT_EQ(exceeds_gross(cap, a, b), cap > 0 && W{a} + b > cap);
          }
        }
        // cap as stale_ns, a as the mid time, b as now.
        EXPECT_EQ(market_data_stale(cap, a, b), cap > 0 && (a == 0 || W{b} - a > cap))
            << "stale " << cap << " mid " << a << " now " << b;
      }
    }
  }
}

// Drives take() through a sequence of times on one bucket. Times are offsets from kNow, when the
// bucket is configured and starts full.
TEST(OrderTokenBucket, BurstRefillAndRefusal) {
  struct Take {
    int64_t at;
    bool taken;
  };
  struct Case {
    const char* name;
    uint32_t rate;
    uint32_t burst;
    std::vector<Take> takes;
  };
  // At 10 orders per second a token takes 100 ms, so one nanosecond less is refused. In the case
  // where time goes back, the take at 1,000 ms after the one at 0 must fail: had the earlier time
  // moved the refill time back, a full second would have been credited again.
  const std::vector<Case> cases = {
      {"burst 2 at 10/s: two pass in the same ns, the third waits 100 ms",
       10,
       2,
       {{0, true},
        {0, true},
        {0, false},
        {100 * kMs - 1, false},
        {100 * kMs, true},
        {100 * kMs, false}}},
      {"burst 0 means orders_per_sec", 3, 0, {{0, true}, {0, true}, {0, true}, {0, false}}},
      {"refill stops at the capacity",
       10,
       2,
       {{0, true}, {0, true}, {10'000 * kMs, true}, {10'000 * kMs, true}, {10'000 * kMs, false}}},
      {"a refill past 64 bits (2e9/s for 10 s) stops at the capacity",
       2'000'000'000,
       2,
       {{0, true}, {0, true}, {0, false}, {10'000 * kMs, true}, {10'000 * kMs, true},
        {10'000 * kMs, false}}},
      {"time going back refills nothing",
       1,
       1,
       {{1'000 * kMs, true}, {0, false}, {1'000 * kMs, false}, {2'000 * kMs, true}}},
      {"no bucket", 0, 0, {{0, true}, {0, true}, {0, true}, {0, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrderTokenBucket b;
    b.configure(c.rate, c.burst, kNow);
    for (std::size_t k = 0; k < c.takes.size(); ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(b.take(kNow + c.takes[k].at), c.takes[k].taken);
    }
  }
}

// Queries work out the level for a given time without storing it, so asking cannot change what a
// later take() gets.
TEST(OrderTokenBucket, QueryAsOfNowLeavesTheBucketAlone) {
  OrderTokenBucket b;
  b.configure(10, 2, kNow);
  EXPECT_EQ(b.whole_tokens(kNow), 2);
  EXPECT_EQ(b.ns_until_token(kNow), 0);
  ASSERT_TRUE(b.take(kNow));
  ASSERT_TRUE(b.take(kNow));
  struct Query {
    int64_t at;
    int64_t whole;
    int64_t wait_ns;
  };
  // At 50 ms half a token is earned, which is 0 whole tokens and another 50 ms to wait. At 250 ms
  // 2.5 would be earned, but the burst caps it at 2.
  const Query queries[] = {
      {0, 0, 100 * kMs}, {50 * kMs, 0, 50 * kMs}, {100 * kMs - 1, 0, 1},
      {100 * kMs, 1, 0}, {250 * kMs, 2, 0},       {5'000 * kMs, 2, 0},
  };
  for (const Query& q : queries) {
    SCOPED_TRACE(q.at);
    EXPECT_EQ(b.whole_tokens(kNow + q.at), q.whole);
    EXPECT_EQ(b.ns_until_token(kNow + q.at), q.wait_ns);
  }
  // Still the state left by the two takes, although the queries looked up to 5 seconds ahead.
  EXPECT_EQ(b.tokens, 0);
  EXPECT_EQ(b.last_refill_ns, kNow);

  // A bucket that was never configured has no limit, so it reports the largest count and no wait.
  OrderTokenBucket none;
  EXPECT_EQ(none.whole_tokens(kNow), INT64_MAX);
  EXPECT_EQ(none.ns_until_token(kNow), 0);
}

TEST(OrderTokenBucket, QueriesPast64BitsSeeTheCappedLevel) {
  // 2e9 orders/s over 10 s earns 2e19 thousandths of a millionth: more than 64 bits hold.
  OrderTokenBucket b;
  b.configure(2'000'000'000, 3, kNow);
  ASSERT_TRUE(b.take(kNow));
  struct Query {
    int64_t at;
    int64_t level;
  };
  // The take leaves 2 of 3 tokens, 2'000'000 millionths. One nanosecond earns 2 more, cut to 3.
  // The last offset is the largest that can be added to kNow without overflow.
  const Query queries[] = {
      {0, 2'000'000}, {1, 3'000'000}, {10'000 * kMs, 3'000'000}, {INT64_MAX - kNow, 3'000'000}};
  for (const Query& q : queries) {
    SCOPED_TRACE(q.at);
    EXPECT_EQ(b.level_at(kNow + q.at), q.level);
    EXPECT_EQ(b.whole_tokens(kNow + q.at), q.level / kMicroOrders);
  }
  b.refill(kNow + 10'000 * kMs);
  EXPECT_EQ(b.tokens, 3'000'000);
  // Time left over below one millionth is dropped when the bucket is full, so a full bucket does
  // not keep credit for later.
  EXPECT_EQ(b.carry, 0);
  EXPECT_EQ(b.last_refill_ns, kNow + 10'000 * kMs);
}

TEST(OrderTokenBucket, FrequentRefillsKeepTheTimeBelowOneMillionth) {
  // At 1 order/s a refill every 999 ns earns 0.999 millionths: without the carried
  // remainder every call would earn nothing and the bucket would never refill.
  OrderTokenBucket b;
  b.configure(1, 1, kNow);
  b.set_level(0, kNow);
  int64_t t = kNow;
  // 10,000 steps of 999 ns are 9,990,000 ns, and at one millionth per 1,000 ns that is 9,990.
  // Rounding down in each step would leave 0.
  for (int k = 0; k < 10'000; ++k) {
    t += 999;
    b.refill(t);
  }
  EXPECT_EQ(b.tokens, 9'990);
  // The total divides evenly, so nothing is carried at t: 10 ns more earns nothing and 1,000 ns
  // more earns exactly one.
  EXPECT_EQ(b.level_at(t + 10), 9'990);
  EXPECT_EQ(b.level_at(t + 1'000), 9'991);
}

// ---- Pools.

TEST(RiskChecks, ChooseAccountInsideThePool) {
  // The pool is made of accounts 0, 2 and 5. A request that names an account gets that account or
  // kAnyAccount, never another one; a request for any account gets the one with the most room.
  struct Case {
    const char* name;
    std::function<void(FakeEngine&)> setup;
    uint8_t named;
    uint8_t expected;
  };
  const std::vector<Case> cases = {
      {"named primary", no_setup, 0, 0},
      {"named member", no_setup, 5, 5},
      {"named account outside the pool", no_setup, 4, kAnyAccount},
      {"named venue of another pool", no_setup, 1, kAnyAccount},
      {"equal headroom: the rotation point wins", no_setup, kAnyAccount, 0},
      {"rotation 1", [](FakeEngine& e) { e.rotation[0] = 1; }, kAnyAccount, 2},
      {"rotation 2", [](FakeEngine& e) { e.rotation[0] = 2; }, kAnyAccount, 5},
      {"rotation taken modulo the pool", [](FakeEngine& e) { e.rotation[0] = 4; }, kAnyAccount, 2},
      {"most 10-s headroom",
       [](FakeEngine& e) {
         // The headroom is 5 for account 0 and 7 for both 2 and 5. The tie goes to 2, the first of
         // them from the rotation point 0.
         e.set_window(0, 0, 5, 10);
         e.set_window(2, 0, 3, 10);
         e.set_window(5, 0, 3, 10);
       },
       kAnyAccount, 2},
      {"10-s tie broken by the 1-day headroom",
       [](FakeEngine& e) {
         // With 7 left in the 10-second window of all three, the 1-day headroom decides: 900, 910
         // and 950, so account 5 wins.
         for (uint8_t a : {0, 2, 5}) e.set_window(a, 0, 3, 10);
         e.set_window(0, 2, 100, 1000);
         e.set_window(2, 2, 90, 1000);
         e.set_window(5, 2, 50, 1000);
       },
       kAnyAccount, 5},
      {"no 10-s limit is unlimited headroom",
       [](FakeEngine& e) {
         // Account 5 gets no window at all. That ranks above the full 10 left on the other two,
         // because a missing limit counts as unlimited room.
         e.set_window(0, 0, 0, 10);
         e.set_window(2, 0, 0, 10);
       },
       kAnyAccount, 5},
      {"private channel down", [](FakeEngine& e) { e.down = 1u << 0; }, kAnyAccount, 2},
      {"killed account",
       [](FakeEngine& e) {
         e.rotation[0] = 1;
         // Rotation 1 starts at account 2, whose kill bit is 3, so the choice moves on to account
         // 5.
         e.kills = 1u << 3;
       },
       kAnyAccount, 5},
      {"paused account", [](FakeEngine& e) { e.views[0].paused = 1; }, kAnyAccount, 2},
      {"full 1-min window", [](FakeEngine& e) { e.set_window(0, 1, 60, 60); }, kAnyAccount, 2},
      {"balance short on the primary",
       [](FakeEngine& e) {
         e.balance_active = true;
         // Only the primary has a reported balance, and it is 0. Account 2 has none reported,
         // which does not rule it out.
         e.set_balance(0, "USDT", 0);
       },
       kAnyAccount, 2},
      {"every account ruled out: the instrument's venue",
       [](FakeEngine& e) {
         for (uint8_t a : {0, 2, 5}) e.views[a].paused = 1;
       },
       kAnyAccount, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = make_engine();
    e->make_pool(0, {2, 5});
    c.setup(*e);
    OrderRequest r = buy_btc();
    r.account = c.named;
    EXPECT_EQ(choose_account(*e, r, e->table.instruments[0]), c.expected);
  }
  auto e = make_engine();
  e->make_pool(0, {2, 5});
  OrderRequest eth = buy_btc();
  eth.instrument = 1;
  eth.account = kAnyAccount;
  EXPECT_EQ(choose_account(*e, eth, e->table.instruments[1]), 1) << "venue without a pool";
  // Gives the rotation position after the account just used. After 5, the last of three, it is 3
  // and not 0; the choice takes the position modulo the pool size, so no wrap is needed here.
  EXPECT_EQ(pool_next_start(e->pools, 0, 0), 1u);
  EXPECT_EQ(pool_next_start(e->pools, 0, 2), 2u);
  EXPECT_EQ(pool_next_start(e->pools, 0, 5), 3u);
}

TEST(RiskChecks, RateWindowAdmits) {
  struct Case {
    int64_t limit;
    int64_t share;
    int64_t admits;
  };
  // What a window admits is the smaller of limit and share. A negative share means no share is set
  // and leaves the limit, a share of 0 admits nothing, and neither does a limit of 0 or below.
  const Case cases[] = {{0, 0, 0},  {-5, 3, 0},   {10, 10, 10}, {10, 4, 4},
                        {10, 0, 0}, {10, -1, 10}, {10, 12, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.limit << "/" << c.share);
    EXPECT_EQ(window_admits(c.limit, c.share), c.admits);
  }
}

// ---- Balance check.

TEST(RiskChecks, CheckBalance) {
  // One call of check_balance with its inputs spelled out. An order passes if the free balance,
  // with a negative one taken as 0, plus what the order already holds covers its need.
  struct Case {
    const char* name;
    std::function<void(FakeEngine&)> setup;
    uint32_t instrument;
    uint8_t account;
    uint8_t side;
    int64_t price;
    int64_t qty;
    int64_t reserved;
    bool reduce_only;
    int64_t position;
    bool passes;
  };
  // A spot buy of 1 @ 100 needs 100.1 with the fee, so holding 50 it needs 50.1 free. In the
  // negative case the order holds the full 100.1; counting the -5 would wrongly leave it short.
  const std::vector<Case> cases = {
      {"spot buy, quote never reported", no_setup, 0, 0, 0, 100 * U, U, 0, false, 0, true},
      {"spot buy covers notional and taker fee",
       [](FakeEngine& e) { e.set_balance(0, "USDT", 100 * U + U / 10); }, 0, 0, 0, 100 * U, U, 0,
       false, 0, true},
      {"spot buy one unit short of the fee",
       [](FakeEngine& e) { e.set_balance(0, "USDT", 100 * U + U / 10 - 1); }, 0, 0, 0, 100 * U, U,
       0, false, 0, false},
      {"spot buy counts what the order already holds",
       [](FakeEngine& e) { e.set_balance(0, "USDT", 50 * U + U / 10); }, 0, 0, 0, 100 * U, U,
       50 * U, false, 0, true},
      {"negative free counts as 0", [](FakeEngine& e) { e.set_balance(0, "USDT", -5 * U); }, 0, 0,
       0, 100 * U, U, 100 * U + U / 10, false, 0, true},
      {"spot sell needs the base quantity", [](FakeEngine& e) { e.set_balance(0, "BTC", U); }, 0, 0,
       1, 100 * U, U, 0, false, 0, true},
      {"spot sell short of base", [](FakeEngine& e) { e.set_balance(0, "BTC", U - 1); }, 0, 0, 1,
       100 * U, U, 0, false, 0, false},
      {"pool member leg has its own balance",
       [](FakeEngine& e) {
         e.make_pool(0, {3});
         e.set_balance(0, "USDT", 1'000 * U);
         // The primary has plenty, but the order is placed on account 3 and must be paid for from
         // that account's own balance.
         e.set_balance(3, "USDT", 0);
       },
       0, 3, 0, 100 * U, U, 0, false, 0, false},
      {"perpetual margin 10% of 1,000 over a free 99",
       [](FakeEngine& e) { e.set_balance(1, "USDT", 99 * U); }, 1, 1, 0, 1'000 * U, U, 0, false, 0,
       false},
      {"perpetual margin 10% of 1,000 within a free 100",
       [](FakeEngine& e) { e.set_balance(1, "USDT", 100 * U); }, 1, 1, 0, 1'000 * U, U, 0, false, 0,
       true},
      {"perpetual reduce-only passes", [](FakeEngine& e) { e.set_balance(1, "USDT", 0); }, 1, 1, 0,
       1'000 * U, U, 0, true, 0, true},
      {"perpetual order reducing the position passes",
       [](FakeEngine& e) { e.set_balance(1, "USDT", 0); }, 1, 1, 0, 1'000 * U, U, 0, false, -2 * U,
       true},
      {"perpetual buy hedged by the working sells' margin",
       [](FakeEngine& e) {
         e.set_balance(1, "USDT", 0);
         // The buy needs a margin of 100, which the working sells already tie up on the other
         // side, so nothing further has to be free.
         e.assets.accounts[1].working_margin_sell = 100 * U;
       },
       1, 1, 0, 1'000 * U, U, 0, false, 0, true},
      {"perpetual without initial margin, nothing free",
       [](FakeEngine& e) {
         e.set_balance(1, "USDT", 0);
         // Without a margin rate the need cannot be worked out, so the check only asks for
         // something to be free: 0 fails, and the next case passes with the smallest unit, 1.
         e.assets.accounts[1].initial_margin = 0;
       },
       1, 1, 0, 1'000 * U, U, 0, false, 0, false},
      {"perpetual without initial margin, something free",
       [](FakeEngine& e) {
         e.set_balance(1, "USDT", 1);
         e.assets.accounts[1].initial_margin = 0;
       },
       1, 1, 0, 1'000 * U, U, 0, false, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = make_engine();
    c.setup(*e);
    EXPECT_EQ(check_balance(e->assets, e->table.instruments[c.instrument], c.account, c.side,
                            c.price, c.qty, c.reserved, c.reduce_only, c.position, 0),
              c.passes);
  }
}

// ---- Refusal handling.

std::vector<std::vector<uint8_t>> records(FakeEngine& e) { return test::take_records(*e.ring); }

// Follows three refusals through all their outputs: counters, the note per instrument and side,
// the warning line and the stored record.
TEST(RiskRefusal, CountedNotedLoggedAndReported) {
  // Empties the log so that lines from earlier tests are not counted here.
  test::drain_log();
  auto e = make_engine();
  e->limits.max_position = U;
  e->set_position(0, 3 * U, 100 * U);
  const RiskVerdict v = admit_new_order(*e, buy_btc(), 0, false, kNow);
  ASSERT_EQ(v.reason, RejectReason::MaxPosition);
  EXPECT_EQ(e->state.refusals, 1u);
  // Reasons index the counters by their code, and MaxPosition has code 12; the same number stands
  // in byte 64 of the record.
  EXPECT_EQ(e->state.refusals_by_reason[12], 1u);
  EXPECT_EQ(e->counted[12], 1u);
  EXPECT_EQ(e->state.notes[0][0].ns, kNow);
  EXPECT_EQ(e->state.notes[0][0].reason, 12);
  // The sell side of the same instrument keeps its empty note, since notes are held per side.
  EXPECT_EQ(e->state.notes[0][1].reason, 0);
  const std::string log = test::drain_log();
  EXPECT_EQ(test::count_of(log, "risk reject MaxPosition on new order: BTCUSDT Buy 1 @ 100\n"), 1u)
      << log;
  const auto recs = records(*e);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0][64], 12);
  EXPECT_EQ(recs[0][65], 0);
  EXPECT_EQ(recs[0][67], 0) << "a buy adding to a long would not reduce it";

  // A sell that reduces the long but breaks the bucket carries flag bit 1.
  e->bucket.set_level(0, kNow);
  const RiskVerdict w = admit_new_order(*e, sell_btc(), 0, false, kNow);
  ASSERT_EQ(w.reason, RejectReason::RateLimit);
  // Reading the records also takes them out of the ring, so this holds just the refusal that came
  // after the previous read.
  const auto more = records(*e);
  ASSERT_EQ(more.size(), 1u);
  EXPECT_EQ(more[0][64], 15);
  EXPECT_EQ(more[0][65], 1) << "source risk_bucket";
  EXPECT_EQ(more[0][66], 1);
  EXPECT_EQ(more[0][67], kRejectWouldReduce);

  // A replace: flag bit 0 and the slot's client id.
  OrderSlot slot = working_buy();
  slot.flags = kSlotReduceOnly;
  e->open[0][0] = U;
  // The new quantity of 2 on top of 3 long gives 5 against a limit of 1. Reason, instrument, side
  // and account are those of the first refusal, but the flags differ, so the record is written at
  // once and not held back as a repeat.
  const RiskVerdict x = admit_replace(*e, slot, 0, 100 * U, 2 * U, kNow);
  ASSERT_EQ(x.reason, RejectReason::MaxPosition);
  const auto rep = records(*e);
  ASSERT_EQ(rep.size(), 1u);
  EXPECT_EQ(rep[0][67], kRejectReplace | kRejectReduceOnly);
  EXPECT_EQ(test::field<uint64_t>(rep[0], 88), slot.client_id);
  EXPECT_EQ(
      test::count_of(test::drain_log(), "risk reject RateLimit on new order: BTCUSDT Sell 1 @ 100"),
      1u);
}

TEST(RiskRefusal, NoStoreRingStillCountsAndLogs) {
  test::drain_log();
  auto e = make_engine();
  // With no ring there is no store to write to. That is not a loss, so neither the written nor the
  // dropped count may move, while counters and log go on working.
  e->sink.ring = nullptr;
  e->kills = 1;
  EXPECT_EQ(admit_new_order(*e, buy_btc(), 0, false, kNow).reason, RejectReason::KillSwitch);
  EXPECT_EQ(e->state.refusals_by_reason[1], 1u);
  EXPECT_EQ(e->state.records_written + e->state.records_dropped, 0u);
  EXPECT_EQ(e->sink.dropped, 0u);
  EXPECT_EQ(test::count_of(test::drain_log(), "risk reject KillSwitch on new order"), 1u);
}

TEST(RiskRefusal, WarningLineSuppressedPerReasonForTenSeconds) {
  test::drain_log();
  RiskState s;
  struct Call {
    RejectReason reason;
    int64_t at;
    const char* line;  // null: held back
  };
  // Each reason has its own ten seconds, so FatFinger prints while MaxPosition is held back. The
  // calls at 1 ms and 9,999 ms are the two reported at 10,000 ms; the count then starts again, so
  // the line at 20,000 ms has no suffix.
  const Call calls[] = {
      {RejectReason::MaxPosition, 0, "risk reject MaxPosition on new order: BTCUSDT Buy 1 @ 100\n"},
      {RejectReason::MaxPosition, 1 * kMs, nullptr},
      {RejectReason::FatFinger, 2 * kMs,
       "risk reject FatFinger on new order: BTCUSDT Buy 1 @ 100\n"},
      {RejectReason::MaxPosition, 9'999 * kMs, nullptr},
      {RejectReason::MaxPosition, 10'000 * kMs,
       "risk reject MaxPosition on new order: BTCUSDT Buy 1 @ 100 (2 more suppressed)\n"},
      {RejectReason::MaxPosition, 20'000 * kMs,
       "risk reject MaxPosition on new order: BTCUSDT Buy 1 @ 100\n"},
      // A clock that went back past the last line does not hold the next one back.
      {RejectReason::MaxPosition, 15'000 * kMs,
       "risk reject MaxPosition on new order: BTCUSDT Buy 1 @ 100\n"},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.at);
    log_risk_reject(s, c.reason, "BTCUSDT", 0, 100 * U, U, false, kNow + c.at);
    const std::string log = test::drain_log();
    if (c.line == nullptr) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_EQ(test::count_of(log, c.line), 1u) << log;
    }
  }
  // Covers the other words of the line, Sell and replace, and numbers with decimals: trailing
  // zeros are left out, giving 0.25 and 2500.5.
  log_risk_reject(s, RejectReason::PriceCollar, "ETHUSDT", 1, 2'500 * U + U / 2, U / 4, true, kNow);
  EXPECT_EQ(
      test::count_of(test::drain_log(),
                     "risk reject PriceCollar on replace order: ETHUSDT Sell 0.25 @ 2500.5\n"),
      1u);
}

// ---- Reject records.

template <class T>
T at(const std::vector<uint8_t>& rec, std::size_t offset) {
  return test::field<T>(rec, offset);
}

// Fixes the record's layout byte by byte. The inputs are chosen to be different from one another,
// so that two swapped fields would show up.
TEST(RejectRecord, BytesAtTheDocumentedOffsets) {
  auto e = make_engine();
  // The sink numbers a record one above its last sequence, so this one must carry 42.
  e->sink.sequence = 41;
  FakeRateView& v = e->views[2];
  v.tokens = 7;
  v.ns_to_token = 8'000;
  v.windows[0] = {10'000, 3, 50, 20};    // admits the share, 20
  v.windows[1] = {60'000, 4, 100, 100};  // admits 100
  v.windows[2] = {86'400'000, 5, 0, 0};  // no limit: admits 0
  v.windows[3] = {60'000, 6, 1200, 2000};
  v.paused = 1;
  v.budget_known = 1;
  RejectReport r;
  r.reason = RejectReason::VenueReject;
  r.source = RejectSource::venue;
  r.instrument = 0x01020304;
  r.account = 2;
  r.side = 1;
  r.flags = kRejectReplace | kRejectFromVenue;
  r.price = -123'456'789;
  r.qty = 987'654'321;
  r.client_id = 0xA1B2C3D4E5F60718ull;
  r.venue_code = -2010;
  const std::string text(50, 'x');
  // The view is cut to 45 characters of a longer text and has no terminator at its end, so the
  // writer must go by the length. The record has room for 40, and its length byte must say 40 and
  // not 45. The string has to outlive the report that points into it.
  r.text = std::string_view(text).substr(0, 45);
  ASSERT_TRUE(write_reject_record(*e, r, 77, kNow + 5));
  const auto recs = records(*e);
  ASSERT_EQ(recs.size(), 1u);
  const std::vector<uint8_t>& b = recs[0];
  ASSERT_EQ(b.size(), 256u);
  EXPECT_EQ(at<uint32_t>(b, 0), 256u);
  EXPECT_EQ(b[4], 8);
  EXPECT_EQ(b[5], 1);
  EXPECT_EQ(b[6], 2);
  EXPECT_EQ(at<uint32_t>(b, 8), 0x01020304u);
  EXPECT_EQ(at<uint64_t>(b, 16), 42u);
  EXPECT_EQ(at<int64_t>(b, 24), kNow + 5);
  EXPECT_EQ(at<int64_t>(b, 32), kNow + 5);
  EXPECT_EQ(at<uint64_t>(b, 40), 0x5E55u);
  EXPECT_EQ(b[64], 64);
  EXPECT_EQ(b[65], 7);
  EXPECT_EQ(b[66], 1);
  // Bit 0 marks a replace and bit 3 a reject that came from the venue: 1 + 8 = 9.
  EXPECT_EQ(b[67], 0x09);
  EXPECT_EQ(at<uint32_t>(b, 68), 77u);
  EXPECT_EQ(at<int64_t>(b, 72), -123'456'789);
  EXPECT_EQ(at<int64_t>(b, 80), 987'654'321);
  EXPECT_EQ(at<uint64_t>(b, 88), 0xA1B2C3D4E5F60718ull);
  EXPECT_EQ(at<int64_t>(b, 96), 7);
  EXPECT_EQ(at<int64_t>(b, 104), 8'000);
  // Pairs of used and admitted. The admitted figure is the smaller of limit and share: 20 from 50
  // and 20, but 1,200 from 1,200 and 2,000, where the share exceeds the limit.
  const int64_t windows[8] = {3, 20, 4, 100, 5, 0, 6, 1200};
  for (int k = 0; k < 8; ++k) EXPECT_EQ(at<int64_t>(b, 112 + 8 * k), windows[k]) << k;
  EXPECT_EQ(at<int32_t>(b, 176), -2010);
  EXPECT_EQ(b[180], 1);
  EXPECT_EQ(b[181], 1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[184]), 40), std::string(40, 'x'));
  EXPECT_EQ(b[224], 40);
  // Half-open ranges of the bytes that belong to no field. They must be zero, so that nothing left
  // over in the ring's memory ends up in the store.
  const std::pair<int, int> zero_ranges[] = {{7, 8}, {12, 16}, {48, 64}, {182, 184}, {225, 256}};
  for (const auto& [from, to] : zero_ranges) {
    for (int k = from; k < to; ++k) EXPECT_EQ(b[k], 0) << "byte " << k;
  }

  // No account: tokens at the maximum, the rate fields zero.
  r.account = kAnyAccount;
  r.text = {};
  ASSERT_TRUE(write_reject_record(*e, r, 0, kNow));
  const auto none = records(*e);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0][6], 255);
  EXPECT_EQ(at<int64_t>(none[0], 96), INT64_MAX);
  // Covers the wait for a token, the four windows and the venue code. None of account 2's figures
  // from the first record may show up once no account is given.
  for (int k = 104; k < 176; ++k) EXPECT_EQ(none[0][k], 0) << "byte " << k;
  EXPECT_EQ(none[0][180], 0);
  EXPECT_EQ(none[0][181], 0);
  EXPECT_EQ(none[0][224], 0);
}

TEST(RejectRecord, FullStoreRingDropsAndCounts) {
  auto e = make_engine();
  e->ring = std::make_unique<MsgRing>(1024);
  // The old ring was freed by the line above, so the sink must be moved to the new one before the
  // first write.
  e->sink.ring = e->ring.get();
  RejectReport r;
  r.reason = RejectReason::MaxPosition;
  r.account = kAnyAccount;
  uint32_t accepted = 0;
  // Calls the writer directly, without the coalescing in report_reject, so ten equal rejects are
  // ten attempts. Records of 256 bytes cannot fit more than four times into 1,024.
  for (int k = 0; k < 10; ++k) accepted += write_reject_record(*e, r, 0, kNow) ? 1 : 0;
  EXPECT_GE(accepted, 1u);
  EXPECT_LT(accepted, 10u);
  EXPECT_EQ(e->state.records_written, accepted);
  // Written and dropped add up to the ten attempts, and the sink's own drop count agrees with the
  // risk state's.
  EXPECT_EQ(e->state.records_dropped, 10u - accepted);
  EXPECT_EQ(e->sink.dropped, 10u - accepted);
  EXPECT_EQ(records(*e).size(), accepted);
}

// ---- Coalescing.

struct Reject {
  int64_t at;
  RejectReason reason;
  uint32_t instrument = 0;
  uint8_t account = 0;
  uint8_t flags = 0;
};

// The fields compared in a stored record. The repeat count is the number of rejects it stands for
// beyond itself, so the sum of 1 + repeat over the records equals the rejects reported.
struct Written {
  uint8_t reason;
  uint32_t repeat;
  uint32_t instrument;
  uint8_t account;
};

// Rejects are reported in order, the records are compared, and then one flush may follow, after
// which only the records it added are compared.
struct CoalesceCase {
  const char* name;
  std::vector<Reject> rejects;
  std::vector<Written> after_rejects;
  int64_t flush_at;  // -1: no periodic flush
  bool flush_all;
  std::vector<Written> after_flush;
};

TEST(RejectCoalescing, OneRecordPerHundredMillisecondsPerInstrumentSideAndAccount) {
  const auto MP = RejectReason::MaxPosition;
  const auto FF = RejectReason::FatFinger;
  // Three equal rejects give one record at once and hold back two. A flush writes those as one
  // record with repeat 1, whereas an equal reject after the window is written itself and carries
  // repeat 2 for the two before it. A different reason or flag first writes out what was held
  // back, then its own record.
  const std::vector<CoalesceCase> cases = {
      {"three identical within 100 ms, then the periodic flush",
       {{0, MP}, {10 * kMs, MP}, {20 * kMs, MP}},
       {{12, 0, 0, 0}},
       120 * kMs,
       false,
       {{12, 1, 0, 0}}},
      {"periodic flush waits for 100 ms after the last record",
       {{0, MP}, {10 * kMs, MP}},
       {{12, 0, 0, 0}},
       99'999'999,
       false,
       {}},
      {"another reason flushes the repeats at once",
       {{0, MP}, {10 * kMs, MP}, {20 * kMs, FF}},
       {{12, 0, 0, 0}, {12, 0, 0, 0}, {9, 0, 0, 0}},
       500 * kMs,
       false,
       {}},
      {"another flag is another reject",
       {{0, MP}, {1 * kMs, MP, 0, 0, kRejectWouldReduce}},
       {{12, 0, 0, 0}, {12, 0, 0, 0}},
       -1,
       false,
       {}},
      {"the window is 99,999,999 ns",
       {{0, MP}, {99'999'999, MP}, {100'000'000, MP}},
       {{12, 0, 0, 0}, {12, 1, 0, 0}},
       -1,
       false,
       {}},
      {"an identical reject after the window carries the held-back count",
       {{0, MP}, {10 * kMs, MP}, {50 * kMs, MP}, {150 * kMs, MP}},
       {{12, 0, 0, 0}, {12, 2, 0, 0}},
       400 * kMs,
       false,
       {}},
      {"accounts and instruments are coalesced apart",
       {{0, MP, 0, 0}, {0, MP, 0, 1}, {0, MP, 1, 0}, {1, MP, 0, 0}, {1, MP, 0, 1}},
       {{12, 0, 0, 0}, {12, 0, 0, 1}, {12, 0, 1, 0}},
       200 * kMs,
       false,
       {{12, 0, 0, 0}, {12, 0, 0, 1}}},
      {"account above 7 is never coalesced",
       {{0, MP, 0, 255}, {1, MP, 0, 255}, {2, MP, 0, 255}},
       {{12, 0, 0, 255}, {12, 0, 0, 255}, {12, 0, 0, 255}},
       -1,
       false,
       {}},
      {"instrument above 255 is never coalesced",
       {{0, MP, 300, 0}, {1, MP, 300, 0}},
       {{12, 0, 300, 0}, {12, 0, 300, 0}},
       -1,
       false,
       {}},
      {"the session end flushes every count",
       {{0, MP}, {1, MP}, {2, MP}, {3, MP}},
       {{12, 0, 0, 0}},
       4,
       true,
       {{12, 2, 0, 0}}},
  };
  for (const CoalesceCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = make_engine();
    for (const Reject& j : c.rejects) {
      RejectReport r;
      r.reason = j.reason;
      r.instrument = j.instrument;
      r.account = j.account;
      r.flags = j.flags;
      r.price = 100 * U;
      r.qty = U;
      report_reject(*e, r, kNow + j.at);
    }
    const auto check = [](const std::vector<std::vector<uint8_t>>& got,
                          const std::vector<Written>& want) {
      // A failed size check leaves only this lambda, which keeps the loop below from reading past
      // the records; the test itself goes on.
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t k = 0; k < want.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(got[k][64], want[k].reason);
        EXPECT_EQ(at<uint32_t>(got[k], 68), want[k].repeat);
        EXPECT_EQ(at<uint32_t>(got[k], 8), want[k].instrument);
        EXPECT_EQ(got[k][6], want[k].account);
        EXPECT_EQ(at<int64_t>(got[k], 72), 100 * U);
        EXPECT_EQ(at<int64_t>(got[k], 80), U);
      }
    };
    check(records(*e), c.after_rejects);
    if (c.flush_at >= 0) {
      // With flush_all the 100 ms do not apply, so the session-end case writes its three held-back
      // rejects only 4 ns after the first.
      flush_reject_repeats(*e, kNow + c.flush_at, c.flush_all);
      check(records(*e), c.after_flush);
    }
  }
}

TEST(RejectCoalescing, PendingFlagFollowsTheHeldBackCounts) {
  auto e = make_engine();
  RejectReport r;
  r.reason = RejectReason::MaxOpenOrders;
  r.account = 0;
  report_reject(*e, r, kNow);
  // The first reject was written directly, so nothing is waiting; the flag rises only when a
  // repeat is held back.
  EXPECT_FALSE(e->state.coalescer.pending());
  report_reject(*e, r, kNow + 1);
  EXPECT_TRUE(e->state.coalescer.pending());
  flush_reject_repeats(*e, kNow + 50 * kMs, false);
  EXPECT_TRUE(e->state.coalescer.pending()) << "not due yet";
  // Exactly 100 ms after the last record the repeat is due, and writing it clears the flag.
  flush_reject_repeats(*e, kNow + 100 * kMs, false);
  EXPECT_FALSE(e->state.coalescer.pending());
  const auto recs = records(*e);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(at<uint32_t>(recs[1], 68), 0u) << "one held-back reject";
  // The record carries the time of the flush that wrote it, not the time of the reject it stands
  // for.
  EXPECT_EQ(at<int64_t>(recs[1], 24), kNow + 100 * kMs);
}

}  // namespace
}  // namespace quovix
