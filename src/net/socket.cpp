/*
 * Runs a non-blocking stream socket and translates its system calls into results for progress,
 * blocking, closure and failure. connect starts the connection; if it reports kInProgress,
 * finish_connect settles the outcome once the socket becomes writable. The object owns fd, where
 * -1 means no socket, and last_errno holds the latest recorded error code.
 */
#include "quovix/net/socket.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace quovix::net {

namespace {

// Returns the socket's stored asynchronous error, or 0 if there is none. If getsockopt itself
// fails, its errno is returned, so callers see a failure either way.
int pending_error(int fd) noexcept {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

}  // namespace

PlainStream::~PlainStream() { close(); }

// Leaving -1 in the source keeps its destructor from closing the descriptor that now belongs to
// this object.
PlainStream::PlainStream(PlainStream&& other) noexcept
    : fd(std::exchange(other.fd, -1)),
      connecting(std::exchange(other.connecting, false)),
      short_read(std::exchange(other.short_read, false)),
      last_errno(std::exchange(other.last_errno, 0)) {}

PlainStream& PlainStream::operator=(PlainStream&& other) noexcept {
  if (this != &other) {
    close();
    fd = std::exchange(other.fd, -1);
    connecting = std::exchange(other.connecting, false);
    short_read = std::exchange(other.short_read, false);
    last_errno = std::exchange(other.last_errno, 0);
  }
  return *this;
}

uint8_t PlainStream::connect(const Endpoint& endpoint, const Endpoint* source) noexcept {
  // An fd that is already open is reused. After a failed bind or connect it also stays open, until
  // close() sets it back to -1.
  if (fd < 0) {
    connecting = false;
    short_read = false;
    last_errno = 0;
    fd = ::socket(endpoint.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last_errno = errno;
      return kFailed;
    }
  }
  if (source != nullptr && ::bind(fd, source->sockaddr_ptr(), source->len) != 0) {
    last_errno = errno;
    return kFailed;
  }
  if (::connect(fd, endpoint.sockaddr_ptr(), endpoint.len) == 0) {
    connecting = false;
    return kConnected;
  }
  if (errno == EINPROGRESS) {
    connecting = true;
    return kInProgress;
  }
  last_errno = errno;
  return kFailed;
}

IoResult PlainStream::finish_connect() noexcept {
  // getpeername succeeds only on a connected socket. A zero SO_ERROR alone could not tell a
  // finished connection from one still pending.
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
    connecting = false;
    last_errno = pending_error(fd);
    return IoResult{};
  }
  const int err = pending_error(fd);
  if (err != 0) {
    connecting = false;
    // Reading SO_ERROR clears it, so keep the value that was read.
    last_errno = err;
    return IoResult::sys_error(err);
  }
  // No peer and no error means the connection is still being set up, so the caller waits for
  // writability again.
  return IoResult::write_blocked();
}

IoResult PlainStream::read(void* buf, std::size_t size) noexcept {
  short_read = false;
  // recv with a size of 0 returns 0, which the code below would report as a closed peer.
  if (size == 0) return IoResult{};
  for (;;) {
    const ssize_t n = ::recv(fd, buf, size, 0);
    if (n > 0) {
      // Receiving 1000 bytes into a 4096-byte buffer sets this, a hint that the kernel had no more
      // data queued at that moment.
      short_read = static_cast<std::size_t>(n) < size;
      return IoResult::of(n);
    }
    if (n == 0) return IoResult::peer_closed();
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return IoResult::read_blocked();
    last_errno = errno;
    return IoResult::sys_error(last_errno);
  }
}

// Keeps sending until all bytes are accepted or the socket stops taking them. If 1000 of 3000
// bytes go out before EAGAIN, the result is write_blocked(1000), and the caller resumes at data +
// 1000.
IoResult PlainStream::write(const void* data, std::size_t len) noexcept {
  if (len == 0) return IoResult{};
  const auto* p = static_cast<const char*>(data);
  std::size_t sent = 0;
  while (sent < len) {
    // Without MSG_NOSIGNAL, sending to a closed peer raises SIGPIPE, which by default ends the
    // process.
    const ssize_t n = ::send(fd, p + sent, len - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    const auto done = static_cast<int64_t>(sent);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return IoResult::write_blocked(done);
    if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) {
      // A reset peer is as closed as one that shut down its end.
      last_errno = errno;
      IoResult r = IoResult::peer_closed(done);
      r.error = last_errno;
      return r;
    }
    // EIO stands in when send returns 0 or errno is 0, so a failure is never reported with error
    // code 0.
    last_errno = (n < 0 && errno != 0) ? errno : EIO;
    return IoResult::sys_error(last_errno, done);
  }
  return IoResult::of(static_cast<int64_t>(len));
}

// Can be called repeatedly, since fd becomes -1 after the first time. last_errno is kept, so the
// reason for a failure can still be read afterwards.
void PlainStream::close() noexcept {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
  connecting = false;
}

// Turns off Nagle's algorithm, so small writes need not wait for earlier data to be acknowledged.
// A failure shows only in last_errno.
void PlainStream::set_nodelay() noexcept {
  const int on = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) last_errno = errno;
}

void PlainStream::set_keepalive() noexcept {
  const int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) last_errno = errno;
}

// Setting SO_RCVBUF explicitly turns off Linux's automatic receive buffer tuning for this socket.
void PlainStream::set_recv_buffer() noexcept {
  const int bytes = kRecvBufferBytes;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) last_errno = errno;
}

}  // namespace quovix::net
