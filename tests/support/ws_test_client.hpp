#pragma once
// A blocking WebSocket client for checking the loopback exchanges with the test's own code
// (never an adapter's): a socket, plain or TLS OpenSSL, that upgrades to a target, sends
// masked text frames and reads the server's frames. Every read is bounded.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "support/ws_test_frames.hpp"

namespace quovix::test {

// Connects, upgrades to target (extra_headers, each line ending in CR LF, added to the
// request) and reads server frames.
class WsTestClient {
 public:
  static constexpr int kWaitMs = 5000;

  WsTestClient(uint16_t port, bool tls, const std::string& target,
               const std::string& extra_headers = {}) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    if (tls) {
      ctx_ = SSL_CTX_new(TLS_client_method());
      ssl_ = SSL_new(ctx_);
      SSL_set_fd(ssl_, fd_);
      if (SSL_connect(ssl_) != 1) return;
    }
    const std::string req = "GET " + target +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                            "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                            "Sec-WebSocket-Version: 13\r\n" +
                            extra_headers + "\r\n";
    if (!write_all(req)) return;
    while (in_.find("\r\n\r\n") == std::string::npos) {
      if (!read_some(kWaitMs)) return;
    }
    const std::size_t end = in_.find("\r\n\r\n");
    upgraded_ = in_.starts_with("HTTP/1.1 101");
    status_line_ = in_.substr(0, in_.find("\r\n"));
    in_.erase(0, end + 4);
  }
  ~WsTestClient() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  WsTestClient(const WsTestClient&) = delete;
  WsTestClient& operator=(const WsTestClient&) = delete;

  bool upgraded() const { return upgraded_; }
  const std::string& status_line() const { return status_line_; }
  // One masked text frame, as a client sends it.
  bool send_text(const std::string& payload) {
    quovix::test::WsTestFrame f;
    f.payload = payload;
    f.mask = std::array<uint8_t, 4>{0x12, 0x34, 0x56, 0x78};
    return write_all(quovix::test::encode_ws_frame(f));
  }
  bool ended() const { return ended_; }
  bool saw_close_frame() const { return close_frame_; }

  // The next text frame's payload; nullopt at the end of the stream or after timeout_ms.
  std::optional<std::string> next(int timeout_ms = kWaitMs) {
    for (;;) {
      quovix::test::WsDecodedFrame f = quovix::test::decode_ws_frame(in_);
      if (f.ok) {
        in_.erase(0, f.frame_size);
        if (f.opcode == 8) close_frame_ = true;
        if (f.opcode == 1) return f.payload;
        continue;
      }
      if (ended_ || !read_some(timeout_ms)) return std::nullopt;
    }
  }
  // Reads until the server ends the connection; true when it did within the wait.
  bool wait_end() {
    while (!ended_) {
      if (!next(kWaitMs) && !ended_) return false;
    }
    return true;
  }

 private:
  bool write_all(const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      const long n = ssl_ != nullptr
                         ? SSL_write(ssl_, s.data() + off, static_cast<int>(s.size() - off))
                         : ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool read_some(int timeout_ms) {
    if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) return false;
    }
    char buf[16384];
    const long n =
        ssl_ != nullptr ? SSL_read(ssl_, buf, sizeof buf) : ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string in_;
  std::string status_line_;
  bool upgraded_ = false;
  bool ended_ = false;
  bool close_frame_ = false;
};

// The port of a "scheme://host:port" URL.
inline uint16_t port_of(const std::string& url) {
  return static_cast<uint16_t>(std::atoi(url.substr(url.rfind(':') + 1).c_str()));
}

}  // namespace quovix::test
