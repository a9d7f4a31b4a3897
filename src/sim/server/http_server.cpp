#include "sim/server/http_server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "quovix/core/text.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/byte_buffer.hpp"
#include "quovix/net/tls_stream.hpp"
#include "sim/server/buffer_room.hpp"
#include "sim/server/http_framing.hpp"

namespace quovix::net {
namespace {

constexpr char kTooManyConnections[] =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 20\r\n"
    "Connection: close\r\n\r\ntoo many connections";

std::string_view trim_blanks(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A comma-separated header value holds the token (trimmed, any case).
bool has_token(std::string_view list, std::string_view token) noexcept {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    if (iequals(trim_blanks(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

template <class S>
PlainStream& socket_of(S& stream) noexcept {
  if constexpr (std::is_same_v<S, PlainStream>) {
    return stream;
  } else {
    return stream.lower();
  }
}

// Routes and upgrades go by the origin form; an absolute-form target carries it too.
void to_origin_form(HttpRequestHead& head) noexcept {
  std::string_view authority, path, query;
  if (absolute_target(head.target, authority, path, query)) {
    head.path = path;
    head.query = query;
  }
}

char* put(char* p, std::string_view s) noexcept {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

}  // namespace

std::string_view http_reason(int32_t status) noexcept {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 418: return "I'm a teapot";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

uint32_t kernel_somaxconn(const char* path) noexcept {
  constexpr uint32_t kDefault = 4'096;
  std::FILE* f = std::fopen(path, "re");
  if (f == nullptr) return kDefault;
  unsigned long n = 0;
  const int got = std::fscanf(f, "%lu", &n);
  std::fclose(f);
  if (got != 1 || n == 0 || n > INT32_MAX) return kDefault;
  return static_cast<uint32_t>(n);
}

PlainStream listen_tcp(const Endpoint& endpoint, uint32_t backlog) noexcept {
  if (backlog == 0) backlog = kernel_somaxconn();
  const int queue = static_cast<int>(std::min<uint32_t>(backlog, INT32_MAX));
  PlainStream out;
  const int fd = ::socket(endpoint.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    out.last_errno = errno;
    return out;
  }
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) out.last_errno = errno;
  if (::bind(fd, endpoint.sockaddr_ptr(), endpoint.len) != 0 || ::listen(fd, queue) != 0) {
    const int err = errno;
    ::close(fd);
    out.last_errno = err;
    errno = err;
    return out;
  }
  out.fd = fd;
  return out;
}

// ---- one connection ---------------------------------------------------------------------

namespace {

constexpr int64_t kNever = INT64_MAX;
constexpr int64_t ms_to_ns(uint32_t ms) noexcept { return int64_t{ms} * 1'000'000; }

}  // namespace

template <class S>
class HttpServer<S>::HttpConn final : public IoHandler {
 public:
  static constexpr bool kTls = !std::is_same_v<S, PlainStream>;

  HttpConn(HttpServer* server, S stream, uint64_t id, bool refusal)
      : server_(server), stream_(std::move(stream)), id_(id), refusal_(refusal) {
    const HttpServerLimits& l = server->limits_;
    rx_.reallocate(std::min(l.initial_buffer_bytes, l.recv_buffer_bytes), true);
    tx_.reallocate(std::min(l.initial_buffer_bytes, l.send_buffer_bytes), false);
    if (refusal_) ++server_->refusals_;
  }
  ~HttpConn() override {
    if (registered_) server_->reactor_.remove(socket_of(stream_).fd);
    cancel_timers();
    HttpServer::unlink(*this);
    if (refusal_) --server_->refusals_;
  }

  void on_readable() override { pump(); }
  void on_writable() override { pump(); }
  void on_error(int) override {
    if (open_) close();
  }

  int fd() noexcept { return socket_of(stream_).fd; }
  bool open() const noexcept { return open_; }
  // After the reactor took the socket: the deadlines start, then what already waits is read.
  void start() {
    registered_ = true;
    accepted_ns_ = last_active_ns_ = Reactor::monotonic_ns();
    if (!refusal_) HttpServer::link_back(server_->fresh_, *this);
    arm_deadline(next_deadline());
    pump();
  }

 private:
  enum class Step { more, stop, yield };

  void pump();
  void serve();
  Step process(uint32_t& handled);
  int64_t read_some();
  bool send_response(HttpServerResponse& reply, bool close_after, bool head_only);
  bool send_pending();
  void send_error(int32_t status, std::string_view text);
  // The interim 100 of a request that asked for it, once, before its body is read.
  void send_continue();
  // Forgets the framing of the request just taken, for the next one.
  void next_request() noexcept {
    scan_ = {};
    head_bytes_ = 0;
    framed_ = false;
    chunks_ = {};
    continue_sent_ = false;
  }
  void flush();
  void finish_close();
  void close() noexcept;
  void upgrade(const HttpRequestHead& head);
  void yield();
  int64_t next_deadline() const noexcept;
  void arm_deadline(int64_t at) noexcept;
  void on_deadline();
  void cancel_timers() noexcept {
    server_->reactor_.cancel_timer(deadline_timer_);
    server_->reactor_.cancel_timer(resume_timer_);
    deadline_timer_ = resume_timer_ = kNoTimer;
  }
  // A request, or reply bytes the client took: the least idle of the served from now.
  void touch() noexcept {
    last_active_ns_ = Reactor::monotonic_ns();
    if (list_ == &server_->fresh_ || list_ == &server_->served_) {
      HttpServer::unlink(*this);
      HttpServer::link_back(server_->served_, *this);
    }
  }
  // Requests are not read while this much is unsent: the client has to read first.
  uint64_t high_water() const noexcept { return server_->limits_.send_buffer_bytes / 2; }
  friend class HttpServer;
  bool finished_reading() const noexcept {
    if constexpr (kTls) {
      return stream_.drained();
    } else {
      return stream_.short_read;
    }
  }

  HttpServer* server_;
  S stream_;
  uint64_t id_;
  // Its place in one of the server's lists: fresh, served or closed.
  ConnList* list_ = nullptr;
  HttpConn* prev_ = nullptr;
  HttpConn* next_ = nullptr;
  ByteBuffer rx_;
  ByteBuffer tx_;
  // A reply that found the send buffer full: sent once it drains, and nothing is read
  // meanwhile, so no reply is ever dropped.
  std::optional<HttpServerResponse> pending_;
  int64_t accepted_ns_ = 0;
  int64_t last_active_ns_ = 0;  // the last complete request, or reply bytes taken
  uint64_t requests_ = 0;       // complete requests
  // The request being received: where its head scan stopped, its head's length once
  // found, its framing, and its chunked body so far.
  HeadScan scan_;
  uint64_t head_bytes_ = 0;
  BodyFraming framing_;
  ChunkedDecoder chunks_;
  bool framed_ = false;
  bool continue_sent_ = false;
  TimerId deadline_timer_ = kNoTimer;
  TimerId resume_timer_ = kNoTimer;
  bool pending_close_ = false;
  bool pending_head_only_ = false;
  bool head_request_ = false;  // the request being answered is a HEAD: no body goes out
  bool refusal_;  // answers 503 and closes
  bool registered_ = false;
  bool established_ = false;  // plain: verified; TLS: handshake done
  bool open_ = true;
  bool close_after_flush_ = false;
  bool shutdown_sent_ = false;  // TLS close_notify queued
};

template <class S>
void HttpServer<S>::HttpConn::pump() {
  if (!open_) return;
  if (!established_) {
    if constexpr (kTls) {
      const IoResult r = stream_.handshake();
      if (r.failed()) {
        close();
        return;
      }
      // Also when done: the last handshake bytes wait for the next writable event.
      if (r.would_block() || !stream_.handshake_complete()) return;
      last_active_ns_ = Reactor::monotonic_ns();  // idle from here
    } else {
      if (stream_.fd < 0) {
        close();
        return;
      }
    }
    established_ = true;
  }
  flush();
  if (!open_) return;
  if (pending_ && !send_pending()) return;
  if (close_after_flush_) return;
  if (refusal_) {
    send_error(503, "too many connections");
    return;
  }
  serve();
}

template <class S>
void HttpServer<S>::HttpConn::serve() {
  const HttpServerLimits& l = server_->limits_;
  uint32_t handled = 0;
  uint64_t read_bytes = 0;
  bool did_read = false;
  for (;;) {
    const Step step = process(handled);
    if (step == Step::stop) return;
    if (step == Step::yield) {
      yield();
      return;
    }
    // Edge-triggered: a short read in this pass drained the socket, and bytes that come
    // later bring a new event.
    if (did_read && finished_reading()) return;
    if (read_bytes >= l.read_budget_bytes) {
      yield();
      return;
    }
    if (rx_.read == rx_.write) {
      rx_.read = rx_.write = 0;
    } else if (rx_.space() <= 65'535 && rx_.read > 0) {
      const uint64_t n = rx_.unread();
      std::memmove(rx_.data, rx_.read_ptr(), n);
      rx_.read = 0;
      rx_.write = n;
    }
    // Full of one unfinished request: twice the room, up to the limit.
    if (rx_.space() == 0 &&
        (rx_.capacity >= l.recv_buffer_bytes ||
         !make_room(rx_, std::min(rx_.capacity, l.recv_buffer_bytes - rx_.capacity), l.recv_buffer_bytes, true))) {
      send_error(413, "request too large");
      return;
    }
    const int64_t n = read_some();
    if (n < 0) return;
    read_bytes += static_cast<uint64_t>(n);
    did_read = true;
  }
}

// Bytes read; -1 when the pass must stop: would block, or the connection closed.
template <class S>
int64_t HttpServer<S>::HttpConn::read_some() {
  const IoResult r = stream_.read(rx_.write_ptr(), rx_.space());
  if (r.bytes > 0) rx_.write += static_cast<uint64_t>(r.bytes);
  if (r.failed()) {
    close();
    return -1;
  }
  if (r.bytes > 0) return r.bytes;
  return r.would_block() ? -1 : 0;
}

template <class S>
typename HttpServer<S>::HttpConn::Step HttpServer<S>::HttpConn::process(uint32_t& handled) {
  const HttpServerLimits& l = server_->limits_;
  for (;;) {
    if (tx_.unread() >= high_water()) return Step::stop;  // the writable event resumes
    if (head_bytes_ == 0) {
      head_request_ = false;
      switch (scan_head(rx_.read_ptr(), rx_.unread(), scan_)) {
        case HeadState::incomplete:
          return Step::more;
        case HeadState::complete:
          rx_.read += scan_.start;  // the empty lines before it
          head_bytes_ = scan_.pos - scan_.start;
          break;
        case HeadState::malformed:
          send_error(400, "malformed request");
          return Step::stop;
        case HeadState::line_too_long:
          if (scan_.line_start == scan_.start) {
            send_error(414, "request line too long");
          } else {
            send_error(431, "header line too long");
          }
          return Step::stop;
        case HeadState::head_too_large:
          send_error(431, "request head too large");
          return Step::stop;
      }
    }
    if (handled >= l.message_budget) return Step::yield;
    // The head is parsed when it completes and again when its body does, never per read.
    HttpRequestHead head;
    bool parsed = false;
    if (!framed_) {
      if (parse_request_head(rx_.read_ptr(), head_bytes_, head) != kRequestComplete) {
        send_error(400, "malformed request");
        return Step::stop;
      }
      parsed = true;
      head_request_ = head.method == "HEAD";
      framing_ = frame_request(head, l.max_body_bytes);
      if (framing_.status != 0) {
        send_error(framing_.status, framing_.text);
        return Step::stop;
      }
      framed_ = true;
    }
    uint64_t body = framing_.length;
    uint64_t total = head_bytes_ + body;
    if (framing_.chunked) {
      uint64_t len = rx_.unread() - head_bytes_;
      const ChunkResult r = decode_chunked(rx_.read_ptr() + head_bytes_, len, chunks_, l.max_body_bytes);
      rx_.write = rx_.read + head_bytes_ + len;
      if (r == ChunkResult::malformed) {
        send_error(400, "malformed chunked body");
        return Step::stop;
      }
      if (r == ChunkResult::too_large) {
        send_error(413, "body too large");
        return Step::stop;
      }
      if (r == ChunkResult::more) {
        send_continue();
        return Step::more;
      }
      body = chunks_.decoded;
      total = head_bytes_ + chunks_.raw;
    } else if (rx_.unread() < total) {
      send_continue();
      return Step::more;
    }
    if (!parsed && parse_request_head(rx_.read_ptr(), head_bytes_, head) != kRequestComplete) {
      send_error(400, "malformed request");  // the same bytes parsed before: cannot happen
      return Step::stop;
    }
    to_origin_form(head);
    const uint64_t head_bytes = head_bytes_;
    next_request();
    const HttpHeader* hs = head.headers;
    const std::size_t hc = head.header_count;
    ++handled;
    ++requests_;
    touch();

    const std::string_view connection = find_header(hs, hc, "connection");
    if (iequals(find_header(hs, hc, "upgrade"), "websocket") && has_token(connection, "upgrade")) {
      upgrade(head);
      return Step::stop;
    }

    const HttpRequest request{head.method, head.target, head.path, head.query,
                              std::span<const HttpHeader>(hs, hc),
                              std::string_view(rx_.read_ptr() + head_bytes, static_cast<std::size_t>(body))};
    // Built in place from the handler's answer: no default reply to allocate and drop.
    std::optional<HttpServerResponse> answer;
    try {
      if (const HttpHandler* handler = server_->find_handler(head.method, head.path)) {
        answer.emplace((*handler)(request));
      } else {
        answer.emplace();
        answer->status = 404;
        answer->content_type = "text/plain";
        answer->body = "not found";
      }
    } catch (const std::exception& e) {
      QUOVIX_LOG_ERROR("http: handler of {} {} failed: {}", head.method, head.path, e.what());
      send_error(500, "internal error");
      return Step::stop;
    } catch (...) {
      QUOVIX_LOG_ERROR("http: handler of {} {} failed: unknown exception", head.method, head.path);
      send_error(500, "internal error");
      return Step::stop;
    }
    HttpServerResponse& reply = *answer;
    const bool close_after = reply.close || iequals(head.version, "HTTP/1.0") || has_token(connection, "close");
    rx_.read += total;
    if (reply.status == 0) continue;
    if (!send_response(reply, close_after, head_request_)) return Step::stop;
    if (close_after) {
      close_after_flush_ = true;
      flush();
      return Step::stop;
    }
    if (!open_) return Step::stop;
  }
}

// False when the reply did not go into the send buffer: kept for later (the buffer is
// full), or the connection closed (it can never fit).
template <class S>
bool HttpServer<S>::HttpConn::send_response(HttpServerResponse& reply, bool close_after, bool head_only) {
  char status[16];
  const auto sr = std::to_chars(status, status + sizeof status, reply.status);
  char length[24];
  const auto lr = std::to_chars(length, length + sizeof length, reply.body.size());
  const std::string_view reason = http_reason(reply.status);
  const std::string_view conn = close_after ? "close" : "keep-alive";
  uint64_t head_len = 9 + static_cast<uint64_t>(sr.ptr - status) + 1 + reason.size() + 16 +
                      reply.content_type.size() + 18 + static_cast<uint64_t>(lr.ptr - length) + 14 +
                      conn.size() + 2 + 2;
  for (const auto& [name, value] : reply.headers) head_len += name.size() + 2 + value.size() + 2;
  // A reply to HEAD tells the body's length and sends none of it.
  const uint64_t need = head_len + (head_only ? 0 : reply.body.size());
  const uint64_t max = server_->limits_.send_buffer_bytes;
  if (!make_room(tx_, need, max, false)) {
    if (need > max || tx_.unread() == 0) {
      QUOVIX_LOG_WARN("http: reply of {} bytes on connection {} (port {}) exceeds the send buffer of {} bytes; closing",
                      need, id_, server_->port_, max);
      close();  // nothing of it goes out
      return false;
    }
    pending_.emplace(std::move(reply));
    pending_close_ = close_after;
    pending_head_only_ = head_only;
    return false;
  }
  char* p = tx_.write_ptr();
  p = put(p, "HTTP/1.1 ");
  p = put(p, std::string_view(status, static_cast<std::size_t>(sr.ptr - status)));
  p = put(p, " ");
  p = put(p, reason);
  p = put(p, "\r\nContent-Type: ");
  p = put(p, reply.content_type);
  p = put(p, "\r\nContent-Length: ");
  p = put(p, std::string_view(length, static_cast<std::size_t>(lr.ptr - length)));
  p = put(p, "\r\nConnection: ");
  p = put(p, conn);
  p = put(p, "\r\n");
  for (const auto& [name, value] : reply.headers) {
    p = put(p, name);
    p = put(p, ": ");
    p = put(p, value);
    p = put(p, "\r\n");
  }
  p = put(p, "\r\n");
  if (!head_only) p = put(p, reply.body);
  tx_.write += need;
  flush();
  return true;
}

// True when the kept reply went out and requests may be read again.
template <class S>
bool HttpServer<S>::HttpConn::send_pending() {
  HttpServerResponse reply = std::move(*pending_);
  pending_.reset();
  const bool close_after = pending_close_;
  if (!send_response(reply, close_after, pending_head_only_)) return false;
  if (close_after) {
    close_after_flush_ = true;
    flush();
    return false;
  }
  return open_;
}

template <class S>
void HttpServer<S>::HttpConn::send_error(int32_t status, std::string_view text) {
  HttpServerResponse reply;
  reply.status = status;
  reply.content_type = "text/plain";
  reply.body = std::string(text);
  reply.close = true;
  close_after_flush_ = true;
  send_response(reply, true, head_request_);
  if (open_) flush();
}

template <class S>
void HttpServer<S>::HttpConn::send_continue() {
  if (!framing_.expect_continue || continue_sent_) return;
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  if (!make_room(tx_, kContinue.size(), server_->limits_.send_buffer_bytes, false)) return;  // sent no 100: the client sends anyway
  continue_sent_ = true;
  std::memcpy(tx_.write_ptr(), kContinue.data(), kContinue.size());
  tx_.write += kContinue.size();
  flush();
}

template <class S>
void HttpServer<S>::HttpConn::flush() {
  if (!open_) return;
  if constexpr (kTls) {
    const IoResult f = stream_.flush();
    if (f.failed()) {
      close();
      return;
    }
    if (f.want_write) return;
  }
  while (tx_.unread() > 0) {
    const IoResult r = stream_.write(tx_.read_ptr(), tx_.unread());
    if (r.bytes > 0) tx_.read += static_cast<uint64_t>(r.bytes);
    if (r.failed()) {
      close();
      return;
    }
    if (r.would_block()) {
      // A client reading a long reply slowly is not idle.
      if (r.bytes > 0) touch();
      return;
    }
  }
  tx_.read = tx_.write = 0;
  if (close_after_flush_ && !pending_) finish_close();
}

// Everything was sent: the client gets the end of the stream after the reply, and what
// it still sends is drained, so it reads the reply rather than a reset.
template <class S>
void HttpServer<S>::HttpConn::finish_close() {
  if constexpr (kTls) {
    if (!shutdown_sent_) {
      shutdown_sent_ = true;
      ERR_clear_error();
      (void)SSL_shutdown(stream_.native());  // close_notify into the network half
      ERR_clear_error();
    }
    const IoResult f = stream_.flush();
    if (f.failed()) {
      close();
      return;
    }
    if (f.want_write) return;  // the writable event comes back here through flush
  }
  PlainStream& sock = socket_of(stream_);
  const int fd = std::exchange(sock.fd, -1);
  const bool registered = std::exchange(registered_, false);
  open_ = false;
  cancel_timers();
  HttpServer::unlink(*this);
  HttpServer::link_back(server_->closed_, *this);
  server_->linger(id_, fd, registered);
  server_->schedule_reap();
}

template <class S>
void HttpServer<S>::HttpConn::close() noexcept {
  open_ = false;
  PlainStream& sock = socket_of(stream_);
  if (registered_) {
    server_->reactor_.remove(sock.fd);
    registered_ = false;
  }
  sock.close();
  cancel_timers();
  HttpServer::unlink(*this);
  HttpServer::link_back(server_->closed_, *this);
  server_->schedule_reap();
}

// The rest of this connection's work waits behind every other ready event and timer.
template <class S>
void HttpServer<S>::HttpConn::yield() {
  if (resume_timer_ != kNoTimer) return;
  try {
    resume_timer_ = server_->reactor_.add_timer(0, [this] {
      resume_timer_ = kNoTimer;
      pump();
    });
  } catch (const std::exception& e) {
    QUOVIX_LOG_ERROR("http: cannot resume connection {} on port {}: {}", id_, server_->port_, e.what());
    close();
  }
}

template <class S>
int64_t HttpServer<S>::HttpConn::next_deadline() const noexcept {
  const HttpServerLimits& l = server_->limits_;
  int64_t at = kNever;
  if (kTls && !established_ && l.tls_handshake_timeout_ms != 0) at = accepted_ns_ + ms_to_ns(l.tls_handshake_timeout_ms);
  if (l.idle_timeout_ms != 0) at = std::min(at, last_active_ns_ + ms_to_ns(l.idle_timeout_ms));
  return at;
}

// One timer per connection, armed lazily: a request moves the deadline, and the timer
// re-arms itself for it when it fires early, so requests never touch the timer heap.
template <class S>
void HttpServer<S>::HttpConn::arm_deadline(int64_t at) noexcept {
  if (at == kNever) return;
  try {
    deadline_timer_ = server_->reactor_.add_timer(at, [this] {
      deadline_timer_ = kNoTimer;
      on_deadline();
    });
  } catch (const std::exception&) {
    deadline_timer_ = kNoTimer;  // every timer slot taken: this connection goes without
  }
}

template <class S>
void HttpServer<S>::HttpConn::on_deadline() {
  if (!open_) return;
  const int64_t now = Reactor::monotonic_ns();
  const HttpServerLimits& l = server_->limits_;
  if (kTls && !established_ && l.tls_handshake_timeout_ms != 0 &&
      now >= accepted_ns_ + ms_to_ns(l.tls_handshake_timeout_ms)) {
    QUOVIX_LOG_DEBUG("http: connection {} on port {}: no TLS handshake in {} ms; closing", id_, server_->port_,
                     l.tls_handshake_timeout_ms);
    close();
    return;
  }
  const int64_t at = next_deadline();
  if (now >= at) {
    QUOVIX_LOG_DEBUG("http: connection {} on port {}: no request in {} ms; closing", id_, server_->port_,
                     l.idle_timeout_ms);
    close();
    return;
  }
  arm_deadline(at);
}

template <class S>
void HttpServer<S>::HttpConn::upgrade(const HttpRequestHead& head) {
  const HttpHeader* hs = head.headers;
  const std::size_t hc = head.header_count;
  if (head.method != "GET" || find_header(hs, hc, "Sec-WebSocket-Key").size() != kWsKeyLength ||
      find_header(hs, hc, "Sec-WebSocket-Version") != "13") {
    send_error(400, "bad websocket upgrade");
    return;
  }
  WsSessionHandler* handler = server_->ws_handler_;
  bool accepted = false;
  try {
    accepted = handler != nullptr && handler->accepts(head.path, head.query, std::span<const HttpHeader>(hs, hc));
  } catch (const std::exception& e) {
    QUOVIX_LOG_ERROR("http: websocket handler refused {} by failing: {}", head.path, e.what());
    send_error(500, "internal error");
    return;
  } catch (...) {
    QUOVIX_LOG_ERROR("http: websocket handler refused {} by failing: unknown exception", head.path);
    send_error(500, "internal error");
    return;
  }
  if (!accepted) {
    send_error(404, "no websocket endpoint");
    return;
  }
  server_->upgrade(*this, head);
}

// ---- a closed connection's socket, drained ----------------------------------------------

template <class S>
class HttpServer<S>::Drain final : public IoHandler {
 public:
  // Enough for a client's pipelined requests; one that sends more gets the reset.
  static constexpr uint64_t kMaxDrainBytes = 262'144;

  Drain(HttpServer* server, uint64_t id) noexcept : server_(server), id_(id) {}
  ~Drain() override { close_socket(); }

  void on_readable() override { drain(); }
  void on_writable() override {}
  void on_error(int) override { finish(); }

  // False when the reactor refused the socket (still owned here, closed with the drain).
  bool start(int fd, bool registered, uint32_t drain_ms) noexcept {
    fd_ = fd;
    if (registered) {
      server_->reactor_.modify(fd_, this, false);
    } else if (!server_->reactor_.add(fd_, this, Interest::read)) {
      return false;
    }
    registered_ = true;
    try {
      timer_ = server_->reactor_.add_timer(Reactor::monotonic_ns() + ms_to_ns(drain_ms), [this] {
        timer_ = kNoTimer;
        finish();
      });
    } catch (const std::exception&) {
      finish();  // no deadline to bound the drain: close now
      return true;
    }
    drain();
    return true;
  }
  bool done() const noexcept { return fd_ < 0; }

 private:
  void drain() noexcept {
    char sink[4096];
    while (fd_ >= 0) {
      const ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
      if (n > 0) {
        drained_ += static_cast<uint64_t>(n);
        if (drained_ <= kMaxDrainBytes) continue;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      }
      finish();  // the client's end, an error, or too much
    }
  }
  void finish() noexcept {
    if (fd_ < 0) return;
    close_socket();
    server_->closed_drains_.push_back(id_);  // within the room reserved for every drain
    server_->schedule_reap();
  }
  void close_socket() noexcept {
    server_->reactor_.cancel_timer(timer_);
    timer_ = kNoTimer;
    if (fd_ < 0) return;
    if (registered_) server_->reactor_.remove(fd_);
    registered_ = false;
    ::close(fd_);
    fd_ = -1;
  }

  HttpServer* server_;
  uint64_t id_;
  int fd_ = -1;
  uint64_t drained_ = 0;
  TimerId timer_ = kNoTimer;
  bool registered_ = false;
};

template <class S>
void HttpServer<S>::linger(uint64_t id, int fd, bool registered) {
  if (fd < 0) return;
  // A close with unread bytes would send a reset, which can overtake the reply.
  ::shutdown(fd, SHUT_WR);
  if (limits_.close_drain_ms == 0 || drains_.size() >= limits_.max_connections + 64) {
    if (registered) reactor_.remove(fd);
    ::close(fd);
    return;
  }
  Drain* d = nullptr;
  try {
    auto drain = std::make_unique<Drain>(this, id);
    d = drain.get();
    drains_.emplace(id, std::move(drain));
  } catch (const std::exception&) {
    if (registered) reactor_.remove(fd);
    ::close(fd);
    return;
  }
  if (!d->start(fd, registered, limits_.close_drain_ms)) drains_.erase(id);
}

// ---- the server ---------------------------------------------------------------------------

template <class S>
HttpServer<S>::HttpServer(Reactor& reactor, StreamFactory make_stream, HttpServerLimits limits)
    : reactor_(reactor),
      make_stream_(std::move(make_stream)),
      limits_(limits),
      own_budget_(limits.ws_queue_budget_bytes),
      alive_(std::make_shared<HttpServer*>(this)) {
  // Every id a close can note before the reap, so noting it never allocates.
  closed_ws_.reserve(limits_.max_connections + 1);
  closed_drains_.reserve(limits_.max_connections + 64 + 1);
}

// Only the head was consumed: a body and any bytes the client sent before the 101 stay in
// the HTTP connection's buffer and go with it.
template <class S>
void HttpServer<S>::upgrade(HttpConn& conn, const HttpRequestHead& head) {
  if (conn.registered_) {
    reactor_.remove(conn.fd());
    conn.registered_ = false;
  }
  const uint64_t id = conn.id_;
  WsServerOptions options;
  options.recv_buffer_bytes = limits_.ws_recv_buffer_bytes;
  options.send_buffer_bytes = limits_.ws_send_buffer_bytes;
  options.max_message_bytes = limits_.ws_max_message_bytes != 0 ? limits_.ws_max_message_bytes
                                                                 : limits_.ws_recv_buffer_bytes - kWsMaxFrameHeader;
  options.validate_utf8 = limits_.ws_validate_utf8;
  options.initial_buffer_bytes = limits_.initial_buffer_bytes;
  options.read_budget_bytes = limits_.read_budget_bytes;
  options.message_budget = limits_.message_budget;
  options.budget = ws_budget_;
  options.close_flush_ms = limits_.ws_close_flush_ms;
  const std::string_view key = find_header(head.headers, head.header_count, "Sec-WebSocket-Key");
  WsConn* ws = nullptr;
  try {
    auto owned = std::make_unique<WsConn>(reactor_, std::move(conn.stream_), ws_handler_, id, std::string(head.target),
                                          key, options, [this](WsConn& c) {
                                            if (closed_ws_.size() < closed_ws_.capacity()) {
                                              closed_ws_.push_back(c.id());
                                            } else {
                                              ws_sweep_ = true;  // more than the cap: the reap walks them all
                                            }
                                            schedule_reap();
                                          });
    ws = owned.get();
    ws_connections_.emplace(id, std::move(owned));
  } catch (const std::exception& e) {
    // The socket closes with whichever object holds it on the way out.
    QUOVIX_LOG_ERROR("http: cannot set up websocket connection {} on port {}: {}", id, port_, e.what());
    conn.close();
    return;
  }
  conn.close();  // its stream is empty now: only marks it for the reap
  if (!reactor_.add(ws->fd(), ws, Interest::read_write)) {
    ws_connections_.erase(id);
    return;
  }
  ws->mark_registered();
  ws->start();
}

template <class S>
HttpServer<S>::~HttpServer() {
  if (listener_.fd >= 0) reactor_.remove(listener_.fd);
  reactor_.cancel_timer(accept_resume_);
  ws_connections_.clear();
  connections_.clear();
  drains_.clear();
  fallback_ = nullptr;
  routes_.clear();
  make_stream_ = nullptr;
  listener_.close();
}

template <class S>
void HttpServer<S>::add_route(std::string_view method, std::string_view path, HttpHandler handler) {
  std::string key;
  key.reserve(method.size() + 1 + path.size());
  key.append(method).append(" ").append(path);
  routes_[std::move(key)] = std::move(handler);
}

template <class S>
void HttpServer<S>::set_fallback(HttpHandler handler) {
  fallback_ = std::move(handler);
}

template <class S>
const HttpHandler* HttpServer<S>::find_handler(std::string_view method, std::string_view path) {
  if (!routes_.empty()) {
    route_key_.assign(method).append(" ").append(path);
    if (auto it = routes_.find(route_key_); it != routes_.end()) return &it->second;
    // HEAD is GET without the body.
    if (method == "HEAD") {
      route_key_.assign("GET ").append(path);
      if (auto it = routes_.find(route_key_); it != routes_.end()) return &it->second;
    }
  }
  return fallback_ ? &fallback_ : nullptr;
}

template <class S>
bool HttpServer<S>::listen(const Endpoint& endpoint) {
  PlainStream l = listen_tcp(endpoint, limits_.listen_backlog);
  if (l.fd < 0) {
    errno = l.last_errno;
    return false;
  }
  if (listener_.fd >= 0) reactor_.remove(listener_.fd);
  listener_ = std::move(l);
  listener_.last_errno = 0;
  if (!reactor_.add(listener_.fd, &acceptor_, Interest::read)) {
    const int err = errno != 0 ? errno : EINVAL;
    listener_.close();
    errno = err;
    return false;
  }
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  port_ = 0;
  if (::getsockname(listener_.fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    if (addr.ss_family == AF_INET) {
      port_ = ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
    } else if (addr.ss_family == AF_INET6) {
      port_ = ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
    }
  }
  return true;
}

template <class S>
void HttpServer<S>::refuse_now(int fd) noexcept {
  // A TLS client could not read a reply in the clear: it only sees the end.
  if constexpr (std::is_same_v<S, PlainStream>) {
    (void)!::send(fd, kTooManyConnections, sizeof kTooManyConnections - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  ::close(fd);
}

template <class S>
void HttpServer<S>::accept_all() {
  for (uint32_t n = 0;; ++n) {
    if (n >= limits_.accept_budget) {
      // The backlog waits behind the connections already ready, and the reap of the
      // ones that closed.
      if (accept_resume_ == kNoTimer) {
        accept_resume_ = reactor_.add_timer(0, [this] {
          accept_resume_ = kNoTimer;
          accept_all();
        });
      }
      return;
    }
    const int fd = ::accept4(listener_.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      listener_.last_errno = (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : errno;
      return;
    }
    const uint64_t id = next_id_++;
    // Closed connections hold no place: reap them before making room.
    if (serving_count() >= limits_.max_connections && reap_posted_) reap();
    bool refusal = false;
    if (serving_count() >= limits_.max_connections) {
      if (!at_cap_) {
        at_cap_ = true;
        QUOVIX_LOG_WARN("http: {} connections open on port {}; each new one closes the idlest", serving_count(),
                        port_);
      }
      refusal = !close_idlest();
      if (refusal && refusals_ >= limits_.max_refusals) {
        refuse_now(fd);
        continue;
      }
    } else {
      at_cap_ = false;
    }
    TcpSocket sock;
    sock.fd = fd;
    const int one = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) sock.last_errno = errno;
    HttpConn* conn = nullptr;
    try {
      auto owned = std::make_unique<HttpConn>(this, make_stream_(std::move(sock)), id, refusal);
      conn = owned.get();
      connections_.emplace(id, std::move(owned));
    } catch (const std::exception& e) {
      // The socket closes with whichever object holds it on the way out.
      QUOVIX_LOG_ERROR("http: cannot set up connection {} on port {}: {}", id, port_, e.what());
      continue;
    } catch (...) {
      QUOVIX_LOG_ERROR("http: cannot set up connection {} on port {}: unknown exception", id, port_);
      continue;
    }
    if (!reactor_.add(conn->fd(), conn, Interest::read_write)) {
      connections_.erase(id);
      continue;
    }
    conn->start();
  }
}

// A client that holds a socket without using it must not lock newcomers out, so at the cap
// the HTTP connection idle longest goes: one that never completed a request (oldest
// first), unless it is still within its grace (a TLS handshake and a first request away),
// then the one whose last request or reply progress is oldest, and a newcomer within its
// grace only when no other is left. Upgraded sessions are not closed for a newcomer. The
// fronts of two lists: no walk over the connections.
template <class S>
bool HttpServer<S>::close_idlest() noexcept {
  HttpConn* pick = fresh_.front;
  const int64_t grace = ms_to_ns(limits_.newcomer_grace_ms);
  if ((pick == nullptr || Reactor::monotonic_ns() - pick->accepted_ns_ < grace) && served_.front != nullptr) {
    pick = served_.front;
  }
  if (pick == nullptr) return false;
  QUOVIX_LOG_DEBUG("http: connection {} on port {} closed for a new one ({} requests)", pick->id_, port_,
                   pick->requests_);
  ++closed_for_room_;
  pick->close();
  reap();
  return true;
}

template <class S>
void HttpServer<S>::link_back(ConnList& list, HttpConn& c) noexcept {
  c.list_ = &list;
  c.prev_ = list.back;
  c.next_ = nullptr;
  if (list.back != nullptr) {
    list.back->next_ = &c;
  } else {
    list.front = &c;
  }
  list.back = &c;
}

template <class S>
void HttpServer<S>::unlink(HttpConn& c) noexcept {
  if (c.list_ == nullptr) return;
  ConnList& list = *c.list_;
  if (c.prev_ != nullptr) {
    c.prev_->next_ = c.next_;
  } else {
    list.front = c.next_;
  }
  if (c.next_ != nullptr) {
    c.next_->prev_ = c.prev_;
  } else {
    list.back = c.prev_;
  }
  c.list_ = nullptr;
  c.prev_ = c.next_ = nullptr;
}

template <class S>
void HttpServer<S>::schedule_reap() {
  if (reap_posted_) return;
  reap_posted_ = true;
  reactor_.post([weak = std::weak_ptr<HttpServer*>(alive_)] {
    if (const auto self = weak.lock()) (*self)->reap();
  });
}

template <class S>
void HttpServer<S>::reap() noexcept {
  reap_posted_ = false;
  // Only what closed since the last reap is looked at.
  while (HttpConn* c = closed_.front) {
    unlink(*c);
    connections_.erase(c->id_);
    ++reaped_;
  }
  if (ws_sweep_) {
    ws_sweep_ = false;
    reaped_ += std::erase_if(ws_connections_, [](const auto& e) { return e.second->ended(); });
  } else {
    for (const uint64_t id : closed_ws_) {
      const auto it = ws_connections_.find(id);
      if (it != ws_connections_.end() && it->second->ended()) {
        ws_connections_.erase(it);
        ++reaped_;
      }
    }
  }
  closed_ws_.clear();
  for (const uint64_t id : closed_drains_) {
    const auto it = drains_.find(id);
    if (it != drains_.end() && it->second->done()) drains_.erase(it);
  }
  closed_drains_.clear();
}

template class HttpServer<PlainStream>;
template class HttpServer<TlsStream<PlainStream>>;

}  // namespace quovix::net
