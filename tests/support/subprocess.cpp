#include "support/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace quovix::test {

Child::Child(std::vector<std::string> argv, const std::string& cwd) {
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
}

Child::~Child() {
  if (status_ == -1 && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

bool Child::read_some(int timeout_ms) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  const int n = ::poll(fds, 2, timeout_ms);
  if (n <= 0) return false;
  bool any = false;
  char buf[4096];
  for (pollfd& p : fds) {
    if (p.fd < 0 || (p.revents & (POLLIN | POLLHUP)) == 0) continue;
    const ssize_t r = ::read(p.fd, buf, sizeof buf);
    if (r > 0) {
      (p.fd == out_fd_ ? out_ : err_).append(buf, static_cast<std::size_t>(r));
      any = true;
    } else if (r == 0) {
      ::close(p.fd);
      (p.fd == out_fd_ ? out_fd_ : err_fd_) = -1;
    }
  }
  return any;
}

bool Child::wait_stdout(const std::function<bool(const std::string&)>& done, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done(out_)) {
    if (std::chrono::steady_clock::now() >= deadline || (out_fd_ < 0 && err_fd_ < 0)) return done(out_);
    read_some(20);
  }
  return true;
}

void Child::signal(int signo) {
  if (pid_ > 0 && status_ == -1) ::kill(pid_, signo);
}

int Child::wait(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    read_some(20);
  }
  for (;;) {
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    ::usleep(5000);
  }
}

int run_program(const std::vector<std::string>& argv, std::string* out, std::string* err, const std::string& cwd,
                int timeout_ms) {
  Child c(argv, cwd);
  const int rc = c.wait(timeout_ms);
  if (out != nullptr) *out = c.out();
  if (err != nullptr) *err = c.err();
  return rc;
}

}  // namespace quovix::test
