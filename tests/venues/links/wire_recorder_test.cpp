/*
 * Runs wire recorders against real files in a temporary directory made anew for each test. A line
 * goes in through write with a leading number, may sit in a buffer, and is read back from disk
 * after a flush, close or reopen. The file name is joined from the two open arguments, so "spot"
 * and "md" give spot-md.jsonl. The failure tests empty the log with drain_log before they start,
 * so that the warnings counted afterwards are their own.
 */
#include "quovix/venues/links/wire_recorder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <span>
#include <sstream>
#include <string>

#include "quovix/venues/links/link_recorders.hpp"
#include "quovix/venues/venue_lifecycle.hpp"
#include "support/engine_test_support.hpp"

namespace quovix::venues {
namespace {

class WireRecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = ::testing::TempDir() + "qv_wire_XXXXXX";
    // mkdtemp overwrites the six X characters in place, so the template must be a mutable string,
    // and t holds the real directory name afterwards.
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    dir = t;
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so every file a test may have made goes first. Names
    // that were not created just make remove fail, which is ignored.
    for (const char* role : {"md", "private", "trade"}) {
      std::remove((dir + "/spot-" + role + ".jsonl").c_str());
    }
    ::rmdir(dir.c_str());
  }
  std::string read(const std::string& name) const {
    std::ifstream in(dir + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir;
};

TEST_F(WireRecorderTest, LinesAppendAcrossOpens) {
  WireRecorder r;
  r.write(1, "ignored while closed");
  ASSERT_TRUE(r.open(dir, "spot", "md"));
  EXPECT_EQ(r.path(), dir + "/spot-md.jsonl");
  r.write(123, "ab");
  // Each carriage return and line feed must become one space, so that a record stays on one line:
  // the CR LF pair gives two spaces and the trailing newline gives one.
  r.write(-5, "{\"a\":\r\n1}\n");
  r.write(0, "");
  ASSERT_TRUE(r.open(dir, "spot", "md"));  // closes and flushes the first
  r.write(9000000000000000000, "second");
  r.close();
  r.write(7, "after close");
  // The writes numbered 1 and 7 are absent because the recorder was closed at the time. An empty
  // text still yields a record, "0", a tab and a newline, and the second open appends after the
  // first three lines.
  EXPECT_EQ(read("spot-md.jsonl"), "123\tab\n-5\t{\"a\":  1} \n0\t\n9000000000000000000\tsecond\n");
}

// The order capture holds the API key of every signed frame: only its owner may read it,
// whatever the process umask lets through.
TEST_F(WireRecorderTest, NewCaptureIsOwnerOnly) {
  // With an empty umask nothing is masked off, so the mode checked below has to come from the
  // recorder itself.
  const mode_t old_mask = ::umask(0);
  WireRecorder r;
  // The result is kept rather than asserted here, because a failing ASSERT returns at once and
  // would leave the whole process with the empty umask.
  const bool opened = r.open(dir, "spot", "md");
  ::umask(old_mask);
  ASSERT_TRUE(opened);
  r.write(1, R"({"apiKey":"k"})");
  r.close();
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/spot-md.jsonl").c_str(), &st), 0);
  // The mask drops the file type bits but keeps setuid, setgid and sticky, so those must be clear
  // as well.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read("spot-md.jsonl"), "1\t{\"apiKey\":\"k\"}\n");
}

TEST_F(WireRecorderTest, FlushMakesLinesVisible) {
  WireRecorder r;
  ASSERT_TRUE(r.open(dir, "spot", "md"));
  r.write(1, "x");
  EXPECT_EQ(read("spot-md.jsonl"), "");  // buffered, nothing flushed per line
  r.flush();
  EXPECT_EQ(read("spot-md.jsonl"), "1\tx\n");
}

TEST_F(WireRecorderTest, MissingDirectoryWarnsOnce) {
  (void)::quovix::test::drain_log();
  WireRecorder r;
  EXPECT_FALSE(r.open(dir + "/absent", "spot", "md"));
  EXPECT_FALSE(r.is_open());
  // A write after the failed open must add no second warning; the count below covers both calls.
  r.write(1, "x");
  const std::string log = ::quovix::test::drain_log();
  EXPECT_EQ(::quovix::test::count_of(log, "cannot open wire capture " + dir +
                                              "/absent/spot-md.jsonl: No such "
                                              "file or directory"),
            1u)
      << log;
}

TEST_F(WireRecorderTest, FailedWriteWarnsOnce) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  (void)::quovix::test::drain_log();
  WireRecorder r;
  // The capture file is a link to a device that refuses every write.
  const std::string link = dir + "/spot-md.jsonl";
  // Opening through the link succeeds, so the failure first shows when buffered bytes are written
  // out. TearDown removes the link, not the device.
  ASSERT_EQ(::symlink("/dev/full", link.c_str()), 0);
  ASSERT_TRUE(r.open(dir, "spot", "md"));
  std::string big(8192, 'a');
  // Four texts of 8192 bytes, then a flush and a close, give the recorder several chances to hit
  // the error, yet one warning is expected.
  for (int i = 0; i < 4; ++i) r.write(i, big);
  r.flush();
  r.close();
  const std::string log = ::quovix::test::drain_log();
  EXPECT_EQ(::quovix::test::count_of(
                log, "wire capture " + link + ": write failed: No space left on device"),
            1u)
      << log;
}

// A venue's three recorders: the account and its trade connection decide which open.
TEST_F(WireRecorderTest, LinkRecordersFollowTheAccountAndTradeLink) {
  struct Case {
    const char* what;
    bool no_dir, account, trade_link;
    bool md, priv, trade;
  };
  // The md recorder needs just a directory, the private one also an account, and the trade one an
  // account and a trade link. In "md only" the trade link is set, but without an account the trade
  // recorder stays closed.
  const Case cases[] = {
      {"no directory", true, true, true, false, false, false},
      {"md only", false, false, true, true, false, false},
      {"account over REST", false, true, false, true, true, false},
      {"account with a trade link", false, true, true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WireRecorder md, priv, trade;
    open_link_recorders(c.no_dir ? std::string() : dir, "spot", c.account, c.trade_link, md, priv,
                        trade);
    EXPECT_EQ(md.is_open(), c.md);
    EXPECT_EQ(priv.is_open(), c.priv);
    EXPECT_EQ(trade.is_open(), c.trade);
    if (c.trade) {
      EXPECT_EQ(trade.path(), dir + "/spot-trade.jsonl");
    }
  }
}

// Both forms flush the open recorders and pass over the closed one.
TEST_F(WireRecorderTest, FlushOpenRecordersReachesEachFile) {
  WireRecorder listed[3];
  // An account without a trade link leaves listed[2] closed, which gives both flush forms a closed
  // recorder to skip.
  open_link_recorders(dir, "spot", true, false, listed[0], listed[1], listed[2]);
  listed[0].write(1, "a");
  listed[1].write(2, "b");
  flush_open_recorders({&listed[0], &listed[1], &listed[2]});
  EXPECT_EQ(read("spot-md.jsonl"), "1\ta\n");
  EXPECT_EQ(read("spot-private.jsonl"), "2\tb\n");
  // A new line is written after the first flush, so the span form has something of its own to
  // bring to disk.
  listed[0].write(3, "c");
  flush_open_recorders(std::span<WireRecorder>(listed));
  EXPECT_EQ(read("spot-md.jsonl"), "1\ta\n3\tc\n");
  EXPECT_FALSE(listed[2].is_open());
}

}  // namespace
}  // namespace quovix::venues
