#include "sim/server/http_server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <optional>
#include <type_traits>

#include "quovix/log/logger.hpp"
#include "quovix/net/byte_buffer.hpp"
#include "quovix/net/tls_stream.hpp"

namespace quovix::net {
namespace {

constexpr char kTooManyConnections[] =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 20\r\n"
    "Connection: close\r\n\r\ntoo many connections";

bool equals_ignore_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A comma-separated header value holds the token (trimmed, any case).
bool has_token(std::string_view list, std::string_view token) noexcept {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    if (equals_ignore_case(trim_blanks(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Content-Length: empty is 0; up to 18 digits and nothing else, at most max; -1 refuses.
int64_t body_length(std::string_view value, uint64_t max) noexcept {
  value = trim_blanks(value);
  if (value.size() > 18) return -1;
  uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n > max ? -1 : static_cast<int64_t>(n);
}

template <class S>
PlainStream& socket_of(S& stream) noexcept {
  if constexpr (std::is_same_v<S, PlainStream>) {
    return stream;
  } else {
    return stream.lower();
  }
}

char* put(char* p, std::string_view s) noexcept {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

}  // namespace

int parse_request_head(const char* data, std::size_t len, HttpRequestHead& head) noexcept {
  const std::string_view all(data, len);
  const std::size_t end = all.find("\r\n\r\n");
  if (end == std::string_view::npos) return kRequestIncomplete;
  head.head_bytes = end + 4;
  const std::size_t line_end = all.find("\r\n");
  const std::string_view line = all.substr(0, line_end);
  if (line.empty()) return kRequestMalformed;
  const std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return kRequestMalformed;
  const std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return kRequestMalformed;
  head.method = line.substr(0, sp1);
  head.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  head.version = line.substr(sp2 + 1);
  if (head.method.empty() || head.target.empty()) return kRequestMalformed;
  if (head.version.size() < 5 || head.version.substr(0, 5) != "HTTP/") return kRequestMalformed;
  const std::size_t q = head.target.find('?');
  head.path = head.target.substr(0, q);
  head.query = q == std::string_view::npos ? std::string_view() : head.target.substr(q + 1);

  head.header_count = 0;
  std::size_t pos = line_end + 2;
  while (pos < end + 2) {
    const std::size_t eol = all.find("\r\n", pos);
    const std::string_view h = all.substr(pos, eol - pos);
    const std::size_t colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) return kRequestMalformed;
    if (head.header_count == kMaxHttpHeaders) return kRequestTooManyHeaders;
    head.headers[head.header_count++] = HttpHeader{h.substr(0, colon), trim_blanks(h.substr(colon + 1))};
    pos = eol + 2;
  }
  return kRequestComplete;
}

std::string_view http_reason(int32_t status) noexcept {
  switch (status) {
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
    case 418: return "I'm a teapot";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

PlainStream listen_tcp(const Endpoint& endpoint) noexcept {
  PlainStream out;
  const int fd = ::socket(endpoint.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    out.last_errno = errno;
    return out;
  }
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) out.last_errno = errno;
  if (::bind(fd, endpoint.sockaddr_ptr(), endpoint.len) != 0 || ::listen(fd, 128) != 0) {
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

template <class S>
class HttpServer<S>::HttpConn final : public IoHandler {
 public:
  static constexpr bool kTls = !std::is_same_v<S, PlainStream>;

  HttpConn(HttpServer* server, S stream, uint64_t id)
      : server_(server), stream_(std::move(stream)), id_(id) {
    rx_.init_padded(server->limits_.recv_buffer_bytes);
    tx_.init(server->limits_.send_buffer_bytes);
  }
  ~HttpConn() override {
    if (registered_) server_->reactor_.remove(socket_of(stream_).fd);
  }

  void on_readable() override { pump(); }
  void on_writable() override { pump(); }
  void on_error(int) override {
    if (open_) close();
  }

  int fd() noexcept { return socket_of(stream_).fd; }
  bool open() const noexcept { return open_; }
  void mark_registered() noexcept { registered_ = true; }

 private:
  void pump();
  bool process();
  bool read_some();
  void send_response(const HttpServerResponse& reply, bool close_after);
  void send_error(int32_t status, std::string_view text);
  void flush();
  void close() noexcept;
  void upgrade(const HttpRequestHead& head);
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
  ByteBuffer rx_;
  ByteBuffer tx_;
  bool registered_ = false;
  bool established_ = false;  // plain: verified; TLS: handshake done
  bool open_ = true;
  bool close_after_flush_ = false;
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
    } else {
      if (stream_.fd < 0) {
        close();
        return;
      }
    }
    established_ = true;
  }
  flush();
  if (!open_ || close_after_flush_) return;
  bool did_read = false;
  for (;;) {
    if (!process()) return;
    // Edge-triggered: a short read in this pass drained the socket, and bytes that come
    // later bring a new event.
    if (did_read && finished_reading()) return;
    if (rx_.read == rx_.write) {
      rx_.read = rx_.write = 0;
    } else if (rx_.space() <= 65'535 && rx_.read > 0) {
      const uint64_t n = rx_.unread();
      std::memmove(rx_.data, rx_.read_ptr(), n);
      rx_.read = 0;
      rx_.write = n;
    }
    if (rx_.space() == 0) {
      send_error(413, "request too large");
      return;
    }
    if (!read_some()) return;
    did_read = true;
  }
}

// False when the pump must stop: would block, or the connection closed.
template <class S>
bool HttpServer<S>::HttpConn::read_some() {
  const IoResult r = stream_.read(rx_.write_ptr(), rx_.space());
  if (r.bytes > 0) rx_.write += static_cast<uint64_t>(r.bytes);
  if (r.failed()) {
    close();
    return false;
  }
  return r.bytes > 0 || !r.would_block();
}

template <class S>
bool HttpServer<S>::HttpConn::process() {
  for (;;) {
    HttpRequestHead head;
    const int parsed = parse_request_head(rx_.read_ptr(), rx_.unread(), head);
    if (parsed == kRequestIncomplete) return true;
    if (parsed != kRequestComplete) {
      send_error(400, "malformed request");
      return false;
    }
    const HttpHeader* hs = head.headers;
    const std::size_t hc = head.header_count;
    int64_t body = 0;
    for (std::size_t i = 0; i < hc; ++i) {
      if (equals_ignore_case(hs[i].name, "content-length")) {
        body = body_length(hs[i].value, server_->limits_.max_body_bytes);
        break;
      }
    }
    if (body < 0) {
      send_error(413, "body too large");
      return false;
    }
    const uint64_t total = head.head_bytes + static_cast<uint64_t>(body);
    if (rx_.unread() < total) return true;

    const std::string_view connection = find_header(hs, hc, "connection");
    if (equals_ignore_case(find_header(hs, hc, "upgrade"), "websocket") && has_token(connection, "upgrade")) {
      upgrade(head);
      return false;
    }

    const HttpRequest request{head.method, head.target, head.path, head.query,
                              std::span<const HttpHeader>(hs, hc),
                              std::string_view(rx_.read_ptr() + head.head_bytes, static_cast<std::size_t>(body))};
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
      return false;
    } catch (...) {
      QUOVIX_LOG_ERROR("http: handler of {} {} failed: unknown exception", head.method, head.path);
      send_error(500, "internal error");
      return false;
    }
    const HttpServerResponse& reply = *answer;
    const bool close_after = reply.close || equals_ignore_case(head.version, "HTTP/1.0") || has_token(connection, "close");
    rx_.read += total;
    if (reply.status == 0) continue;
    send_response(reply, close_after);
    if (close_after) {
      close_after_flush_ = true;
      flush();
      return false;
    }
    if (!open_) return false;
  }
}

template <class S>
void HttpServer<S>::HttpConn::send_response(const HttpServerResponse& reply, bool close_after) {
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
  const uint64_t need = head_len + reply.body.size();
  if (tx_.space() < need && tx_.read > 0) {
    const uint64_t n = tx_.unread();
    std::memmove(tx_.data, tx_.read_ptr(), n);
    tx_.read = 0;
    tx_.write = n;
  }
  if (tx_.space() < need) {
    close();  // too large for the send buffer: nothing of it goes out
    return;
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
  p = put(p, reply.body);
  tx_.write += need;
  flush();
}

template <class S>
void HttpServer<S>::HttpConn::send_error(int32_t status, std::string_view text) {
  HttpServerResponse reply;
  reply.status = status;
  reply.content_type = "text/plain";
  reply.body = std::string(text);
  reply.close = true;
  send_response(reply, true);
  close_after_flush_ = true;
  if (open_) flush();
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
    if (r.would_block()) return;
  }
  tx_.read = tx_.write = 0;
  if (close_after_flush_) close();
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
  server_->schedule_reap();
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

// ---- the server ---------------------------------------------------------------------------

template <class S>
HttpServer<S>::HttpServer(Reactor& reactor, StreamFactory make_stream, HttpServerLimits limits)
    : reactor_(reactor),
      make_stream_(std::move(make_stream)),
      limits_(limits),
      alive_(std::make_shared<HttpServer*>(this)) {}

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
  const std::string_view key = find_header(head.headers, head.header_count, "Sec-WebSocket-Key");
  WsConn* ws = nullptr;
  try {
    auto owned = std::make_unique<WsConn>(reactor_, std::move(conn.stream_), ws_handler_, id, std::string(head.target),
                                          key, options, [this](WsConn&) { schedule_reap(); });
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
  ws_connections_.clear();
  connections_.clear();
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
  }
  return fallback_ ? &fallback_ : nullptr;
}

template <class S>
bool HttpServer<S>::listen(const Endpoint& endpoint) {
  PlainStream l = listen_tcp(endpoint);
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
void HttpServer<S>::refuse(int fd) noexcept {
  if (!refusing_) {
    refusing_ = true;
    QUOVIX_LOG_WARN("http: {} connections open on port {}; refusing new ones with 503",
                    connections_.size() + ws_connections_.size(), port_);
  }
  (void)!::send(fd, kTooManyConnections, sizeof kTooManyConnections - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  ::close(fd);
}

template <class S>
void HttpServer<S>::accept_all() {
  for (;;) {
    const int fd = ::accept4(listener_.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      listener_.last_errno = (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : errno;
      return;
    }
    const uint64_t id = next_id_++;
    if (connections_.size() + ws_connections_.size() >= limits_.max_connections) {
      refuse(fd);
      continue;
    }
    refusing_ = false;
    TcpSocket sock;
    sock.fd = fd;
    const int one = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) sock.last_errno = errno;
    HttpConn* conn = nullptr;
    try {
      auto owned = std::make_unique<HttpConn>(this, make_stream_(std::move(sock)), id);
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
    conn->mark_registered();
    conn->on_readable();
  }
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
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->second->open()) {
      ++it;
    } else {
      it = connections_.erase(it);
    }
  }
  for (auto it = ws_connections_.begin(); it != ws_connections_.end();) {
    if (it->second->is_open()) {
      ++it;
    } else {
      it = ws_connections_.erase(it);
    }
  }
}

template class HttpServer<PlainStream>;
template class HttpServer<TlsStream<PlainStream>>;

}  // namespace quovix::net
