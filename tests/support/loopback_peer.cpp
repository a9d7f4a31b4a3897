/*
 * Plays a fixed script against one accepted loopback connection on a thread of its own. The
 * builders fill script_, start() launches run(), and run() accepts, wraps the socket through the
 * factory and hands each step to do_step() until one fails. Received bytes and the error text are
 * written by that thread without a lock, so they are to be read after finish() has joined it.
 * Socket waits watch stop_fd_ and Hold waits on the condition variable, which lets the destructor
 * end either kind.
 */
#include "support/loopback_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace quovix::test {

namespace {

// Waits until fd has the events or stop_fd is readable; false on time-out or stop.
bool wait_fd(int fd, short events, int stop_fd, int timeout_ms) {
  // The second slot is the stop signal. It is checked first, so a stop wins even when fd is ready
  // too.
  pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 2, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (fds[1].revents != 0) return false;
    // POLLHUP and POLLERR count as ready as well; the recv or send that follows then reports what
    // happened.
    return fds[0].revents != 0;
  }
}

class PlainPeerStream final : public PeerStream {
 public:
  PlainPeerStream(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}
  ~PlainPeerStream() override {
    if (fd_ >= 0) ::close(fd_);
  }
  // Polling first keeps the blocking recv from waiting without a limit. A stop and a time-out look
  // the same to the caller: -1 with ETIMEDOUT.
  long read(void* buf, std::size_t size, int timeout_ms) override {
    if (!wait_fd(fd_, POLLIN, stop_fd_, timeout_ms)) {
      errno = ETIMEDOUT;
      return -1;
    }
    return static_cast<long>(::recv(fd_, buf, size, 0));
  }
  // Loops over partial sends, so success means all len bytes were handed to the kernel. The
  // timeout applies to each wait for room, not to the whole write.
  long write(const void* data, std::size_t len, int timeout_ms) override {
    std::size_t done = 0;
    while (done < len) {
      if (!wait_fd(fd_, POLLOUT, stop_fd_, timeout_ms)) {
        errno = ETIMEDOUT;
        return -1;
      }
      const ssize_t n = ::send(fd_, static_cast<const char*>(data) + done, len - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      done += static_cast<std::size_t>(n);
    }
    return static_cast<long>(done);
  }
  void close() override {
    if (fd_ >= 0) ::close(fd_);
    // Marks the descriptor as gone, so a second close() or the destructor cannot close a number
    // the process has reused.
    fd_ = -1;
  }
  int fd() const override { return fd_; }

 private:
  int fd_;
  int stop_fd_;
};

// The port stays 0 from the zeroed storage, which makes bind pick a free one. len receives the
// size that fits the family.
sockaddr_storage loopback_address(int family, socklen_t& len) {
  sockaddr_storage ss{};
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof(sockaddr_in);
  }
  return ss;
}

// Asks the kernel which port bind chose, in host byte order; 0 when the query fails.
uint16_t bound_port(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

int bind_loopback(int family, bool listen_too) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  socklen_t len = 0;
  sockaddr_storage ss = loopback_address(family, len);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || (listen_too && ::listen(fd, 8) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::unique_ptr<PeerStream> make_plain_peer_stream(int fd, int stop_fd) {
  return std::make_unique<PlainPeerStream>(fd, stop_fd);
}

LoopbackPeer::LoopbackPeer(int family, PeerStreamFactory factory)
    : family_(family), factory_(std::move(factory)) {
  // The listener is open before the thread exists, so a client may connect before start(); the
  // connection waits in the backlog.
  listen_fd_ = bind_loopback(family, true);
  if (listen_fd_ < 0) {
    throw std::runtime_error(std::string("loopback peer: cannot listen on ") +
                             (family == AF_INET6 ? "::1" : "127.0.0.1") + ": " + std::strerror(errno));
  }
  port_ = bound_port(listen_fd_);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) {
    ::close(listen_fd_);
    throw std::runtime_error("loopback peer: eventfd failed");
  }
}

LoopbackPeer::~LoopbackPeer() {
  {
    // released_ wakes a thread that sits in Hold, and stopping_ makes that Hold fail instead of
    // letting the script go on.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    released_ = true;
  }
  cv_.notify_all();
  // Nothing reads this eventfd, so it stays readable and every later wait_fd() on it fails at
  // once. Both descriptors are closed after the join, because the thread still polls them until
  // then.
  const uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  ::close(stop_fd_);
}

LoopbackPeer& LoopbackPeer::send(std::string bytes) {
  script_.push_back({PeerStep::Kind::Send, std::move(bytes), 0});
  return *this;
}
LoopbackPeer& LoopbackPeer::read_exactly(std::size_t count) {
  script_.push_back({PeerStep::Kind::ReadExactly, {}, count});
  return *this;
}
LoopbackPeer& LoopbackPeer::read_until(std::string suffix) {
  script_.push_back({PeerStep::Kind::ReadUntil, std::move(suffix), 0});
  return *this;
}
LoopbackPeer& LoopbackPeer::read_until_close() {
  script_.push_back({PeerStep::Kind::ReadUntilClose, {}, 0});
  return *this;
}
LoopbackPeer& LoopbackPeer::hold() {
  script_.push_back({PeerStep::Kind::Hold, {}, 0});
  return *this;
}
LoopbackPeer& LoopbackPeer::shutdown_write() {
  script_.push_back({PeerStep::Kind::ShutdownWrite, {}, 0});
  return *this;
}
LoopbackPeer& LoopbackPeer::close() {
  script_.push_back({PeerStep::Kind::Close, {}, 0});
  return *this;
}
LoopbackPeer& LoopbackPeer::reset() {
  script_.push_back({PeerStep::Kind::Reset, {}, 0});
  return *this;
}

// The thread reads script_ without a lock, so the script must not change from here on.
void LoopbackPeer::start() { thread_ = std::thread([this] { run(); }); }

// The flag is kept until a Hold uses it, so a release that comes before its Hold is not lost. Two
// releases before one Hold count as one.
void LoopbackPeer::release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
  }
  cv_.notify_all();
}

bool LoopbackPeer::finish() {
  if (thread_.joinable()) thread_.join();
  return error_.empty();
}

bool LoopbackPeer::wait_released() {
  std::unique_lock<std::mutex> lock(mu_);
  const bool ok = cv_.wait_for(lock, std::chrono::milliseconds(kTimeoutMs), [this] { return released_; });
  // Using up the flag makes each Hold need a release of its own.
  released_ = false;
  return ok && !stopping_;
}

void LoopbackPeer::run() {
  if (!wait_fd(listen_fd_, POLLIN, stop_fd_, kTimeoutMs)) {
    error_ = "no connection accepted";
    return;
  }
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    error_ = std::string("accept failed: ") + std::strerror(errno);
    return;
  }
  // Set before the factory runs, so a failed stream set-up still counts as an accepted connection.
  accepted_ = true;
  std::unique_ptr<PeerStream> stream = factory_(fd, stop_fd_);
  if (!stream) {
    error_ = "stream set-up failed";
    return;
  }
  // The stream is destroyed when run() returns, and a plain stream then closes its socket. A
  // script that must keep the connection open has to end in a step that waits, such as Hold.
  for (const PeerStep& step : script_) {
    if (!do_step(*stream, step)) return;
  }
}

bool LoopbackPeer::do_step(PeerStream& s, const PeerStep& step) {
  char buf[4096];
  switch (step.kind) {
    case PeerStep::Kind::Send:
      if (s.write(step.bytes.data(), step.bytes.size(), kTimeoutMs) != static_cast<long>(step.bytes.size())) {
        error_ = std::string("send failed: ") + std::strerror(errno);
        return false;
      }
      return true;
    case PeerStep::Kind::ReadExactly: {
      std::size_t got = 0;
      while (got < step.count) {
        // The cap leaves bytes beyond count in the stream for the next step. For count 5000 the
        // first read asks for 4096 and, if that is filled, the next for 904.
        const std::size_t want = std::min(sizeof buf, step.count - got);
        const long n = s.read(buf, want, kTimeoutMs);
        if (n <= 0) {
          error_ = n == 0 ? "end of stream before the expected bytes" : std::string("read failed: ") + std::strerror(errno);
          return false;
        }
        received_.append(buf, static_cast<std::size_t>(n));
        got += static_cast<std::size_t>(n);
      }
      return true;
    }
    case PeerStep::Kind::ReadUntil: {
      // Only bytes read by this step may match, so a suffix left at the end of received_ by an
      // earlier step does not end this one. An empty suffix matches at once.
      const std::size_t start = received_.size();
      while (received_.size() - start < step.bytes.size() ||
             received_.compare(received_.size() - step.bytes.size(), step.bytes.size(), step.bytes) != 0) {
        // One byte at a time, so nothing behind the suffix is taken from the socket.
        const long n = s.read(buf, 1, kTimeoutMs);
        if (n <= 0) {
          error_ = n == 0 ? "end of stream before the expected suffix" : std::string("read failed: ") + std::strerror(errno);
          return false;
        }
        received_.push_back(buf[0]);
      }
      return true;
    }
    case PeerStep::Kind::ReadUntilClose:
      for (;;) {
        const long n = s.read(buf, sizeof buf, kTimeoutMs);
        if (n == 0) return true;
        if (n < 0) {
          // A reset from the other side also counts as its close.
          if (errno == ECONNRESET) return true;
          error_ = std::string("read failed: ") + std::strerror(errno);
          return false;
        }
        received_.append(buf, static_cast<std::size_t>(n));
      }
    case PeerStep::Kind::Hold:
      if (!wait_released()) {
        error_ = "never released";
        return false;
      }
      return true;
    case PeerStep::Kind::ShutdownWrite:
      ::shutdown(s.fd(), SHUT_WR);
      return true;
    case PeerStep::Kind::Close:
      s.close();
      return true;
    case PeerStep::Kind::Reset: {
      // A linger time of zero makes close() send a reset and drop unsent data, so the option has
      // to be set before the close.
      const linger lg{1, 0};
      ::setsockopt(s.fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      s.close();
      return true;
    }
  }
  return false;
}

uint16_t refused_loopback_port(int family) {
  const int fd = bind_loopback(family, false);
  if (fd < 0) return 0;
  const uint16_t port = bound_port(fd);
  ::close(fd);
  return port;
}

bool ipv6_loopback_available() {
  const int fd = bind_loopback(AF_INET6, false);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace quovix::test
