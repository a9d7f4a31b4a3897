#pragma once
// The simulator's HTTP/1.1 server over one listening socket: keep-alive, pipelined
// requests answered in order, routes by method and path, plain or TLS. Everything runs on
// one reactor thread, so every connection (and the acceptor) does a bounded share of work
// per readiness event and then yields. A connection is never destroyed inside its own
// callbacks: closing marks it and posts one reap task that erases the connections closed
// since the last one, and no other (the acceptor also reaps at once when it is at the cap).
//
// S is PlainStream or TlsStream<PlainStream>; both are instantiated in http_server.cpp.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quovix/net/endpoint.hpp"
#include "quovix/net/http_request.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/net/socket.hpp"
#include "sim/server/ws_server.hpp"

namespace quovix::net {

// An accepted socket as the stream factory receives it: descriptor, no connect step, and
// the error of a failed TCP_NODELAY in last_errno.
using TcpSocket = PlainStream;

// What a handler receives; valid only during the call.
struct HttpRequest {
  std::string_view method;
  std::string_view target;
  std::string_view path;
  std::string_view query;
  std::span<const HttpHeader> headers;
  std::string_view body;

  std::string_view header(std::string_view name) const noexcept {
    return find_header(headers.data(), headers.size(), name);
  }
};

struct HttpServerResponse {
  int32_t status = 200;  // 0: send nothing
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool close = false;
};

using HttpHandler = std::function<HttpServerResponse(const HttpRequest&)>;

// "OK", "Not Found", ...; "Unknown" for a status without a reason of its own.
std::string_view http_reason(int32_t status) noexcept;

struct HttpServerLimits {
  // The most each buffer grows to; connections start at initial_buffer_bytes and grow on
  // demand, so an idle connection holds a few KiB rather than megabytes.
  uint64_t recv_buffer_bytes = 262'144;
  uint64_t send_buffer_bytes = 2'097'152;
  uint64_t max_body_bytes = 65'536;
  uint64_t ws_recv_buffer_bytes = 262'144;
  uint64_t ws_send_buffer_bytes = 4'194'304;
  uint64_t ws_max_message_bytes = 0;  // 0: ws_recv_buffer_bytes - 14
  bool ws_validate_utf8 = true;
  uint64_t initial_buffer_bytes = 4'096;
  // Open HTTP and WebSocket connections together. A socket beyond them closes the idlest
  // HTTP connection; only when every place is an upgraded session does it get a 503.
  uint64_t max_connections = 4'096;
  // At the cap a connection younger than this without a first request (a TLS handshake and
  // a request take that long) is closed for a newcomer only when no older one is left.
  uint32_t newcomer_grace_ms = 1'000;
  // Refusals being answered at once; a socket beyond them is closed unanswered.
  uint64_t max_refusals = 64;
  // Work one connection (or the acceptor) does per readiness event before it yields to the
  // reactor, so one busy client cannot hold the loop: bytes read, and requests or frames
  // handled, per pass; sockets accepted per pass.
  uint64_t read_budget_bytes = 65'536;
  uint32_t message_budget = 16;
  uint32_t accept_budget = 32;
  // A connection with no complete request for this long is closed; 0: never.
  uint32_t idle_timeout_ms = 30'000;
  // A TLS connection not through its handshake in this long is closed; 0: never.
  uint32_t tls_handshake_timeout_ms = 10'000;
  // After a reply that ends the connection the write side is shut and what the client
  // still sends is read and dropped for at most this long, so the client reads the reply
  // instead of a reset.
  uint32_t close_drain_ms = 1'000;
  // Connections the kernel completes and queues for accept; 0: the kernel's somaxconn, so a
  // burst of connects is not dropped (each dropped SYN costs its client a second).
  uint32_t listen_backlog = 0;
  // Queued WebSocket frames of all sessions together (shared with another server through
  // share_ws_budget); a session over its share is ended with 1008.
  uint64_t ws_queue_budget_bytes = WsQueueBudget::kDefaultBytes;
  // A session ended with a close frame keeps its socket until the client has taken the
  // frame, or this long.
  uint32_t ws_close_flush_ms = 3'000;
};

template <class S>
class HttpServer {
 public:
  using StreamFactory = std::function<S(TcpSocket&&)>;

  HttpServer(Reactor& reactor, StreamFactory make_stream, HttpServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Key: method, one space, path; exact and case-sensitive. A second add replaces.
  void add_route(std::string_view method, std::string_view path, HttpHandler handler);
  // Answers every request that matches no route; without one the reply is 404 "not found".
  void set_fallback(HttpHandler handler);
  // Decides and serves upgrades; not owned, must outlive the server. Without one every
  // upgrade gets 404 "no websocket endpoint".
  void set_ws_handler(WsSessionHandler* handler) noexcept { ws_handler_ = handler; }
  // One budget over the sessions of several servers; not owned, must outlive the server;
  // before any session opens.
  void share_ws_budget(WsQueueBudget& budget) noexcept { ws_budget_ = &budget; }
  const WsQueueBudget& ws_budget() const noexcept { return *ws_budget_; }

  // Opens and registers the listening socket; false with errno holding the cause.
  bool listen(const Endpoint& endpoint);
  uint16_t port() const noexcept { return port_; }
  // Closed connections count until the reap task has run.
  std::size_t connection_count() const noexcept { return connections_.size(); }
  // Upgraded connections; closed ones count until the reap task has run.
  std::size_t ws_connection_count() const noexcept { return ws_connections_.size(); }
  // Closed connections whose sockets are still being drained.
  std::size_t draining_count() const noexcept { return drains_.size(); }
  // Connections closed at the cap to make room for a new one.
  uint64_t closed_for_room() const noexcept { return closed_for_room_; }
  // HTTP and upgraded connections the reap has destroyed so far.
  uint64_t reaped() const noexcept { return reaped_; }
  const HttpServerLimits& limits() const noexcept { return limits_; }
  // The error of the last failed accept; 0 after a pass that ended on EAGAIN.
  int accept_errno() const noexcept { return listener_.last_errno; }

  void schedule_reap();

  class HttpConn;

 private:
  class Acceptor final : public IoHandler {
   public:
    explicit Acceptor(HttpServer* server) noexcept : server_(server) {}
    void on_readable() override { server_->accept_all(); }
    void on_writable() override {}
    void on_error(int) override {}

   private:
    HttpServer* server_;
  };
  class Drain;

  friend class HttpConn;

  using WsConn = WsServerConnection<S>;

  void accept_all();
  // Hands an accepted upgrade's socket to a new WebSocket connection with the same id.
  void upgrade(HttpConn& conn, const HttpRequestHead& head);
  // A socket beyond every limit: closed, with a best-effort 503 in the clear on plain.
  void refuse_now(int fd) noexcept;
  // At the cap: closes the idlest HTTP connection; false when there is none to close.
  bool close_idlest() noexcept;
  // Connections in order of idleness, linked through themselves: inserting, moving to the
  // back and removing are constant time, and the idlest is at a front.
  struct ConnList {
    HttpConn* front = nullptr;
    HttpConn* back = nullptr;
  };
  static void link_back(ConnList& list, HttpConn& c) noexcept;
  static void unlink(HttpConn& c) noexcept;
  // Takes over a closing connection's socket: shuts its write side and drains it.
  void linger(uint64_t id, int fd, bool registered);
  // Open HTTP and WebSocket connections, refusals left out; closed ones count until reaped.
  std::size_t serving_count() const noexcept {
    return connections_.size() + ws_connections_.size() - refusals_;
  }
  void reap() noexcept;
  const HttpHandler* find_handler(std::string_view method, std::string_view path);

  Reactor& reactor_;
  StreamFactory make_stream_;
  HttpServerLimits limits_;
  Acceptor acceptor_{this};
  PlainStream listener_;
  uint16_t port_ = 0;
  uint64_t next_id_ = 1;
  std::unordered_map<std::string, HttpHandler> routes_;
  std::string route_key_;  // reused, so a lookup allocates nothing once it has grown
  HttpHandler fallback_;
  std::unordered_map<uint64_t, std::unique_ptr<HttpConn>> connections_;
  WsSessionHandler* ws_handler_ = nullptr;
  std::unordered_map<uint64_t, std::unique_ptr<WsConn>> ws_connections_;
  std::unordered_map<uint64_t, std::unique_ptr<Drain>> drains_;
  // Open connections without a request yet, oldest first; those served, least recently
  // active first; closed ones waiting for the reap. Refusals are in none until closed.
  ConnList fresh_;
  ConnList served_;
  ConnList closed_;
  // Upgraded connections and drains that ended since the last reap, by id.
  std::vector<uint64_t> closed_ws_;
  std::vector<uint64_t> closed_drains_;
  bool ws_sweep_ = false;
  WsQueueBudget own_budget_;
  WsQueueBudget* ws_budget_ = &own_budget_;
  std::size_t refusals_ = 0;  // connections in connections_ that only answer 503
  TimerId accept_resume_ = kNoTimer;
  bool reap_posted_ = false;
  bool at_cap_ = false;  // one warning per burst of sockets at the cap
  uint64_t closed_for_room_ = 0;
  uint64_t reaped_ = 0;
  // The reap task holds a weak reference, so a task still queued after the server is
  // gone does nothing.
  std::shared_ptr<HttpServer*> alive_;
};

// The listening socket: non-blocking, SO_REUSEADDR, the given backlog (0: somaxconn); fd -1
// and last_errno on failure.
PlainStream listen_tcp(const Endpoint& endpoint, uint32_t backlog = 0) noexcept;

// The kernel's cap on a listen backlog, read from the file (one number); 4096, the
// kernel's own default since 5.4, when it cannot be read.
uint32_t kernel_somaxconn(const char* path = "/proc/sys/net/core/somaxconn") noexcept;

}  // namespace quovix::net
