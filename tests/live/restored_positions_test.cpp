// Restored positions: the message bytes, which positions reach which venue, the replay
// seeds, and the three roads.

#include "quovix/live/restored_positions.hpp"

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/live/control_callbacks.hpp"
#include "live/quiet_venue.hpp"
#include "quovix/venues/venue.hpp"
#include "support/log_capture.hpp"

namespace quovix::live {
namespace {

using quovix::test::drain_log;

// Copies the symbol without its terminator and keeps the length in symbol_len, so the text must
// fit the instrument's symbol array.
Instrument instrument(uint32_t id, uint8_t venue, const char* symbol) {
  Instrument inst;
  inst.id = id;
  inst.venue = venue;
  inst.symbol_len = static_cast<uint8_t>(std::strlen(symbol));
  std::memcpy(inst.symbol, symbol, inst.symbol_len);
  return inst;
}

// Shared setup: three venues, of which "ok" is the one marked as unable to replay, and a table
// where BTCUSDT and ETHUSDT each exist on two venues. A symbol alone therefore does not pick an
// instrument; the venue index has to match as well.
struct Restore : ::testing::Test {
  InstrumentTable table;
  ResumePlan plan;
  std::vector<RestoreVenue> venues = {{"bn", true}, {"ok", false}, {"by", true}};
  struct Delivered {
    uint8_t venue;
    RestoredPositionMessage message;
  };
  std::vector<Delivered> delivered;
  std::vector<std::pair<uint8_t, int64_t>> seeded;

  void SetUp() override {
    table.count = 4;
    table.instruments[0] = instrument(0, 0, "BTCUSDT");
    table.instruments[1] = instrument(1, 1, "BTCUSDT");
    table.instruments[2] = instrument(2, 2, "ETHUSDT");
    table.instruments[3] = instrument(3, 0, "ETHUSDT");
    // Empties the captured log, so that the searches in a test see only lines written after this
    // point.
    drain_log();
  }
  // Builds a road that records instead of sending. With take false, deliver still records the
  // message but reports it as dropped, which lets a test count the attempts.
  RestoreRoad recording_road(bool take = true) {
    RestoreRoad road;
    road.deliver = [this, take](uint8_t v, const RestoredPositionMessage& m,
                                const store::RestoredPosition&) {
      delivered.push_back({v, m});
      return take;
    };
    road.seed = [this](uint8_t v, ReplayStart s) { seeded.emplace_back(v, s.start_ms); };
    return road;
  }
  // Quantity and price are integers in units of 1e-8: a qty of 150000000 is logged as 1.5, and a
  // px of 4200000000000 as 42000.
  static store::RestoredPosition position(uint8_t id, std::string name, std::string symbol,
                                          int64_t qty, int64_t px) {
    store::RestoredPosition p;
    p.venue_id = id;
    p.venue_name = std::move(name);
    p.symbol = std::move(symbol);
    p.qty = qty;
    p.avg_px = px;
    return p;
  }
};

TEST(RestoredPositionMessage, GoldenBytes) {
  const RestoredPositionMessage m =
      restored_position_message(3, 0x01020304, -250000000, 6543210000000);
  // Starts from 192 zero bytes, so the comparison also requires every byte not set below to be
  // zero.
  std::vector<uint8_t> want(192, 0);
  want[0] = 192;
  want[4] = 15;
  want[5] = 1;
  want[6] = 3;
  // The instrument id is stored with its low byte first: 0x01020304 becomes 04 03 02 01.
  want[8] = 0x04, want[9] = 0x03, want[10] = 0x02, want[11] = 0x01;
  want[64] = 2;
  const int64_t qty = -250000000, px = 6543210000000;
  std::memcpy(&want[152], &qty, 8);
  std::memcpy(&want[160], &px, 8);
  EXPECT_EQ(std::vector<uint8_t>(m.begin(), m.end()), want);
}

TEST_F(Restore, PositionsReachTheirVenueOrStartFlat) {
  // A name decides the venue, and the id counts only when the name is empty. The "gone" row
  // carries id 0, a valid index, and still must not reach venue 0.
  plan.restored_positions = {
      position(0, "bn", "BTCUSDT", 150000000, 4200000000000),  // bn, instrument 0
      position(0, "", "ETHUSDT", -5, 300000000000),            // no name: by index 0 -> 3
      position(9, "bn", "ETHUSDT", 0, 1),                      // qty 0: skipped
      position(0, "gone", "BTCUSDT", 7, 1),                    // no such venue
      position(2, "by", "SOLUSDT", 7, 1),                      // not an instrument here
      position(1, "ok", "BTCUSDT", 42, 1),                     // cannot replay: flat
      position(2, "by", "ETHUSDT", 9, 2),
  };
  plan.clock_replay_from_ms = 1700000000000;
  // Four of the seven positions are not delivered, yet the result is true: skipping a position is
  // not a failure.
  EXPECT_TRUE(restore_over(plan, table, venues, recording_road()));
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_EQ(delivered[0].venue, 0);
  EXPECT_EQ(delivered[0].message, restored_position_message(0, 0, 150000000, 4200000000000));
  EXPECT_EQ(delivered[1].message, restored_position_message(0, 3, -5, 300000000000));
  EXPECT_EQ(delivered[2].message, restored_position_message(2, 2, 9, 2));
  // The venue that cannot replay gets no seed either.
  EXPECT_EQ(seeded, (std::vector<std::pair<uint8_t, int64_t>>{{0, 1700000000000}, {2, 1700000000000}}));
  const std::string log = drain_log();
  EXPECT_NE(log.find("bn: restored position BTCUSDT 1.5 @ 42000 from the previous session"),
            std::string::npos)
      << log;
  // The smallest quantities print in full decimals, not rounded to zero or written with an
  // exponent: -5 units are -0.00000005.
  EXPECT_NE(log.find("bn: restored position ETHUSDT -0.00000005 @ 3000 from the previous session"),
            std::string::npos);
  EXPECT_NE(log.find("ok: not restoring the previous position BTCUSDT 0.00000042 - this venue "
                     "cannot replay what happened while nothing was running, so the session "
                     "starts flat"),
            std::string::npos);
  // A position without a matching venue or instrument is passed over without a log line, unlike
  // the one on a venue that cannot replay.
  EXPECT_EQ(log.find("SOLUSDT"), std::string::npos);
  EXPECT_EQ(log.find("gone"), std::string::npos);
}

TEST_F(Restore, NoSeedWithoutAStart) {
  plan.restored_positions = {position(0, "bn", "BTCUSDT", 1, 1)};
  // A start of 0 means there is no point to replay from. The position is still delivered; only the
  // seed is left out.
  plan.clock_replay_from_ms = 0;
  EXPECT_TRUE(restore_over(plan, table, venues, recording_road()));
  EXPECT_EQ(delivered.size(), 1u);
  EXPECT_TRUE(seeded.empty());
}

TEST_F(Restore, DroppedIsNotReportedRestored) {
  plan.restored_positions = {position(0, "bn", "BTCUSDT", 1, 1), position(2, "by", "ETHUSDT", 1, 1)};
  RestoreRoad road = recording_road(false);
  // Without stop_on_drop the walk goes on after a drop and still returns true, so both positions
  // are tried.
  EXPECT_TRUE(restore_over(plan, table, venues, road));  // own venues: the writer's policy
  EXPECT_EQ(delivered.size(), 2u);
  // The "restored position" line may appear only after deliver has accepted the message.
  EXPECT_EQ(drain_log().find("restored position"), std::string::npos);
  delivered.clear();
  road.stop_on_drop = true;
  EXPECT_FALSE(restore_over(plan, table, venues, road));
  EXPECT_EQ(delivered.size(), 1u);  // the walk stops at the first drop
}

TEST_F(Restore, GatewayRoadStopsOnAFullControlRing) {
  plan.restored_positions = {position(0, "bn", "BTCUSDT", 1, 1), position(2, "by", "ETHUSDT", 2, 2)};
  MsgRing ring(256);  // room for one 192-byte message
  RingWriter writer;
  writer.ring = &ring;
  ControlPoster poster(writer, nullptr, false);
  // False does not mean that nothing was delivered: the first message takes 192 of the 256 bytes,
  // and the second no longer fits in the remaining 64.
  EXPECT_FALSE(restore_gateway_positions(plan, table, venues, poster));
  const std::string log = drain_log();
  EXPECT_NE(log.find("bn: restored position BTCUSDT"), std::string::npos);
  EXPECT_NE(log.find("control ring full: a restored position was dropped"), std::string::npos);
  EXPECT_EQ(log.find("by: restored position"), std::string::npos);
  const uint8_t* front = ring.front();
  ASSERT_NE(front, nullptr);
  // The message accepted before the drop stays in the ring unchanged.
  EXPECT_EQ(std::memcmp(front, restored_position_message(0, 0, 1, 1).data(), 192), 0);
}

// A venue that records the replay calls.
class SeedVenue final : public test::QuietVenue {
 public:
  SeedVenue() : QuietVenue(VenueId{0}, "seed") {}
  std::vector<std::string> calls;
  // Replaces the base class's synced status with an empty one.
  venues::VenueStatus read_status() const noexcept override { return {}; }
  void seed_replay(int64_t start, std::vector<std::string> ids) override {
    calls.push_back("seed " + std::to_string(start) + " " + std::to_string(ids.size()));
  }
  void set_resume_marks(std::vector<venues::ResumeMark> marks) override {
    // Reads marks[0], so this must not be called with an empty list; the same holds for the trades
    // in set_booked_trades.
    calls.push_back("marks " + std::to_string(marks.size()) + " " + std::to_string(marks[0].next_trade_id));
  }
  void set_booked_trades(std::vector<venues::BookedTrades> trades) override {
    calls.push_back("booked " + std::to_string(trades.size()) + " " + std::to_string(trades[0].trade_ids.size()));
  }
};

TEST(SeedVenue, SeedThenMarksThenBooked) {
  ReplayStart s;
  s.start_ms = 1000;
  s.exec_ids = {"a", "b"};
  s.next_exec_ids = {{1, 77}};
  s.booked_exec_ids = {{1, {5, 6, 7}}};
  SeedVenue v;
  seed_venue(v, s);
  // Comparing the whole vector fixes the order of the calls as well as their contents: two
  // execution ids, one mark at trade 77, one entry with three booked trades.
  EXPECT_EQ(v.calls, (std::vector<std::string>{"seed 1000 2", "marks 1 77", "booked 1 3"}));
  SeedVenue none;
  s.start_ms = 0;  // marks alone never seed
  seed_venue(none, s);
  EXPECT_TRUE(none.calls.empty());
  // With both lists empty, their setters must not be called at all, and only the seed remains.
  s.start_ms = 5;
  s.next_exec_ids.clear();
  s.booked_exec_ids.clear();
  SeedVenue only;
  seed_venue(only, s);
  EXPECT_EQ(only.calls, (std::vector<std::string>{"seed 5 2"}));
}

TEST_F(Restore, StandbyRoadRunsOnTheVenueThread) {
  plan.restored_positions = {position(0, "bn", "BTCUSDT", 1, 1)};
  plan.clock_replay_from_ms = 99;
  MsgRing ring(4096);
  RingWriter writer;
  writer.ring = &ring;
  SeedVenue v;
  // The slots line up with venues by index. Only venue 0 has a venue object and a writer here, so
  // work for another index has to cope with null pointers.
  std::vector<RestoreSlot> slots = {{&v, &writer}, {nullptr, nullptr}, {nullptr, nullptr}};
  std::deque<std::pair<uint8_t, std::function<void()>>> posted;
  restore_standby_positions(plan, table, venues, slots,
                            [&](uint8_t venue, std::function<void()> work) {
                              // Keeps the work instead of running it, so the test can look at the
                              // state between posting and execution.
                              posted.emplace_back(venue, std::move(work));
                            });
  // Nothing is written or seeded on the calling thread.
  EXPECT_EQ(ring.front(), nullptr);
  EXPECT_TRUE(v.calls.empty());
  EXPECT_EQ(drain_log().find("restored position"), std::string::npos);
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].first, 0);
  // Runs the work in posting order, in place of the venue thread. The plan, the slots and the ring
  // are still alive here, which work that refers to them would need.
  for (auto& [venue, work] : posted) work();
  EXPECT_NE(ring.front(), nullptr);
  // The start comes from clock_replay_from_ms, and the count is 0 because the plan was given no
  // execution ids.
  EXPECT_EQ(v.calls, (std::vector<std::string>{"seed 99 0"}));
  EXPECT_NE(drain_log().find("bn: restored position BTCUSDT"), std::string::npos);
}

}  // namespace
}  // namespace quovix::live
