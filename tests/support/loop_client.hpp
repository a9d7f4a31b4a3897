#pragma once
// A client socket for tests that drive the server's reactor on the test thread: every wait
// alternates one short reactor poll with non-blocking client steps, so client and server
// make progress together without a second thread. TLS uses plain OpenSSL over the socket
// and trusts any server certificate. Every wait is bounded.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/net/reactor.hpp"

struct ssl_st;
struct ssl_ctx_st;

namespace quovix::test {

// One reply as a client reads it: framed by Content-Length only.
struct ParsedReply {
  int status = 0;
  std::string head;
  std::string body;
  std::string header(std::string_view name) const;  // "" when absent
};

// Complete replies at the start of bytes, in order; an unfinished one is left out.
std::vector<ParsedReply> parse_replies(const std::string& bytes);

class LoopClient {
 public:
  static constexpr int kTimeoutMs = 5000;

  LoopClient(net::Reactor& reactor, uint16_t port, bool tls);
  ~LoopClient();
  LoopClient(const LoopClient&) = delete;
  LoopClient& operator=(const LoopClient&) = delete;

  // Queues bytes and drives until all of them left (or the peer closed).
  bool send(std::string_view bytes);
  // Hands bytes to the socket without a reactor step (after the TLS handshake).
  void write_now(std::string_view bytes) {
    pending_.append(bytes);
    client_io();
  }
  // Drives until done(received) holds, the peer closed, or the time is up.
  bool wait_for(const std::function<bool(const std::string&)>& done, int timeout_ms = kTimeoutMs);
  // Drives until n complete replies arrived.
  std::vector<ParsedReply> wait_replies(std::size_t n, int timeout_ms = kTimeoutMs);
  // Drives until the peer closed; true when it did.
  bool wait_closed(int timeout_ms = kTimeoutMs);
  // Drives for a while and reports whether the peer is still connected.
  bool still_open_after(int ms);

  const std::string& received() const noexcept { return received_; }
  bool peer_closed() const noexcept { return closed_; }
  // Shuts the client's side; the server sees the end of the stream.
  void close();

 private:
  void step();
  void client_io();

  net::Reactor& reactor_;
  int fd_ = -1;
  bool tls_ = false;
  ssl_ctx_st* ctx_ = nullptr;
  ssl_st* ssl_ = nullptr;
  bool handshake_done_ = false;
  std::string pending_;
  std::string received_;
  bool closed_ = false;
};

}  // namespace quovix::test
