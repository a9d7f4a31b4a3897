#pragma once
// The session's control socket: a Unix sequenced-packet socket (mode 0600) on which an
// operator sends one command per connection and gets one text reply. The server side is
// polled by the session's main thread and never blocks; the client is what a starting
// session uses to probe a running one and ask it to hand over.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quovix::live {

struct ControlPlane;

inline constexpr std::size_t kControlPathMax = 107;      // sun_path less its zero byte
inline constexpr std::size_t kControlRequestMax = 4096;  // one datagram
inline constexpr std::size_t kControlReplyMax = 65536;   // what the client takes
inline constexpr std::size_t kControlPendingMax = 8;
inline constexpr int64_t kControlClientWindowNs = 2'000'000'000;

class ControlSocket {
 public:
  struct PendingClient {
    int fd = -1;
    int64_t deadline_ns = 0;  // monotonic; the request must have come by then
  };
  // Request text to reply text.
  using Handler = std::string (*)(void* context, std::string_view request);

  ControlSocket();
  ~ControlSocket();
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

  // Creates, binds (owner-only) and listens on path: the descriptor, or -1 with a
  // one-line reason. Keeps nothing: open() does.
  static int bind(const std::string& path, std::string& error);
  // close(), then bind; true when the socket is open.
  bool open(const std::string& path, std::string& error);
  // Closes every pending client and the listening socket and removes the file; again
  // does nothing.
  void close() noexcept;

  // One pass: accepts waiting clients of this user, answers each request received,
  // drops clients past their window. Reads the monotonic clock at most once, and only
  // when a client is there.
  void poll(ControlPlane& plane);
  void poll(ControlPlane& plane, int64_t now_ns);
  void poll(Handler handler, void* context, int64_t now_ns);

  int fd() const noexcept { return fd_; }
  const std::string& path() const noexcept { return path_; }
  const std::vector<PendingClient>& pending() const noexcept { return pending_; }
  uint64_t served() const noexcept { return served_; }

 private:
  int fd_ = -1;
  std::string path_;
  std::vector<PendingClient> pending_;
  uint64_t served_ = 0;  // requests answered
};

// journal_dir + "/" + name + ".ctl" (an empty journal_dir is "."), or the option's path
// when it is not empty.
std::string control_socket_path(std::string_view journal_dir, std::string_view name,
                                std::string_view path_option);

// The session's set-up step: nothing when disabled; else opens the socket on the path and
// logs the outcome. A failure leaves the session without a control socket.
bool open_control_socket(ControlSocket& socket, std::string_view journal_dir,
                         std::string_view name, std::string_view path_option, bool disabled);

// The client. 0: a reply (or, for an empty command, a connection); 1: no connection;
// 2: the command was not sent or no reply came within timeout_ms. reply gets the reply
// or the reason.
uint8_t send_control_command(const std::string& path, std::string_view command,
                             uint32_t timeout_ms, std::string& reply);

}  // namespace quovix::live
