// Fill booking through the engine: duplicate executions, attribution to live, finished and
// unknown orders, fees, estimates settled by the real execution, the fill and position
// records, venue position reports, asset balances, the loss limit and what the strategy
// sees of a fill.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/core/hot_strategy.hpp"
#include "strategies/slow_channel.hpp"
#include "support/engine_test_support.hpp"
#include "support/test_units.hpp"

namespace {

// What the on_fill hook saw, read at the context's documented byte offsets.
struct FillSeen {
  int calls = 0;
  uint32_t instrument = 0;
  uint8_t side = 0;
  uint8_t maker = 0;
  double price = 0;
  double qty = 0;
  int64_t price_fixed = 0;
  int64_t qty_fixed = 0;
  int64_t position_fixed = 0;
  int32_t result = 0;
};
FillSeen g_fill;

extern "C" int32_t fill_hook(void*, quovix::HotContext* ctx, quovix::BookView*) {
  const auto* b = reinterpret_cast<const uint8_t*>(ctx);
  ++g_fill.calls;
  g_fill.instrument = ctx->instrument;
  g_fill.side = b[14];
  g_fill.maker = b[15];
  std::memcpy(&g_fill.price, b + 80, 8);
  std::memcpy(&g_fill.qty, b + 88, 8);
  std::memcpy(&g_fill.price_fixed, b + 96, 8);
  std::memcpy(&g_fill.qty_fixed, b + 104, 8);
  g_fill.position_fixed = ctx->position_fixed;
  if (g_fill.result != 0) ctx->fail_code = 9;
  return g_fill.result;
}

}  // namespace

namespace quovix {
namespace {

using test::field;
using ::quovix::test::kE8;
using ::quovix::test::kT0;
constexpr uint64_t kFillsSession = 77;

Instrument make_instrument(uint32_t id, uint8_t venue, AssetClass cls, std::string_view base,
                           std::string_view quote, uint8_t flags = kInstrumentEnabled,
                           int64_t multiplier = kE8) {
  Instrument i;
  i.id = id;
  i.venue = venue;
  i.asset_class = cls;
  i.flags = flags;
  i.contract_multiplier = multiplier;
  i.tick = kE8 / 100;
  i.lot = kE8 / 10'000;
  std::memcpy(i.base, base.data(), base.size());
  i.base_len = static_cast<uint8_t>(base.size());
  std::memcpy(i.quote, quote.data(), quote.size());
  i.quote_len = static_cast<uint8_t>(quote.size());
  std::memcpy(i.symbol, "SYM", 3);
  i.symbol_len = 3;
  return i;
}

// 0: BTC/USDT spot on venue 0; 1: a linear BTC/USDT perpetual on venue 1 with an initial
// margin of 0.1; 2: an inverse BTC/USD perpetual of 100 USD contracts on venue 1.
std::unique_ptr<InstrumentTable> three_instruments() {
  auto t = std::make_unique<InstrumentTable>();
  t->count = 3;
  t->instruments[0] = make_instrument(0, 0, AssetClass::Spot, "BTC", "USDT");
  t->instruments[1] = make_instrument(1, 1, AssetClass::Perpetual, "BTC", "USDT");
  t->instruments[2] = make_instrument(2, 1, AssetClass::Perpetual, "BTC", "USD",
                                      kInstrumentEnabled | kInstrumentInverse, 100 * kE8);
  return t;
}

// One execution as a venue adapter reports it.
struct Fill {
  uint64_t client_id = 0;
  uint32_t instrument = 0;
  uint8_t side = 0;
  int64_t price = 100 * kE8;
  int64_t qty = kE8;
  int64_t cumulative = 0;
  int64_t remaining = 0;
  int64_t fee = 0;
  uint8_t fee_asset = 0;
  uint8_t flags = 0;
  uint8_t liquidity = 0;
  uint8_t venue = 0;
  int64_t venue_ns = 0;
  std::string exec{};
  std::string venue_order_id{};
};

struct alignas(64) FillMessage {
  FillEvent ev;
};

FillMessage fill_message(const Fill& f) {
  FillMessage m;
  std::memset(&m, 0, sizeof m);
  FillEvent& e = m.ev;
  e.header.length = kFillEventBytes;
  e.header.type = EventType::Fill;
  e.header.version = kEventVersion;
  e.header.venue = f.venue;
  e.header.instrument = f.instrument;
  e.venue_ns = f.venue_ns;
  e.client_order_id = f.client_id;
  std::memcpy(e.venue_order_id, f.venue_order_id.data(), f.venue_order_id.size());
  e.venue_order_id_len = static_cast<uint8_t>(f.venue_order_id.size());
  std::memcpy(e.execution_id, f.exec.data(), f.exec.size());
  e.execution_id_len = static_cast<uint8_t>(f.exec.size());
  e.price = f.price;
  e.qty = f.qty;
  e.cumulative = f.cumulative;
  e.remaining = f.remaining;
  e.fee = f.fee;
  e.side = f.side;
  e.liquidity = f.liquidity;
  e.fee_asset = f.fee_asset;
  e.fill_flags = f.flags;
  return m;
}

struct alignas(64) Event128 {
  uint8_t b[128];
};

// Type 11: venue at 6, instrument at 8, position at 64, entry price at 72.
Event128 position_event(uint8_t venue, uint32_t instrument, int64_t qty, int64_t entry) {
  Event128 m{};
  const uint32_t length = 128;
  std::memcpy(m.b, &length, 4);
  m.b[4] = 11;
  m.b[5] = 1;
  m.b[6] = venue;
  std::memcpy(m.b + 8, &instrument, 4);
  std::memcpy(m.b + 64, &qty, 8);
  std::memcpy(m.b + 72, &entry, 8);
  return m;
}

struct alignas(64) BalanceMessage {
  BalanceReportEvent ev;
};

BalanceMessage balance_row(uint8_t venue, std::string_view name, int64_t free, int64_t locked,
                           int64_t venue_ns) {
  BalanceMessage m;
  std::memset(&m, 0, sizeof m);
  BalanceReportEvent& e = m.ev;
  e.header.length = kEventBytes;
  e.header.type = EventType::BalanceReport;
  e.header.version = kEventVersion;
  e.header.venue = venue;
  e.header.instrument = kNoInstrumentIndex;
  e.venue_ns = venue_ns;
  e.free = free;
  e.locked = locked;
  e.total = free + locked;
  e.equity = free + locked;
  std::memcpy(e.name, name.data(), name.size());
  e.name_len = static_cast<uint8_t>(name.size());
  return m;
}

std::string fills_id_text(uint64_t id) {
  return std::string(format_client_order_id(ClientOrderId{id}).view());
}

std::vector<std::vector<uint8_t>> of_kind(const std::vector<std::vector<uint8_t>>& recs,
                                          uint8_t kind) {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& r : recs) {
    if (r[4] == kind) out.push_back(r);
  }
  return out;
}

template <class E>
class FillsFixture : public testing::Test {
 protected:
  void SetUp() override {
    test::drain_log();
    make(test::test_settings());
  }
  void TearDown() override { test::drain_log(); }

  void make(const EngineSettings& s, PoolPrimaries pools = {}) {
    engine.reset();
    engine = make_engine(s);
    engine->set_pools(pools);
    build_asset_table(engine->assets(), *table, *fees, *margins, pools, 0);
    store = make_msg_ring(1 << 18);
    engine->set_store_ring(store.get(), kFillsSession);
  }
  virtual std::unique_ptr<E> make_engine(const EngineSettings& s) = 0;

  // A working order straight into the order table, in the given state.
  uint32_t place(uint32_t instrument, uint8_t side, int64_t price, int64_t qty,
                 OrderState state = OrderState::Live, const char* venue_id = "V-1") {
    OrderRequest r;
    r.instrument = instrument;
    r.side = side;
    r.price = price;
    r.qty = qty;
    const uint8_t venue = instrument < table->count ? table->instruments[instrument].venue : 0;
    const NewAdmission a = engine->orders().admit_new(r, venue, now.load());
    EXPECT_NE(a.slot, kNoSlot);
    OrderSlot& s = engine->orders().slot(a.slot);
    s.state = static_cast<uint8_t>(state);
    const std::size_t n = std::strlen(venue_id);
    std::memcpy(s.venue_order_id, venue_id, n);
    s.venue_order_id_len = static_cast<uint8_t>(n);
    return a.slot;
  }
  uint64_t id_of(uint32_t slot) { return engine->orders().slot(slot).client_id; }
  // What the order-status path books when the venue shows an order filled unheard: the
  // filled quantity, an estimate at the order's price and the position at that price.
  void book_estimate(uint32_t slot, int64_t executed) {
    const OrderSlot s = engine->orders().slot(slot);
    OrderView v = empty_order_view();
    engine->orders().apply_executed(slot, executed, v);
    engine->portfolio().apply_fill(s.instrument, s.side, s.price, v.executed_from_status, 0,
                                   table->instruments[s.instrument]);
  }
  void close(uint32_t slot, OrderState state) {
    OrderView v = empty_order_view();
    engine->orders().close_order(v, slot, state, 0);
  }
  void step_fill(const Fill& f) {
    const FillMessage m = fill_message(f);
    engine->step(reinterpret_cast<const uint8_t*>(&m));
  }
  void step_position(uint8_t venue, uint32_t instrument, int64_t qty, int64_t entry) {
    const Event128 m = position_event(venue, instrument, qty, entry);
    engine->step(m.b);
  }
  void step_balance(const BalanceMessage& m) {
    engine->step(reinterpret_cast<const uint8_t*>(&m));
  }
  std::vector<std::vector<uint8_t>> records() { return test::take_records(*store); }
  AssetEntry& asset(uint8_t venue, std::string_view name) {
    AssetTable& t = engine->assets();
    for (AssetEntry& e : t.assets) {
      if (e.venue == venue && e.margin_account == 0 && std::string_view(e.name, e.length) == name) {
        return e;
      }
    }
    ADD_FAILURE() << "no asset " << name;
    return t.assets[0];
  }

  std::atomic<int64_t> now{kT0};
  std::unique_ptr<InstrumentTable> table = three_instruments();
  std::unique_ptr<FeeTable> fees = [] {
    auto f = std::make_unique<FeeTable>();
    std::memset(f.get(), 0, sizeof(FeeTable));
    return f;
  }();
  std::unique_ptr<MarginTable> margins = [] {
    auto m = std::make_unique<MarginTable>();
    m->initial_margin[1] = 10'000'000;
    return m;
  }();
  std::unique_ptr<MsgRing> store;
  std::unique_ptr<E> engine;
};

class EngineFillsTest : public FillsFixture<test::TestEngine> {
 protected:
  std::unique_ptr<test::TestEngine> make_engine(const EngineSettings& s) override {
    return std::make_unique<test::TestEngine>(s, *table, strategy, test::ManualClock{&now});
  }
  test::RecordingStrategy strategy;
};

// ---- Duplicates.

TEST(EngineFillsKeys, ExecutionKeyIsFnv1aMixedWithSideAndInstrument) {
  constexpr uint64_t fnv_a = 0xaf63dc4c8601ec8cull;  // FNV-1a 64 of "a"
  EXPECT_EQ(execution_key("a", 1, 0, 0), fnv_a);
  EXPECT_EQ(execution_key("a", 1, 1, 0), fnv_a ^ 0x9e3779b97f4a7c15ull);
  EXPECT_EQ(execution_key("a", 1, 0, 3), fnv_a ^ 6);
  EXPECT_EQ(execution_key("", 0, 0, 0), 0xcbf29ce484222325ull);
  EXPECT_EQ(execution_key("ab", 1, 0, 0), fnv_a) << "only the id's length is read";
}

TEST(EngineFillsKeys, SeenSetHoldsExactlyTheLast4096KeysThroughEvictions) {
  auto seen = std::make_unique<SeenExecutions>();
  // Keys whose home slots crowd the end and the start of the table, so the probe chains
  // are long, wrap around and the evictions shift entries back across the wrap.
  std::mt19937_64 rng(7);
  std::vector<uint64_t> keys;
  while (keys.size() < 3 * kSeenExecutionKeys + 5) {
    const uint64_t k = rng();
    const uint32_t home = seen_execution_home(k);
    if (home >= kSeenExecutionSlots - 256 || home < 256) keys.push_back(k);
  }
  for (std::size_t k = 0; k < keys.size(); ++k) {
    ASSERT_TRUE(seen->insert(keys[k])) << k;
    ASSERT_FALSE(seen->insert(keys[k])) << k;
  }
  EXPECT_EQ(seen->size(), kSeenExecutionKeys);
  const std::size_t first = keys.size() - kSeenExecutionKeys;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    EXPECT_EQ(seen->contains(keys[k]), k >= first) << k;
  }
}

TEST_F(EngineFillsTest, DuplicatesAreDroppedByExecutionIdSideAndInstrument) {
  struct Case {
    const char* what;
    Fill first;
    Fill second;
    bool booked_again;
  };
  const Fill base{.exec = "T-1"};
  Fill other_side = base;
  other_side.side = 1;
  Fill other_instrument = base;
  other_instrument.instrument = 1;
  other_instrument.venue = 1;
  Fill no_id = base;
  no_id.exec = "";
  Fill sell1 = base;
  sell1.side = 1;
  Fill sell2 = base;
  sell2.side = 2;
  Fill other_id = base;
  other_id.exec = "T-2";
  const Case cases[] = {
      {"the same execution again", base, base, false},
      {"the same id on the other side", base, other_side, true},
      {"the same id on another instrument", base, other_instrument, true},
      {"an empty id is never a duplicate", no_id, no_id, true},
      {"another side byte that also means sell", sell1, sell2, true},
      {"another id", base, other_id, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(test::test_settings());
    step_fill(c.first);
    step_fill(c.second);
    EXPECT_EQ(engine->counters().fills, c.booked_again ? 2u : 1u);
    EXPECT_EQ(engine->fill_booking().duplicates, c.booked_again ? 0u : 1u);
    const int64_t traded = engine->position(0).gross_traded + engine->position(1).gross_traded;
    EXPECT_EQ(traded, c.booked_again ? 2 * kE8 : kE8);
    EXPECT_EQ(of_kind(records(), kFillRecordKind).size(), c.booked_again ? 2u : 1u);
  }
}

TEST(EngineFillsKeys, HeldMarksMoveWithTheirKeysThroughEvictions) {
  auto seen = std::make_unique<SeenExecutions>();
  // Crowded home slots around the wrap, as above, so evictions shift held and plain
  // entries over each other.
  std::mt19937_64 rng(11);
  std::vector<uint64_t> keys;
  while (keys.size() < 2 * kSeenExecutionKeys + 7) {
    const uint64_t k = rng();
    const uint32_t home = seen_execution_home(k);
    if (home >= kSeenExecutionSlots - 128 || home < 128) keys.push_back(k);
  }
  // Every third key is booked held; every ninth of those names its order later.
  auto held_at = [](std::size_t k) { return k % 3 == 0; };
  auto cleared_at = [](std::size_t k) { return k % 9 == 0; };
  for (std::size_t k = 0; k < keys.size(); ++k) {
    ASSERT_EQ(seen->book(keys[k], held_at(k)), SeenBooking::New) << k;
    if (cleared_at(k)) seen->clear_held(keys[k]);
  }
  const std::size_t first = keys.size() - kSeenExecutionKeys;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(seen->held(keys[k]), k >= first && held_at(k) && !cleared_at(k));
    if (k < first) continue;
    const SeenBooking want =
        held_at(k) && !cleared_at(k) ? SeenBooking::BookedHeld : SeenBooking::Booked;
    EXPECT_EQ(seen->book(keys[k], false), want);
    EXPECT_FALSE(seen->insert(keys[k])) << "a held key is a key seen";
  }
  EXPECT_EQ(seen->size(), kSeenExecutionKeys);
}

TEST_F(EngineFillsTest, AnExecutionIsBookedAgainOnceItLeftTheLast4096) {
  engine->set_store_ring(nullptr, 0);
  step_fill(Fill{.flags = kFillReplayed, .exec = "X"});
  for (uint32_t k = 1; k < kSeenExecutionKeys; ++k) {
    step_fill(Fill{.flags = kFillReplayed, .exec = "N" + std::to_string(k)});
  }
  step_fill(Fill{.flags = kFillReplayed, .exec = "X"});
  EXPECT_EQ(engine->fill_booking().duplicates, 1u) << "X is among the last 4,096";
  step_fill(Fill{.flags = kFillReplayed, .exec = "N-last"});
  step_fill(Fill{.flags = kFillReplayed, .exec = "X"});
  EXPECT_EQ(engine->fill_booking().duplicates, 1u) << "4,096 newer executions pushed X out";
  EXPECT_EQ(engine->counters().fills, kSeenExecutionKeys + 2u);
}

// A replayed execution the venue booked naming no order while it looked the order up
// (client 0, held flag), and the same execution once more: the order of 5 BTC it names,
// the position, the fee and the store.
TEST_F(EngineFillsTest, AHeldExecutionGoesToTheOrderItNamesLaterAndIsBookedOnce) {
  constexpr uint8_t kHeldFlags = kFillReplayed | kFillHeld;
  struct Case {
    const char* what;
    uint8_t first_flags;
    bool first_names_order;
    uint8_t second_flags;
    int second_client;  // 0 none, 1 the order, 2 an id this session never sent
    int64_t qty;
    int64_t cumulative;  // of the second copy
    int64_t filled_after;
    OrderState state_after;
    bool attributed;
    bool canceled_first = false;  // the order was canceled before the second copy
  };
  const Case cases[] = {
      {"a held execution named later fills the order", kHeldFlags, false, kFillReplayed, 1, 2,
       0, 2, OrderState::PartiallyFilled, true},
      {"a canceled order named later turns out filled", kHeldFlags, false, kFillReplayed, 1, 5,
       0, 5, OrderState::Filled, true, true},
      {"the named copy completes the order", kHeldFlags, false, kFillReplayed, 1, 5, 0, 5,
       OrderState::Filled, true},
      {"the order stream's fill names it first", kHeldFlags, false, 0, 1, 2, 2, 2,
       OrderState::PartiallyFilled, true},
      {"a held execution never named stays on no order", kHeldFlags, false, kFillReplayed, 0, 2,
       0, 0, OrderState::Live, false},
      {"a plain duplicate naming the order is still dropped", kFillReplayed, false,
       kFillReplayed, 1, 2, 0, 0, OrderState::Live, false},
      {"a held flag beside an order id is no hold", kHeldFlags, true, kFillReplayed, 1, 2, 0, 2,
       OrderState::PartiallyFilled, false},
      {"an id this session never sent takes nothing", kHeldFlags, false, kFillReplayed, 2, 2, 0,
       0, OrderState::Live, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(test::test_settings());
    const uint32_t slot = place(0, 0, 100 * kE8, 5 * kE8);
    const uint64_t id = id_of(slot);
    const uint64_t named[] = {0, id, id + 1000};
    Fill first{.client_id = c.first_names_order ? id : 0, .qty = c.qty * kE8, .fee = 3,
               .flags = c.first_flags, .exec = "T-102", .venue_order_id = "V-1"};
    step_fill(first);
    if (c.canceled_first) close(slot, OrderState::Canceled);
    (void)records();
    Fill second = first;
    second.client_id = named[c.second_client];
    second.flags = c.second_flags;
    second.cumulative = c.cumulative * kE8;
    step_fill(second);
    // The second copy again is a duplicate whatever it did the first time.
    step_fill(second);

    EXPECT_EQ(engine->counters().fills, 1u);
    EXPECT_EQ(engine->fill_booking().duplicates, c.attributed ? 1u : 2u);
    EXPECT_EQ(engine->fill_booking().held_attributed, c.attributed ? 1u : 0u);
    EXPECT_EQ(engine->position(0).position, c.qty * kE8) << "booked once";
    EXPECT_EQ(engine->position(0).gross_traded, c.qty * kE8);
    EXPECT_EQ(engine->position(0).fees, 3);
    const bool closed = c.state_after == OrderState::Filled || c.canceled_first;
    EXPECT_EQ(engine->orders().is_live(slot), !closed);
    if (closed) {
      const RetiredOrder* r = engine->orders().find_retired(id);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->filled, c.filled_after * kE8);
      EXPECT_EQ(r->final_state, static_cast<uint8_t>(c.state_after));
      EXPECT_EQ(engine->orders().counters().filled_closes, c.canceled_first ? 0u : 1u);
    } else {
      EXPECT_EQ(engine->orders().slot(slot).filled, c.filled_after * kE8);
      EXPECT_EQ(engine->orders().slot(slot).state, static_cast<uint8_t>(c.state_after));
    }
    EXPECT_EQ(engine->open_qty(0, 0), closed ? 0 : (5 - c.filled_after) * kE8);

    const auto recs = records();
    EXPECT_TRUE(of_kind(recs, kFillRecordKind).empty()) << "the first copy's row stands alone";
    EXPECT_TRUE(of_kind(recs, kPositionRecordKind).empty()) << "the position did not move";
    const auto orders = of_kind(recs, kOrderRecordKind);
    ASSERT_EQ(orders.size(), c.attributed ? 1u : 0u);
    if (c.attributed) {
      EXPECT_EQ(field<uint64_t>(orders[0], 64), id);
      EXPECT_EQ(field<int64_t>(orders[0], 64 + 88), c.filled_after * kE8) << "filled";
      EXPECT_EQ(orders[0][64 + 64], static_cast<uint8_t>(c.state_after)) << "state";
      EXPECT_EQ(orders[0][7], c.canceled_first ? kOrderRecordRetiredFill
                              : closed           ? kOrderRecordClosed
                                                 : 0);
    }
  }
}

TEST_F(EngineFillsTest, HeldExecutionsAreLoggedWhenTheyReachTheirOrder) {
  const uint32_t slot = place(0, 0, 100 * kE8, 5 * kE8);
  const uint64_t id = id_of(slot);
  test::drain_log();
  step_fill(Fill{.qty = 2 * kE8, .flags = kFillReplayed | kFillHeld, .exec = "T-7"});
  step_fill(Fill{.client_id = id, .qty = 2 * kE8, .flags = kFillReplayed, .exec = "T-7"});
  const std::string log = test::drain_log();
  EXPECT_EQ(test::count_of(log, "execution T-7 of 2 @ 100 on no order of this session booked "
                                "from the venue"),
            1u)
      << log;
  EXPECT_EQ(test::count_of(log, "execution T-7 of 2 @ 100 booked on no order earlier now fills "
                                "order " + fills_id_text(id)),
            1u)
      << log;
}

TEST_F(EngineFillsTest, AHeldExecutionNamedLaterSettlesTheOrdersEstimate) {
  // The order status showed 1 filled unheard: an estimate of 1 at the order's price.
  const uint32_t slot = place(0, 0, 100 * kE8, 5 * kE8);
  const uint64_t id = id_of(slot);
  book_estimate(slot, kE8);
  step_fill(Fill{.price = 101 * kE8, .flags = kFillReplayed | kFillHeld, .exec = "T-8"});
  ASSERT_EQ(engine->orders().estimates().size(), 1u) << "a held copy names no estimate";
  test::drain_log();
  step_fill(Fill{.client_id = id, .price = 101 * kE8, .flags = kFillReplayed, .exec = "T-8"});
  EXPECT_TRUE(engine->orders().estimates().empty());
  EXPECT_EQ(engine->orders().slot(slot).filled, kE8) << "the execution is the estimated one";
  EXPECT_EQ(engine->fill_booking().held_estimates, 1u);
  const std::string log = test::drain_log();
  EXPECT_EQ(test::count_of(log, "order " + fills_id_text(id) +
                                    ": execution T-8 booked on no order earlier also settles "
                                    "an estimate of 1: the position holds that quantity twice"),
            1u)
      << log;
  EXPECT_EQ(engine->position(0).position, 2 * kE8) << "as the warning says";
}

// ---- Attribution.

TEST_F(EngineFillsTest, LiveOrderFillsMoveTheFilledQuantityAndRetireACompletedOrder) {
  struct Case {
    const char* what;
    OrderState state;
    int64_t filled_before;
    int64_t qty;
    int64_t cumulative;
    int64_t filled_after;
    OrderState state_after;
    bool closed;
  };
  const Case cases[] = {
      {"a partial fill of a live order", OrderState::Live, 0, 2, 0, 2,
       OrderState::PartiallyFilled, false},
      {"a fill before the acknowledgement", OrderState::PendingNew, 0, 1, 1, 1,
       OrderState::PartiallyFilled, false},
      {"a cumulative below the known filled does not lower it", OrderState::PartiallyFilled, 3,
       1, 2, 3, OrderState::PartiallyFilled, false},
      {"a reported cumulative covers missed executions", OrderState::Live, 0, 1, 4, 4,
       OrderState::PartiallyFilled, false},
      {"a pending cancel keeps its state", OrderState::PendingCancel, 0, 1, 0, 1,
       OrderState::PendingCancel, false},
      {"the fill that completes the order", OrderState::PartiallyFilled, 3, 2, 5, 5,
       OrderState::Filled, true},
      {"a fill beyond the order quantity is capped", OrderState::Live, 0, 7, 0, 5,
       OrderState::Filled, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(test::test_settings());
    const uint32_t slot = place(0, 0, 100 * kE8, 5 * kE8, c.state);
    (void)engine->orders().set_filled(slot, c.filled_before * kE8);
    const uint64_t id = id_of(slot);
    step_fill(Fill{.client_id = id, .qty = c.qty * kE8, .cumulative = c.cumulative * kE8,
                   .exec = "E"});
    EXPECT_EQ(engine->orders().is_live(slot), !c.closed);
    if (c.closed) {
      const RetiredOrder* r = engine->orders().find_retired(id);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->filled, c.filled_after * kE8);
      EXPECT_EQ(r->final_state, static_cast<uint8_t>(c.state_after));
      EXPECT_EQ(engine->orders().counters().filled_closes, 1u);
      EXPECT_EQ(engine->orders().working(0), 0);
    } else {
      const OrderSlot& s = engine->orders().slot(slot);
      EXPECT_EQ(s.filled, c.filled_after * kE8);
      EXPECT_EQ(s.state, static_cast<uint8_t>(c.state_after));
      EXPECT_EQ(engine->orders().counters().filled_closes, 0u);
    }
    EXPECT_EQ(engine->open_qty(0, 0), c.closed ? 0 : (5 - c.filled_after) * kE8);
    EXPECT_EQ(engine->position(0).position, c.qty * kE8) << "the venue's execution is booked";
    const auto fills = of_kind(records(), kFillRecordKind);
    ASSERT_EQ(fills.size(), 1u);
    EXPECT_EQ(fills[0][7], c.closed ? kFillRecordClosed : 0);
  }
}

TEST_F(EngineFillsTest, AnOrderWithoutVenueIdTakesTheFillsOne) {
  const uint32_t a = place(0, 0, 100 * kE8, 5 * kE8, OrderState::PendingNew, "");
  const uint32_t b = place(0, 0, 100 * kE8, 5 * kE8, OrderState::Live, "OWN");
  step_fill(Fill{.client_id = id_of(a), .exec = "E1", .venue_order_id = "V-77"});
  step_fill(Fill{.client_id = id_of(b), .exec = "E2", .venue_order_id = "V-78"});
  const OrderSlot& sa = engine->orders().slot(a);
  const OrderSlot& sb = engine->orders().slot(b);
  EXPECT_EQ(std::string_view(sa.venue_order_id, sa.venue_order_id_len), "V-77");
  EXPECT_EQ(std::string_view(sb.venue_order_id, sb.venue_order_id_len), "OWN");
}

TEST_F(EngineFillsTest, FinishedOrdersTakeLateFillsAndCompleteIntoFilled) {
  struct Case {
    const char* what;
    OrderState final_state;
    int64_t qty;
    int64_t cumulative;
    int64_t filled_after;
    OrderState state_after;
  };
  // Each order is 5, filled 2 when it was closed.
  const Case cases[] = {
      {"a late fill completes a canceled order", OrderState::Canceled, 3, 0, 5,
       OrderState::Filled},
      {"a reported cumulative completes an expired order", OrderState::Expired, 1, 5, 5,
       OrderState::Filled},
      {"a partial late fill leaves it canceled", OrderState::Canceled, 1, 0, 3,
       OrderState::Canceled},
      {"a cumulative not above the filled quantity leaves it alone", OrderState::Canceled, 1, 2,
       2, OrderState::Canceled},
      {"a late fill beyond the quantity is capped", OrderState::Expired, 9, 0, 5,
       OrderState::Filled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(test::test_settings());
    const uint32_t slot = place(0, 1, 100 * kE8, 5 * kE8);
    (void)engine->orders().set_filled(slot, 2 * kE8);
    const uint64_t id = id_of(slot);
    close(slot, c.final_state);
    step_fill(Fill{.client_id = id, .side = 0, .qty = c.qty * kE8,
                   .cumulative = c.cumulative * kE8, .exec = "L"});
    const RetiredOrder* r = engine->orders().find_retired(id);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->filled, c.filled_after * kE8);
    EXPECT_EQ(r->final_state, static_cast<uint8_t>(c.state_after));
    // The order is a sell; what the venue says traded is what is booked.
    EXPECT_EQ(engine->position(0).position, c.qty * kE8) << "booked on the execution's side";
    const auto fills = of_kind(records(), kFillRecordKind);
    ASSERT_EQ(fills.size(), 1u);
    EXPECT_EQ(fills[0][7], kFillRecordRetired);
    EXPECT_EQ(fills[0][160], 0) << "the event's side, not the order's";
  }
}

TEST_F(EngineFillsTest, FillsOfUnknownOrdersAreBookedAndReportedEveryTime) {
  struct Case {
    const char* what;
    uint8_t flags;
    std::string line;  // of the first execution
    std::size_t lines;
  };
  const uint64_t id = (uint64_t{9} << 32) | 5;
  const Case cases[] = {
      {"a live fill", 0, "fill for unknown order " + fills_id_text(id) + " qty 1.5 @ 100", 2},
      {"a replayed execution", kFillReplayed,
       "execution E-1 of 1.5 @ 100 on no order of this session booked from the venue", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(test::test_settings());
    test::drain_log();
    for (int k = 0; k < 2; ++k) {
      step_fill(Fill{.client_id = id, .side = 1, .qty = 15 * kE8 / 10, .flags = c.flags,
                     .exec = k == 0 ? "E-1" : "E-2"});
    }
    const std::string log = test::drain_log();
    EXPECT_EQ(test::count_of(log, c.line), c.lines) << log;
    EXPECT_EQ(test::count_of(log, c.flags == 0 ? "fill for unknown order" : "on no order of"),
              2u)
        << log;
    EXPECT_EQ(engine->position(0).position, -3 * kE8);
    EXPECT_EQ(engine->orders().counters().unknown_acks, 2u);
    const auto fills = of_kind(records(), kFillRecordKind);
    ASSERT_EQ(fills.size(), 2u);
    EXPECT_EQ(fills[0][7], kFillRecordUnknown);
    EXPECT_EQ(field<uint64_t>(fills[0], 64), id);
  }
}

// ---- Fees.

TEST_F(EngineFillsTest, FeesAreBookedByTheirAsset) {
  struct Case {
    const char* what;
    uint8_t side;
    int64_t fee;
    uint8_t fee_asset;
    int64_t position;
    int64_t fees;
    uint8_t kind;
  };
  constexpr int64_t price = 30'000 * kE8;
  const Case cases[] = {
      {"a quote fee", 0, 30 * kE8, 0, kE8, 30 * kE8, 0},
      {"a base fee on a buy nets the quantity", 0, kE8 / 1000, 1, kE8 - kE8 / 1000, 30 * kE8, 1},
      {"a base fee of the whole quantity leaves it", 0, kE8, 1, kE8, 30'000 * kE8, 1},
      {"a base fee on a sell adds to it", 1, kE8 / 1000, 1, -(kE8 + kE8 / 1000), 30 * kE8, 1},
      {"a fee in another asset books nothing", 0, 5 * kE8, 2, kE8, 0, 2},
      {"an invalid fee asset is booked as quote", 0, 30 * kE8, 7, kE8, 30 * kE8, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(test::test_settings());
    const uint32_t slot = place(0, c.side, price, 10 * kE8);
    step_fill(Fill{.client_id = id_of(slot), .side = c.side, .price = price, .fee = c.fee,
                   .fee_asset = c.fee_asset, .exec = "F"});
    EXPECT_EQ(engine->position(0).position, c.position);
    EXPECT_EQ(engine->position(0).fees, c.fees);
    EXPECT_EQ(engine->portfolio().fees_total(), c.fees);
    const auto fills = of_kind(records(), kFillRecordKind);
    ASSERT_EQ(fills.size(), 1u);
    EXPECT_EQ(field<int64_t>(fills[0], 80), kE8) << "the event's quantity";
    EXPECT_EQ(field<int64_t>(fills[0], 88), c.position < 0 ? -c.position : c.position);
    EXPECT_EQ(field<int64_t>(fills[0], 112), c.fees) << "fee booked";
    EXPECT_EQ(field<int64_t>(fills[0], 120), c.fee) << "fee reported";
    EXPECT_EQ(fills[0][162], c.kind);
  }
}

TEST_F(EngineFillsTest, IrregularFeeAssetsAreLoggedOncePerSession) {
  const uint32_t a = place(0, 0, 100 * kE8, 10 * kE8);
  for (int k = 0; k < 2; ++k) {
    step_fill(Fill{.client_id = id_of(a), .fee = 1, .fee_asset = 2,
                   .exec = "O" + std::to_string(k)});
    step_fill(Fill{.client_id = id_of(a), .fee = 1, .fee_asset = 9,
                   .exec = "I" + std::to_string(k)});
  }
  const std::string log = test::drain_log();
  EXPECT_EQ(test::count_of(log, "fill commission in an asset other than base or quote is not "
                                "included in fees or positions (first on order " +
                                    fills_id_text(id_of(a)) + ")"),
            1u)
      << log;
  EXPECT_EQ(
      test::count_of(log, "fill with fee_asset 9 booked as quote (first on order " +
                              fills_id_text(id_of(a)) + ")"),
      1u)
      << log;
  EXPECT_EQ(engine->fill_booking().fee_other_asset, 2u);
  EXPECT_EQ(engine->fill_booking().fee_invalid_asset, 2u);
  EXPECT_EQ(engine->position(0).fees, 2) << "only the two booked as quote";
}

TEST_F(EngineFillsTest, FillsOutsideTheInstrumentTableAreCountedButNotBooked) {
  // Instrument 5 has room in the order table but not in the instrument table.
  const uint32_t slot = place(5, 0, 100 * kE8, kE8);
  step_fill(Fill{.client_id = id_of(slot), .instrument = 5, .exec = "A"});
  step_fill(Fill{.instrument = 9, .flags = kFillReplayed, .exec = "B"});
  const std::string log = test::drain_log();
  EXPECT_EQ(test::count_of(log, "fill on instrument 5 outside the instrument table is not booked"),
            1u)
      << log;
  EXPECT_EQ(test::count_of(log, "outside the instrument table"), 1u) << "reported once";
  EXPECT_EQ(engine->fill_booking().outside_table, 2u);
  EXPECT_EQ(engine->counters().fills, 2u);
  EXPECT_FALSE(engine->orders().is_live(slot)) << "the order still learns it was filled";
  const auto recs = records();
  EXPECT_TRUE(of_kind(recs, kFillRecordKind).empty());
  EXPECT_TRUE(of_kind(recs, kPositionRecordKind).empty());
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(engine->position(i).fills, 0u);
}

// ---- Estimates.

TEST_F(EngineFillsTest, RealExecutionsSettleEstimatesAndBookOnlyTheExcess) {
  struct Exec {
    int64_t qty;
    int64_t price;
    int64_t cumulative;
    uint8_t flags;
  };
  struct Case {
    const char* what;
    bool retire;              // the status that booked the estimate also closed the order
    std::vector<Exec> execs;  // order: buy 5 at 100, 3 booked as an estimate
    int64_t position;
    int64_t filled;
    int64_t estimate_left;
    int64_t realized;  // the estimate's price difference
    uint32_t position_fills;
  };
  const Case cases[] = {
      {"a live fill with its cumulative settles the estimate at its own price",
       false, {{3, 101, 3, 0}}, 3, 3, 0, -3 * kE8, 1},
      {"two fills settle it in parts, the second books its excess",
       false, {{2, 100, 2, 0}, {2, 100, 4, 0}}, 4, 4, 0, 0, 2},
      {"a fill without cumulative on a live order leaves the estimate",
       false, {{1, 100, 0, 0}}, 4, 4, 3, 0, 2},
      {"a replayed execution larger than the estimate books only the excess",
       true, {{4, 100, 0, kFillReplayed}}, 4, 4, 0, 0, 2},
      {"a late fill without cumulative of a finished order settles the estimate",
       true, {{2, 99, 0, 0}}, 3, 3, 1, 2 * kE8, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    make(test::test_settings());
    const uint32_t slot = place(0, 0, 100 * kE8, 5 * kE8);
    const uint64_t id = id_of(slot);
    book_estimate(slot, 3 * kE8);
    if (c.retire) close(slot, OrderState::Expired);
    test::drain_log();
    int n = 0;
    for (const Exec& x : c.execs) {
      step_fill(Fill{.client_id = id, .price = x.price * kE8, .qty = x.qty * kE8,
                     .cumulative = x.cumulative * kE8, .flags = x.flags,
                     .exec = "R" + std::to_string(n++)});
    }
    EXPECT_EQ(engine->position(0).position, c.position * kE8);
    EXPECT_EQ(engine->position(0).avg_price, 100 * kE8);
    EXPECT_EQ(engine->position(0).fills, c.position_fills);
    const int64_t filled = c.retire ? engine->orders().find_retired(id)->filled
                                    : engine->orders().slot(slot).filled;
    EXPECT_EQ(filled, c.filled * kE8);
    int64_t left = 0;
    for (const FillEstimate& e : engine->orders().estimates()) left += e.qty;
    EXPECT_EQ(left, c.estimate_left * kE8);
    EXPECT_EQ(engine->position(0).realized, c.realized);
    EXPECT_EQ(engine->portfolio().realized_total(), c.realized);
    const std::string log = test::drain_log();
    EXPECT_EQ(test::count_of(log, "order " + fills_id_text(id) + ": execution R0 of "),
              c.estimate_left == 3 ? 0u : 1u)
        << log;
  }
}

TEST_F(EngineFillsTest, EstimateReplacementIsLoggedWithBothPrices) {
  const uint32_t slot = place(0, 0, 100 * kE8, 5 * kE8);
  book_estimate(slot, 3 * kE8);
  test::drain_log();
  step_fill(Fill{.client_id = id_of(slot), .price = 1015 * kE8 / 10, .qty = 3 * kE8,
                 .cumulative = 3 * kE8, .fee = 7, .exec = "Z-1"});
  const std::string log = test::drain_log();
  EXPECT_EQ(test::count_of(log, "order " + fills_id_text(id_of(slot)) +
                                    ": execution Z-1 of 3 at 101.5 replaces the estimate "
                                    "booked at 100"),
            1u)
      << log;
  EXPECT_EQ(engine->position(0).fees, 7) << "booked with no quantity left to carry it";
  EXPECT_EQ(engine->portfolio().fees_total(), 7);
  const auto fills = of_kind(records(), kFillRecordKind);
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(field<int64_t>(fills[0], 88), 0) << "nothing booked into the position";
  EXPECT_EQ(field<int64_t>(fills[0], 112), 7);
  EXPECT_EQ(field<int64_t>(fills[0], 56), 3 * kE8) << "the estimate it replaces, for the store";
}

TEST(EngineFillsEstimates, PriceDifferenceFollowsTheContract) {
  struct Case {
    const char* what;
    uint8_t flags;
    int64_t multiplier;
    int64_t qty;
    int64_t price;
    int64_t estimate;
    int64_t d;
  };
  const Case cases[] = {
      {"linear", kInstrumentEnabled, kE8, 3 * kE8, 101 * kE8, 100 * kE8, 3 * kE8},
      {"linear with a multiplier of 0.01", kInstrumentEnabled, kE8 / 100, 3 * kE8, 101 * kE8,
       100 * kE8, 3 * kE8 / 100},
      {"the same price", kInstrumentEnabled, kE8, 3 * kE8, 100 * kE8, 100 * kE8, 0},
      {"truncated toward zero", kInstrumentEnabled, kE8, 1, 100 * kE8 - 1, 100 * kE8, 0},
      // 2 contracts of 100: 200 x (50,000 - 40,000) / (40,000 x 50,000) BTC = 0.001 BTC.
      {"inverse", kInstrumentEnabled | kInstrumentInverse, 100 * kE8, 2 * kE8, 50'000 * kE8,
       40'000 * kE8, 100'000},
      {"inverse at a non-positive price", kInstrumentEnabled | kInstrumentInverse, 100 * kE8,
       2 * kE8, 0, 40'000 * kE8, 0},
      {"inverse with a non-positive estimate", kInstrumentEnabled | kInstrumentInverse,
       100 * kE8, 2 * kE8, 50'000 * kE8, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Instrument ins = make_instrument(0, 0, AssetClass::Perpetual, "BTC", "USD", c.flags,
                                           c.multiplier);
    EXPECT_EQ(estimate_price_difference(ins, c.qty, c.price, c.estimate), c.d);
  }
}

// ---- Store records.

TEST_F(EngineFillsTest, FillRecordThenPositionRecordAtTheirOffsets) {
  // No venue id yet: the fill's is taken, and is the one the record carries.
  const uint32_t slot = place(0, 0, 30'000 * kE8, 2 * kE8, OrderState::Live, "");
  const uint64_t id = id_of(slot);
  now = kT0 + 5;
  step_fill(Fill{.client_id = id, .price = 30'000 * kE8, .qty = kE8, .cumulative = kE8,
                 .remaining = kE8, .fee = 30 * kE8, .liquidity = 1, .venue_ns = 123,
                 .exec = "T-9", .venue_order_id = "W-1"});
  const auto recs = records();
  ASSERT_GE(recs.size(), 2u);
  const auto& f = recs[0];
  ASSERT_EQ(f.size(), 256u);
  EXPECT_EQ(field<uint32_t>(f, 0), 256u);
  EXPECT_EQ(f[4], 1);
  EXPECT_EQ(f[5], 1);
  EXPECT_EQ(f[6], 0);
  EXPECT_EQ(f[7], 0);
  EXPECT_EQ(field<uint32_t>(f, 8), 0u);
  EXPECT_EQ(field<uint64_t>(f, 16), 1u);
  EXPECT_EQ(field<int64_t>(f, 24), kT0 + 5);
  EXPECT_EQ(field<int64_t>(f, 32), kT0 + 5);
  EXPECT_EQ(field<uint64_t>(f, 40), kFillsSession);
  EXPECT_EQ(field<int64_t>(f, 48), 123);
  EXPECT_EQ(field<int64_t>(f, 56), 0) << "no estimate replaced";
  EXPECT_EQ(field<uint64_t>(f, 64), id);
  EXPECT_EQ(field<int64_t>(f, 72), 30'000 * kE8);
  EXPECT_EQ(field<int64_t>(f, 80), kE8);
  EXPECT_EQ(field<int64_t>(f, 88), kE8);
  EXPECT_EQ(field<int64_t>(f, 96), kE8);
  EXPECT_EQ(field<int64_t>(f, 104), kE8);
  EXPECT_EQ(field<int64_t>(f, 112), 30 * kE8);
  EXPECT_EQ(field<int64_t>(f, 120), 30 * kE8);
  EXPECT_EQ(field<int64_t>(f, 128), kE8) << "position after the fill";
  EXPECT_EQ(field<int64_t>(f, 136), 30'000 * kE8);
  EXPECT_EQ(field<int64_t>(f, 144), 0);
  EXPECT_EQ(field<int64_t>(f, 152), 30 * kE8);
  EXPECT_EQ(f[160], 0);
  EXPECT_EQ(f[161], 1);
  EXPECT_EQ(f[162], 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.data()) + 168, 3), "W-1");
  EXPECT_EQ(f[208], 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(f.data()) + 209, 3), "T-9");
  EXPECT_EQ(f[249], 3);

  const auto& p = recs[1];
  ASSERT_EQ(p.size(), 192u);
  EXPECT_EQ(field<uint32_t>(p, 0), 192u);
  EXPECT_EQ(p[4], 3);
  EXPECT_EQ(p[5], 1);
  EXPECT_EQ(p[6], 0);
  EXPECT_EQ(field<uint32_t>(p, 8), 0u);
  EXPECT_EQ(field<uint64_t>(p, 16), 2u);
  EXPECT_EQ(field<int64_t>(p, 24), kT0 + 5);
  EXPECT_EQ(field<int64_t>(p, 32), kT0 + 5);
  EXPECT_EQ(field<uint64_t>(p, 40), kFillsSession);
  EXPECT_EQ(field<int64_t>(p, 64), kE8);
  EXPECT_EQ(field<int64_t>(p, 72), 30'000 * kE8);
  EXPECT_EQ(field<int64_t>(p, 96), 30 * kE8) << "the position's fees";
  EXPECT_EQ(field<int64_t>(p, 112), kE8) << "gross traded";
  EXPECT_EQ(field<uint32_t>(p, 120), 1u) << "fills";
  EXPECT_EQ(field<int64_t>(p, 144), 30 * kE8) << "fees total";
  EXPECT_EQ(engine->store().written, recs.size());
}

TEST_F(EngineFillsTest, AFullStoreRingDropsAndCountsBothRecords) {
  store = make_msg_ring(1024);
  engine->set_store_ring(store.get(), kFillsSession);
  while (test::push_message(*store, 30, 0, 256)) {
  }
  step_fill(Fill{.flags = kFillReplayed, .exec = "D"});
  EXPECT_EQ(engine->counters().store_dropped, 2u);
  EXPECT_EQ(engine->store().dropped, 2u);
  EXPECT_EQ(engine->position(0).position, kE8) << "the booking does not depend on the store";
}

TEST_F(EngineFillsTest, WithoutAStoreRingNothingIsWrittenOrCounted) {
  engine->set_store_ring(nullptr, 0);
  step_fill(Fill{.flags = kFillReplayed, .exec = "D"});
  step_position(0, 0, 3 * kE8, 100 * kE8);
  EXPECT_EQ(engine->counters().store_dropped, 0u);
  EXPECT_EQ(engine->store().written, 0u);
  EXPECT_EQ(engine->position(0).position, 3 * kE8);
}

// ---- Venue position reports.

TEST_F(EngineFillsTest, PositionReportsReplaceOrSumThePositionAndArePublished) {
  struct Report {
    uint8_t venue;
    int64_t qty;
    int64_t entry;
  };
  struct Case {
    const char* what;
    bool pool;  // venue 0 heads a pool with venues 2 and 3
    int64_t valuation;
    std::vector<Report> reports;
    int64_t position;
    int64_t average;
  };
  const Case cases[] = {
      {"a report replaces the booked position", false, 0, {{0, 5, 110}}, 5, 110},
      {"without an entry price the same side keeps its average", false, 0, {{0, 3, 0}}, 3, 100},
      {"without an entry price the other side takes the valuation price", false, 105,
       {{0, -3, 0}}, -3, 105},
      {"a report of 0 clears the average", false, 0, {{0, 0, 120}}, 0, 0},
      {"the accounts of a pool are summed", true, 0, {{0, 1, 100}, {2, 2, 110}, {3, -1, 120}}, 2,
       110},
      {"a pool account reporting again replaces its own figure", true, 0,
       {{0, 1, 100}, {2, 2, 110}, {2, 1, 130}}, 2, 115},
      {"an account outside the pool replaces the position", true, 0, {{0, 1, 100}, {5, 3, 90}},
       3, 90},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PoolPrimaries pools;
    if (c.pool) {
      pools.primary[2] = 0;
      pools.primary[3] = 0;
      pools.any = true;
    }
    make(test::test_settings(), pools);
    engine->portfolio().apply_fill(0, 0, 100 * kE8, 2 * kE8, 0, table->instruments[0]);
    if (c.valuation != 0) engine->portfolio().revalue(0, c.valuation * kE8, table->instruments[0]);
    for (const Report& r : c.reports) step_position(r.venue, 0, r.qty * kE8, r.entry * kE8);
    EXPECT_EQ(engine->position(0).position, c.position * kE8);
    EXPECT_EQ(engine->position(0).avg_price, c.average * kE8);
    const auto positions = of_kind(records(), kPositionRecordKind);
    ASSERT_EQ(positions.size(), c.reports.size()) << "one record per report";
    EXPECT_EQ(field<int64_t>(positions.back(), 64), c.position * kE8);
    EXPECT_EQ(field<int64_t>(positions.back(), 72), c.average * kE8);
  }
}

TEST_F(EngineFillsTest, PositionReportsBeyondTheTableAreIgnored) {
  step_position(0, 3, 5 * kE8, 100 * kE8);
  step_position(0, kNoInstrumentIndex, 5 * kE8, 100 * kE8);
  EXPECT_TRUE(records().empty());
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(engine->portfolio().position(i).position, 0);
}

// ---- Balances.

TEST_F(EngineFillsTest, TheFirstBalanceReportStartsTrackingAndReservesWorkingOrders) {
  const uint32_t slot = place(0, 0, 30'000 * kE8, kE8, OrderState::PendingNew, "");
  step_fill(Fill{.price = 30'000 * kE8, .flags = kFillReplayed, .exec = "early"});
  for (const AssetEntry& e : engine->assets().assets) {
    EXPECT_EQ(e.free, 0);
    EXPECT_EQ(e.total, 0);
  }
  EXPECT_EQ(engine->orders().reservation(slot).amount, 0);
  step_balance(balance_row(0, "usdt", 50'000 * kE8, 0, 100));
  EXPECT_EQ(engine->assets().tracking, 1);
  EXPECT_EQ(engine->orders().reservation(slot).amount, 30'000 * kE8);
  EXPECT_TRUE(engine->orders().reservation(slot).reserved);
  EXPECT_EQ(asset(0, "USDT").free, 20'000 * kE8) << "the unacknowledged buy is held back";
  EXPECT_EQ(asset(0, "USDT").locked, 30'000 * kE8);
  EXPECT_EQ(asset(0, "BTC").free, 0) << "no report, and the fill came before tracking";
}

TEST_F(EngineFillsTest, ASpotBuyMovesBaseAndQuoteWithItsFee) {
  step_balance(balance_row(0, "BTC", 0, 0, 100));
  step_balance(balance_row(0, "USDT", 50'000 * kE8, 0, 100));
  step_fill(Fill{.price = 30'000 * kE8, .fee = 30 * kE8, .flags = kFillReplayed,
                 .venue_ns = 110, .exec = "S"});
  EXPECT_EQ(asset(0, "BTC").free, kE8);
  EXPECT_EQ(asset(0, "BTC").total, kE8);
  EXPECT_EQ(asset(0, "USDT").free, 50'000 * kE8 - 30'030 * kE8);
  EXPECT_EQ(asset(0, "USDT").equity, 50'000 * kE8 - 30'030 * kE8);
  EXPECT_EQ(asset(0, "USDT").locked, 0);
  // A report older than the fill is taken not to hold it.
  step_balance(balance_row(0, "USDT", 50'000 * kE8, 0, 105));
  EXPECT_EQ(asset(0, "USDT").free, 50'000 * kE8 - 30'030 * kE8);
  step_balance(balance_row(0, "USDT", 19'970 * kE8, 0, 120));
  EXPECT_EQ(asset(0, "USDT").free, 19'970 * kE8);
  EXPECT_EQ(engine->assets().pending.size(), 1u) << "BTC's record waits for a BTC report";
}

TEST_F(EngineFillsTest, PerpetualFillsAgainstVenueReportsOrderedByVenueTime) {
  constexpr int64_t price = 50'000 * kE8;
  constexpr int64_t im_one = 5'000 * kE8;  // 0.1 of one contract's notional
  step_balance(balance_row(1, "USDT", 10'000 * kE8, 0, 100));
  // Stamped before the report: the report holds it already.
  step_fill(Fill{.instrument = 1, .price = price, .fee = 5 * kE8, .flags = kFillReplayed,
                 .venue = 1, .venue_ns = 90, .exec = "P1"});
  EXPECT_EQ(asset(1, "USDT").free, 10'000 * kE8);
  EXPECT_EQ(engine->position(1).position, kE8) << "the position is booked all the same";
  // Stamped after it: applied, and kept for reports older than the fill.
  step_fill(Fill{.instrument = 1, .price = price, .fee = 5 * kE8, .flags = kFillReplayed,
                 .venue = 1, .venue_ns = 110, .exec = "P2"});
  EXPECT_EQ(asset(1, "USDT").free, 10'000 * kE8 - 5 * kE8 - im_one);
  EXPECT_EQ(asset(1, "USDT").locked, im_one);
  EXPECT_EQ(asset(1, "USDT").total, 10'000 * kE8 - 5 * kE8);
  step_balance(balance_row(1, "USDT", 10'000 * kE8, 0, 105));
  EXPECT_EQ(asset(1, "USDT").free, 10'000 * kE8 - 5 * kE8 - im_one) << "applied again";
  EXPECT_EQ(asset(1, "USDT").locked, im_one);
  step_balance(balance_row(1, "USDT", 4'000 * kE8, 6'000 * kE8, 120));
  EXPECT_EQ(asset(1, "USDT").free, 4'000 * kE8) << "a newer report holds the fill";
  EXPECT_EQ(asset(1, "USDT").locked, 6'000 * kE8);
  EXPECT_TRUE(engine->assets().pending.empty());
}

TEST_F(EngineFillsTest, AnEstimateSettledAtAnotherPriceCorrectsTheQuoteAsset) {
  step_balance(balance_row(0, "USDT", 50'000 * kE8, 0, 100));
  const uint32_t slot = place(0, 0, 100 * kE8, 5 * kE8);
  book_estimate(slot, 3 * kE8);
  const int64_t before = asset(0, "USDT").total;
  step_fill(Fill{.client_id = id_of(slot), .price = 101 * kE8, .qty = 3 * kE8,
                 .cumulative = 3 * kE8, .venue_ns = 200, .exec = "C"});
  EXPECT_EQ(asset(0, "USDT").total - before, -3 * kE8) << "3 more paid than estimated";
  EXPECT_EQ(asset(0, "BTC").total, 0) << "the estimate's quantity moves no base again";
}

// ---- Loss limit.

TEST_F(EngineFillsTest, TheLossLimitTripsOnce) {
  struct Case {
    const char* what;
    int64_t max_loss;
    bool report;  // the loss comes from a venue position report, not from fills
    uint64_t trips;
  };
  const Case cases[] = {
      {"fills beyond the limit", 5 * kE8, false, 1},
      {"a position report beyond the limit", 5 * kE8, true, 1},
      {"no limit", 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EngineSettings s = test::test_settings();
    s.risk.max_loss = c.max_loss;
    make(s);
    for (int round = 0; round < 2; ++round) {
      const std::string r = std::to_string(round);
      if (c.report) {
        engine->portfolio().revalue(0, 80 * kE8, table->instruments[0]);
        step_position(0, 0, kE8, 100 * kE8);  // long 1 from 100, valued at 80
      } else {
        step_fill(Fill{.flags = kFillReplayed, .exec = "B" + r});
        step_fill(Fill{.side = 1, .price = 90 * kE8, .flags = kFillReplayed, .exec = "S" + r});
      }
    }
    EXPECT_EQ(engine->market_stats().max_loss_trips, c.trips);
    EXPECT_EQ(engine->kill_trips(), c.trips);
    EXPECT_EQ(engine->kill_reason(), c.trips != 0 ? KillReason::MaxLoss : KillReason::None);
    EXPECT_EQ(engine->kill_flags() & 1u, c.trips != 0 ? 1u : 0u);
  }
}

// ---- The strategy's view of a fill.

using HotEngine = Engine<HotStrategy, test::ManualClock, test::CountingTransport>;

class EngineFillsHotTest : public FillsFixture<HotEngine> {
 protected:
  void SetUp() override {
    g_fill = FillSeen{};
    HotSpec spec;
    spec.hooks[static_cast<int>(HotHook::on_fill)] = reinterpret_cast<uint64_t>(&fill_hook);
    spec.record.assign(32, 0);
    ASSERT_TRUE(hot.load(spec, *table));
    channel = std::make_unique<SlowChannel>(3, 8, 2, 0);
    hot.set_slow_channel(channel.get());
    FillsFixture<HotEngine>::SetUp();
  }
  std::unique_ptr<HotEngine> make_engine(const EngineSettings& s) override {
    return std::make_unique<HotEngine>(s, *table, hot, test::ManualClock{&now});
  }
  HotStrategy hot;
  std::unique_ptr<SlowChannel> channel;
};

TEST_F(EngineFillsHotTest, OnFillAndTheSlowTierSeeTheBookedFill) {
  struct Case {
    const char* what;
    uint8_t liquidity;
    uint8_t maker;
    bool estimate;  // the fill settles an estimate: no fee reaches the position
    int64_t fee_pushed;
  };
  const Case cases[] = {
      {"a maker fill", 1, 1, false, 3},
      {"a taker fill", 2, 0, false, 3},
      {"liquidity not reported", 0, 0, false, 3},
      {"a fill that settles an estimate", 1, 1, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_fill = FillSeen{};
    make(test::test_settings());
    SlowFill drained[8];
    (void)channel->drain_fills(drained, 8);
    const uint32_t slot = place(0, 1, 50 * kE8, 4 * kE8);
    if (c.estimate) book_estimate(slot, kE8);
    step_fill(Fill{.client_id = id_of(slot), .side = 1, .price = 50 * kE8,
                   .cumulative = c.estimate ? kE8 : 0, .fee = 3, .liquidity = c.liquidity,
                   .exec = "H"});
    ASSERT_EQ(g_fill.calls, 1);
    EXPECT_EQ(g_fill.instrument, 0u);
    EXPECT_EQ(g_fill.side, 1);
    EXPECT_EQ(g_fill.maker, c.maker);
    EXPECT_DOUBLE_EQ(g_fill.price, 50.0);
    EXPECT_DOUBLE_EQ(g_fill.qty, 1.0);
    EXPECT_EQ(g_fill.price_fixed, 50 * kE8);
    EXPECT_EQ(g_fill.qty_fixed, kE8);
    EXPECT_EQ(g_fill.position_fixed, -kE8) << "the position after the fill";
    EXPECT_EQ(hot.context().fill_qty_fixed, 0) << "reset after the hook";
    EXPECT_EQ(hot.context().fill_side, 0);
    SlowFill got[8];
    ASSERT_EQ(channel->drain_fills(got, 8), 1u);
    EXPECT_EQ(got[0].instrument, 0u);
    EXPECT_EQ(got[0].price, 50 * kE8);
    EXPECT_EQ(got[0].qty, kE8);
    EXPECT_EQ(got[0].fee, c.fee_pushed);
    EXPECT_EQ(got[0].position, -kE8);
    EXPECT_EQ(got[0].side, 1);
    EXPECT_EQ(got[0].maker, c.maker);
  }
}

TEST_F(EngineFillsHotTest, AHeldExecutionReachesTheStrategyOnce) {
  const uint32_t slot = place(0, 1, 50 * kE8, 4 * kE8);
  step_fill(Fill{.side = 1, .price = 50 * kE8, .flags = kFillReplayed | kFillHeld,
                 .exec = "H-1"});
  step_fill(Fill{.client_id = id_of(slot), .side = 1, .price = 50 * kE8,
                 .flags = kFillReplayed, .exec = "H-1"});
  EXPECT_EQ(engine->orders().slot(slot).filled, kE8);
  EXPECT_EQ(g_fill.calls, 1);
  SlowFill got[8];
  EXPECT_EQ(channel->drain_fills(got, 8), 1u);
}

TEST_F(EngineFillsHotTest, AFailingOnFillFailsTheStrategyWithHookOne) {
  engine->start_session();
  g_fill.result = 7;
  step_fill(Fill{.flags = kFillReplayed, .exec = "F"});
  EXPECT_EQ(g_fill.calls, 1);
  EXPECT_EQ(hot.failure().status, 7u);
  EXPECT_EQ(hot.failure().fail_code, 9u);
  EXPECT_EQ(hot.failure().hook, 1);
  EXPECT_EQ(hot.failure().timer, -1);
  EXPECT_EQ(engine->kill_reason(), KillReason::StrategyError);
  EXPECT_EQ(engine->position(0).position, kE8) << "booked before the hook ran";
}

TEST_F(EngineFillsHotTest, NoHookForFillsOutsideTheTable) {
  step_fill(Fill{.instrument = 7, .flags = kFillReplayed, .exec = "O"});
  EXPECT_EQ(g_fill.calls, 0);
  SlowFill got[8];
  EXPECT_EQ(channel->drain_fills(got, 8), 0u);
}

}  // namespace
}  // namespace quovix
