// The session's relative paths resolve against the configuration file's directory, so one
// file is one engine (one lock, one store, one epoch file) whatever the working directory.

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "live/session_test_support.hpp"
#include "quovix/config/config.hpp"
#include "quovix/live/session_paths.hpp"

namespace quovix::live {
namespace {

using test::TempDir;
using test::write_text;

TEST(SessionPaths, RelativePathsResolveAgainstTheBase) {
  struct PathCase {
    const char* name;
    const char* journal_dir;
    const char* lock_file;
    const char* epoch_file;
    const char* storage_path;  // nullptr: no key
    const char* status;
    const char* want_journal_dir;
    const char* want_lock_file;
    const char* want_epoch_file;
    const char* want_storage_path;
    const char* want_status;
  };
  const PathCase cases[] = {
      {"defaults", "runs", "", "", nullptr, "", "/etc/mm/runs", "", "", nullptr, ""},
      {"relative everywhere", "./state/../runs", "locks/mm.lock", "e/epoch", "db/mm.db", "mm.st",
       "/etc/mm/runs", "/etc/mm/locks/mm.lock", "/etc/mm/e/epoch", "/etc/mm/db/mm.db",
       "/etc/mm/mm.st"},
      {"absolute stays", "/var/q", "/run/q.lock", "/var/e", "/var/q.db", "/dev/shm/x", "/var/q",
       "/run/q.lock", "/var/e", "/var/q.db", "/dev/shm/x"},
      {"empty journal_dir is the base", "", "", "", "", "", "/etc/mm", "", "", "", ""},
      {"upward", "../shared", "", "", nullptr, "", "/etc/shared", "", "", nullptr, ""},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.base_dir = "/etc/mm";
    config.engine.journal_dir = c.journal_dir;
    config.engine.lock_file = c.lock_file;
    config.engine.kill_file = c.lock_file;
    config.engine.epoch_file = c.epoch_file;
    if (c.storage_path != nullptr) config.storage.values["path"] = c.storage_path;
    std::string status = c.status;
    resolve_session_paths(config, status);
    EXPECT_EQ(config.engine.journal_dir, c.want_journal_dir);
    EXPECT_EQ(config.engine.lock_file, c.want_lock_file);
    EXPECT_EQ(config.engine.kill_file, c.want_lock_file);
    EXPECT_EQ(config.engine.epoch_file, c.want_epoch_file);
    if (c.want_storage_path == nullptr) {
      EXPECT_EQ(config.storage.values.count("path"), 0u);
    } else {
      EXPECT_EQ(config.storage.values.at("path"), c.want_storage_path);
    }
    EXPECT_EQ(status, c.want_status);
  }
}

TEST(SessionPaths, ATextConfigurationKeepsItsPaths) {
  Config config = parse_config("[engine]\nname = \"mm\"\nlock_file = \"l/mm.lock\"\n");
  EXPECT_EQ(config.base_dir, "");
  std::string status = "mm.status";
  resolve_session_paths(config, status);
  EXPECT_EQ(config.engine.journal_dir, "runs");
  EXPECT_EQ(config.engine.lock_file, "l/mm.lock");
  EXPECT_EQ(status, "mm.status");
}

// Loaded through two working directories and a relative name each, one file gives one
// journal directory.
TEST(SessionPaths, OneFileFromTwoWorkingDirectoriesIsOneEngine) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("conf"));
  std::filesystem::create_directories(dir.file("elsewhere/deeper"));
  write_text(dir.file("conf/mm.toml"), "[engine]\nname = \"mm\"\n");
  const std::filesystem::path before = std::filesystem::current_path();
  std::string seen[2];
  const char* from[2][2] = {{"conf", "mm.toml"}, {"elsewhere/deeper", "../../conf/mm.toml"}};
  for (int i = 0; i < 2; ++i) {
    std::filesystem::current_path(dir.file(from[i][0]));
    Config config = load_config_file(from[i][1]);
    std::string status;
    resolve_session_paths(config, status);
    seen[i] = config.engine.journal_dir;
  }
  std::filesystem::current_path(before);
  const std::string want =
      (std::filesystem::canonical(dir.file("conf")) / "runs").lexically_normal().string();
  EXPECT_EQ(seen[0], want);
  EXPECT_EQ(seen[1], want);
}

}  // namespace
}  // namespace quovix::live
