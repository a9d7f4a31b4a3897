#pragma once
// Non-blocking TCP stream under every client connection (directly, or under TLS).

#include <cstddef>
#include <cstdint>

#include "quovix/net/endpoint.hpp"
#include "quovix/net/io_result.hpp"

namespace quovix::net {

// Owns its descriptor: destruction closes it, a move leaves the source closed.
class PlainStream {
 public:
  // Results of connect.
  static constexpr uint8_t kConnected = 0;
  static constexpr uint8_t kInProgress = 1;
  static constexpr uint8_t kFailed = 2;  // last_errno holds the cause

  static constexpr int kRecvBufferBytes = 4 * 1024 * 1024;

  PlainStream() noexcept = default;
  ~PlainStream();
  PlainStream(PlainStream&& other) noexcept;
  PlainStream& operator=(PlainStream&& other) noexcept;
  PlainStream(const PlainStream&) = delete;
  PlainStream& operator=(const PlainStream&) = delete;

  // Creates the socket when there is none, binds source when given, starts the connect.
  uint8_t connect(const Endpoint& endpoint, const Endpoint* source) noexcept;
  // Completes an in-progress connect once the descriptor is readable or writable.
  IoResult finish_connect() noexcept;
  IoResult read(void* buf, std::size_t size) noexcept;
  IoResult write(const void* data, std::size_t len) noexcept;
  void close() noexcept;

  void set_nodelay() noexcept;
  void set_keepalive() noexcept;
  void set_recv_buffer() noexcept;

  int fd = -1;
  bool connecting = false;
  // The last successful read returned fewer bytes than asked: an edge-triggered reader
  // has drained the socket.
  bool short_read = false;
  int last_errno = 0;
};

}  // namespace quovix::net
