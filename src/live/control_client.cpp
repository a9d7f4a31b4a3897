// The control socket's client: one command, one reply, bounded by the caller's timeout.

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "quovix/live/control_socket.hpp"

namespace quovix::live {

uint8_t send_control_command(const std::string& path, std::string_view command,
                             uint32_t timeout_ms, std::string& reply) {
  reply.clear();
  if (path.size() > kControlPathMax) {
    reply = "socket path is too long";
    return 1;
  }
  const int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (s < 0) {
    reply = std::string("socket: ") + std::strerror(errno);
    return 1;
  }
  // Below 1 ms the kernel would read a zero time-out as "wait for ever".
  const uint32_t ms = timeout_ms == 0 ? 1 : timeout_ms;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  if (::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    reply = std::strerror(errno);
    ::close(s);
    return 1;
  }
  if (command.empty()) {
    ::close(s);
    return 0;
  }
  if (::send(s, command.data(), command.size(), MSG_NOSIGNAL) < 0) {
    reply = std::string("send: ") + std::strerror(errno);
    ::close(s);
    return 2;
  }
  std::string buffer(kControlReplyMax, '\0');
  const ssize_t n = ::recv(s, buffer.data(), buffer.size(), 0);
  ::close(s);
  if (n <= 0) {
    reply = "no reply within " + std::to_string(timeout_ms) + " ms";
    return 2;
  }
  buffer.resize(static_cast<std::size_t>(n));
  reply = std::move(buffer);
  return 0;
}

}  // namespace quovix::live
