// The state directory every test process gets (tests/support/test_state_home.cpp).

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A re-run of the program (as a threadsafe death test starts one) that leaves with _exit
// never removes its directory: it must lie inside this process's, which removes it, and
// be its own.
TEST(TestStateHomeDeathTest, AChildProcessMakesItsOwnDirectoryInsideItsStarters) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* mine = ::getenv("XDG_STATE_HOME");
  ASSERT_NE(mine, nullptr);
  ASSERT_TRUE(is_directory(mine)) << mine;
  // Set here and inherited, not overwritten, by the re-run, which runs this body again.
  ::setenv("QUOVIX_TEST_STARTER_STATE", mine, 0);
  EXPECT_EXIT(
      {
        const std::string starter = ::getenv("QUOVIX_TEST_STARTER_STATE");
        const char* child = ::getenv("XDG_STATE_HOME");
        const std::string dir = child != nullptr ? child : "";
        const bool inside = dir.size() > starter.size() + 1 &&
                            dir.compare(0, starter.size() + 1, starter + "/") == 0;
        if (!inside || !is_directory(dir)) {
          std::fprintf(stderr, "child state %s, starter's %s\n", dir.c_str(), starter.c_str());
          ::_exit(1);
        }
        ::_exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
