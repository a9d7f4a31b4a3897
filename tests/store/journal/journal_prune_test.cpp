// Journal retention: which directory entries go, which stay, and how failures read.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "fake_journal_fs.hpp"
#include "journal_test_support.hpp"
#include "quovix/store/journal_writer.hpp"

namespace quovix {
namespace {

namespace fsys = std::filesystem;

// A file last written days ago (0: now).
void make_file(const std::string& path, int days_old) {
  // The write comes first, because writing afterwards would set the modification time back to now.
  std::ofstream(path) << "x";
  const timespec t{std::time(nullptr) - int64_t{days_old} * 86'400, 0};
  const timespec times[2] = {t, t};
  // A failed ASSERT here ends only this helper; the calling test runs on with the failure
  // recorded.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(PruneJournals, RemovesOldJournalFilesAndLinksOnly) {
  test::ScratchDir dir;
  make_file(dir.file("a.qvj"), 10);
  make_file(dir.file("A.QVJ"), 10);
  make_file(dir.file("a.qvj.bak"), 10);
  make_file(dir.file("fresh.qvj"), 0);
  make_file(dir.file("edge.qvj"), 6);  // younger than the cut-off of 7 days
  make_file(dir.file("target.data"), 10);
  make_file(dir.file("ro.qvj"), 10);
  // Unlinking needs write permission on the directory, not on the file, so a read-only journal is
  // still expected to go.
  ASSERT_EQ(::chmod(dir.file("ro.qvj").c_str(), 0444), 0);
  // The link itself is new and only its target is 10 days old, so its removal shows that age is
  // read through the link, while the unlink leaves the target in place.
  fsys::create_symlink(dir.file("target.data"), dir.file("link.qvj"));
  fsys::create_directory(dir.file("sub.qvj"));
  // Old and with a matching name, but one level down: it stays because the walk does not descend.
  make_file(dir.file("sub.qvj/deep.qvj"), 10);
  fsys::create_directory_symlink(dir.file("sub.qvj"), dir.file("dirlink.qvj"));
  fsys::create_symlink(dir.file("nowhere"), dir.file("dangling.qvj"));

  std::string message;
  EXPECT_EQ(prune_journals(dir.path(), 7, &message), 3u);
  EXPECT_EQ(message, "");
  for (const char* gone : {"a.qvj", "ro.qvj", "link.qvj"}) {
    EXPECT_FALSE(fsys::exists(fsys::symlink_status(dir.file(gone)))) << gone;
  }
  for (const char* kept : {"A.QVJ", "a.qvj.bak", "fresh.qvj", "edge.qvj", "target.data",
                           "sub.qvj/deep.qvj", "dirlink.qvj", "dangling.qvj"}) {
    // symlink_status looks at the entry itself; a plain exists would follow dangling.qvj and
    // report it absent.
    EXPECT_TRUE(fsys::exists(fsys::symlink_status(dir.file(kept)))) << kept;
  }
}

TEST(PruneJournals, MissingDirectoryRemovesNothing) {
  test::ScratchDir dir;
  std::string message;
  EXPECT_EQ(prune_journals(dir.file("not-there"), 1, &message), 0u);
  make_file(dir.file("plain.qvj"), 10);
  EXPECT_EQ(prune_journals(dir.file("plain.qvj"), 1, &message), 0u) << "a file is no directory";
  EXPECT_EQ(message, "");
}

TEST(PruneJournals, OnlyTheFirstFailureIsReported) {
  test::ScratchDir dir;
  for (const char* name : {"x.qvj", "y.qvj", "z.qvj"}) make_file(dir.file(name), 30);
  test::FakeJournalFs fs;
  // Two of the three unlink calls fail, so one file is removed and the count is 1.
  fs.fail(test::FsOp::unlink, EACCES, 1, 2);
  std::string message;
  EXPECT_EQ(prune_journals(dir.path(), 1, &message, &fs), 1u);
  EXPECT_EQ(fs.calls(test::FsOp::unlink), 3u) << "a failure does not end the walk";
  const std::string prefix = "cannot remove " + dir.path() + "/";
  ASSERT_EQ(message.rfind(prefix, 0), 0u) << message;
  const std::string rest = message.substr(prefix.size());
  // Directory order is unspecified, so the first failure may name any of the three files.
  EXPECT_TRUE(rest == "x.qvj: Permission denied" || rest == "y.qvj: Permission denied" ||
              rest == "z.qvj: Permission denied")
      << message;

  // Without a message text the count still comes back.
  test::FakeJournalFs refuse;
  // Two files are left over from the first call and both are refused, so the count is 0.
  refuse.fail(test::FsOp::unlink, EPERM);
  EXPECT_EQ(prune_journals(dir.path(), 1, nullptr, &refuse), 0u);
}

}  // namespace
}  // namespace quovix
