#include "quovix/live/control_socket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "quovix/core/clock.hpp"
#include "quovix/live/control_plane.hpp"
#include "quovix/log/logger.hpp"

namespace quovix::live {

namespace {

constexpr std::string_view kTooLong =
    "error the request is longer than 4096 bytes; nothing was done\n";
constexpr std::string_view kHoldsNul = "error the request holds a NUL byte; nothing was done\n";

std::string error_text(int e) { return std::strerror(e); }

sockaddr_un unix_address(const std::string& path) noexcept {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  return a;
}

// True when a session answers on path: a connection is taken, or its queue is full.
// A socket file nobody listens on refuses the connection.
enum class Probe : uint8_t { Stale, Live, Unknown };
Probe probe(const std::string& path, int& error) {
  const int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) {
    error = errno;
    return Probe::Unknown;
  }
  const sockaddr_un a = unix_address(path);
  const int rc = ::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  error = rc == 0 ? 0 : errno;
  ::close(s);
  if (rc == 0 || error == EAGAIN || error == EPROTOTYPE) return Probe::Live;
  if (error == ECONNREFUSED) return Probe::Stale;
  return Probe::Unknown;
}

std::string_view first_line(std::string_view reply) noexcept {
  const auto lf = reply.find('\n');
  return lf == std::string_view::npos ? reply : reply.substr(0, lf);
}

constexpr int64_t kReadClock = INT64_MIN;

std::string plane_handler(void* context, std::string_view request) {
  return static_cast<ControlPlane*>(context)->handle(request);
}

}  // namespace

ControlSocket::ControlSocket() { pending_.reserve(kControlPendingMax); }

ControlSocket::~ControlSocket() { close(); }

int ControlSocket::bind(const std::string& path, std::string& error) {
  if (path.size() > kControlPathMax) {
    error = "path is longer than " + std::to_string(kControlPathMax) + " bytes";
    return -1;
  }
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ignored;  // the bind below reports a directory that is not there
    std::filesystem::create_directories(parent, ignored);
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      error = path + " exists and is not a socket";
      return -1;
    }
    int e = 0;
    switch (probe(path, e)) {
      case Probe::Live:
        error = path + " is in use by a running session";
        return -1;
      case Probe::Unknown:
        error = path + ": cannot tell whether a session answers there: " + error_text(e);
        return -1;
      case Probe::Stale:
        ::unlink(path.c_str());  // a link is removed, not what it points to
        break;
    }
  }
  const int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) {
    error = "socket: " + error_text(errno);
    return -1;
  }
  const sockaddr_un a = unix_address(path);
  const mode_t old_mask = ::umask(0177);
  const int rc = ::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  const int bind_errno = errno;
  ::umask(old_mask);
  if (rc != 0) {
    error = "bind " + path + ": " + error_text(bind_errno);
    ::close(s);
    return -1;
  }
  if (::chmod(path.c_str(), 0600) != 0) {
    error = "chmod " + path + ": " + error_text(errno);
    ::close(s);
    return -1;
  }
  if (::listen(s, static_cast<int>(kControlPendingMax)) != 0) {
    error = "listen: " + error_text(errno);
    ::close(s);
    return -1;
  }
  return s;
}

bool ControlSocket::open(const std::string& path, std::string& error) {
  close();
  const int s = bind(path, error);
  if (s < 0) return false;
  fd_ = s;
  path_ = path;
  return true;
}

void ControlSocket::close() noexcept {
  for (const PendingClient& c : pending_) ::close(c.fd);
  pending_.clear();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!path_.empty()) {
    ::unlink(path_.c_str());
    path_.clear();
  }
}

// The clock is read only once a client is there: an idle pass costs one accept4.
void ControlSocket::poll(ControlPlane& plane) { poll(&plane_handler, &plane, kReadClock); }

void ControlSocket::poll(ControlPlane& plane, int64_t now_ns) {
  poll(&plane_handler, &plane, now_ns);
}

void ControlSocket::poll(Handler handler, void* context, int64_t now_ns) {
  if (fd_ < 0) return;
  const auto now = [&now_ns] {
    if (now_ns == kReadClock) now_ns = mono_clock_ns();
    return now_ns;
  };
  for (std::size_t accepted = 0; accepted < kControlPendingMax; ++accepted) {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) break;
    // The file mode keeps others out only while nobody loosens it: check the peer too.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
      QUOVIX_LOG_WARN("control socket: refused a client of uid {} (pid {})", cred.uid, cred.pid);
      ::close(c);
      continue;
    }
    if (pending_.size() >= kControlPendingMax) {
      ::close(c);
      continue;
    }
    pending_.push_back({c, now() + kControlClientWindowNs});
  }

  char buffer[kControlRequestMax];
  for (std::size_t i = pending_.size(); i-- > 0;) {
    const PendingClient client = pending_[i];
    iovec io{buffer, sizeof buffer};
    msghdr msg{};
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    const ssize_t n = ::recvmsg(client.fd, &msg, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && now() < client.deadline_ns) {
      continue;
    }
    pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
    // 0 is an empty datagram or a peer gone: only a peer still waiting (nothing more to
    // read yet) asked something, and it gets the plane's answer to an empty command.
    const bool empty_datagram =
        n == 0 && ::recv(client.fd, buffer, 1, MSG_PEEK | MSG_DONTWAIT) < 0 &&
        (errno == EAGAIN || errno == EWOULDBLOCK);
    if (n < 0 || (n == 0 && !empty_datagram)) {
      ::close(client.fd);
      continue;
    }
    const std::string_view request(buffer, static_cast<std::size_t>(n));
    std::string reply;
    if ((msg.msg_flags & MSG_TRUNC) != 0) {
      // The cut request could read as a different, shorter command: run none of it.
      reply = kTooLong;
    } else if (request.find('\0') != std::string_view::npos) {
      reply = kHoldsNul;
    } else {
      try {
        reply = handler(context, request);
      } catch (...) {
        ::close(client.fd);
        throw;
      }
    }
    ++served_;
    QUOVIX_LOG_INFO("control socket: {} -> {}", request, first_line(reply));
    (void)::send(client.fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(client.fd);
  }
}

std::string control_socket_path(std::string_view journal_dir, std::string_view name,
                                std::string_view path_option) {
  if (!path_option.empty()) return std::string(path_option);
  // Like every other session path: an empty journal_dir is the working directory, not "/".
  std::string p(journal_dir.empty() ? std::string_view(".") : journal_dir);
  p.append("/").append(name).append(".ctl");
  return p;
}

bool open_control_socket(ControlSocket& socket, std::string_view journal_dir,
                         std::string_view name, std::string_view path_option, bool disabled) {
  if (disabled) return false;
  const std::string path = control_socket_path(journal_dir, name, path_option);
  std::string error;
  if (!socket.open(path, error)) {
    QUOVIX_LOG_WARN("control socket {} unavailable: {}", path, error);
    return false;
  }
  QUOVIX_LOG_INFO("control socket: {} (quovix-ctl --path {} status)", path, path);
  return true;
}

}  // namespace quovix::live
