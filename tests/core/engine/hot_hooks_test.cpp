// The engine calling a loaded hot program: native hooks are plain C functions here.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "quovix/core/hot_strategy.hpp"
#include "support/engine_test_support.hpp"
#include "support/test_units.hpp"

namespace {

// What the hooks saw and what they are told to do; reset by the fixture.
struct HookScript {
  int32_t result = 0;
  uint32_t fail_code = 0;
  uint32_t action = 0;
  double bid_px = 0, bid_qty = 0, ask_px = 0, ask_qty = 0;
  int calls = 0;
  uint32_t seen_instrument = 0;
  uint8_t seen_quoting = 0;
  uint8_t seen_param = 0;
  quovix::BookView seen_view{};
};
HookScript g_script;

extern "C" int32_t test_hook(void* state, quovix::HotContext* ctx, quovix::BookView* view) {
  ++g_script.calls;
  g_script.seen_instrument = ctx->instrument;
  g_script.seen_quoting = ctx->quoting_allowed;
  g_script.seen_param = static_cast<uint8_t*>(state)[0];
  static_cast<uint8_t*>(state)[0] = 0xEE;  // lost at the next call
  std::memcpy(&g_script.seen_view, view, sizeof *view);
  ctx->fail_code = g_script.fail_code;
  ctx->quote_action = g_script.action;
  ctx->bid_levels = 1;
  ctx->ask_levels = 1;
  std::memcpy(&ctx->slots[0], &g_script.bid_px, 8);
  std::memcpy(&ctx->slots[8], &g_script.bid_qty, 8);
  std::memcpy(&ctx->slots[16], &g_script.ask_px, 8);
  std::memcpy(&ctx->slots[24], &g_script.ask_qty, 8);
  return g_script.result;
}

}  // namespace

namespace quovix {
namespace {

using ::quovix::test::kE8;
constexpr int64_t kHookT0 = 1'000'000'000;
using HotEngine = Engine<HotStrategy, test::ManualClock, test::CountingTransport>;

class HotHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_script = HookScript{};
    table_ = std::make_unique<InstrumentTable>(test::instrument_table(2, {0, 1}));
    for (uint32_t i = 0; i < 2; ++i) {
      table_->instruments[i].tick = kE8 / 100;
      table_->instruments[i].lot = kE8 / 100;
    }
    HotSpec spec;
    spec.hooks[0] = reinterpret_cast<uint64_t>(&test_hook);
    spec.hooks[2] = reinterpret_cast<uint64_t>(&test_hook);
    spec.timers[1] = {reinterpret_cast<uint64_t>(&test_hook), 1'000'000};
    spec.timer_count = 2;
    spec.record.assign(16, 0x11);
    spec.param_bytes = 8;
    ASSERT_TRUE(hot_.load(spec, *table_));
    engine_ = std::make_unique<HotEngine>(test::test_settings(), *table_, hot_,
                                          test::ManualClock{&now_});
  }
  // A book event for instrument i with one level a side.
  void book(uint32_t i, uint8_t flags, int64_t bid, int64_t ask) {
    BookEvent head{};
    head.header.type = EventType::BookSnapshot;
    head.header.venue = table_->instruments[i].venue;
    head.header.flags = flags;
    head.header.instrument = i;
    head.receive_ns = now_.load();
    const BookLevel b{bid, kE8}, a{ask, 2 * kE8};
    buf_.assign(8, Block{});
    write_book_event(buf_.data(), head, &b, 1, &a, 1);
    engine_->step(reinterpret_cast<const uint8_t*>(buf_.data()));
  }
  struct alignas(64) Block {
    uint8_t b[64];
  };
  std::vector<Block> buf_;
  std::atomic<int64_t> now_{kHookT0};
  std::unique_ptr<InstrumentTable> table_;
  HotStrategy hot_;
  std::unique_ptr<HotEngine> engine_;
};

TEST_F(HotHooksTest, BookEventUpdatesTheBookThenCallsOnBookWithItsView) {
  hot_.param_block(0)[0] = 0x42;
  book(0, kBookFlagSnapshot, 100 * kE8, 101 * kE8);
  EXPECT_EQ(engine_->counters().book_updates, 1u);
  EXPECT_EQ(engine_->book(0).bids.best().price, 100 * kE8);
  ASSERT_EQ(g_script.calls, 1);
  EXPECT_EQ(hot_.hook_calls(), 1u);
  EXPECT_EQ(g_script.seen_instrument, 0u);
  EXPECT_EQ(g_script.seen_quoting, 1);
  EXPECT_EQ(g_script.seen_param, 0x42);
  EXPECT_EQ(g_script.seen_view.valid, 1);
  EXPECT_EQ(g_script.seen_view.best_ask_fixed, 101 * kE8);
  EXPECT_EQ(g_script.seen_view.mid_fixed, 10'050'000'000);
  // The hook's write into its parameter area does not survive to the next call.
  book(0, 0, 100 * kE8, 101 * kE8);
  EXPECT_EQ(g_script.seen_param, 0x42);
}

TEST_F(HotHooksTest, EventsForUnknownInstrumentsReachNeitherBookNorHook) {
  book(2, kBookFlagSnapshot, 100 * kE8, 101 * kE8);
  EXPECT_EQ(engine_->counters().book_updates, 0u);
  EXPECT_EQ(g_script.calls, 0);
}

TEST_F(HotHooksTest, FailingHookLatchesStrategyErrorAndIsNeverCalledAgain) {
  g_script.result = 7;
  g_script.fail_code = 42;
  now_ = kHookT0 + 5;
  book(0, kBookFlagSnapshot, 100 * kE8, 101 * kE8);
  const HookError& f = hot_.failure();
  EXPECT_EQ(f.status, 7u);
  EXPECT_EQ(f.fail_code, 42u);
  EXPECT_EQ(f.hook, 0);
  EXPECT_EQ(f.timer, -1);
  EXPECT_EQ(f.now_ns, kHookT0 + 5);
  EXPECT_EQ(engine_->kill_flags() & 1u, 1u);
  EXPECT_EQ(engine_->kill_reason(), KillReason::StrategyError);
  EXPECT_EQ(engine_->kill_trips(), 1u);
  EXPECT_FALSE(engine_->stop_requested());
  EXPECT_EQ(engine_->noop_counts().wanted_sets, 0u);

  g_script.result = 9;
  book(0, 0, 100 * kE8, 101 * kE8);
  book(1, kBookFlagSnapshot, 100 * kE8, 101 * kE8);
  engine_->fire_timer(0, kHotTimerTag + 1);
  EXPECT_EQ(g_script.calls, 1);
  EXPECT_EQ(hot_.failure().status, 7u);
  EXPECT_EQ(engine_->counters().book_updates, 3u) << "books keep updating";
}

TEST_F(HotHooksTest, UnusableQuotesFailWithStatusThree) {
  g_script.action = 1;
  g_script.bid_px = 100.0;
  g_script.bid_qty = -1.0;
  book(0, kBookFlagSnapshot, 100 * kE8, 101 * kE8);
  EXPECT_EQ(hot_.failure().status, 3u);
  EXPECT_EQ(hot_.failure().fail_code, 0u);
  EXPECT_EQ(engine_->kill_reason(), KillReason::StrategyError);
}

TEST_F(HotHooksTest, WantedQuotesPassTheGateOrOnlyUpdateTheSummary) {
  struct Case {
    const char* name;
    bool pull_venue;
    uint64_t sent;
  };
  const Case cases[] = {{"gate open", false, 1}, {"venue pulled", true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    engine_->set_venue_pulled(0, c.pull_venue);
    g_script.action = 1;
    g_script.bid_px = 100.004;
    g_script.bid_qty = 0.5;
    g_script.ask_px = 100.004;
    g_script.ask_qty = 0.25;
    book(0, kBookFlagSnapshot, 99 * kE8, 101 * kE8);
    EXPECT_EQ(hot_.failure().status, 0u);
    EXPECT_EQ(engine_->noop_counts().wanted_sets, c.sent);
    EXPECT_EQ(hot_.summary(0, 0).first_price, 10'000'000'000);
    EXPECT_EQ(hot_.summary(0, 0).total_qty, kE8 / 2);
    EXPECT_EQ(hot_.summary(0, 1).first_price, 10'001'000'000);
    EXPECT_EQ(hot_.summary(0, 1).levels, 1);
  }
}

TEST_F(HotHooksTest, QuotingCycleVisitsEveryInstrumentAndTimerFailureNamesItsTimer) {
  hot_.run_quoting_cycle(*engine_);
  EXPECT_EQ(g_script.calls, 2);
  EXPECT_EQ(g_script.seen_instrument, 1u);

  g_script.result = 5;
  engine_->fire_timer(0, kHotTimerTag + 1);
  EXPECT_EQ(g_script.calls, 3) << "the loop stops at the failing instrument";
  EXPECT_EQ(hot_.failure().hook, -1);
  EXPECT_EQ(hot_.failure().timer, 1);
  // A payload past the timer count calls nothing.
  engine_->fire_timer(0, kHotTimerTag + 5);
  EXPECT_EQ(g_script.calls, 3);
}

}  // namespace
}  // namespace quovix
