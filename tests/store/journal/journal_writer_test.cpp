// The writer driven on the test's thread (stop drains when no thread runs): blocks, parts,
// the end block, failures injected through the seam, and earlier journals moved aside.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fake_journal_fs.hpp"
#include "journal_test_support.hpp"
#include "journal_verifier.hpp"
#include "quovix/core/fnv1a.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/store/journal_writer.hpp"

namespace quovix {
namespace {

using test::FakeJournalFs;
using test::FsOp;

// The hash has to be taken from the same config_text, since the verifier computes it again from
// the file. The 22-byte config and the 7-byte meta fill one 64-byte unit each, so the header of
// these journals is 384 bytes.
JournalSessionInfo small_info() {
  JournalSessionInfo info;
  info.session_start_ns = 1'765'800'000'000'000'000;
  info.strategy_name = "mm1";
  info.config_text = "[engine]\nname = \"mm1\"\n";
  info.config_hash = fnv1a64(info.config_text);
  info.meta = "{\"v\":1}";
  info.live = true;
  info.orders_flag = 1;
  return info;
}

// dir_ is declared before base_, whose initializer uses it. The ring is shared by the writers a
// test creates in turn, so each has to drain it before the next one starts. Its 8 MiB let a test
// push several blocks before anything reads them.
class JournalWriterTest : public ::testing::Test {
 protected:
  test::ScratchDir dir_;
  std::unique_ptr<MsgRing> ring_ = make_msg_ring(std::size_t{8} << 20);
  FakeJournalFs fs_;
  std::string base_ = dir_.file("mm1-1.qvj");

  // A part_limit of 0 keeps the journal in one part. The writer refers to ring_ and fs_, so it
  // must not outlive the fixture.
  std::unique_ptr<JournalFileWriter> make(uint64_t part_limit = 0,
                                          JournalSync sync = JournalSync::Async) {
    return std::make_unique<JournalFileWriter>(*ring_, base_, small_info(), sync, part_limit, &fs_);
  }
};

TEST_F(JournalWriterTest, EmptyJournalIsHeaderAndEndBlock) {
  auto w = make();
  ASSERT_GE(w->fd(), 0);
  EXPECT_EQ(w->header_bytes().size(), 256u + 64 + 64);  // config and meta, one unit each
  w->stop();
  EXPECT_FALSE(w->failed());
  EXPECT_TRUE(w->closed());

  JournalSessionInfo bare;
  bare.config_hash = fnv1a64("");
  JournalFileWriter empty(*ring_, dir_.file("empty.qvj"), bare, JournalSync::Async, 0, &fs_);
  empty.stop();
  const std::vector<uint8_t> b = test::read_file_bytes(dir_.file("empty.qvj"));
  // 256 header bytes with no sections, then the 64-byte end block, which is why the block magic is
  // looked for at 256.
  ASSERT_EQ(b.size(), 320u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "QVJ1");
  EXPECT_EQ(std::string(b.begin() + 256, b.begin() + 260), "QVJB");
  const test::JournalCheck c = test::verify_journal_bytes(b);
  ASSERT_TRUE(c.ok) << c.error;
  EXPECT_TRUE(c.has_end);
  EXPECT_EQ(c.end_stamp, 0u);
  EXPECT_EQ(c.data_blocks, 0u);
  EXPECT_EQ(empty.closed_bytes() + empty.current_bytes(), 320u);
}

TEST_F(JournalWriterTest, StopBeforeStartDrainsOnTheCallersThread) {
  auto w = make();
  ASSERT_EQ(test::push_records(*ring_, 10, 128), 10u);
  w->stop();
  EXPECT_EQ(ring_->head(), ring_->tail());
  const test::JournalCheck c = test::verify_journal_file(base_);
  ASSERT_TRUE(c.ok) << c.error;
  EXPECT_EQ(c.data_blocks, 1u);
  EXPECT_EQ(c.stamps.size(), 10u);
  EXPECT_EQ(c.end_stamp, 10u);
  EXPECT_EQ(test::file_size(base_), w->current_bytes());

  // A second stop, and a start after stop, change nothing.
  const uint64_t calls = fs_.total_calls();
  w->stop();
  w->start();
  w->stop();
  EXPECT_EQ(fs_.total_calls(), calls);
  // The 384-byte header, one 64-byte block header, ten records of 128 bytes and the end block:
  // 1792 bytes.
  EXPECT_EQ(test::file_size(base_), 256u + 128 + 64 + 1280 + 64);
}

// A block takes 1048576 payload bytes, which is 8192 records of 128. With 8192 the block is
// exactly full and no empty block may follow; record 8193 opens a second block of 128 bytes.
TEST_F(JournalWriterTest, FullBlockIsSealedOnlyWhenTheNextRecordDoesNotFit) {
  struct Case {
    uint64_t records;
    std::vector<uint32_t> payloads;
  } cases[] = {
      {8191, {1048576 - 128}},
      {8192, {1048576}},
      {8193, {1048576, 128}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.records);
    const std::string path = dir_.file("full-" + std::to_string(c.records) + ".qvj");
    JournalFileWriter w(*ring_, path, small_info(), JournalSync::Async, 0, &fs_);
    // Stamps start at 1 again in every case, which is valid because each case writes a file of its
    // own.
    ASSERT_EQ(test::push_records(*ring_, c.records, 128), c.records);
    w.stop();
    const test::JournalCheck check = test::verify_journal_file(path);
    ASSERT_TRUE(check.ok) << check.error;
    EXPECT_EQ(check.block_payloads, c.payloads);
    EXPECT_EQ(check.stamps.size(), c.records);
  }
}

// 5 MiB of 128-byte records with a 1 MiB part limit: every part is a journal of its own.
TEST_F(JournalWriterTest, PartsEachStartWithTheHeaderAndEndWithAnEndBlock) {
  // 40960 records, or five full blocks. One full block with its headers already exceeds the 1 MiB
  // limit, so at least five parts are needed.
  const uint64_t total = (uint64_t{5} << 20) / 128;
  auto w = make(uint64_t{1} << 20);
  ASSERT_EQ(test::push_records(*ring_, total, 128), total);
  w->stop();
  ASSERT_FALSE(w->failed()) << journal_error_name(w->error());

  const std::vector<std::string> parts = w->parts();
  ASSERT_GE(parts.size(), 5u);
  EXPECT_EQ(parts[0], base_);
  EXPECT_EQ(parts[1], dir_.file("mm1-1.1.qvj"));
  EXPECT_EQ(w->part_index() + 1, parts.size());
  uint64_t bytes = 0, previous = 0, next = 1;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    SCOPED_TRACE(parts[k]);
    EXPECT_EQ(parts[k], journal_part_path(base_, k));
    // The last stamp of the part before is passed on, so a record repeated across a roll fails
    // here, while a lost one shows up in gaps and in the next count.
    const test::JournalCheck c = test::verify_journal_file(parts[k], {.previous_stamp = previous});
    ASSERT_TRUE(c.ok) << c.error;
    EXPECT_EQ(c.header, w->header_bytes());
    EXPECT_EQ(c.gaps, 0u);
    for (const uint64_t s : c.stamps) ASSERT_EQ(s, next++);
    // A part goes over the limit by at most one block.
    EXPECT_LE(c.file_bytes, (uint64_t{1} << 20) + 1048576 + 64 + 64 + c.header_bytes);
    previous = c.end_stamp;
    bytes += c.file_bytes;
  }
  EXPECT_EQ(next, total + 1) << "every record once";
  EXPECT_EQ(bytes, w->closed_bytes() + w->current_bytes());
}

TEST_F(JournalWriterTest, MessageAboveTheBlockLimitIsAnErrorAndSkipped) {
  auto big = make_msg_ring(std::size_t{4} << 20);
  JournalFileWriter w(*big, base_, small_info(), JournalSync::Async, 0, &fs_);
  ASSERT_EQ(test::push_records(*big, 1, 128, 1), 1u);
  // One 64-byte unit above the largest payload, so this record fits no block even when the block
  // is empty.
  ASSERT_EQ(test::push_records(*big, 1, 1048576 + 64, 2), 1u);
  ASSERT_EQ(test::push_records(*big, 1, 128, 3), 1u);
  w.stop();
  EXPECT_TRUE(w.failed());
  EXPECT_EQ(w.error(), JournalError::IoError);
  EXPECT_EQ(big->head(), big->tail());
  const test::JournalCheck c = test::verify_journal_file(base_);
  ASSERT_TRUE(c.ok) << c.error;
  // Stamp 2 is the refused message. The records on either side of it survive, and the verifier
  // sees the jump from 1 to 3 as one gap.
  EXPECT_EQ(c.stamps, (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(c.gaps, 1u);
}

// A failing growth loses what it was appending and nothing else; the file on disk holds
// only whole blocks. Here the header itself cannot be written, so nothing follows it.
TEST_F(JournalWriterTest, GrowthFailuresSetTheirCodes) {
  struct Case {
    FsOp op;
    int err;
    JournalError code;
    const char* name;
  } cases[] = {
      {FsOp::fallocate, ENOSPC, JournalError::NoSpace, "NoSpace"},
      {FsOp::fallocate, EDQUOT, JournalError::NoSpace, "NoSpace"},
      {FsOp::fallocate, EIO, JournalError::IoError, "IoError"},
      {FsOp::mmap, ENOMEM, JournalError::MapFailed, "MapFailed"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeJournalFs fs;
    fs.fail(c.op, c.err);
    const std::string path = dir_.file("grow" + std::to_string(n++) + ".qvj");
    JournalFileWriter w(*ring_, path, small_info(), JournalSync::Async, 0, &fs);
    // Checked before anything is pushed or started: the constructor already tries to grow the file
    // for the header, so the error is set by then.
    EXPECT_TRUE(w.failed());
    EXPECT_EQ(w.error(), c.code);
    EXPECT_EQ(journal_error_name(w.error()), c.name);
    ASSERT_GE(w.fd(), 0) << "the part opened; only its growth failed";
    ASSERT_EQ(test::push_records(*ring_, 100, 128), 100u);
    w.stop();
    EXPECT_EQ(ring_->head(), ring_->tail());
    EXPECT_EQ(w.current_bytes(), 0u);
    // The mmap case sets no fault on fallocate, so a size of 0 there also shows that space
    // reserved before the failed mapping does not stay in the file.
    EXPECT_EQ(test::file_size(path), 0u);
  }
  EXPECT_EQ(journal_error_name(5), "NoSpace");
}

// The next part's header cannot be written, but later growth succeeds: the part gets its
// header before its first block, so no block lands in a file without one.
TEST_F(JournalWriterTest, PartWhoseHeaderFailedGetsItBeforeItsFirstBlock) {
  // Only the second fallocate fails. The first serves part 0, the second is for the header of part
  // 1, and later ones succeed.
  fs_.fail(FsOp::fallocate, ENOSPC, 2, 1);
  auto w = make(uint64_t{1} << 20);
  // Three full blocks of 8192 records, one to a part. The last block is sealed by stop and opens
  // no fourth part, so the count below is exact.
  const uint64_t total = (uint64_t{3} << 20) / 128;
  ASSERT_EQ(test::push_records(*ring_, total, 128), total);
  w->stop();
  EXPECT_TRUE(w->failed());
  // The error stays set after the writer recovers, although the loop below finds every record on
  // disk.
  EXPECT_EQ(w->error(), JournalError::NoSpace);
  const std::vector<std::string> parts = w->parts();
  ASSERT_EQ(parts.size(), 3u);
  uint64_t bytes = 0, previous = 0, next = 1;
  for (const std::string& p : parts) {
    SCOPED_TRACE(p);
    const test::JournalCheck c = test::verify_journal_file(p, {.previous_stamp = previous});
    ASSERT_TRUE(c.ok) << c.error;
    EXPECT_EQ(c.header, w->header_bytes());
    for (const uint64_t s : c.stamps) ASSERT_EQ(s, next++);
    previous = c.end_stamp;
    bytes += c.file_bytes;
  }
  EXPECT_EQ(next, total + 1);
  EXPECT_EQ(bytes, w->closed_bytes() + w->current_bytes());
}

// ENOSPC is injected in each case, yet the code expected is IoError: the NoSpace mapping seen for
// growth does not apply to failures while closing. Whichever step fails, the file must still be
// unmapped and closed exactly once.
TEST_F(JournalWriterTest, CloseFailuresAreIoErrorsAndTheCloseGoesOn) {
  struct Case {
    FsOp op;
    uint64_t call;
  } cases[] = {{FsOp::msync, 1}, {FsOp::ftruncate, 1}, {FsOp::fdatasync, 1}};
  int n = 0;
  for (const Case& c : cases) {
    FakeJournalFs fs;
    fs.fail(c.op, ENOSPC, c.call);
    const std::string path = dir_.file("close" + std::to_string(n++) + ".qvj");
    // Fdatasync mode, because the last case needs an fdatasync call to fail.
    JournalFileWriter w(*ring_, path, small_info(), JournalSync::Fdatasync, 0, &fs);
    ASSERT_EQ(test::push_records(*ring_, 3, 128), 3u);
    w.stop();
    EXPECT_TRUE(w.failed());
    EXPECT_EQ(w.error(), JournalError::IoError);
    EXPECT_TRUE(w.closed());
    EXPECT_EQ(w.fd(), -1);
    EXPECT_EQ(fs.calls(FsOp::close), 1u);
    EXPECT_EQ(fs.calls(FsOp::munmap), 1u);
  }
}

// The parent directories do not exist, so opening part 0 fails in the constructor. A part is
// listed only once it has opened, hence the empty list.
TEST_F(JournalWriterTest, PartZeroThatCannotOpenLeavesNothingToStart) {
  JournalFileWriter w(*ring_, dir_.file("missing/dir/x.qvj"), small_info(), JournalSync::Async, 0,
                      &fs_);
  EXPECT_EQ(w.fd(), -1);
  EXPECT_TRUE(w.failed());
  EXPECT_EQ(w.error(), JournalError::OpenFailed);
  EXPECT_TRUE(w.parts().empty());
  ASSERT_EQ(test::push_records(*ring_, 5, 128), 5u);
  w.start();  // no file: no thread
  w.stop();   // drains and discards on this thread
  EXPECT_EQ(ring_->head(), ring_->tail());
  EXPECT_TRUE(w.closed());
}

TEST_F(JournalWriterTest, RollThatCannotOpenItsPartDiscardsTheRest) {
  // Open number one is part 0; number two is the part the first roll asks for.
  fs_.fail(FsOp::open, EACCES, 2);
  auto w = make(uint64_t{1} << 20);
  // Of these three blocks the first reaches part 0. The other two have no file to go to, but must
  // still leave the ring so that a producer is not held up.
  const uint64_t total = (uint64_t{3} << 20) / 128;
  ASSERT_EQ(test::push_records(*ring_, total, 128), total);
  w->stop();
  EXPECT_EQ(w->error(), JournalError::OpenFailed);
  EXPECT_EQ(ring_->head(), ring_->tail());
  EXPECT_EQ(w->parts(), std::vector<std::string>{base_});
  EXPECT_EQ(w->fd(), -1);
  EXPECT_EQ(fs_.calls(FsOp::open), 2u) << "one try for the next part, none after";
  // Part 0 was completed with its end block even though its successor never opened; the verifier
  // requires one by default.
  const test::JournalCheck c = test::verify_journal_file(base_);
  ASSERT_TRUE(c.ok) << c.error;
  EXPECT_EQ(w->closed_bytes() + w->current_bytes(), test::file_size(base_));
}

TEST_F(JournalWriterTest, EarlierJournalIsMovedAsideNotTruncated) {
  {
    // Each temporary stream closes at the end of its statement, so the text is on disk before the
    // writer looks. Part 2 is left out on purpose: the set ends at the first missing number, and
    // part 3 must stay where it is.
    std::ofstream(base_) << "old part 0";
    std::ofstream(dir_.file("mm1-1.1.qvj")) << "old part 1";
    std::ofstream(dir_.file("mm1-1.3.qvj")) << "not in the set";
  }
  // Throws away earlier log lines, so what is drained below was logged from here on.
  test::drain_log();
  auto w = make();
  ASSERT_GE(w->fd(), 0);
  w->stop();
  const std::string log = test::drain_log();

  std::vector<std::string> moved;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    const std::string name = e.path().filename().string();
    if (name.find(".prev-") != std::string::npos) moved.push_back(name);
  }
  // Sorting puts part 1 first, because '1' comes before 'q' in \"mm1-1.1.qvj\" and \"mm1-1.qvj\".
  // The checks below rely on moved[1] being the old part 0.
  std::sort(moved.begin(), moved.end());
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_EQ(moved[0].rfind("mm1-1.1.qvj.prev-", 0), 0u);
  EXPECT_EQ(moved[1].rfind("mm1-1.qvj.prev-", 0), 0u);
  // Both parts carry the same suffix, so the files of one earlier journal can be matched up again.
  EXPECT_EQ(moved[0].substr(moved[0].find(".prev-")), moved[1].substr(moved[1].find(".prev-")));
  std::ifstream old(dir_.file(moved[1]));
  std::string text;
  std::getline(old, text);
  EXPECT_EQ(text, "old part 0");
  EXPECT_TRUE(test::verify_journal_file(base_).ok);
  EXPECT_NE(log.find("journal " + base_ + ": an earlier journal was moved to " +
                     dir_.file(moved[1])),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" WARN "), std::string::npos);
}

TEST(JournalText, ErrorNames) {
  // The position in this table is the numeric code, so NoSpace must stay 5 and reordering the
  // codes breaks the test. Numbers past the last name give \"?\".
  const char* names[] = {"Disabled", "RingFull",   "OpenFailed",    "MapFailed", "IoError",
                         "NoSpace",  "BadMagic",   "BadVersion",    "HeaderCorrupt", "TooShort"};
  for (uint8_t i = 0; i < 10; ++i) EXPECT_EQ(journal_error_name(i), names[i]);
  EXPECT_EQ(journal_error_name(10), "?");
  EXPECT_EQ(journal_error_name(255), "?");
}

// The text has to match exactly: other letter case, a space on either side and an empty text are
// all refused.
TEST(JournalText, ParseJournalSync) {
  struct Case {
    const char* text;
    bool ok;
    JournalSync out;
  } cases[] = {
      {"async", true, JournalSync::Async},       {"fdatasync", true, JournalSync::Fdatasync},
      {"Async", false, JournalSync::Fdatasync},  {"async ", false, JournalSync::Fdatasync},
      {"", false, JournalSync::Fdatasync},       {"FDATASYNC", false, JournalSync::Fdatasync},
      {" fdatasync", false, JournalSync::Fdatasync},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    JournalSync out = JournalSync::Fdatasync;
    // For an accepted text, out starts as the opposite of the expected value, so the check passes
    // only if the parser really wrote it.
    if (c.ok) out = c.out == JournalSync::Async ? JournalSync::Fdatasync : JournalSync::Async;
    EXPECT_EQ(parse_journal_sync(c.text, out), c.ok);
    EXPECT_EQ(out, c.out) << "a refused text leaves the output as it was";
  }
}

}  // namespace
}  // namespace quovix
