#pragma once
// A program run as a child process with its standard output and error captured.
// Every wait is bounded; a child still running at destruction is killed.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace quovix::test {

class Child {
 public:
  // argv[0] is the program path; cwd empty keeps the test's directory.
  explicit Child(std::vector<std::string> argv, const std::string& cwd = "");
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads until done(stdout so far) holds or the time is up.
  bool wait_stdout(const std::function<bool(const std::string&)>& done, int timeout_ms);
  void signal(int signo);
  // The exit code (128 + signal for a killed child, -1 on timeout).
  int wait(int timeout_ms);

  const std::string& out() const noexcept { return out_; }
  const std::string& err() const noexcept { return err_; }

 private:
  bool read_some(int timeout_ms);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  int status_ = -1;
};

// Runs to the end: the exit code; out and err receive the captured streams.
int run_program(const std::vector<std::string>& argv, std::string* out, std::string* err,
                const std::string& cwd = "", int timeout_ms = 20000);

}  // namespace quovix::test
