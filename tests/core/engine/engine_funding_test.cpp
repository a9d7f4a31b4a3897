// Funding payments and venue marks: booked once, the settlement-currency rule, the funding
// record then the position record, the mark valuing the position while fresh and the
// stale mark giving the valuation back to the book's mid.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "quovix/core/msg_ring.hpp"
#include "support/engine_test_support.hpp"
#include "support/test_units.hpp"

namespace quovix {
namespace {

using test::field;
using ::quovix::test::kE8;
using ::quovix::test::kMs;
using ::quovix::test::kT0;

// Builds raw 128-byte funding and mark messages, steps them through a two-instrument engine and
// checks the profit figures, store records, perp book entries and log lines that result. funding()
// and mark() write fields at fixed byte offsets and leave the rest zero, so these offsets must
// change together with the layouts the engine reads. The fixture makes instrument 0 linear,
// settling in its quote USDT, and instrument 1 inverse, settling in its base BTC. Tests move time
// by writing to the clock value the engine points at, and those that count log lines drain the log
// first.
std::vector<uint8_t> funding(uint32_t instrument, int64_t amount, std::string_view id,
                             std::string_view asset, uint8_t flags = 0) {
  std::vector<uint8_t> m(128, 0);
  const uint32_t length = 128;
  std::memcpy(m.data(), &length, 4);
  m[4] = 27;
  m[5] = 1;
  std::memcpy(m.data() + 8, &instrument, 4);
  // Seven nanoseconds before the clock's start, so the check on the stored record can tell the
  // venue's time from the engine's own.
  const int64_t venue_ns = kT0 - 7;
  std::memcpy(m.data() + 32, &venue_ns, 8);
  std::memcpy(m.data() + 64, &amount, 8);
  // The id has bytes 72 to 111 before its length at 112, and the asset 113 to 120 before its
  // length at 121. Nothing here checks the sizes, so callers must keep within 40 and 8 characters.
  std::memcpy(m.data() + 72, id.data(), id.size());
  m[112] = static_cast<uint8_t>(id.size());
  std::memcpy(m.data() + 113, asset.data(), asset.size());
  m[121] = static_cast<uint8_t>(asset.size());
  m[122] = flags;
  return m;
}
// The flags sit at byte 112, where a funding message keeps its id length, so the two layouts
// cannot be mixed. The rate at byte 80 stays zero unless a test patches it in.
std::vector<uint8_t> mark(uint32_t instrument, int64_t price, uint8_t flags = 1) {
  std::vector<uint8_t> m(128, 0);
  const uint32_t length = 128;
  std::memcpy(m.data(), &length, 4);
  m[4] = 29;
  m[5] = 1;
  std::memcpy(m.data() + 8, &instrument, 4);
  std::memcpy(m.data() + 64, &price, 8);
  m[112] = flags;
  return m;
}

class EngineFundingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table_ = std::make_unique<InstrumentTable>(test::instrument_table(2, {0}));
    Instrument& linear = table_->instruments[0];
    std::memcpy(linear.quote, "USDT", 4);
    linear.quote_len = 4;
    std::memcpy(linear.symbol, "BTCUSDT", 7);
    linear.symbol_len = 7;
    Instrument& inverse = table_->instruments[1];
    // With this flag the base, not the quote, is the settlement currency: the tests book btc on
    // this instrument and see USD refused.
    inverse.flags = kInstrumentInverse;
    std::memcpy(inverse.base, "BTC", 3);
    inverse.base_len = 3;
    engine = std::make_unique<test::TestEngine>(test::test_settings(), *table_, strategy,
                                                test::ManualClock{&now});
  }
  void step(std::vector<uint8_t> m) { engine->step(m.data()); }
  // The instrument in the zeroed header stays 0, so this quotes instrument 0 only. Bid 104 and ask
  // 106 give a mid of 105.
  void book(int64_t bid, int64_t ask) {
    BookEvent head{};
    head.header.type = EventType::BookSnapshot;
    head.header.flags = kBookFlagSnapshot;
    const BookLevel b{bid, kE8}, a{ask, kE8};
    alignas(64) uint8_t buf[192] = {};
    write_book_event(buf, head, &b, 1, &a, 1);
    engine->step(buf);
  }

  // The engine's clock holds the address of this value. Members are destroyed in reverse order, so
  // declaring it before the engine keeps it alive for as long as the engine can read it.
  std::atomic<int64_t> now{kT0};
  test::RecordingStrategy strategy;
  std::unique_ptr<InstrumentTable> table_;
  std::unique_ptr<test::TestEngine> engine;
};

TEST_F(EngineFundingTest, PaymentIsBookedOnceAndRecordedBeforeThePosition) {
  auto store = make_msg_ring(1 << 14);
  engine->set_store_ring(store.get(), 9);
  // The asset is lower case while the table says USDT: the currency match ignores case, and the
  // record below keeps the text as sent.
  step(funding(0, -50'000'000, "F1", "usdt", 1));
  EXPECT_EQ(engine->position(0).realized, -50'000'000);
  EXPECT_EQ(engine->portfolio().realized_total(), -50'000'000);
  EXPECT_EQ(engine->portfolio().funding(0), -50'000'000);
  EXPECT_EQ(engine->portfolio().funding_total(), -50'000'000);
  const auto recs = test::take_records(*store);
  ASSERT_EQ(recs.size(), 2u);
  const auto& r = recs[0];
  EXPECT_EQ(field<uint32_t>(r, 0), 192u);
  EXPECT_EQ(r[4], 5);
  EXPECT_EQ(r[5], 1);
  // Flag 1 of the message comes out as bit 0x20 of the record's flag byte.
  EXPECT_EQ(r[7], 0x20) << "replayed";
  EXPECT_EQ(field<uint32_t>(r, 8), 0u);
  EXPECT_EQ(field<uint64_t>(r, 40), 9u);
  EXPECT_EQ(field<int64_t>(r, 48), kT0 - 7);
  EXPECT_EQ(field<int64_t>(r, 64), -50'000'000);
  EXPECT_EQ(field<int64_t>(r, 80), -50'000'000);
  EXPECT_EQ(field<int64_t>(r, 88), -50'000'000);
  EXPECT_EQ(field<int64_t>(r, 96), -50'000'000);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(r.data() + 104), r[144]), "F1");
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(r.data() + 145), r[153]), "usdt");
  EXPECT_EQ(recs[1][4], 3) << "then the position record";

  struct Case {
    const char* what;
    uint32_t instrument;
    std::string_view id;
    int64_t realized0_after;
  };
  // The rows run in order on one engine that has already booked F1, so the figures build up: -0.5
  // holds through both repeats, then two payments of 0.1 give -0.4 and -0.3.
  const Case cases[] = {
      {"the same id again", 0, "F1", -50'000'000},
      {"the same id on another instrument", 1, "F1", -50'000'000},
      {"an empty id is never a duplicate", 0, "", -40'000'000},
      {"and again", 0, "", -30'000'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    step(funding(c.instrument, 10'000'000, c.id, c.instrument == 0 ? "USDT" : "btc"));
    EXPECT_EQ(engine->position(0).realized, c.realized0_after);
  }
  // The second F1 was booked here, so a payment id counts as a duplicate only within its own
  // instrument.
  EXPECT_EQ(engine->position(1).realized, 10'000'000);
}

TEST_F(EngineFundingTest, PaymentOutsideTheSettlementCurrencyIsRefusedOnce) {
  test::drain_log();
  step(funding(0, kE8, "F9", "BTC"));
  // A refused id is remembered like a booked one: the repeat adds nothing, and the count of 2
  // below is F9 once plus F10 once.
  step(funding(0, kE8, "F9", "BTC"));
  step(funding(1, kE8, "F10", "USD"));
  EXPECT_EQ(engine->position(0).realized, 0);
  EXPECT_EQ(engine->position(1).realized, 0);
  EXPECT_EQ(engine->fundings_not_booked(), 2u);
  // Index 5 lies past the two-row table, so there is no settlement currency to compare with; the
  // refusal still raises the count to 3.
  step(funding(5, kE8, "F11", ""));
  EXPECT_EQ(engine->fundings_not_booked(), 3u);
  const std::string log = test::drain_log();
  EXPECT_EQ(test::count_of(log, "funding F9 of 1 BTC on BTCUSDT is not in its settlement "
                                "currency USDT: not booked"),
            1u)
      << log;
  EXPECT_EQ(test::count_of(log, "outside the instrument table"), 0u)
      << "an earlier refusal already counted";
}

TEST_F(EngineFundingTest, FreshVenueMarkValuesThePositionUntilItGoesStale) {
  // Long 2 at 100, from which the later figures follow: 2 x 10 = 20 at the mark of 110, 2 x 5 = 10
  // at a mid of 105 and 2 x 6 = 12 at a mid of 106.
  engine->portfolio().apply_fill(0, 0, 100 * kE8, 2 * kE8, 0, table_->instruments[0]);
  step(mark(0, 110 * kE8));
  EXPECT_EQ(engine->position(0).unrealized, 20 * kE8);
  EXPECT_EQ(engine->position(0).valuation_price, 110 * kE8);
  // The mark came at kT0, so 10,000 ms is within the 15,000 ms limit the log line quotes and
  // 20,000 ms is beyond it. The book update that follows gives the engine its occasion to value
  // the position again.
  now = kT0 + 10'000 * kMs;
  book(104 * kE8, 106 * kE8);
  EXPECT_EQ(engine->position(0).unrealized, 20 * kE8) << "10 s old: the mark still holds";
  test::drain_log();
  now = kT0 + 20'000 * kMs;
  book(104 * kE8, 106 * kE8);
  EXPECT_EQ(engine->position(0).unrealized, 10 * kE8) << "stale: valued at the mid";
  book(104 * kE8, 108 * kE8);
  EXPECT_EQ(engine->position(0).unrealized, 12 * kE8);
  const std::string log = test::drain_log();
  EXPECT_EQ(test::count_of(log, "instrument 0: the venue's mark is 20000 ms old (stale_mark_ms "
                                "15000): its position is valued at the book's mid until a fresh "
                                "mark arrives"),
            1u)
      << log;
}

TEST_F(EngineFundingTest, MarkFiguresAreStoredAsGivenAndMidModeValuesNothing) {
  // No book is sent in this test, so an unrealized figure other than 0 could come only from the
  // mark.
  engine->perp_book().mark_mode = 0;
  engine->portfolio().apply_fill(0, 0, 100 * kE8, kE8, 0, table_->instruments[0]);
  step(mark(0, 0));  // a mark of 0 stores nothing
  // The event is counted, and the instrument counts as having marks, although no price was stored.
  EXPECT_EQ(engine->perp_book().entries[0].events, 1u);
  EXPECT_EQ(engine->perp_book().entries[0].mark, 0);
  EXPECT_EQ(engine->perp_book().instruments_with_marks, 1u);
  auto m = mark(0, 110 * kE8, 1 | 4);
  const double rate = 0.0001;
  std::memcpy(m.data() + 80, &rate, 8);
  step(m);
  EXPECT_EQ(engine->perp_book().entries[0].mark, 110 * kE8);
  EXPECT_DOUBLE_EQ(engine->perp_book().entries[0].funding_rate, 0.0001);
  EXPECT_EQ(engine->perp_book().entries[0].funding_interval_ns, 0) << "stored as given";
  EXPECT_EQ(engine->position(0).unrealized, 0) << "mid mode: no valuation at the mark";
  // Index 7 is outside the table, so the count of instruments with marks has to stay at 1.
  step(mark(7, 110 * kE8));
  EXPECT_EQ(engine->perp_book().instruments_with_marks, 1u);
}

}  // namespace
}  // namespace quovix
