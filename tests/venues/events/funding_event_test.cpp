// The replayed funding payment (type 27) as the venues write it: the documented bytes, and
// the engine booking it once from what it reads there.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/core/clock.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "support/engine_test_support.hpp"

namespace quovix::venues {
namespace {

// Copies the bytes out instead of casting the pointer, so a field can be read at any offset
// without alignment or aliasing trouble. Nothing here checks the range: the caller keeps at +
// sizeof(T) within b.
template <class T>
T read_at(const std::vector<uint8_t>& b, std::size_t at) {
  T v{};
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}

// Drains the ring and hands back its first record. The count check is an EXPECT because ASSERT_*
// needs a void function; an empty ring therefore gives an empty vector, and the caller's ASSERT on
// the size stops the test before any indexed read.
std::vector<uint8_t> one_record(MsgRing& ring) {
  auto records = ::quovix::test::take_records(ring);
  EXPECT_EQ(records.size(), 1u);
  return records.empty() ? std::vector<uint8_t>{} : records[0];
}

TEST(FundingEventTest, Layout) {
  MsgRing ring{4096};
  RingWriter w;
  w.ring = &ring;
  // Read before the emit, so the local time at 40 can be bounded from both sides.
  const int64_t before = wall_clock_ns();
  FundingFields f;
  f.amount = -12'345'678;
  f.funding_id = "9223372036854775807";
  f.asset = "USDT";
  f.time_ms = 1'700'000'000'123;
  ASSERT_TRUE(emit_funding(w, VenueId{3}, InstrumentId{7}, f));
  const std::vector<uint8_t> b = one_record(ring);
  ASSERT_EQ(b.size(), 128u);
  // Golden bytes from the documented offsets; local time and TSC checked apart.
  std::vector<uint8_t> want(128, 0);
  // The type of v sets the width, so callers spell it out: uint32_t{7} fills four bytes,
  // int64_t{...} eight.
  const auto put = [&want](std::size_t at, auto v) { std::memcpy(want.data() + at, &v, sizeof v); };
  put(0, uint32_t{128});
  want[4] = 27;
  want[5] = 1;
  want[6] = 3;
  put(8, uint32_t{7});
  // The venue time is stored in ns: 1'700'000'000'123 ms times 1'000'000.
  put(32, int64_t{1'700'000'000'123'000'000});
  put(64, int64_t{-12'345'678});
  std::memcpy(want.data() + 72, "9223372036854775807", 19);
  want[112] = 19;
  std::memcpy(want.data() + 113, "USDT", 4);
  want[121] = 4;
  want[122] = 1;
  std::vector<uint8_t> got = b;
  const int64_t local = read_at<int64_t>(got, 40);
  EXPECT_GE(local, before);
  EXPECT_LE(local, wall_clock_ns());
  EXPECT_NE(read_at<uint64_t>(got, 48), 0u);
  // Clears 16 bytes, the local time at 40 and the TSC at 48, both checked above, to match the
  // zeros left in want.
  std::memset(got.data() + 40, 0, 16);
  EXPECT_EQ(got, want);
}

TEST(FundingEventTest, TextsAreCutAndAFullRingTakesNothing) {
  MsgRing ring{4096};
  RingWriter w;
  w.ring = &ring;
  const std::string id(50, '7');
  FundingFields f;
  f.funding_id = id;
  f.asset = "LONGASSET1";
  ASSERT_TRUE(emit_funding(w, VenueId{0}, InstrumentId{0}, f));
  const std::vector<uint8_t> b = one_record(ring);
  ASSERT_EQ(b.size(), 128u);
  // The length byte counts the bytes kept, 40 of the 50 passed in.
  EXPECT_EQ(b[112], 40);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 72), 40), id.substr(0, 40));
  // The asset field holds 8 bytes, so the last two of the ten characters are dropped.
  EXPECT_EQ(b[121], 8);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 113), 8), "LONGASSE");
  EXPECT_EQ(read_at<int64_t>(b, 32), 0) << "no time given";

  // Room for exactly one 128-byte record, so the second emit is refused.
  MsgRing tiny{128};
  RingWriter full;
  full.ring = &tiny;
  ASSERT_TRUE(emit_funding(full, VenueId{0}, InstrumentId{0}, f));
  EXPECT_FALSE(emit_funding(full, VenueId{0}, InstrumentId{0}, f));
}

// The engine reads the amount, the id, the asset and the replayed byte where the writer
// put them: booked once per id, a repeat changes nothing, the store record says replayed.
TEST(FundingEventTest, EngineBooksItOncePerId) {
  auto table = std::make_unique<InstrumentTable>(::quovix::test::instrument_table(1, {0}));
  Instrument& in = table->instruments[0];
  std::memcpy(in.quote, "USDT", 4);
  in.quote_len = 4;
  std::memcpy(in.symbol, "BTCUSDT", 7);
  in.symbol_len = 7;
  std::atomic<int64_t> now{1'700'000'000'000'000'000};
  ::quovix::test::RecordingStrategy strategy;
  ::quovix::test::TestEngine engine(::quovix::test::test_settings(), *table, strategy,
                                    ::quovix::test::ManualClock{&now});
  auto store = make_msg_ring(1 << 14);
  engine.set_store_ring(store.get(), 1);

  MsgRing ring{4096};
  RingWriter w;
  w.ring = &ring;
  FundingFields f;
  f.amount = -50'000'000;
  f.funding_id = "12345";
  f.asset = "USDT";
  f.time_ms = 1'700'000'000'000;
  ASSERT_TRUE(emit_funding(w, VenueId{0}, InstrumentId{0}, f));
  ASSERT_TRUE(emit_funding(w, VenueId{0}, InstrumentId{0}, f));
  f.funding_id = "12346";
  f.amount = 20'000'000;
  ASSERT_TRUE(emit_funding(w, VenueId{0}, InstrumentId{0}, f));
  // A null front() means the ring is drained. The pop comes after step, since it gives up the slot
  // that p points to.
  while (const uint8_t* p = ring.front()) {
    engine.step(p);
    ring.pop();
  }
  // -50'000'000 + 20'000'000; booking the repeat as well would give -80'000'000.
  EXPECT_EQ(engine.portfolio().funding(0), -30'000'000);
  EXPECT_EQ(engine.position(0).realized, -30'000'000);
  // The repeated id is dropped without being counted here as a funding that could not be booked.
  EXPECT_EQ(engine.fundings_not_booked(), 0u);
  const auto recs = ::quovix::test::take_records(*store);
  std::vector<std::string> ids;
  for (const auto& r : recs) {
    if (r[4] != 5) continue;  // funding records, not the position ones
    EXPECT_EQ(r[7], 0x20) << "replayed";
    EXPECT_EQ(read_at<int64_t>(r, 48), int64_t{1'700'000'000'000'000'000});
    // The store record has its own offsets: the id at 104 and its length at 144, against 72 and
    // 112 in the event.
    ids.emplace_back(reinterpret_cast<const char*>(r.data() + 104), r[144]);
  }
  // Three events leave two funding records, in the order booked: the repeat writes none.
  EXPECT_EQ(ids, (std::vector<std::string>{"12345", "12346"}));
}

}  // namespace
}  // namespace quovix::venues
