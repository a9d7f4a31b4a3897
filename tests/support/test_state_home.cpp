// Linked into every test program: what a session keeps per account key on the machine
// goes to a directory of this process, never to the user's ~/.local/state, and two test
// processes on one fake key never refuse each other's instruments.
//
// A test process started by another one (a death test's re-run of the program, a helper
// child) makes its directory inside its starter's, named by QUOVIX_TEST_STATE_ROOT: such
// a child often ends by SIGKILL, abort or _exit and cannot remove its own, and the starter
// removes it with its own.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace {

constexpr const char* kRootVar = "QUOVIX_TEST_STATE_ROOT";

bool is_directory(const char* path) {
  struct stat st {};
  return path != nullptr && path[0] == '/' && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

class TestStateHome {
 public:
  TestStateHome() {
    const char* root = ::getenv(kRootVar);
    const bool nested = is_directory(root);
    const char* tmp = ::getenv("TMPDIR");
    std::string pattern =
        std::string(nested ? root : (tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp")) +
        "/quovix-test-state-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    owner_ = ::getpid();
    ::setenv("XDG_STATE_HOME", dir_.c_str(), 1);
    if (!nested) ::setenv(kRootVar, dir_.c_str(), 1);
  }
  ~TestStateHome() {
    // A forked child that exits runs this too: only the creator removes the directory.
    if (dir_.empty() || ::getpid() != owner_) return;
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  TestStateHome(const TestStateHome&) = delete;
  TestStateHome& operator=(const TestStateHome&) = delete;

 private:
  std::string dir_;
  pid_t owner_ = 0;
};

const TestStateHome kTestStateHome;

}  // namespace
