#include "sim/server/ws_server.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <type_traits>
#include <utility>

#include "quovix/log/logger.hpp"
#include "quovix/net/socket.hpp"
#include "quovix/net/tls_stream.hpp"
#include "sim/server/buffer_room.hpp"

namespace quovix::net {
namespace {

constexpr std::string_view kSwitching =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
constexpr uint64_t kCompactAtOrBelow = 65'535;
constexpr uint16_t kWsClosePolicy = 1008;
constexpr uint16_t kWsCloseInternalError = 1011;
// Kept free behind every other frame, so the close frame that ends a session always fits.
constexpr uint64_t kCloseReserve = 2 + kWsMaxControlPayload;

template <class S>
PlainStream& ws_socket_of(S& stream) noexcept {
  if constexpr (std::is_same_v<S, PlainStream>) {
    return stream;
  } else {
    return stream.lower();
  }
}

template <class S>
const PlainStream& ws_socket_of(const S& stream) noexcept {
  if constexpr (std::is_same_v<S, PlainStream>) {
    return stream;
  } else {
    return stream.lower();
  }
}

// A stream failure's kind as the handler sees it: syscall, closed or tls.
NetError kind_of(const IoResult& r) noexcept {
  return r.kind == NetError::closed || r.kind == NetError::tls ? r.kind : NetError::syscall;
}

}  // namespace

template <class S>
WsServerConnection<S>::WsServerConnection(Reactor& reactor, S stream, WsSessionHandler* handler, uint64_t id,
                                          std::string target, std::string_view key, const WsServerOptions& options,
                                          ClosedCallback on_closed)
    : reactor_(&reactor),
      stream_(std::move(stream)),
      handler_(handler),
      id_(id),
      target_(std::move(target)),
      query_pos_(std::min(target_.find('?'), target_.size())),
      on_closed_(std::move(on_closed)),
      recv_max_(options.recv_buffer_bytes),
      send_max_(options.send_buffer_bytes),
      read_budget_(options.read_budget_bytes),
      message_budget_(options.message_budget),
      initial_tx_(std::min(options.initial_buffer_bytes, send_max_)),
      budget_(options.budget),
      close_flush_ms_(options.close_flush_ms) {
  rx_.reallocate(std::min(options.initial_buffer_bytes, recv_max_), true);
  tx_.reallocate(initial_tx_, false);
  if (budget_ != nullptr) budget_->add_held(tx_.capacity);
  reader_.buffer = &rx_;
  reader_.buffer_limit = recv_max_;
  reader_.max_message = options.max_message_bytes;
  reader_.expect_masked = true;
  reader_.check_utf8 = options.validate_utf8;
  char k[kWsKeyLength] = {};
  std::memcpy(k, key.data(), std::min(key.size(), kWsKeyLength));
  ws_accept_key(std::span<const char, kWsKeyLength>(k, kWsKeyLength),
                std::span<char, kWsAcceptLength>(accept_key_, kWsAcceptLength));
}

template <class S>
WsServerConnection<S>::~WsServerConnection() {
  if (registered_) reactor_->remove(ws_socket_of(stream_).fd);
  reactor_->cancel_timer(resume_timer_);
  reactor_->cancel_timer(close_timer_);
  release_tx();
  if (counted_) budget_->close();
}

// The send buffer goes back, and with it its place in the budget.
template <class S>
void WsServerConnection<S>::release_tx() noexcept {
  if (budget_ != nullptr) {
    budget_->sub_queued(tx_.unread());
    budget_->sub_held(tx_.capacity);
  }
  tx_.release();
  front_left_ = 0;
}

template <class S>
int WsServerConnection<S>::fd() const noexcept {
  return ws_socket_of(stream_).fd;
}

template <class S>
void WsServerConnection<S>::start() {
  const uint64_t n = kSwitching.size() + kWsAcceptLength + 4;
  if (!room_for(n, false)) {  // a send buffer smaller than the 101 itself
    open_ = true;
    fail(NetError::overflow, "write failed");
    return;
  }
  char* p = tx_.write_ptr();
  std::memcpy(p, kSwitching.data(), kSwitching.size());
  std::memcpy(p + kSwitching.size(), accept_key_, kWsAcceptLength);
  std::memcpy(p + kSwitching.size() + kWsAcceptLength, "\r\n\r\n", 4);
  tx_.write += n;
  front_left_ = n;
  if (budget_ != nullptr) {
    budget_->add_queued(n);
    budget_->open();
    counted_ = true;
  }
  open_ = true;
  flush();
  if (!open_) return;
  guarded([this] { handler_->on_open(*this); });
  if (open_) read_path();
}

// ---- handler calls ------------------------------------------------------------------------

template <class S>
template <class F>
void WsServerConnection<S>::guarded(F&& call) {
  try {
    call();
  } catch (const std::exception& e) {
    handler_failed(e.what());
  } catch (...) {
    handler_failed("unknown exception");
  }
}

// A handler bug ends this session only: the client learns 1011, the handler its end.
template <class S>
void WsServerConnection<S>::handler_failed(const char* what) {
  QUOVIX_LOG_ERROR("ws: handler failed on session {} ({}): {}", id_, target_, what);
  if (!open_ || closing_) return;
  set_close(kWsCloseInternalError);
  end_after_close(NetError::invalid_state, "internal error");
}

template <class S>
void WsServerConnection<S>::tell_disconnect(NetError kind, std::string_view text) noexcept {
  told_ = true;
  try {
    handler_->on_disconnect(*this, kind, text);
  } catch (const std::exception& e) {
    QUOVIX_LOG_ERROR("ws: handler failed on disconnect of session {}: {}", id_, e.what());
  } catch (...) {
    QUOVIX_LOG_ERROR("ws: handler failed on disconnect of session {}: unknown exception", id_);
  }
}

template <class S>
void WsServerConnection<S>::frame_text(const char* data, uint64_t len) {
  ++counters_.messages_in;
  guarded([&] { handler_->on_text(*this, std::string_view(data, len)); });
}

template <class S>
void WsServerConnection<S>::frame_binary(const char* data, uint64_t len) {
  ++counters_.messages_in;
  guarded([&] { handler_->on_binary(*this, data, len); });
}

template <class S>
void WsServerConnection<S>::frame_ping(const char* data, uint64_t len) {
  ++counters_.messages_in;
  guarded([&] { handler_->on_ping(*this, data, len); });
  if (open_) queue_frame(kWsPong, true, data, len);
}

template <class S>
void WsServerConnection<S>::frame_pong(const char* data, uint64_t len) {
  ++counters_.messages_in;
  guarded([&] { handler_->on_pong(*this, data, len); });
}

template <class S>
void WsServerConnection<S>::frame_close(uint16_t code, std::string_view reason) {
  ++counters_.messages_in;
  // The answer goes ahead of the frames the client will no longer read.
  set_close(code == 1005 ? kWsCloseNormal : code);
  begin_closing();
  if (!open_ && told_) return;  // the answer's write failed: that end was told instead
  told_ = true;
  try {
    handler_->on_close(*this, code, reason);
  } catch (const std::exception& e) {
    QUOVIX_LOG_ERROR("ws: handler failed on close of session {}: {}", id_, e.what());
  } catch (...) {
    QUOVIX_LOG_ERROR("ws: handler failed on close of session {}: unknown exception", id_);
  }
  wait_for_close();
}

// ---- sending ---------------------------------------------------------------------------------

template <class S>
bool WsServerConnection<S>::queue_frame(uint8_t opcode, bool fin, const void* data, uint64_t len) {
  if (!open_ || closing_) return false;
  const uint64_t header = len <= 125 ? 2 : (len <= 65'535 ? 4 : 10);
  const uint64_t size = header + len;
  // The reserve kept behind every other frame holds a close frame whatever the share.
  if (!room_for(size + (opcode == kWsClose ? 0 : kCloseReserve), opcode != kWsClose)) {
    ++counters_.frames_dropped;
    if (opcode != kWsClose) overflow(size, budget_ != nullptr ? budget_->share(send_max_) : send_max_);
    return false;
  }
  auto* p = reinterpret_cast<unsigned char*>(tx_.write_ptr());
  p[0] = static_cast<unsigned char>((fin ? 0x80 : 0) | (opcode & 0x0F));
  if (len <= 125) {
    p[1] = static_cast<unsigned char>(len);
  } else if (len <= 65'535) {
    p[1] = 126;
    p[2] = static_cast<unsigned char>(len >> 8);
    p[3] = static_cast<unsigned char>(len);
  } else {
    p[1] = 127;
    for (int i = 0; i < 8; ++i) p[2 + i] = static_cast<unsigned char>(len >> (56 - 8 * i));
  }
  if (len != 0) std::memcpy(p + header, data, len);
  tx_.write += size;
  if (budget_ != nullptr) budget_->add_queued(size);
  ++counters_.frames_out;
  flush();
  return true;
}

// Unread frames stay within the buffer's limit and the session's share; one frame alone
// may pass the share. The buffer grows by doubling, never past the share.
template <class S>
bool WsServerConnection<S>::room_for(uint64_t bytes, bool within_share) {
  const uint64_t unread = tx_.unread();
  const uint64_t share = budget_ != nullptr && within_share ? budget_->share(send_max_) : send_max_;
  if (unread + bytes > send_max_ || (unread != 0 && unread + bytes > share)) return false;
  if (tx_.capacity - unread >= bytes) return make_room(tx_, bytes, tx_.capacity, false);
  const uint64_t before = tx_.capacity;
  const uint64_t cap = std::min(send_max_, std::max({unread + bytes, std::min(before * 2, share)}));
  if (!make_room(tx_, bytes, cap, false)) return false;
  if (budget_ != nullptr && tx_.capacity != before) {
    budget_->add_held(tx_.capacity);
    budget_->sub_held(before);
  }
  return true;
}

template <class S>
uint64_t WsServerConnection<S>::frame_size_at(uint64_t at) const noexcept {
  const auto* h = reinterpret_cast<const unsigned char*>(tx_.data + at);
  const uint64_t l7 = h[1] & 0x7F;
  uint64_t len = l7;
  uint64_t header = 2;
  if (l7 == 126) {
    len = (uint64_t{h[2]} << 8) | h[3];
    header = 4;
  } else if (l7 == 127) {
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | h[2 + i];
    header = 10;
  }
  return header + len;
}

template <class S>
void WsServerConnection<S>::consumed(uint64_t n) noexcept {
  if (budget_ != nullptr) budget_->sub_queued(n);
  // Walks the frame headers the bytes cross: our own frames, written whole and in order.
  uint64_t at = tx_.read;
  while (n > 0) {
    if (front_left_ == 0) front_left_ = frame_size_at(at);
    const uint64_t take = std::min(n, front_left_);
    front_left_ -= take;
    n -= take;
    at += take;
  }
  tx_.read = at;
}

// A frame that does not fit: dropping it would leave a gap in what the client reads, so
// the session ends instead. What the client has not been sent goes (but the rest of a frame
// the socket has partly taken), so the 1008 goes out alone and the memory comes back now.
template <class S>
void WsServerConnection<S>::overflow(uint64_t frame_bytes, uint64_t share) {
  if (frame_bytes + kCloseReserve > send_max_) {
    QUOVIX_LOG_WARN("ws: session {} ({}): a frame of {} bytes exceeds the send buffer of {} bytes; closing with 1008",
                    id_, target_, frame_bytes, send_max_);
  } else {
    QUOVIX_LOG_WARN("ws: session {} ({}): {} bytes unread by the client, its share is {} bytes; closing with 1008",
                    id_, target_, tx_.unread(), share);
  }
  if (budget_ != nullptr) budget_->count_ended();
  set_close(kWsClosePolicy);
  end_after_close(NetError::overflow, "send buffer full");
}

template <class S>
void WsServerConnection<S>::set_close(uint16_t code) noexcept {
  if (close_sent_) return;  // the handler's own close is queued: it goes after the frames before it
  close_sent_ = true;
  // Kept: the rest of the frame the socket is inside and, over TLS, every frame a record
  // OpenSSL could not finish reaches into, since its retry must offer those bytes again.
  uint64_t keep = front_left_;
  if constexpr (!std::is_same_v<S, PlainStream>) {
    const uint64_t held = stream_.pending_plaintext();
    uint64_t at = tx_.read + keep;
    while (keep < held && at < tx_.write) {
      const uint64_t size = frame_size_at(at);
      keep += size;
      at += size;
    }
  }
  const uint64_t dropped = tx_.unread() - std::min(keep, tx_.unread());
  if (dropped != 0) {
    if (budget_ != nullptr) budget_->sub_queued(dropped);
    tx_.write = tx_.read + keep;
  }
  close_frame_[0] = static_cast<unsigned char>(0x80 | kWsClose);
  close_frame_[1] = 2;
  close_frame_[2] = static_cast<unsigned char>(code >> 8);
  close_frame_[3] = static_cast<unsigned char>(code & 0xFF);
  close_len_ = 4;
  close_out_ = 0;
  ++counters_.frames_out;
}

template <class S>
void WsServerConnection<S>::begin_closing() {
  if (!open_) return;
  closing_ = true;
  // The buffer goes back at once. When the socket has taken part of a frame, its rest moves
  // to a buffer of its own size: a grown buffer would hold megabytes of dropped frames for
  // as long as the client does not read.
  if (tx_.unread() == 0) {
    leave_budget();
  } else if (tx_.capacity > std::max(tx_.unread(), initial_tx_)) {
    const uint64_t before = tx_.capacity;
    try {
      tx_.reallocate(std::max(tx_.unread(), initial_tx_), false);
      if (budget_ != nullptr) {
        budget_->sub_held(before);
        budget_->add_held(tx_.capacity);
      }
    } catch (const std::bad_alloc&) {
      // Kept as it is until the rest has gone.
    }
  }
  flush();
}

// The buffer goes back, and only then the others' shares grow: a closing session that still
// holds its buffer is one of the budget's sessions, so the memory they take stays within it.
template <class S>
void WsServerConnection<S>::leave_budget() noexcept {
  release_tx();
  if (counted_) {
    counted_ = false;
    budget_->close();
  }
}

template <class S>
void WsServerConnection<S>::wait_for_close() {
  if (!open_) return;
  try {
    close_timer_ = reactor_->schedule_after(int64_t{close_flush_ms_} * 1'000'000, [this] {
      close_timer_ = kNoTimer;
      if (open_) end();
    });
  } catch (const std::exception&) {
    end();  // no bound to wait with: close now
    return;
  }
  // What the client still sends is read and dropped, so its end of stream closes the
  // socket now and what is left unread does not turn the close into a reset.
  read_paused_ = false;
  yield();
}

template <class S>
void WsServerConnection<S>::end_after_close(NetError kind, std::string_view text) {
  begin_closing();
  if (!open_ && told_) return;  // the close frame's write failed, and that end was told
  tell_disconnect(kind, text);
  wait_for_close();
}

template <class S>
void WsServerConnection<S>::flush_close() {
  leave_budget();
  while (close_out_ < close_len_) {
    const IoResult r = stream_.write(close_frame_ + close_out_, close_len_ - close_out_);
    if (r.bytes > 0) {
      close_out_ = static_cast<uint8_t>(close_out_ + r.bytes);
      counters_.bytes_out += static_cast<uint64_t>(r.bytes);
    }
    if (r.failed()) {
      fail(kind_of(r), "write failed");
      return;
    }
    if (r.would_block()) return;  // the writable event comes back here
  }
  if constexpr (!std::is_same_v<S, PlainStream>) {
    const IoResult f = stream_.flush();
    if (f.failed()) {
      fail(kind_of(f), "flush failed");
      return;
    }
    if (f.want_write) return;
  }
  end();
}

template <class S>
void WsServerConnection<S>::flush() {
  if (!open_) return;
  if constexpr (!std::is_same_v<S, PlainStream>) {
    const IoResult f = stream_.flush();
    if (f.failed()) {
      fail(kind_of(f), "flush failed");
      return;
    }
    if (f.want_write) return;
  }
  while (tx_.read != tx_.write) {
    const IoResult r = stream_.write(tx_.read_ptr(), tx_.unread());
    if (r.bytes > 0) {
      consumed(static_cast<uint64_t>(r.bytes));
      counters_.bytes_out += static_cast<uint64_t>(r.bytes);
    }
    if (r.failed()) {
      fail(kind_of(r), "write failed");
      return;
    }
    if (r.would_block()) break;
  }
  if (tx_.read == tx_.write) {
    if (closing_) {
      flush_close();
      return;
    }
    tx_.read = tx_.write = 0;
    // Grown while the share was larger: what it held beyond the share goes back.
    if (budget_ != nullptr && tx_.capacity > initial_tx_ && tx_.capacity > budget_->share(send_max_)) {
      budget_->sub_held(tx_.capacity);
      tx_.release();
      try {
        tx_.reallocate(initial_tx_, false);
      } catch (const std::bad_alloc&) {
        // Left empty: the next frame's room_for grows it again, or ends the session.
      }
      budget_->add_held(tx_.capacity);
    }
  }
}

template <class S>
bool WsServerConnection<S>::send_text(std::string_view text) {
  return queue_frame(kWsText, true, text.data(), text.size());
}

template <class S>
bool WsServerConnection<S>::send_binary(const void* data, std::size_t len) {
  return queue_frame(kWsBinary, true, data, len);
}

template <class S>
bool WsServerConnection<S>::send_ping(const void* data, std::size_t len) {
  return queue_frame(kWsPing, true, data, len);
}

template <class S>
bool WsServerConnection<S>::send_frame(uint8_t opcode, bool fin, const void* data, std::size_t len) {
  return queue_frame(opcode, fin, data, len);
}

template <class S>
bool WsServerConnection<S>::close(uint16_t code, std::string_view reason) {
  if (!open_ || close_sent_) return false;
  char payload[kWsMaxControlPayload];
  std::size_t n = 0;
  if (2 + reason.size() <= kWsMaxControlPayload) {
    payload[0] = static_cast<char>(code >> 8);
    payload[1] = static_cast<char>(code & 0xFF);
    if (!reason.empty()) std::memcpy(payload + 2, reason.data(), reason.size());
    n = 2 + reason.size();
  }
  close_sent_ = true;
  return queue_frame(kWsClose, true, payload, n);
}

template <class S>
void WsServerConnection<S>::abort() {
  if (!open_) return;
  end();
}

// ---- reading and ending ------------------------------------------------------------------

template <class S>
void WsServerConnection<S>::on_readable() {
  if (open_) read_path();
}

template <class S>
void WsServerConnection<S>::on_writable() {
  if (!open_) return;
  flush();
  // The client read enough: its requests are read again, behind other ready work.
  if (open_ && read_paused_ && !closing_ && tx_.unread() <= send_max_ / 4) {
    read_paused_ = false;
    yield();
  }
}

template <class S>
void WsServerConnection<S>::on_error(int) {
  if (open_) fail(NetError::syscall, "socket error");
}

// Bounded: at most read_budget_ bytes and message_budget_ frames per pass, then the rest
// waits behind the other ready connections and timers.
template <class S>
void WsServerConnection<S>::read_path() {
  if (read_paused_) return;
  frames_this_pass_ = 0;
  if (reader_.held && !run_reader()) return;
  uint64_t read_bytes = 0;
  while (open_) {
    if (read_bytes >= read_budget_) {
      yield();
      return;
    }
    if (rx_.read == rx_.write) {
      rx_.read = rx_.write = 0;
    } else if (rx_.space() <= kCompactAtOrBelow && rx_.read != 0) {
      // The reader's offsets count from the read position, so they survive the move.
      const uint64_t n = rx_.unread();
      std::memmove(rx_.data, rx_.read_ptr(), n);
      rx_.read = 0;
      rx_.write = n;
    }
    if (rx_.space() == 0 &&
        (rx_.capacity >= recv_max_ || !make_room(rx_, std::min(rx_.capacity, recv_max_ - rx_.capacity), recv_max_, true))) {
      fail_with_close(kWsCloseTooBig, "message larger than receive buffer");
      return;
    }
    const IoResult r = stream_.read(rx_.write_ptr(), rx_.space());
    if (r.failed()) {
      if (r.kind == NetError::closed) {
        fail(NetError::closed, "eof");
      } else {
        fail(kind_of(r), "read failed");
      }
      return;
    }
    if (r.bytes <= 0) return;  // would block
    rx_.write += static_cast<uint64_t>(r.bytes);
    read_bytes += static_cast<uint64_t>(r.bytes);
    counters_.bytes_in += static_cast<uint64_t>(r.bytes);
    if (!run_reader()) return;
    // No stop on a short read: an end of stream that came with the last bytes brings no
    // new edge, so only EAGAIN (or the end itself) ends the loop.
  }
}

// False when the pass ends here: a violation, the end of the connection, or frames left
// for later (the budget is used, or the replies wait for the client to read).
template <class S>
bool WsServerConnection<S>::run_reader() {
  const CloseCheck verdict = reader_.read_frames(*this);
  if (verdict.code != kWsCloseNormal) {
    fail_with_close(verdict.code, verdict.reason);
    return false;
  }
  if (reader_.held) {
    if (!read_paused_) yield();
    return false;
  }
  return open_;
}

template <class S>
bool WsServerConnection<S>::frame_sink_hold() noexcept {
  if (!open_ || closing_) return false;  // what follows the end is only checked
  if (tx_.unread() >= send_max_ / 2) {
    read_paused_ = true;  // the writable event resumes once the client has read
    return true;
  }
  if (frames_this_pass_ >= message_budget_) return true;
  ++frames_this_pass_;
  return false;
}

template <class S>
void WsServerConnection<S>::yield() {
  if (resume_timer_ != kNoTimer || !open_) return;
  try {
    resume_timer_ = reactor_->add_timer(0, [this] {
      resume_timer_ = kNoTimer;
      if (open_) read_path();
    });
  } catch (const std::exception&) {
    fail(NetError::invalid_state, "cannot resume");
  }
}

template <class S>
void WsServerConnection<S>::end() {
  open_ = false;
  reactor_->cancel_timer(resume_timer_);
  resume_timer_ = kNoTimer;
  reactor_->cancel_timer(close_timer_);
  close_timer_ = kNoTimer;
  release_tx();  // never written again; the receive buffer may still be parsed
  if (counted_) {
    counted_ = false;
    budget_->close();
  }
  PlainStream& sock = ws_socket_of(stream_);
  if (registered_) {
    reactor_->remove(sock.fd);
    registered_ = false;
  }
  sock.close();
  if (on_closed_) on_closed_(*this);
}

template <class S>
void WsServerConnection<S>::fail(NetError kind, std::string_view text) {
  if (!open_) return;
  end();
  if (!told_) tell_disconnect(kind, text);  // a closing session's handler may have heard its end
}

template <class S>
void WsServerConnection<S>::fail_with_close(uint16_t code, std::string_view text) {
  if (!open_ || closing_) return;  // what follows a close is only checked
  set_close(code);
  end_after_close(code == kWsCloseTooBig ? NetError::overflow : NetError::protocol, text);
}

template class WsServerConnection<PlainStream>;
template class WsServerConnection<TlsStream<PlainStream>>;

}  // namespace quovix::net
