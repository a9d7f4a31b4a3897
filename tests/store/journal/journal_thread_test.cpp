// The writer on its own thread: a producer through a small ring into parts, the idle
// back-off and the age seal and sync read through the seam, and failures while running.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_journal_fs.hpp"
#include "journal_test_support.hpp"
#include "journal_verifier.hpp"
#include "quovix/core/fnv1a.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/store/journal_reader.hpp"
#include "quovix/store/journal_writer.hpp"

namespace quovix {
namespace {

using test::FakeJournalFs;
using test::FsOp;

JournalSessionInfo small_info() {
  JournalSessionInfo info;
  info.strategy_name = "mm1";
  info.config_text = "[engine]\nname = \"mm1\"\n";
  info.config_hash = fnv1a64(info.config_text);
  return info;
}

// Pushes count records with stamps 1, 2, ..., retrying while the ring is full; returns
// how many went in before a 90 s limit.
uint64_t produce(MsgRing& ring, uint64_t count, uint32_t len) {
  std::vector<uint8_t> m = test::make_record(len, 1);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t stamp = i + 1;
    std::memcpy(m.data() + 16, &stamp, 8);
    while (!ring.try_push(m.data())) {
      if (std::chrono::steady_clock::now() > until) return i;
      std::this_thread::yield();
    }
  }
  return count;
}

class JournalThreadTest : public ::testing::Test {
 protected:
  test::ScratchDir dir_;
  FakeJournalFs fs_;
  std::string base_ = dir_.file("mm1-1.qvj");
};

TEST_F(JournalThreadTest, ProducerThroughASmallRingIntoParts) {
  fs_.hold(0);  // no seal by age: every block is full and every part one block past its limit
  auto ring = make_msg_ring(std::size_t{256} << 10);
  JournalFileWriter w(*ring, base_, small_info(), JournalSync::Async, uint64_t{1} << 20, &fs_);
  w.start();
  const uint64_t total = (uint64_t{5} << 20) / 128;
  uint64_t pushed = 0;
  std::thread producer([&] { pushed = produce(*ring, total, 128); });
  producer.join();
  ASSERT_EQ(pushed, total);
  w.stop();
  ASSERT_FALSE(w.failed()) << journal_error_name(w.error());

  const std::vector<std::string> parts = w.parts();
  ASSERT_GE(parts.size(), 5u);
  uint64_t bytes = 0, previous = 0, next = 1;
  for (const std::string& p : parts) {
    SCOPED_TRACE(p);
    const test::JournalCheck c = test::verify_journal_file(p, {.previous_stamp = previous});
    ASSERT_TRUE(c.ok) << c.error;
    EXPECT_EQ(c.header, w.header_bytes());
    for (const uint64_t s : c.stamps) ASSERT_EQ(s, next++);
    previous = c.end_stamp;
    bytes += c.file_bytes;
  }
  EXPECT_EQ(next, total + 1) << "every record once";
  EXPECT_EQ(bytes, w.closed_bytes() + w.current_bytes());
}

// The file as a crash leaves it: the writer's mapping holds one sealed block and the rest
// of its 64 MiB preallocation is zeros. The reader hands out that block and calls the
// journal incomplete where the end block should be.
TEST_F(JournalThreadTest, JournalOfAWriterThatDiedReadsToItsLastBlock) {
  fs_.hold(0);  // no seal by age: only a full block is sealed
  auto ring = make_msg_ring(std::size_t{4} << 20);
  JournalFileWriter w(*ring, base_, small_info(), JournalSync::Async, 0, &fs_);
  w.start();
  const uint64_t per_block = (uint64_t{1} << 20) / 128;
  ASSERT_EQ(produce(*ring, per_block + 100, 128), per_block + 100);
  const uint64_t sealed = w.header_bytes().size() + 64 + (uint64_t{1} << 20);
  ASSERT_TRUE(test::eventually([&] { return w.current_bytes() == sealed; }));
  const std::vector<uint8_t> left = test::read_file_bytes(base_);
  w.stop();
  ASSERT_GT(left.size(), sealed);  // the preallocated tail

  JournalReader reader;
  ASSERT_TRUE(reader.open_bytes(left, "died.qvj")) << reader.problem().message;
  JournalRecord rec;
  uint64_t next = 1;
  while (reader.next(rec)) ASSERT_EQ(rec.stamp, next++);
  EXPECT_EQ(next, per_block + 1);
  EXPECT_TRUE(reader.incomplete()) << reader.problem().message;
  EXPECT_EQ(reader.problem().message,
            "died.qvj: ended without an end block after 1 good blocks (" +
                std::to_string(per_block) + " records) at offset " + std::to_string(sealed));
  // Closed, the same journal holds every record.
  const JournalSummary closed = verify_journal(base_);
  ASSERT_TRUE(closed.ok) << closed.problem.message;
  EXPECT_EQ(closed.records, per_block + 100);
}

TEST_F(JournalThreadTest, IdleBackOffSpinsThenDoublesToOneMillisecond) {
  auto ring = make_msg_ring(std::size_t{64} << 10);
  fs_.watch(ring.get());
  JournalFileWriter w(*ring, base_, small_info(), JournalSync::Async, 0, &fs_);
  const uint64_t reads_before = fs_.clock_reads();
  w.start();
  ASSERT_TRUE(test::eventually([&] { return fs_.waits().size() >= 8; }));
  std::vector<test::RecordedWait> waits = fs_.waits();
  const int64_t expect[] = {50'000, 100'000, 200'000, 400'000, 800'000, 1'000'000, 1'000'000,
                            1'000'000};
  for (std::size_t i = 0; i < std::size(expect); ++i) {
    EXPECT_EQ(waits[i].timeout_ns, expect[i]) << "wait " << i;
  }
  // One clock read per round: 200 spinning rounds, then every round waits.
  EXPECT_EQ(waits[0].clock_reads - reads_before, 201u);
  for (std::size_t i = 1; i < 8; ++i) EXPECT_EQ(waits[i].clock_reads - waits[i - 1].clock_reads, 1u);

  // A record resets the back-off.
  ASSERT_EQ(test::push_records(*ring, 1, 128), 1u);
  ASSERT_TRUE(test::eventually_empty(*ring));
  const uint64_t drained_at = ring->tail();
  std::size_t first_after = 0;
  ASSERT_TRUE(test::eventually([&] {
    waits = fs_.waits();
    for (first_after = 0; first_after < waits.size(); ++first_after) {
      if (waits[first_after].ring_tail == drained_at) break;
    }
    return waits.size() >= first_after + 3;
  }));
  EXPECT_EQ(waits[first_after].timeout_ns, 50'000);
  EXPECT_EQ(waits[first_after + 1].timeout_ns, 100'000);
  EXPECT_EQ(waits[first_after + 2].timeout_ns, 200'000);
  w.stop();
  EXPECT_TRUE(test::verify_journal_file(base_).ok);
}

TEST_F(JournalThreadTest, BlockSealedAt100MsAndSyncedByMode) {
  struct Case {
    JournalSync sync;
    int msync_flags;
    bool fdatasync;
  } cases[] = {{JournalSync::Async, MS_ASYNC, false}, {JournalSync::Fdatasync, MS_SYNC, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.sync));
    FakeJournalFs fs;
    fs.hold(1'000'000'000);
    auto ring = make_msg_ring(std::size_t{64} << 10);
    const std::string path = dir_.file("seal" + std::to_string(static_cast<int>(c.sync)) + ".qvj");
    JournalFileWriter w(*ring, path, small_info(), c.sync, 0, &fs);
    const uint64_t header = w.header_bytes().size();
    w.start();
    ASSERT_EQ(test::push_records(*ring, 3, 128), 3u);
    ASSERT_TRUE(test::eventually_empty(*ring));

    // Short of 100 ms nothing is sealed or synced, however many rounds run.
    fs.advance(99'999'999);
    const uint64_t reads = fs.clock_reads();
    ASSERT_TRUE(test::eventually([&] { return fs.clock_reads() > reads + 300; }));
    EXPECT_EQ(w.current_bytes(), header);
    EXPECT_EQ(fs.calls(FsOp::msync), 0u);

    fs.advance(1);
    ASSERT_TRUE(test::eventually([&] { return w.current_bytes() == header + 64 + 384; }));
    ASSERT_TRUE(test::eventually([&] { return fs.calls(FsOp::msync) >= 1; }));
    EXPECT_EQ(fs.last_msync_flags(), c.msync_flags);
    if (c.fdatasync) {
      EXPECT_TRUE(test::eventually([&] { return fs.calls(FsOp::fdatasync) >= 1; }));
    } else {
      EXPECT_EQ(fs.calls(FsOp::fdatasync), 0u);
    }
    w.stop();
    EXPECT_FALSE(w.failed());
    const test::JournalCheck check = test::verify_journal_file(path);
    ASSERT_TRUE(check.ok) << check.error;
    EXPECT_EQ(check.data_blocks, 1u);
  }
}

TEST_F(JournalThreadTest, PeriodicFdatasyncFailureSetsTheCodeAndWritingGoesOn) {
  struct Case {
    int err;
    JournalError code;
  } cases[] = {{ENOSPC, JournalError::NoSpace}, {EDQUOT, JournalError::NoSpace},
               {EIO, JournalError::IoError}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    FakeJournalFs fs;
    fs.hold(0);
    fs.fail(FsOp::fdatasync, c.err, 1, 1);
    auto ring = make_msg_ring(std::size_t{64} << 10);
    const std::string path = dir_.file("sync" + std::to_string(n++) + ".qvj");
    JournalFileWriter w(*ring, path, small_info(), JournalSync::Fdatasync, 0, &fs);
    w.start();
    fs.advance(100'000'000);
    ASSERT_TRUE(test::eventually([&] { return w.failed(); }));
    EXPECT_EQ(w.error(), c.code);
    ASSERT_EQ(test::push_records(*ring, 2, 128), 2u);
    w.stop();
    const test::JournalCheck check = test::verify_journal_file(path);
    ASSERT_TRUE(check.ok) << check.error;
    EXPECT_EQ(check.stamps.size(), 2u);
  }
}

TEST_F(JournalThreadTest, AgeSealAtThePartLimitRollsOnTheWriterThread) {
  fs_.hold(0);
  auto ring = make_msg_ring(std::size_t{2} << 20);
  JournalFileWriter w(*ring, base_, small_info(), JournalSync::Async, uint64_t{1} << 20, &fs_);
  w.start();
  ASSERT_EQ(test::push_records(*ring, 8192, 128), 8192u);  // exactly one full block
  ASSERT_TRUE(test::eventually_empty(*ring));
  EXPECT_EQ(w.parts().size(), 1u);
  fs_.advance(100'000'000);
  ASSERT_TRUE(test::eventually([&] { return w.parts().size() == 2; }));
  w.stop();
  const test::JournalCheck first = test::verify_journal_file(w.parts()[0]);
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.block_payloads, std::vector<uint32_t>{1048576});
  const test::JournalCheck second =
      test::verify_journal_file(w.parts()[1], {.previous_stamp = first.end_stamp});
  ASSERT_TRUE(second.ok) << second.error;
  EXPECT_EQ(second.end_stamp, 8192u) << "a part without records repeats the last stamp";
}

TEST_F(JournalThreadTest, RollThatCannotOpenKeepsDrainingAndTheProducerNeverBlocks) {
  // A held clock keeps blocks from being sealed by age, so part 0 holds exactly one full
  // block however slowly the producer runs.
  fs_.hold(0);
  fs_.fail(FsOp::open, EACCES, 2);
  auto ring = make_msg_ring(std::size_t{64} << 10);
  JournalFileWriter w(*ring, base_, small_info(), JournalSync::Async, uint64_t{1} << 20, &fs_);
  w.start();
  const uint64_t total = (uint64_t{3} << 20) / 128;
  uint64_t pushed = 0;
  std::thread producer([&] { pushed = produce(*ring, total, 128); });
  producer.join();
  EXPECT_EQ(pushed, total);
  ASSERT_TRUE(test::eventually_empty(*ring));
  w.stop();
  EXPECT_EQ(w.error(), JournalError::OpenFailed);
  EXPECT_EQ(w.parts(), std::vector<std::string>{base_});
  const test::JournalCheck c = test::verify_journal_file(base_);
  ASSERT_TRUE(c.ok) << c.error;
  EXPECT_EQ(c.stamps.size(), 8192u);
}

// The growth past the first 64 MiB fails once: that block is lost, the next one grows the
// file again, and what is on disk is whole blocks with one gap.
TEST_F(JournalThreadTest, NoSpaceOnGrowthLosesOneBlockAndKeepsWholeBlocks) {
  fs_.fail(FsOp::fallocate, ENOSPC, 2, 1);
  fs_.hold(0);  // no age seals: every block is full
  auto ring = make_msg_ring(std::size_t{1} << 20);
  JournalFileWriter w(*ring, base_, small_info(), JournalSync::Async, 0, &fs_);
  w.start();
  constexpr uint32_t kLen = 4096;  // 256 to a block
  const uint64_t total = (uint64_t{66} << 20) / kLen;
  uint64_t pushed = 0;
  std::thread producer([&] { pushed = produce(*ring, total, kLen); });
  producer.join();
  ASSERT_EQ(pushed, total);
  w.stop();
  EXPECT_EQ(w.error(), JournalError::NoSpace);
  EXPECT_EQ(fs_.calls(FsOp::fallocate), 3u);
  const test::JournalCheck c = test::verify_journal_file(base_);
  ASSERT_TRUE(c.ok) << c.error;
  EXPECT_EQ(c.gaps, 1u);
  EXPECT_EQ(c.stamps.size(), total - 256);
  EXPECT_EQ(c.end_stamp, total);
  EXPECT_EQ(c.file_bytes, w.current_bytes());
}

}  // namespace
}  // namespace quovix
