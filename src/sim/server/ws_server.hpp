#pragma once
// The simulator's WebSocket server session: an upgraded HTTP connection that reads the
// client's frames, hands messages and control frames to a WsSessionHandler and lets the
// handler send, close and abort through WsSession. Runs on the reactor thread; the HTTP
// server owns every connection and destroys it only from its reap task, so a closed
// session stays valid until the current callback has returned.
//
// S is PlainStream or TlsStream<PlainStream>; both are instantiated in ws_server.cpp.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "quovix/net/byte_buffer.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/net_error.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/net/ws_codec.hpp"
#include "sim/server/ws_frame_reader.hpp"
#include "sim/server/ws_queue_budget.hpp"

namespace quovix::net {

struct WsSessionCounters {
  uint64_t messages_in = 0;     // data messages and control frames received while open
  uint64_t frames_out = 0;      // frames queued, pongs and close frames included
  uint64_t bytes_in = 0;        // from the socket, or decrypted by TLS
  uint64_t bytes_out = 0;       // to the socket, or plaintext taken by TLS; the 101 too
  uint64_t frames_dropped = 0;  // refused, or queued and dropped, when the session ended for room
};

// What a handler may do with a session. Sending, close and abort are refused (false, or
// nothing) once the session is closed. A frame that does not fit in the send buffer, or
// would take the session's unread frames past its share of the server's budget, is refused
// (false) and ends the session at once: the unsent frames are dropped (but the rest of one
// the socket has partly taken, so the close frame never lands inside a frame) and a close
// frame with 1008 is sent alone. A client's close, and a violation, are answered the same
// way, ahead of the frames the client will not read. The handler hears the end at once and
// nothing more is queued; the socket closes once it has taken the close frame, or after
// close_flush_ms when the client does not read.
class WsSession {
 public:
  virtual ~WsSession() = default;
  virtual bool send_text(std::string_view text) = 0;
  virtual bool send_binary(const void* data, std::size_t len) = 0;
  // The payload must stay within 125 bytes; not checked.
  virtual bool send_ping(const void* data, std::size_t len) = 0;
  // Queues a close frame (code and reason; no payload when they exceed 125 bytes) and
  // waits for the client's; false when one was already sent.
  virtual bool close(uint16_t code, std::string_view reason) = 0;
  // Any opcode and FIN bit; their validity is the caller's.
  virtual bool send_frame(uint8_t opcode, bool fin, const void* data, std::size_t len) = 0;
  // Ends at once: no close frame, queued bytes dropped, the handler is not told.
  virtual void abort() = 0;
  virtual uint64_t id() const = 0;
  virtual std::string_view path() const = 0;
  virtual std::string_view query() const = 0;
  virtual bool is_open() const = 0;
  virtual const WsSessionCounters& counters() const = 0;
};

// The exchange core's side. The session reference is borrowed: it must not be kept after
// on_close or on_disconnect. Message views live only during the call. At most one of
// on_close and on_disconnect per session, none after abort. A call that throws ends that
// session with close 1011 and on_disconnect(invalid_state, "internal error").
class WsSessionHandler {
 public:
  virtual ~WsSessionHandler() = default;
  virtual bool accepts(std::string_view path) = 0;
  virtual bool accepts(std::string_view path, std::string_view /*query*/, std::span<const HttpHeader> /*headers*/) {
    return accepts(path);
  }
  virtual void on_open(WsSession& session) = 0;
  virtual void on_text(WsSession& session, std::string_view text) = 0;
  virtual void on_binary(WsSession& session, const char* data, std::size_t len) = 0;
  virtual void on_ping(WsSession& session, const char* data, std::size_t len) = 0;
  virtual void on_pong(WsSession& session, const char* data, std::size_t len) = 0;
  virtual void on_close(WsSession& session, uint16_t code, std::string_view reason) = 0;
  virtual void on_disconnect(WsSession& session, NetError kind, std::string_view text) = 0;
};

struct WsServerOptions {
  // The most each buffer grows to, from initial_buffer_bytes.
  uint64_t recv_buffer_bytes = 262'144;
  uint64_t send_buffer_bytes = 4'194'304;
  uint64_t max_message_bytes = 262'130;
  bool validate_utf8 = true;
  uint64_t initial_buffer_bytes = 4'096;
  // Bytes read and frames handled per readiness event before the session yields.
  uint64_t read_budget_bytes = 65'536;
  uint32_t message_budget = 16;
  // Shared by every session of the simulator; not owned. Null: only the buffer's limit.
  WsQueueBudget* budget = nullptr;
  // How long a close frame the client does not read keeps its socket open.
  uint32_t close_flush_ms = 3'000;
};

template <class S>
class WsServerConnection final : public IoHandler, public WsSession, private WsFrameSink {
 public:
  using ClosedCallback = std::function<void(WsServerConnection&)>;

  // Allocates both buffers (std::bad_alloc) and computes the accept value of the client's
  // 24-character key. Not registered and not open until the upgrade starts it.
  WsServerConnection(Reactor& reactor, S stream, WsSessionHandler* handler, uint64_t id, std::string target,
                     std::string_view key, const WsServerOptions& options, ClosedCallback on_closed);
  ~WsServerConnection() override;
  WsServerConnection(const WsServerConnection&) = delete;
  WsServerConnection& operator=(const WsServerConnection&) = delete;

  // The upgrade's last steps, after the reactor took the socket: queue the 101, open,
  // flush, tell the handler on_open, then read what already waits on the socket.
  void mark_registered() noexcept { registered_ = true; }
  void start();
  int fd() const noexcept;

  void on_readable() override;
  void on_writable() override;
  void on_error(int err) override;

  bool send_text(std::string_view text) override;
  bool send_binary(const void* data, std::size_t len) override;
  bool send_ping(const void* data, std::size_t len) override;
  bool close(uint16_t code, std::string_view reason) override;
  bool send_frame(uint8_t opcode, bool fin, const void* data, std::size_t len) override;
  void abort() override;
  uint64_t id() const override { return id_; }
  std::string_view path() const override { return std::string_view(target_).substr(0, query_pos_); }
  std::string_view query() const override {
    return query_pos_ < target_.size() ? std::string_view(target_).substr(query_pos_ + 1) : std::string_view();
  }
  // Closed to the handler from the moment its end is told; the socket may still be sending
  // the close frame (ended() is false until it closes).
  bool is_open() const override { return open_ && !closing_; }
  bool ended() const noexcept { return !open_; }
  const WsSessionCounters& counters() const override { return counters_; }

  std::string_view accept_key() const noexcept { return std::string_view(accept_key_, kWsAcceptLength); }
  // Bytes queued and not yet taken by the socket (or TLS).
  uint64_t queued_bytes() const noexcept { return tx_.unread(); }

 private:
  // A closing session only checks what the client still sends.
  bool frame_sink_open() const noexcept override { return open_ && !closing_; }
  void frame_text(const char* data, uint64_t len) override;
  void frame_binary(const char* data, uint64_t len) override;
  void frame_ping(const char* data, uint64_t len) override;
  void frame_pong(const char* data, uint64_t len) override;
  void frame_close(uint16_t code, std::string_view reason) override;
  bool frame_sink_hold() noexcept override;

  bool queue_frame(uint8_t opcode, bool fin, const void* data, uint64_t len);
  // Drops the frames the socket has not started on and sets the close frame that goes
  // after the rest of the one under way. Nothing when a close frame was sent already.
  void set_close(uint16_t code) noexcept;
  // The session queues nothing more and sends what is left as far as the socket takes it;
  // its buffer goes back unless a frame under way still holds it.
  void begin_closing();
  // The socket closes once the queue and the close frame have gone, or after close_flush_ms.
  void wait_for_close();
  void leave_budget() noexcept;
  // Both, with the handler told the end between them.
  void end_after_close(NetError kind, std::string_view text);
  // The queue is empty: sends the close frame, then ends once it (and TLS's last record)
  // has gone.
  void flush_close();
  // Room for a frame of this many bytes behind the unread ones, within the limit and the
  // share; false when there is none.
  bool room_for(uint64_t bytes, bool within_share);
  void overflow(uint64_t frame_bytes, uint64_t share);
  // The socket took n more bytes from the front of the queue.
  void consumed(uint64_t n) noexcept;
  // The size, header included, of the queued frame that starts at byte at of the buffer.
  uint64_t frame_size_at(uint64_t at) const noexcept;
  void release_tx() noexcept;
  void flush();
  void read_path();
  bool run_reader();
  void yield();
  void end();
  void fail(NetError kind, std::string_view text);
  void fail_with_close(uint16_t code, std::string_view text);
  void tell_disconnect(NetError kind, std::string_view text) noexcept;
  void handler_failed(const char* what);
  template <class F>
  void guarded(F&& call);

  Reactor* reactor_;
  S stream_;
  WsSessionHandler* handler_;
  uint64_t id_;
  std::string target_;
  std::size_t query_pos_;
  ByteBuffer rx_;
  ByteBuffer tx_;
  WsFrameReader reader_;
  WsSessionCounters counters_;
  char accept_key_[kWsAcceptLength];
  ClosedCallback on_closed_;
  uint64_t recv_max_;
  uint64_t send_max_;
  uint64_t read_budget_;
  uint32_t message_budget_;
  uint64_t initial_tx_;
  WsQueueBudget* budget_;
  uint32_t frames_this_pass_ = 0;
  TimerId resume_timer_ = kNoTimer;
  TimerId close_timer_ = kNoTimer;
  uint32_t close_flush_ms_;
  // Unsent bytes of a frame the socket has taken part of (the 101 counts as one, and stays
  // until sent); 0 when the queue starts at a frame's first byte. Where the queue may be
  // cut without leaving the client half a frame.
  uint64_t front_left_ = 0;
  bool registered_ = false;
  bool open_ = false;
  bool counted_ = false;  // one of the budget's open sessions
  bool close_sent_ = false;
  bool read_paused_ = false;  // unsent replies piled up: the client has to read first
  bool closing_ = false;      // nothing more is queued; the close frame waits for the socket
  bool told_ = false;         // the handler heard on_close or on_disconnect
  // The close frame that ends a session, kept here rather than in the queue, so the queue's
  // buffer goes back at the end as on any close. close_out_ of close_len_ bytes are sent.
  uint8_t close_len_ = 0;
  uint8_t close_out_ = 0;
  unsigned char close_frame_[4] = {};
};

}  // namespace quovix::net
