#pragma once
// A non-blocking TCP client on the venue thread's reactor with fixed receive and send
// buffers, under the GLIMPSE and OUCH SoupBinTCP sessions. Received bytes go to a
// TcpLinkHandler, which consumes whole packets and leaves a partial tail in place.
//
// Venue thread only, except shutdown_for_kill. The mutex guards the descriptor number:
// the venue thread takes it only to install or close a descriptor, so a shutdown from
// another thread never reaches a number that was closed or reused.

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "quovix/net/endpoint.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/net/socket.hpp"

namespace quovix::venues::nasdaq {

// Codes of TcpLinkHandler::on_close besides the SO_ERROR of a failed connect.
inline constexpr int kLinkPeerClosed = 0;
inline constexpr int kLinkReadError = 104;   // ECONNRESET; also an error event without a code
inline constexpr int kLinkNoBuffer = 105;    // ENOBUFS: receive buffer full, or send queue
inline constexpr int kLinkWriteFailed = 32;  // EPIPE

class TcpLinkHandler {
 public:
  virtual ~TcpLinkHandler() = default;
  // Once per connection, when the TCP connect has completed, before any on_data.
  virtual void on_connected() = 0;
  // Everything the receive buffer holds, from its start; returns the leading bytes consumed
  // (at most n). The rest is offered again, followed by the next bytes read.
  virtual std::size_t on_data(const uint8_t* bytes, std::size_t n) = 0;
  // After the link closed itself because of a fault; an owner's close() calls nothing.
  virtual void on_close(int code) = 0;
};

class TcpLink final : public net::IoHandler {
 public:
  static constexpr std::size_t kBufferBytes = std::size_t{1} << 20;

  // Both buffers are allocated here and kept for the link's life. Throws std::bad_alloc.
  explicit TcpLink(TcpLinkHandler& handler, std::size_t receive_capacity = kBufferBytes,
                   std::size_t send_capacity = kBufferBytes);
  ~TcpLink() override;
  TcpLink(const TcpLink&) = delete;
  TcpLink& operator=(const TcpLink&) = delete;

  // Closes the current connection and starts a new one. False, without on_close, when no
  // attempt could be started (socket, connect or reactor refused).
  bool connect(net::Reactor& reactor, const net::Endpoint& endpoint);
  // Writes or queues one whole packet. False when not connected or the send closed the link.
  bool send(const uint8_t* bytes, std::size_t n);
  // Writes queued bytes; false when a write failed (the link is then closed).
  bool flush();
  // Closes the connection; no callback.
  void close();
  void set_write_interest(bool on);
  // While holding, send only queues; the owner flushes after the batch.
  void set_holding(bool on) noexcept { holding_ = on; }
  // Offers the bytes already held to on_data again without reading the socket (after the
  // handler left packets it could not take).
  void reoffer();
  // Any thread: shuts the open socket down for both directions; the venue thread then sees
  // the end of the connection. False when no descriptor was open.
  bool shutdown_for_kill() noexcept;

  void on_readable() override;
  void on_writable() override;
  void on_error(int err) override;

  // Venue thread.
  uint64_t generation() const noexcept { return generation_; }
  bool connected() const noexcept { return connected_; }
  int fd() const noexcept { return stream_.fd; }
  int last_error() const noexcept { return stream_.last_errno; }
  bool write_interest() const noexcept { return write_interest_; }
  bool holding() const noexcept { return holding_; }
  std::size_t held() const noexcept { return held_; }
  std::size_t queued() const noexcept { return queued_; }
  std::size_t receive_capacity() const noexcept { return recv_capacity_; }
  std::size_t send_capacity() const noexcept { return send_capacity_; }

 private:
  // The connect completion on the first readiness; true when the caller goes on (connected,
  // same generation).
  bool complete_connect();
  // on_data over the held bytes, then the consumed part removed; false when the handler
  // closed or reopened the link.
  bool offer();
  bool queue(const uint8_t* bytes, std::size_t n);
  void fail(int code);

  TcpLinkHandler* handler_;
  net::Reactor* reactor_ = nullptr;
  net::PlainStream stream_;
  std::mutex mutex_;
  uint8_t* recv_ = nullptr;
  std::size_t recv_capacity_ = 0;
  std::size_t recv_mapped_ = 0;
  std::size_t held_ = 0;
  uint8_t* send_ = nullptr;
  std::size_t send_capacity_ = 0;
  std::size_t send_mapped_ = 0;
  std::size_t queued_ = 0;
  uint64_t generation_ = 0;
  bool connected_ = false;
  bool write_interest_ = false;
  bool holding_ = false;
};

}  // namespace quovix::venues::nasdaq
