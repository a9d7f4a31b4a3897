#include "quovix/net/http_client.hpp"

#include <cstring>
#include <utility>

#include "quovix/net/http_request.hpp"

namespace quovix::net {

namespace {

constexpr std::string_view kConnectFailed = "connect failed";
constexpr std::string_view kTlsHandshakeFailed = "tls handshake failed";
constexpr std::string_view kConnectTimedOut = "connect timed out";
constexpr std::string_view kRequestTimedOut = "request timed out";
constexpr std::string_view kTargetWithdrawn = "request target withdrawn";
constexpr std::string_view kTargetRefused = "request target holds CR or LF";
constexpr std::string_view kHeadersRefused = "request headers are not whole lines";
constexpr std::string_view kSendOverflow = "request exceeds send buffer";
constexpr std::string_view kWriteFailed = "write failed";
constexpr std::string_view kFlushFailed = "flush failed";
constexpr std::string_view kReadFailed = "read failed";
constexpr std::string_view kRecvOverflow = "response exceeds receive buffer";
constexpr std::string_view kUnsolicited = "unsolicited response bytes";
constexpr std::string_view kServerClosed = "server closed the connection";
constexpr std::string_view kConnectionClosed = "connection closed";
constexpr std::string_view kSocketError = "socket error";
constexpr std::string_view kClosed = "closed";
constexpr std::string_view kNoTimerSlot = "too many reactor timers";

HttpResponse failure(NetError kind, std::string_view message) noexcept {
  HttpResponse r;
  r.status = 0;
  r.error = kind;
  r.error_text = message;
  return r;
}

void compact(ByteBuffer& b) noexcept {
  const uint64_t unread = b.unread();
  if (unread != 0 && b.read != 0) std::memmove(b.data, b.data + b.read, unread);
  b.read = 0;
  b.write = unread;
}

}  // namespace

template <class Stream>
HttpClient<Stream>::HttpClient(Reactor& reactor, Stream stream, std::string host, uint16_t port,
                               uint64_t recv_buffer_size, uint64_t send_buffer_size,
                               uint32_t timeout_ms, uint64_t max_pending, bool prefault)
    : reactor_(&reactor),
      stream_(std::move(stream)),
      host_(std::move(host)),
      port_(port),
      recv_size_(recv_buffer_size),
      send_size_(send_buffer_size),
      timeout_ms_(timeout_ms),
      max_pending_(max_pending) {
  if (prefault) {
    rx_.init_padded(recv_size_);
    tx_.init(send_size_);
  } else {
    rx_.init_padded_untouched(recv_size_);
    tx_.init_padded_untouched(send_size_);
  }
}

template <class Stream>
HttpClient<Stream>::~HttpClient() {
  fail(NetError::canceled, kClosed);
}

template <class Stream>
int HttpClient<Stream>::fd() const noexcept {
  if constexpr (kTls) {
    return stream_.lower().fd;
  } else {
    return stream_.fd;
  }
}

template <class Stream>
bool HttpClient<Stream>::start() {
  if (state_ != State::Idle) return false;
  if (!reactor_->add(fd(), this, Interest::read_write)) return false;
  registered_ = true;
  state_ = State::Connecting;
  progress_connect();
  if (state_ == State::Connecting) (void)arm_timer(true);
  return true;
}

template <class Stream>
void HttpClient<Stream>::progress_connect() {
  if constexpr (kTls) {
    const IoResult r = stream_.handshake();
    if (r.failed()) {
      fail(r.kind, r.kind == NetError::tls ? kTlsHandshakeFailed : kConnectFailed);
      return;
    }
    // want_write after completion only means the last handshake bytes wait to leave;
    // write_out flushes them before the first request.
    if (!r.complete() && !stream_.handshake_complete()) return;
  } else {
    if (stream_.fd < 0) {
      fail(NetError::invalid_state, kConnectFailed);
      return;
    }
    if (stream_.connecting) {
      const IoResult r = stream_.finish_connect();
      if (r.failed()) {
        fail(r.kind, kConnectFailed);
        return;
      }
      if (r.would_block()) return;
    } else if (const IoResult r = stream_.finish_connect(); !r.complete()) {
      // The owner's connect ended at once: only the socket tells success from failure.
      fail(r.failed() ? r.kind : NetError::syscall, kConnectFailed);
      return;
    }
  }
  on_connected();
}

template <class Stream>
void HttpClient<Stream>::on_connected() {
  cancel_timer();
  state_ = State::Connected;
  send_pending();
}

template <class Stream>
bool HttpClient<Stream>::arm_timer(bool connect_timer) {
  const int64_t delay = static_cast<int64_t>(timeout_ms_) * 1000000;
  try {
    if (connect_timer) {
      timer_ = reactor_->schedule_after(delay, [this] { on_connect_timeout(); });
    } else {
      timer_ = reactor_->schedule_after(delay, [this] { on_request_timeout(); });
    }
  } catch (...) {
    // A request without its timer could wait forever: end the client instead of throwing
    // out of the reactor's callback.
    timer_ = kNoTimer;
    fail(NetError::overflow, kNoTimerSlot);
    return false;
  }
  return true;
}

template <class Stream>
void HttpClient<Stream>::cancel_timer() noexcept {
  if (timer_ != kNoTimer) {
    reactor_->cancel_timer(timer_);
    timer_ = kNoTimer;
  }
}

template <class Stream>
void HttpClient<Stream>::on_connect_timeout() {
  ++timeouts_;
  timer_ = kNoTimer;
  fail(NetError::timeout, kConnectTimedOut);
}

template <class Stream>
void HttpClient<Stream>::on_request_timeout() {
  ++timeouts_;
  timer_ = kNoTimer;
  if (state_ == State::Failed) return;
  shut_down();
  bool first = true;
  HttpResponse resp = failure(NetError::timeout, kRequestTimedOut);
  while (count_ != 0) {
    bool sent = false;
    const Callback callback = pop_front(sent);
    ++failed_;
    resp.error = first ? NetError::timeout : NetError::canceled;
    resp.written = sent;
    first = false;
    callback(resp);
  }
}

template <class Stream>
void HttpClient<Stream>::shut_down() noexcept {
  state_ = State::Failed;
  cancel_timer();
  if (registered_) {
    reactor_->remove(fd());
    registered_ = false;
  }
  if constexpr (kTls) {
    stream_.lower().close();
  } else {
    stream_.close();
  }
  in_flight_ = false;
}

template <class Stream>
void HttpClient<Stream>::fail(NetError kind, std::string_view message) {
  if (state_ == State::Failed) return;
  shut_down();
  // Callbacks cannot add to the queue now (enqueue refuses a failed client), so it is
  // emptied from the front without moving it elsewhere.
  HttpResponse resp = failure(kind, message);
  while (count_ != 0) {
    bool sent = false;
    const Callback callback = pop_front(sent);
    ++failed_;
    resp.written = sent;
    callback(resp);
  }
}

template <class Stream>
bool HttpClient<Stream>::write_request(std::string& dst, std::string_view method,
                                       std::string_view target, std::string_view headers,
                                       std::string_view body) const {
  return write_http_request(dst, method, target, headers, body, host_, port_, tls_);
}

template <class Stream>
typename HttpClient<Stream>::PendingRequest& HttpClient<Stream>::next_slot() {
  if (count_ == slots_.size()) {
    // Full: a larger ring with the queue from its start (a callback may enqueue while the
    // queue is being emptied, so nothing holds a slot across this).
    std::vector<PendingRequest> grown(slots_.empty() ? 4 : 2 * slots_.size());
    for (std::size_t i = 0; i < count_; ++i) {
      grown[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    }
    slots_ = std::move(grown);
    head_ = 0;
  }
  return slots_[(head_ + count_) % slots_.size()];
}

template <class Stream>
bool HttpClient<Stream>::push() {
  ++count_;
  ++queued_;
  if (state_ == State::Connected) send_pending();
  return true;
}

template <class Stream>
typename HttpClient<Stream>::Callback HttpClient<Stream>::pop_front(bool& sent) noexcept {
  PendingRequest& r = slots_[head_];
  Callback callback = std::move(r.callback);
  sent = r.sent;
  r.callback = nullptr;
  r.target_writer = nullptr;
  r.header_writer = nullptr;
  r.wire.clear();
  r.method.clear();
  r.target.clear();
  r.headers.clear();
  r.body.clear();
  r.head = false;
  r.sent = false;
  head_ = (head_ + 1) % slots_.size();
  --count_;
  return callback;
}

template <class Stream>
bool HttpClient<Stream>::enqueue(std::string_view method, std::string_view target,
                                 std::string_view headers, std::string_view body,
                                 Callback callback) {
  if (state_ == State::Failed || count_ >= max_pending_ || !callback) return false;
  PendingRequest& r = next_slot();
  if (!write_request(r.wire, method, target, headers, body)) {
    r.wire.clear();
    return false;
  }
  r.callback = std::move(callback);
  r.head = method == "HEAD";
  return push();
}

template <class Stream>
bool HttpClient<Stream>::enqueue(std::string_view method, std::string_view target,
                                 HttpTargetWriter writer, std::string_view headers,
                                 std::string_view body, Callback callback) {
  if (state_ == State::Failed || count_ >= max_pending_ || !callback || !writer) return false;
  // Everything but the target can be checked now; the target is checked when written.
  if (!http_text_safe(method) || !http_text_safe(host_) || !http_header_lines_safe(headers)) {
    return false;
  }
  // Complete before push: push may send it at once.
  PendingRequest& r = next_slot();
  r.callback = std::move(callback);
  r.target_writer = std::move(writer);
  r.method.assign(method);
  r.target.assign(target);
  r.headers.assign(headers);
  r.body.assign(body);
  r.head = method == "HEAD";
  return push();
}

template <class Stream>
bool HttpClient<Stream>::enqueue(std::string_view method, std::string_view target,
                                 HttpHeaderWriter writer, std::string_view body,
                                 Callback callback) {
  if (state_ == State::Failed || count_ >= max_pending_ || !callback || !writer) return false;
  if (!http_text_safe(method) || !http_text_safe(host_) || !http_text_safe(target)) return false;
  PendingRequest& r = next_slot();
  r.callback = std::move(callback);
  r.header_writer = std::move(writer);
  r.method.assign(method);
  r.target.assign(target);
  r.body.assign(body);
  r.head = method == "HEAD";
  return push();
}

template <class Stream>
void HttpClient<Stream>::complete_front_alone(NetError kind, std::string_view message) {
  bool sent = false;
  const Callback callback = pop_front(sent);
  HttpResponse resp = failure(kind, message);
  resp.written = sent;
  callback(resp);
}

template <class Stream>
bool HttpClient<Stream>::write_front() {
  {
    PendingRequest& r = slots_[head_];
    out_method_.swap(r.method);
    out_target_.swap(r.target);
    out_headers_.swap(r.headers);
    out_body_.swap(r.body);
  }
  // Emptied after, their room kept: the slot has the ones it was swapped for, so every
  // text keeps the room it has grown to.
  struct Return {
    HttpClient& c;
    ~Return() {
      c.out_method_.clear();
      c.out_target_.clear();
      c.out_headers_.clear();
      c.out_body_.clear();
    }
  } back{*this};
  bool ok = true;
  bool by_target = false;
  {
    PendingRequest& r = slots_[head_];
    if (r.target_writer) {
      const HttpTargetWriter writer = std::move(r.target_writer);
      r.target_writer = nullptr;
      by_target = true;
      ok = writer(out_target_) && !out_target_.empty();
    } else if (r.header_writer) {
      const HttpHeaderWriter writer = std::move(r.header_writer);
      r.header_writer = nullptr;
      ok = writer(out_headers_, OutgoingHttpRequest{out_method_, out_target_, out_body_}) &&
           !out_headers_.empty();
    }
  }
  // A writer that ended the client has had its request completed by fail.
  if (state_ != State::Connected || count_ == 0) return false;
  if (!ok) {
    complete_front_alone(NetError::canceled, kTargetWithdrawn);
    return false;
  }
  if (!by_target && !http_header_lines_safe(out_headers_)) {
    complete_front_alone(NetError::protocol, kHeadersRefused);
    return false;
  }
  PendingRequest& front = slots_[head_];
  if (!write_request(front.wire, out_method_, out_target_, out_headers_, out_body_)) {
    complete_front_alone(NetError::protocol, kTargetRefused);
    return false;
  }
  return true;
}

template <class Stream>
void HttpClient<Stream>::send_pending() {
  // A writer or a callback run from this loop may enqueue; the loop picks that up itself.
  if (sending_) return;
  sending_ = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{sending_};
  while (!in_flight_ && !closing_ && count_ != 0 && state_ == State::Connected) {
    PendingRequest& r = slots_[head_];
    if (r.target_writer || r.header_writer) {
      if (!write_front()) {
        if (state_ != State::Connected) return;
        continue;
      }
    }
    PendingRequest& front = slots_[head_];
    const uint64_t n = front.wire.size();
    if (n > tx_.space()) {
      if (n > tx_.space() + tx_.read) {
        complete_front_alone(NetError::overflow, kSendOverflow);
        continue;
      }
      compact(tx_);
    }
    std::memcpy(tx_.write_ptr(), front.wire.data(), n);
    tx_.write += n;
    front.sent = true;
    in_flight_ = true;
    reader_.reset(front.head);
    if (!arm_timer(false)) return;
    write_out();
    return;
  }
}

template <class Stream>
void HttpClient<Stream>::write_out() {
  if constexpr (kTls) {
    const IoResult f = stream_.flush();
    if (f.failed()) {
      fail(f.kind, kFlushFailed);
      return;
    }
  }
  while (tx_.unread() != 0) {
    const IoResult r = stream_.write(tx_.read_ptr(), tx_.unread());
    if (r.bytes > 0) tx_.read += static_cast<uint64_t>(r.bytes);
    if (r.failed()) {
      fail(r.kind, kWriteFailed);
      return;
    }
    if (r.would_block()) break;
  }
  if (tx_.unread() == 0) {
    tx_.read = 0;
    tx_.write = 0;
  }
}

template <class Stream>
void HttpClient<Stream>::on_writable() {
  if (state_ == State::Connecting) {
    progress_connect();
  } else if (state_ == State::Connected) {
    write_out();
  }
}

template <class Stream>
void HttpClient<Stream>::on_readable() {
  if (state_ == State::Connecting) {
    progress_connect();
  } else if (state_ == State::Connected) {
    read_loop();
  }
}

template <class Stream>
void HttpClient<Stream>::on_error(int) {
  fail(NetError::syscall, kSocketError);
}

template <class Stream>
void HttpClient<Stream>::read_loop() {
  while (state_ == State::Connected) {
    if (rx_.unread() == 0) {
      rx_.read = 0;
      rx_.write = 0;
    } else if (rx_.read > 0 && rx_.space() < kCompactBelow) {
      compact(rx_);
    }
    if (rx_.space() == 0) {
      fail(NetError::overflow, kRecvOverflow);
      return;
    }
    const IoResult r = stream_.read(rx_.write_ptr(), rx_.space());
    if (r.bytes > 0) {
      rx_.write += static_cast<uint64_t>(r.bytes);
      if (!read_responses()) return;
      continue;
    }
    if (r.closed) {
      on_peer_closed();
      return;
    }
    if (r.failed()) {
      fail(r.kind, kReadFailed);
      return;
    }
    return;  // would block
  }
}

template <class Stream>
bool HttpClient<Stream>::read_responses() {
  if (!in_flight_) {
    if (rx_.unread() != 0) fail(NetError::protocol, kUnsolicited);
    return false;
  }
  HttpResponse response;
  uint64_t consumed = 0;
  const int r = reader_.read(rx_, response, consumed);
  if (r == ResponseReader::kNeedMore) return true;
  if (r == ResponseReader::kError) {
    fail(NetError::protocol, reader_.error);
    return false;
  }
  deliver(response, consumed);
  return state_ == State::Connected;
}

template <class Stream>
void HttpClient<Stream>::deliver(HttpResponse& response, uint64_t consumed) {
  cancel_timer();
  ++completed_;
  in_flight_ = false;
  response.received_ns = Reactor::monotonic_ns();
  // Read before the callback: a request it queues resets the reader.
  const bool close_after = reader_.close_after;
  closing_ = close_after;
  {
    bool sent = false;
    const Callback callback = pop_front(sent);
    response.written = true;
    callback(response);
  }
  rx_.read += consumed;
  if (close_after) {
    fail(NetError::closed, kServerClosed);
    return;
  }
  if (state_ != State::Connected) return;
  // Bytes behind a complete response answer no request: handing them to the next one
  // would pair it with a response it never got.
  if (rx_.unread() != 0) {
    fail(NetError::protocol, kUnsolicited);
    return;
  }
  send_pending();
}

template <class Stream>
void HttpClient<Stream>::on_peer_closed() {
  if (in_flight_ && reader_.state == ResponseReader::UntilClose) {
    HttpResponse response;
    uint64_t consumed = 0;
    if (reader_.finish(rx_, response, consumed) == ResponseReader::kComplete) {
      deliver(response, consumed);
    }
  }
  fail(NetError::closed, kConnectionClosed);
}

template class HttpClient<PlainStream>;
template class HttpClient<TlsStream<PlainStream>>;

}  // namespace quovix::net
