// Linked into every test program: what a session keeps per account key on the machine
// goes to a directory of this process, never to the user's ~/.local/state, and two test
// processes on one fake key never refuse each other's instruments.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace {

class TestStateHome {
 public:
  TestStateHome() {
    const char* tmp = ::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/quovix-test-state-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    owner_ = ::getpid();
    ::setenv("XDG_STATE_HOME", dir_.c_str(), 1);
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
