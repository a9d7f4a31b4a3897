/*
 * Tests the feed that hands an engine messages from several input rings: its entry limit, its
 * budget, its wake word and what it does with a ring it cannot read. The engine tests add rings to
 * engine->feed(), push messages, call poll() once and read the journal ring to see what was
 * stepped and in which order. The wake word is state shared between an engine that may sleep and
 * those who feed it; wake() sets it to 0, whether it is the feed's own word or one supplied from
 * outside. The fixture maps one ring file twice, as producer and as consumer.
 */
#include "quovix/core/engine_feed.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "strategies/slow_channel.hpp"
#include "support/engine_test_support.hpp"
#include "support/test_units.hpp"

namespace quovix {
namespace {

using test::field;

using ::quovix::test::kT0;

TEST(RingFeed, HoldsAtMostSixteenEntries) {
  RingFeed feed;
  std::vector<std::unique_ptr<MsgRing>> rings;
  for (int i = 0; i < 17; ++i) rings.push_back(make_msg_ring(256));
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(feed.add(*rings[i])) << i;
  EXPECT_FALSE(feed.add(*rings[16]));
  EXPECT_EQ(feed.size(), 16u);
}

TEST(RingFeed, BudgetIsAtLeastOne) {
  RingFeed feed;
  EXPECT_EQ(feed.budget(), 64u);
  // A budget of 0 is raised to 1, and setting a budget also restarts remaining(), so the feed is
  // left with at least one message to hand out.
  feed.set_budget(0);
  EXPECT_EQ(feed.budget(), 1u);
  EXPECT_EQ(feed.remaining(), 1u);
  feed.set_budget(7);
  EXPECT_EQ(feed.remaining(), 7u);
}

TEST(RingFeed, EmptyFeedHasNothing) {
  RingFeed feed;
  EXPECT_EQ(feed.next(), nullptr);
  EXPECT_FALSE(feed.any_pending());
}

TEST(RingFeed, WakeClearsTheWordItUses) {
  RingFeed feed;
  feed.word().store(1);
  feed.wake();
  EXPECT_EQ(feed.word().load(), 0u);
  feed.wake();  // nobody about to sleep: stays 0
  EXPECT_EQ(feed.word().load(), 0u);

  std::atomic<uint32_t> outside{1};
  feed.set_wake_word(&outside, true);
  EXPECT_EQ(&feed.word(), &outside);
  EXPECT_TRUE(feed.shared());
  // The callback is static and gets the feed as its argument, so it must find the outside word
  // through the feed and clear that one, not the feed's own.
  RingFeed::wake_callback(&feed);
  EXPECT_EQ(outside.load(), 0u);
  // A null word returns the feed to its own word. The flag passed as true is then ignored:
  // shared() must be false, since no other word is in use.
  feed.set_wake_word(nullptr, true);
  EXPECT_NE(&feed.word(), &outside);
  EXPECT_FALSE(feed.shared());
}

// A stop request clears whatever word the feed uses, so a sleeping engine wakes.
TEST(RingFeed, StopRequestClearsTheWord) {
  std::atomic<int64_t> now{kT0};
  test::RecordingStrategy strategy;
  auto table = std::make_unique<InstrumentTable>(test::instrument_table(1));
  auto engine = std::make_unique<test::TestEngine>(test::test_settings(), *table, strategy,
                                                   test::ManualClock{&now});
  std::atomic<uint32_t> shared_word{1};
  engine->feed().set_wake_word(&shared_word, true);
  engine->request_stop();
  EXPECT_EQ(shared_word.load(), 0u);
  EXPECT_TRUE(engine->stop_requested());
}

// The slow channel's parameter ring is one more input ring: its updates are stepped.
TEST(RingFeed, TakesTheSlowChannelsParameterRing) {
  std::atomic<int64_t> now{kT0};
  test::RecordingStrategy strategy;
  auto table = std::make_unique<InstrumentTable>(test::instrument_table(2));
  auto engine = std::make_unique<test::TestEngine>(test::test_settings(), *table, strategy,
                                                   test::ManualClock{&now});
  auto journal = make_msg_ring(1 << 16);
  engine->set_journal_ring(journal.get());
  auto control = make_msg_ring(4096);
  SlowChannel channel(2, 16, 2, 0);
  ASSERT_TRUE(engine->feed().add(*control));
  ASSERT_TRUE(engine->feed().add(channel.param_ring()));
  channel.set_notifier([&] { engine->feed().wake(); });

  const uint16_t fields[] = {0, 3};
  const int64_t values[] = {11, -22};
  ASSERT_TRUE(channel.publish(1, fields, values));
  ASSERT_TRUE(channel.publish(-1, fields, values));
  ASSERT_TRUE(test::push_message(*control, 13, 14));  // kind 14: counted only
  // The count covers both kinds of input: two parameter updates from the channel's ring and one
  // control message, 3 in a single poll.
  EXPECT_EQ(engine->poll(), 3u);
  EXPECT_EQ(engine->market_stats().param_updates, 2u);
  EXPECT_EQ(engine->control_stats().counted, 1u);

  const auto recs = test::take_records(*journal);
  ASSERT_EQ(recs.size(), 4u);  // time base, control, two updates
  EXPECT_EQ(recs[1][4], 13);
  for (std::size_t i = 2; i < 4; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(recs[i].size(), 448u);
    EXPECT_EQ(recs[i][4], 26);
    EXPECT_EQ(field<uint32_t>(recs[i], 64), 2u);
    // Records 2 and 3 carry 1 and 2 here, so the two updates are journaled in the order they were
    // published.
    EXPECT_EQ(field<uint64_t>(recs[i], 72), i - 1);
    EXPECT_EQ(field<int64_t>(recs[i], 200), -22);
  }
  EXPECT_EQ(field<uint32_t>(recs[2], 8), 1u);
  // The update published for instrument -1 keeps its bits in the unsigned 32-bit header field:
  // 2^32 - 1 = 4294967295.
  EXPECT_EQ(field<uint32_t>(recs[3], 8), 4294967295u);
}

// Rings in shared files, as another process would map them.
class RingFeedSharedTest : public testing::Test {
 protected:
  static constexpr uint64_t kCapacity = 4096;

  void SetUp() override {
    path_ = ::testing::TempDir() + "qv_feed_ring_XXXXXX";
    const int fd = ::mkstemp(path_.data());
    ASSERT_GE(fd, 0);
    ::close(fd);
    // A header of 4096 bytes comes before the data area. Its magic, version and capacity (at
    // offsets 0, 8 and 16) must be in the file before open_shared_ring maps it; the rest stays
    // zero.
    std::vector<uint8_t> image(4096 + kCapacity, 0);
    std::memcpy(image.data(), "QVSRRING", 8);
    const uint32_t version = 1;
    std::memcpy(image.data() + 8, &version, 4);
    std::memcpy(image.data() + 16, &kCapacity, 8);
    std::ofstream(path_, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));
    std::string error;
    ASSERT_TRUE(open_shared_ring(path_.c_str(), consumer_, &error)) << error;
    ASSERT_TRUE(open_shared_ring(path_.c_str(), producer_, &error)) << error;
  }
  void TearDown() override { ::unlink(path_.c_str()); }

  bool push(uint8_t type, uint64_t tag) {
    uint8_t* p = producer_.reserve(128);
    if (p == nullptr) return false;
    const auto m = test::message(type, tag);
    std::memcpy(p, m.data(), 128);
    producer_.commit();
    return true;
  }

  std::string path_;
  RingView consumer_;
  RingView producer_;
};

TEST_F(RingFeedSharedTest, ViewEntryTakesTurnsWithAnInProcessRing) {
  std::atomic<int64_t> now{kT0};
  test::RecordingStrategy strategy;
  auto table = std::make_unique<InstrumentTable>(test::instrument_table(1));
  auto engine = std::make_unique<test::TestEngine>(test::test_settings(), *table, strategy,
                                                   test::ManualClock{&now});
  auto journal = make_msg_ring(1 << 16);
  engine->set_journal_ring(journal.get());
  auto local = make_msg_ring(4096);
  // With a budget of 1 the feed changes ring after one message, which gives 100, 200, 101, 201. A
  // larger budget could take 100 and 101 together and hide whether the rings alternate.
  engine->feed().set_budget(1);
  ASSERT_TRUE(engine->feed().add(*local));
  ASSERT_TRUE(engine->feed().add(consumer_));
  for (uint64_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(test::push_message(*local, 3, 100 + i));
    ASSERT_TRUE(push(3, 200 + i));
  }
  EXPECT_TRUE(engine->feed().any_pending());
  EXPECT_EQ(engine->poll(), 4u);
  EXPECT_FALSE(engine->feed().any_pending());
  std::vector<uint64_t> order;
  for (const auto& r : test::take_records(*journal)) {
    // The journal also holds records the engine adds itself, such as the time base, so only the
    // pushed type 3 is compared.
    if (r[4] == 3) order.push_back(field<uint64_t>(r, 64));
  }
  EXPECT_EQ(order, (std::vector<uint64_t>{100, 200, 101, 201}));
}

TEST_F(RingFeedSharedTest, FaultedViewCountsAsEmpty) {
  RingFeed feed;
  ASSERT_TRUE(feed.add(consumer_));
  // A record of length 0 from the other side: the view stops reading for good.
  uint8_t* p = producer_.reserve(128);
  ASSERT_NE(p, nullptr);
  std::memset(p, 0, 128);
  // Only the type byte is set; the length in the first four bytes stays 0, which is what makes the
  // record unreadable.
  p[4] = 3;
  producer_.commit();
  // The fault is found on reading, not on commit: the ring first counts as pending, then next()
  // meets the bad length and any_pending() turns false.
  EXPECT_TRUE(feed.any_pending());
  EXPECT_EQ(feed.next(), nullptr);
  EXPECT_EQ(consumer_.fault(), RingFault::RecordLength);
  EXPECT_FALSE(feed.any_pending()) << "an engine must not spin on a ring it cannot read";
}

}  // namespace
}  // namespace quovix
