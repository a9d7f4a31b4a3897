#pragma once
// A TLS session over a non-blocking lower stream. OpenSSL never sees the socket: the SSL
// object reads and writes one half of an in-memory BIO pair, and the stream moves bytes
// between the other half and the lower stream, so every call returns as soon as the
// socket would block and fits the reactor's edge-triggered loop.
//
// Lower is PlainStream for connections (TlsStream<PlainStream>), or PipeStream for the
// in-memory self test. It offers read, write, close and short_read; a lower stream with a
// connect step (finish_connect, fd, connecting) has it completed by the first handshake.

#include <cstddef>
#include <string_view>

#include "quovix/net/io_result.hpp"

struct ssl_st;
struct bio_st;

namespace quovix::net {

class TlsContext;

template <class Lower>
class TlsStream {
 public:
  static constexpr std::size_t kBioBufferBytes = 65536;  // each half of the pair
  static constexpr std::size_t kErrorTextBytes = 192;

  // A client verifies the peer for host (an IP literal as an address, anything else as a
  // name, sent as the server name) unless the context is insecure. Throws
  // std::runtime_error naming the failed OpenSSL step, or when a verifying client has an
  // empty host (any trusted certificate would pass).
  TlsStream(const TlsContext& context, std::string_view host, Lower lower = Lower{});
  ~TlsStream();
  TlsStream(TlsStream&& other) noexcept;
  TlsStream& operator=(TlsStream&& other) noexcept;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // One step of connect completion and handshake; call on every readiness until it
  // completes. want_write may also mean: complete, last bytes still waiting to leave.
  IoResult handshake() noexcept;
  // Decrypted bytes.
  IoResult read(void* buf, std::size_t size) noexcept;
  // bytes counts plaintext taken by TLS, also when the result is blocked or failed.
  IoResult write(const void* data, std::size_t len) noexcept;
  // After a blocked write: at most this much plaintext past what it took is already inside
  // the record OpenSSL could not finish, so the next write must offer at least that much of
  // the same bytes again (a shorter retry is refused). 0 when no record is pending.
  std::size_t pending_plaintext() const noexcept { return pending_plaintext_; }
  // Sends what the network half holds.
  IoResult flush() noexcept;
  // Stop condition of an edge-triggered read loop: the last lower read was short and TLS
  // holds neither decrypted nor undecrypted received bytes.
  bool drained() const noexcept;
  // Fills error_text with text, OpenSSL's oldest queued error and a failed verification
  // result; clears the thread's OpenSSL error queue.
  void record_error(const char* text) noexcept;

  bool handshake_complete() const noexcept;
  bool tcp_ready() const noexcept { return tcp_ready_; }
  // The last TLS failure; empty until one happens.
  const char* error_text() const noexcept { return error_text_; }
  // The owner connects, sets options on and closes the lower stream through this.
  Lower& lower() noexcept { return lower_; }
  const Lower& lower() const noexcept { return lower_; }
  ssl_st* native() const noexcept { return ssl_; }

 private:
  struct Pump {
    IoResult result;  // a failure or an empty close, else kind none
    std::size_t bytes = 0;
  };
  Pump pump() noexcept;
  void free_session() noexcept;

  Lower lower_;
  ssl_st* ssl_ = nullptr;
  bio_st* net_bio_ = nullptr;  // our half; the other belongs to ssl_
  char error_text_[kErrorTextBytes] = {};
  bool tcp_ready_ = false;
  std::size_t pending_plaintext_ = 0;
};

}  // namespace quovix::net
