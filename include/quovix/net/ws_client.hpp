#pragma once
// One RFC 6455 client session: a TCP connection, optionally under TLS, that performs the
// HTTP upgrade and then reads and writes frames. It runs on its reactor's thread only and
// reports everything that matters to an Events object (the owning Connection's session
// events), which it calls directly:
//
//   on_tls_handshake()  TLS streams: the TCP connect completed
//   on_upgrade_sent()   the upgrade request was written
//   on_open()           a valid 101 arrived (state already Open)
//   on_text(std::string_view, int64_t rx_ns), on_binary(const uint8_t*, std::size_t, int64_t)
//   on_heartbeat()      a ping or pong arrived
//   on_dead()           the socket was closed; exactly once per client
//
// Messages are views into the receive buffer, valid only during the callback. Nothing
// here throws or allocates after construction.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "quovix/net/byte_buffer.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/io_result.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/net/ws_codec.hpp"

namespace quovix::net {

enum class WsState : uint8_t {
  Idle = 0,
  Connecting = 1,
  UpgradeSent = 2,
  Open = 3,
  CloseSent = 4,
  Closed = 5,
};

// What a session gets besides its stream: buffer sizes, limits and the upgrade request.
struct WsSessionSettings {
  uint64_t recv_buffer_bytes = 4 * 1024 * 1024;
  uint64_t send_buffer_bytes = 1024 * 1024;
  uint64_t max_message_bytes = 0;  // 0: the receive capacity minus 14
  bool check_utf8 = false;
  std::string host;
  uint16_t port = 0;
  bool secure = false;  // decides the default port of the Host line
  std::string target;   // path and query
  std::string extra_headers;
  // When set, called as the upgrade request is written (after the TCP connect and any TLS
  // handshake) and used instead of extra_headers: a signature with a nonce is taken at the
  // moment it leaves, so that requests signed meanwhile elsewhere cannot overtake it.
  std::function<std::string()> make_headers;
  // When set, asked before the upgrade is written; false parks the session (connected, no
  // upgrade yet) until resume_upgrade. Signed upgrades use it to wait their turn.
  std::function<bool()> may_upgrade;
};

// Largest receive buffer a session accepts; above it construction throws.
inline constexpr uint64_t kWsMaxRecvBufferBytes = uint64_t{1} << 40;

// A stream with a TLS handshake (TlsStream over a socket) rather than a bare connect.
template <class S>
concept WsTlsStream = requires(S& s, const S& cs) {
  s.handshake();
  s.lower();
  cs.drained();
};

// The unread bytes of a receive buffer move to its start when it is empty (offsets reset)
// or when fewer than 64 KiB remain behind the data; otherwise nothing moves.
void ws_prepare_rx(ByteBuffer& rx) noexcept;

// One step of the frame reader over the unread bytes of the receive buffer.
struct WsReadEvent {
  enum Kind : uint8_t {
    NeedMore = 0,  // no complete frame or message yet
    Control = 1,   // a ping, pong or acceptable close (consumed)
    Message = 2,   // a complete text or binary message (consumed)
    Error = 3,     // close the session with code
  };
  Kind kind = NeedMore;
  uint8_t opcode = 0;  // of the control frame, or the message's first frame
  uint16_t code = 0;   // Error: 1002, 1007 or 1009
  const char* data = nullptr;
  uint64_t len = 0;
};

// Frame parsing and fragment reassembly in place in the receive buffer. Fragments are
// joined by moving their payloads down behind the first one; control frames between
// them are consumed where they lie. A returned view stays valid until the buffer is
// prepared for the next read.
struct WsReader {
  uint64_t max_message = 0;  // payload bytes of a reassembled message
  bool expect_masked = false;
  bool check_utf8 = false;
  bool in_message = false;
  uint8_t message_opcode = 0;
  uint64_t message_len = 0;
  uint64_t next_frame = 0;  // while reassembling: offset of the next frame from the read offset

  WsReadEvent next(ByteBuffer& rx) noexcept;
};

template <class Stream, class Events>
class WsClient final : public IoHandler {
 public:
  using State = WsState;
  static constexpr bool kTls = WsTlsStream<Stream>;

  // Throws std::bad_alloc, or std::length_error above kWsMaxRecvBufferBytes. The stream
  // carries the socket as PlainStream::connect left it.
  WsClient(Reactor& reactor, Stream stream, Events* events, WsSessionSettings settings)
      : reactor_(&reactor),
        stream_(std::move(stream)),
        events_(events),
        host_(std::move(settings.host)),
        target_(std::move(settings.target)),
        extra_headers_(std::move(settings.extra_headers)),
        make_headers_(std::move(settings.make_headers)),
        may_upgrade_(std::move(settings.may_upgrade)) {
    if (settings.recv_buffer_bytes > kWsMaxRecvBufferBytes) {
      throw std::length_error("WebSocket receive buffer too large");
    }
    rx_.init_padded(settings.recv_buffer_bytes);
    tx_.init(settings.send_buffer_bytes);
    reader_.max_message = settings.max_message_bytes != 0
                              ? settings.max_message_bytes
                              : (rx_.capacity > kWsMaxFrameHeader ? rx_.capacity - kWsMaxFrameHeader : 0);
    reader_.check_utf8 = settings.check_utf8;
    (void)seed_mask_rng(mask_state_);  // falls back to a clock seed; the state is always set
    secure_ = settings.secure;
    port_ = settings.port;
  }

  ~WsClient() override {
    if (registered_) reactor_->remove(socket_fd());
  }
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // Registers the socket for reading and writing and runs the connect handling at once
  // (the connect may already be complete). False when the reactor refuses the socket;
  // nothing else has happened then.
  bool start() noexcept {
    if (state_ != State::Idle) return false;
    if (!reactor_->add(socket_fd(), this, Interest::read_write)) return false;
    registered_ = true;
    state_ = State::Connecting;
    on_connected();
    return true;
  }

  void on_readable() noexcept override {
    switch (state_) {
      case State::Connecting:
        on_connected();
        break;
      case State::UpgradeSent:
        read_upgrade_response();
        break;
      case State::Open:
      case State::CloseSent:
        read_loop();
        break;
      default:
        break;
    }
  }

  void on_writable() noexcept override {
    switch (state_) {
      case State::Connecting:
        on_connected();
        break;
      case State::UpgradeSent:
      case State::Open:
      case State::CloseSent:
        flush();
        break;
      default:
        break;
    }
  }

  void on_error(int) noexcept override { fail(); }

  // Connect (and TLS handshake) progress, then the upgrade request.
  void on_connected() noexcept {
    if (state_ != State::Connecting) return;
    if (socket_fd() < 0) {
      fail();
      return;
    }
    IoResult step{};
    if constexpr (kTls) {
      step = stream_.handshake();
      if (step.failed()) {
        fail();
        return;
      }
      if (step.would_block() && !stream_.tcp_ready()) return;
    } else {
      if (stream_.connecting) {
        const IoResult r = stream_.finish_connect();
        if (r.failed()) {
          fail();
          return;
        }
        if (!r.complete()) return;
      }
    }
    if (!connected_) {
      connected_ = true;
      if constexpr (kTls) {
        events_->on_tls_handshake();
        if (state_ != State::Connecting) return;
      }
    }
    if constexpr (kTls) {
      // want_write after a finished handshake only means bytes still leaving: flush sends them.
      if (step.would_block() && !stream_.handshake_complete()) return;
    }
    if (may_upgrade_) {
      bool go = false;
      try {
        go = may_upgrade_();
      } catch (...) {
        fail();
        return;
      }
      upgrade_parked_ = !go;
      if (!go) return;
    }
    if (!make_ws_key(std::span<char, kWsKeyLength>(key_))) {
      fail();  // never send a key the random source did not fill
      return;
    }
    ws_accept_key(std::span<const char, kWsKeyLength>(key_), std::span<char, kWsAcceptLength>(accept_));
    if (make_headers_) {
      try {
        extra_headers_ = make_headers_();
      } catch (...) {
        fail();  // no header text (allocation, signing): as a failed connect
        return;
      }
    }
    if (!write_upgrade_request(tx_, host_, port_, secure_, target_, std::string_view(key_, kWsKeyLength),
                               extra_headers_)) {
      fail();
      return;
    }
    state_ = State::UpgradeSent;
    flush();
    if (state_ == State::UpgradeSent) events_->on_upgrade_sent();
  }

  // A session parked before its upgrade asks again and, when let, writes it.
  void resume_upgrade() noexcept {
    if (state_ == State::Connecting && upgrade_parked_) on_connected();
  }
  bool upgrade_parked() const noexcept { return state_ == State::Connecting && upgrade_parked_; }

  // One frame; false when not Open or when the send buffer has no room for it (the frame
  // is dropped and the session stays Open).
  bool send(uint8_t opcode, const void* data, std::size_t len) noexcept {
    if (state_ != State::Open) return false;
    if (corked_) {
      if (opcode == kWsText || opcode == kWsBinary) {
        if (len > tx_.space() || tx_.space() - len < kWsMaxFrameHeader) {
          flush();
          if (state_ != State::Open) return false;
        }
      } else {
        corked_ = false;  // a control frame goes out at once, with what waits before it
      }
    }
    if (!write_ws_frame(tx_, opcode, data, len, ws_mask_key(next_mask(mask_state_)))) return false;
    if (corked_) return true;
    flush();
    return state_ == State::Open;
  }

  void flush() noexcept {
    if (state_ == State::Closed || state_ == State::Idle) return;
    if constexpr (kTls) {
      // Records a blocked write left in the TLS layer go first, even with tx empty.
      const IoResult f = stream_.flush();
      if (f.failed()) {
        fail();
        return;
      }
      if (f.want_write) return;
    }
    while (tx_.unread() > 0) {
      const IoResult r = stream_.write(tx_.read_ptr(), tx_.unread());
      if (r.bytes > 0) tx_.read += static_cast<uint64_t>(r.bytes);
      if (tx_.read == tx_.write) tx_.read = tx_.write = 0;
      if (r.failed()) {
        fail();
        return;
      }
      if (r.would_block() || r.bytes <= 0) return;
    }
  }

  void cork() noexcept { corked_ = true; }
  void uncork() noexcept {
    corked_ = false;
    if (state_ == State::Open) flush();
  }

  // Graceful close: one close frame with the code and "client closing", then CloseSent;
  // data messages are still delivered until the server's close arrives.
  void close(uint16_t code) noexcept {
    if (state_ != State::Open) return;
    char payload[kWsMaxControlPayload];
    const std::size_t n =
        make_close_payload(std::span<char, kWsMaxControlPayload>(payload), code, kWsClientCloseReason);
    if (!write_ws_frame(tx_, kWsClose, payload, n, ws_mask_key(next_mask(mask_state_)))) return;
    state_ = State::CloseSent;
    flush();
  }

  // Unregister, close the socket, Closed, then on_dead; at most once.
  void fail() noexcept {
    if (state_ == State::Closed) return;
    shut();
    events_->on_dead();
  }

  // The same without telling anyone: the owner ends the session itself.
  void abort() noexcept {
    if (state_ != State::Closed) shut();
  }

  State state() const noexcept { return state_; }
  bool corked() const noexcept { return corked_; }
  bool registered() const noexcept { return registered_; }
  bool connected() const noexcept { return connected_; }
  int64_t last_read_ns() const noexcept { return last_read_ns_; }
  uint64_t max_message() const noexcept { return reader_.max_message; }
  const ByteBuffer& rx() const noexcept { return rx_; }
  const ByteBuffer& tx() const noexcept { return tx_; }
  Stream& stream() noexcept { return stream_; }

  static uint32_t next_mask(uint64_t& state) noexcept { return next_ws_mask(state); }

 private:
  int socket_fd() const noexcept {
    if constexpr (kTls) {
      return stream_.lower().fd;
    } else {
      return stream_.fd;
    }
  }

  bool drained() const noexcept {
    if constexpr (kTls) {
      return stream_.drained();
    } else {
      return stream_.short_read;
    }
  }

  void shut() noexcept {
    if (registered_) {
      reactor_->remove(socket_fd());
      registered_ = false;
    }
    if constexpr (kTls) {
      stream_.lower().close();
    } else {
      stream_.close();
    }
    state_ = State::Closed;
  }

  void read_upgrade_response() noexcept {
    for (;;) {
      ws_prepare_rx(rx_);
      if (rx_.space() == 0) {
        fail();
        return;
      }
      const IoResult r = stream_.read(rx_.write_ptr(), rx_.space());
      if (r.bytes > 0) {
        rx_.write += static_cast<uint64_t>(r.bytes);
        HttpResponseHead head;
        const int parsed = parse_http_head(rx_.unread(), rx_.read_ptr(), head);
        if (parsed == kHeadIncomplete) continue;
        if (parsed != kHeadComplete ||
            check_upgrade_response(head, std::string_view(accept_, kWsAcceptLength)) != nullptr) {
          fail();
          return;
        }
        state_ = State::Open;
        rx_.read += head.head_length;  // frames behind the 101 stay for the parser
        events_->on_open();
        if (state_ != State::Open && state_ != State::CloseSent) return;
        last_read_ns_ = Reactor::monotonic_ns();
        if (!parse_frames()) return;
        read_loop();
        return;
      }
      if (r.failed()) fail();
      return;
    }
  }

  void read_loop() noexcept {
    for (;;) {
      ws_prepare_rx(rx_);
      if (rx_.space() == 0) {
        if (state_ == State::Open) send_close_code(kWsCloseTooBig);
        fail();
        return;
      }
      const IoResult r = stream_.read(rx_.write_ptr(), rx_.space());
      if (r.bytes > 0) {
        rx_.write += static_cast<uint64_t>(r.bytes);
        last_read_ns_ = Reactor::monotonic_ns();
        if (!parse_frames() || state_ == State::Closed) return;
        // After a hang-up keep reading to the end of stream, which ends the session.
        if (!reactor_->event_has_hangup() && drained()) return;
        continue;
      }
      if (r.failed()) fail();
      return;
    }
  }

  // False when the session was closed meanwhile.
  bool parse_frames() noexcept {
    for (;;) {
      const WsReadEvent ev = reader_.next(rx_);
      switch (ev.kind) {
        case WsReadEvent::NeedMore:
          return true;
        case WsReadEvent::Error:
          if (state_ == State::Open) send_close_code(ev.code);
          fail();
          return false;
        case WsReadEvent::Control:
          on_control(ev.opcode, ev.data, ev.len);
          break;
        case WsReadEvent::Message:
          if (ev.opcode == kWsText) {
            events_->on_text(std::string_view(ev.data, ev.len), last_read_ns_);
          } else {
            events_->on_binary(reinterpret_cast<const uint8_t*>(ev.data), ev.len, last_read_ns_);
          }
          break;
      }
      if (state_ == State::Closed) return false;
    }
  }

  void on_control(uint8_t opcode, const char* data, uint64_t len) noexcept {
    if (state_ == State::Closed) return;
    if (opcode == kWsPing) {
      events_->on_heartbeat();
      if (state_ == State::Open) send(kWsPong, data, len);
    } else if (opcode == kWsPong) {
      events_->on_heartbeat();
    } else if (opcode == kWsClose) {
      if (state_ == State::Open) {
        const uint16_t code = len >= 2 ? static_cast<uint16_t>((static_cast<uint8_t>(data[0]) << 8) |
                                                               static_cast<uint8_t>(data[1]))
                                       : kWsCloseNormal;
        send_close_code(code);
      }
      fail();  // in CloseSent this ends a graceful close
    }
  }

  // A close frame whose payload is only the code.
  void send_close_code(uint16_t code) noexcept {
    const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    (void)send(kWsClose, payload, sizeof payload);
  }

  Reactor* reactor_;
  Stream stream_;
  Events* events_;
  ByteBuffer rx_;
  ByteBuffer tx_;
  WsReader reader_;
  uint64_t mask_state_ = 0;
  State state_ = State::Idle;
  bool registered_ = false;
  bool corked_ = false;
  bool connected_ = false;
  bool secure_ = false;
  uint16_t port_ = 0;
  int64_t last_read_ns_ = 0;
  char key_[kWsKeyLength] = {};
  char accept_[kWsAcceptLength] = {};
  std::string host_;
  std::string target_;
  std::string extra_headers_;
  std::function<std::string()> make_headers_;
  std::function<bool()> may_upgrade_;
  bool upgrade_parked_ = false;
};

}  // namespace quovix::net
