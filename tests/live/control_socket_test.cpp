// The control socket on the test's own thread: where it may bind, what it leaves alone,
// and one service pass at a time with the clock handed in.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "control_test_support.hpp"
#include "quovix/live/control_plane.hpp"
#include "quovix/live/control_socket.hpp"

namespace quovix::live {
namespace {

using test::connect_client;
using test::TempDir;

bool is_socket(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// A socket file that nobody listens on any more.
void leave_stale_socket(const std::string& path) {
  const int s = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  ::close(s);
}

// What the peer got: the reply, "" for a close without one, "(pending)" when nothing yet.
std::string reply_of(int fd) {
  char buf[70000];
  const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0) return "(pending)";
  return std::string(buf, static_cast<std::size_t>(n));
}

TEST(ControlSocketBind, PathLengthLimit) {
  TempDir dir;
  std::string p107 = dir.path + "/";
  p107 += std::string(107 - p107.size(), 'a');
  ASSERT_EQ(p107.size(), 107u);
  ControlSocket s;
  std::string error;
  ASSERT_TRUE(s.open(p107, error)) << error;
  EXPECT_TRUE(is_socket(p107));
  std::string reply;
  EXPECT_EQ(send_control_command(p107, "", 1000, reply), 0);

  const std::string p108 = p107 + "b";
  ControlSocket t;
  EXPECT_FALSE(t.open(p108, error));
  EXPECT_EQ(error, "path is longer than 107 bytes");
  EXPECT_EQ(t.fd(), -1);
  EXPECT_EQ(send_control_command(p108, "help", 1000, reply), 1);
  EXPECT_EQ(reply, "socket path is too long");
}

TEST(ControlSocketBind, OwnerOnlyEvenUnderAnOpenUmask) {
  TempDir dir;
  const std::string path = dir.file("run/nested/s.ctl");  // parents are made
  const mode_t old = ::umask(0);
  ControlSocket s;
  std::string error;
  const bool opened = s.open(path, error);
  const mode_t during = ::umask(old);
  ASSERT_TRUE(opened) << error;
  EXPECT_EQ(during, 0u);  // the bind's own umask was put back
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(s.path(), path);
  s.close();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(s.fd(), -1);
  EXPECT_TRUE(s.path().empty());
  s.close();  // again: nothing
}

TEST(ControlSocketBind, AFileOrDirectoryAtThePathIsLeftAlone) {
  TempDir dir;
  const std::string file = dir.file("file.ctl");
  { std::ofstream(file) << "keep me"; }
  const std::string sub = dir.file("dir.ctl");
  std::filesystem::create_directory(sub);
  std::filesystem::create_directory(sub + "/inside");
  ControlSocket s;
  std::string error;
  EXPECT_FALSE(s.open(file, error));
  EXPECT_EQ(error, file + " exists and is not a socket");
  std::ifstream in(file);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "keep me");
  EXPECT_FALSE(s.open(sub, error));
  EXPECT_EQ(error, sub + " exists and is not a socket");
  EXPECT_TRUE(std::filesystem::is_directory(sub + "/inside"));
  EXPECT_EQ(s.fd(), -1);
}

TEST(ControlSocketBind, AStaleSocketIsReplacedALiveOneKept) {
  TempDir dir;
  const std::string path = dir.file("s.ctl");
  leave_stale_socket(path);
  ControlSocket first;
  std::string error;
  ASSERT_TRUE(first.open(path, error)) << error;

  ControlSocket second;
  EXPECT_FALSE(second.open(path, error));
  EXPECT_EQ(error, path + " is in use by a running session");
  EXPECT_TRUE(is_socket(path));
  const int c = connect_client(path);  // the running session still answers
  ASSERT_GE(c, 0);
  ::close(c);
  first.poll([](void*, std::string_view) { return std::string(); }, nullptr, 0);
}

TEST(ControlSocketBind, ALinkToAStaleSocketIsRemovedNotItsTarget) {
  TempDir dir;
  const std::string target = dir.file("old.sock");
  const std::string link = dir.file("s.ctl");
  leave_stale_socket(target);
  std::filesystem::create_symlink(target, link);
  ControlSocket s;
  std::string error;
  ASSERT_TRUE(s.open(link, error)) << error;
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  EXPECT_TRUE(is_socket(link));
  EXPECT_TRUE(is_socket(target));
}

TEST(ControlSocketBind, ALinkToALiveSocketIsKept) {
  TempDir dir;
  const std::string target = dir.file("live.sock");
  const std::string link = dir.file("s.ctl");
  ControlSocket live;
  std::string error;
  ASSERT_TRUE(live.open(target, error)) << error;
  std::filesystem::create_symlink(target, link);
  ControlSocket s;
  EXPECT_FALSE(s.open(link, error));
  EXPECT_EQ(error, link + " is in use by a running session");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
}

TEST(ControlSocketBind, OpenControlSocketChoosesThePath) {
  EXPECT_EQ(control_socket_path("runs", "alpha", ""), "runs/alpha.ctl");
  EXPECT_EQ(control_socket_path("runs", "alpha", "/tmp/x.ctl"), "/tmp/x.ctl");
  TempDir dir;
  ControlSocket s;
  EXPECT_FALSE(open_control_socket(s, dir.path, "alpha", "", true));
  EXPECT_FALSE(std::filesystem::exists(dir.file("alpha.ctl")));
  ASSERT_TRUE(open_control_socket(s, dir.path, "alpha", "", false));
  EXPECT_TRUE(is_socket(dir.file("alpha.ctl")));
  const std::string file = dir.file("plain");
  { std::ofstream(file) << "x"; }
  EXPECT_FALSE(open_control_socket(s, dir.path, "alpha", file, false));
  EXPECT_EQ(s.fd(), -1);  // opening starts by closing: the old socket is gone
  EXPECT_FALSE(std::filesystem::exists(dir.file("alpha.ctl")));
  const std::string log = test::drain_log();
  EXPECT_NE(log.find("control socket: " + dir.file("alpha.ctl") + " (quovix-ctl --path "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("control socket " + file + " unavailable: " + file +
                     " exists and is not a socket"),
            std::string::npos)
      << log;
}

// A socket with a handler that records what reached it.
struct Service : ::testing::Test {
  TempDir dir;
  std::string path = dir.file("s.ctl");
  ControlSocket socket;
  std::vector<std::string> requests;
  bool throw_next = false;

  static std::string record(void* context, std::string_view request) {
    auto* self = static_cast<Service*>(context);
    if (self->throw_next) throw std::runtime_error("handler failed");
    self->requests.emplace_back(request);
    return "ok got " + std::to_string(request.size()) + "\nsecond line\n";
  }
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(socket.open(path, error)) << error;
  }
  void pass(int64_t now) { socket.poll(&record, this, now); }
  int client_sending(std::string_view request) {
    const int c = connect_client(path);
    EXPECT_GE(c, 0);
    EXPECT_EQ(::send(c, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    return c;
  }
};

TEST(ControlSocketService, NoListeningSocketDoesNothing) {
  ControlSocket s;
  bool called = false;
  s.poll([](void* c, std::string_view) { return *static_cast<bool*>(c) = true, std::string(); },
         &called, 0);
  EXPECT_FALSE(called);
  EXPECT_TRUE(s.pending().empty());
}

TEST_F(Service, NineSilentClients) {
  int clients[9];
  for (int& c : clients) {
    c = connect_client(path);
    ASSERT_GE(c, 0);
  }
  pass(1'000);
  EXPECT_EQ(socket.pending().size(), 8u);  // at most eight accepts per pass
  EXPECT_EQ(reply_of(clients[8]), "(pending)");
  pass(2'000);  // the ninth is accepted and closed at once: eight are waiting
  EXPECT_EQ(socket.pending().size(), 8u);
  EXPECT_EQ(reply_of(clients[8]), "");
  for (int i = 0; i < 8; ++i) EXPECT_EQ(reply_of(clients[i]), "(pending)");
  pass(1'000 + kControlClientWindowNs - 1);
  EXPECT_EQ(socket.pending().size(), 8u);
  pass(1'000 + kControlClientWindowNs);  // at the deadline: closed without a reply
  EXPECT_TRUE(socket.pending().empty());
  for (int c : clients) {
    EXPECT_EQ(reply_of(c), "");
    ::close(c);
  }
  EXPECT_TRUE(requests.empty());
  EXPECT_EQ(socket.served(), 0u);
}

TEST_F(Service, EightAnsweredInOnePassMakeRoomForEightMore) {
  for (int round = 0; round < 2; ++round) {
    int clients[8];
    for (int i = 0; i < 8; ++i) clients[i] = client_sending("r" + std::string(1, static_cast<char>('a' + round * 8 + i)));
    pass(round);
    EXPECT_TRUE(socket.pending().empty());
    for (int c : clients) {
      EXPECT_EQ(reply_of(c), "ok got 2\nsecond line\n");
      ::close(c);
    }
  }
  EXPECT_EQ(requests.size(), 16u);
  EXPECT_EQ(requests.front(), "rh");  // newest first within a pass
  EXPECT_EQ(socket.served(), 16u);
}

TEST_F(Service, RequestsUpTo4096BytesArriveWholeLongerOnesNeverRun) {
  const std::string whole(4096, 'a');
  const int a = client_sending(whole);
  pass(0);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], whole);
  EXPECT_EQ(reply_of(a), "ok got 4096\nsecond line\n");

  const int b = client_sending("kill\n" + std::string(4995, ' '));
  pass(0);
  EXPECT_EQ(requests.size(), 1u);
  EXPECT_EQ(reply_of(b), "error the request is longer than 4096 bytes; nothing was done\n");

  const int c = client_sending(std::string("kill\0x", 6));
  pass(0);
  EXPECT_EQ(requests.size(), 1u);
  EXPECT_EQ(reply_of(c), "error the request holds a NUL byte; nothing was done\n");
  const int d = client_sending("help\n");  // the trailing line feed reaches the handler
  pass(0);
  EXPECT_EQ(requests.back(), "help\n");
  for (int fd : {a, b, c, d}) ::close(fd);
  EXPECT_EQ(socket.served(), 4u);
}

TEST_F(Service, APeerGoneBeforeOrAfterSending) {
  const int before = connect_client(path);
  ::close(before);
  pass(0);
  EXPECT_TRUE(requests.empty());
  EXPECT_TRUE(socket.pending().empty());
  // The command runs; the reply finds no one and raises no SIGPIPE.
  const int after = client_sending("kill");
  ::close(after);
  pass(0);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], "kill");
  EXPECT_TRUE(socket.pending().empty());
}

// An empty datagram is a command (the plane's "empty command" answer and its `help` hint);
// a peer that connects and closes is not.
TEST_F(Service, AnEmptyDatagramIsAnsweredAPeerThatLeftIsNot) {
  test::RecordingPlane r;
  const int c = client_sending("");
  socket.poll(r.plane, 0);
  EXPECT_EQ(reply_of(c), "error empty command; `help` lists them\n");
  ::close(c);
  const int gone = client_sending("");
  ::close(gone);
  const int silent = connect_client(path);
  ::close(silent);
  const uint64_t served = socket.served();
  socket.poll(r.plane, 0);
  EXPECT_EQ(socket.served(), served);
  EXPECT_TRUE(socket.pending().empty());
  EXPECT_NE(test::drain_log().find("control socket:  -> error empty command; `help` lists them"),
            std::string::npos);
}

TEST_F(Service, AnExceptionFromTheHandlerClosesTheClient) {
  const int c = client_sending("kill");
  throw_next = true;
  EXPECT_THROW(pass(0), std::runtime_error);
  EXPECT_TRUE(socket.pending().empty());
  EXPECT_EQ(reply_of(c), "");
  ::close(c);
  throw_next = false;
  const int d = client_sending("pull");
  pass(0);
  EXPECT_EQ(reply_of(d), "ok got 4\nsecond line\n");
  ::close(d);
}

TEST_F(Service, TheLogShowsTheReplysFirstLine) {
  test::RecordingPlane r;
  const int c = client_sending("help");
  socket.poll(r.plane, 0);
  const std::string reply = reply_of(c);
  ::close(c);
  EXPECT_EQ(reply.size(), 1557u);
  const std::string log = test::drain_log();
  EXPECT_NE(log.find("control socket: help -> commands (one per datagram; status and help "
                     "aside, ok or error)\n"),
            std::string::npos)
      << log;
}

TEST_F(Service, AClientOfAnotherUserGetsNothingAndNothingRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as uid 65534";
  // Open the door wide: only the peer check stands in the way now.
  ASSERT_EQ(::chmod(dir.path.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const int c = connect_client(path);
    if (c < 0) ::_exit(4);
    // The server may close the connection unread before the request goes out.
    if (::send(c, "kill", 4, MSG_NOSIGNAL) != 4)
      ::_exit(errno == EPIPE || errno == ECONNRESET ? 0 : 5);
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[64];
    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
    // Closed unread, so the kernel reports a reset rather than an orderly end.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) ::_exit(0);
    ::_exit(n > 0 ? 6 : 7);
  }
  int status = -1;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (::waitpid(child, &status, WNOHANG) == 0) {
    pass(0);
    if (std::chrono::steady_clock::now() > until) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      FAIL() << "the client did not finish";
    }
    std::this_thread::yield();
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(requests.empty());
  EXPECT_EQ(socket.served(), 0u);
  const std::string log = test::drain_log();
  EXPECT_NE(log.find("control socket: refused a client of uid 65534 (pid " +
                     std::to_string(child) + ")"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace quovix::live
