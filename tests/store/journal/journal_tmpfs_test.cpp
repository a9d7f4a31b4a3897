// A real full disk: a 2 MiB tmpfs, which refuses the writer's 64 MiB preallocation.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "journal_test_support.hpp"
#include "journal_verifier.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/store/journal_writer.hpp"

namespace quovix {
namespace {

class SmallTmpfs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a 2 MiB tmpfs needs root";
    ASSERT_FALSE(dir_.path().empty());
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=2m") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) {
      EXPECT_EQ(::umount(dir_.path().c_str()), 0) << std::strerror(errno);
    }
  }
  uint64_t free_bytes() const {
    struct statvfs s;
    return ::statvfs(dir_.path().c_str(), &s) == 0 ? uint64_t{s.f_bavail} * s.f_frsize : 0;
  }

  test::ScratchDir dir_;
  bool mounted_ = false;
};

TEST_F(SmallTmpfs, FullDiskIsNoSpaceAndLeavesOnlyWholeBlocks) {
  const uint64_t free_before = free_bytes();
  auto ring = make_msg_ring(std::size_t{1} << 20);
  JournalSessionInfo info;
  info.strategy_name = "mm1";
  const std::string path = dir_.file("mm1-1.qvj");
  JournalFileWriter w(*ring, path, info, JournalSync::Fdatasync, 0);
  ASSERT_GE(w.fd(), 0);
  EXPECT_TRUE(w.failed());
  EXPECT_EQ(static_cast<int>(w.error()), 5);
  EXPECT_EQ(journal_error_name(static_cast<uint8_t>(w.error())), "NoSpace");

  // The producer is never held up: the writer keeps draining a journal it cannot write.
  w.start();
  uint64_t pushed = 0;
  for (int round = 0; round < 64 && pushed < 20'000; ++round) {
    pushed += test::push_records(*ring, 20'000 - pushed, 128, pushed + 1);
    test::eventually_empty(*ring);
  }
  EXPECT_EQ(pushed, 20'000u);
  w.stop();
  EXPECT_EQ(ring->head(), ring->tail());
  EXPECT_EQ(w.error(), JournalError::NoSpace);
  EXPECT_TRUE(w.closed());

  // Nothing could be written, so the file holds nothing, not a torn header or block.
  EXPECT_EQ(test::file_size(path), 0u);
  EXPECT_EQ(w.current_bytes(), 0u);
  EXPECT_EQ(free_bytes(), free_before) << "the failed preallocation left nothing behind";
}

}  // namespace
}  // namespace quovix
