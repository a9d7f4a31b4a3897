/*
 * Runs a small scripted web server for tests over blocking sockets, with or without TLS. The
 * constructor binds and starts the accept thread, which starts one serve thread per connection.
 * serve parses a request, asks pick for the reply, records the request and writes the answer, in a
 * loop until either side ends it. mu_ guards the routes, the recorded requests and the connection
 * lists, while cv_ wakes tests that wait for counts. Teardown sets stop_, joins the acceptor,
 * shuts the sockets down, joins the serve threads and only then closes descriptors.
 */
#include "support/fake_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <strings.h>

namespace quovix::test {
namespace {

// Longest single poll, so a loop that waits in poll sees stop_ within about this many
// milliseconds.
constexpr int kPollMs = 50;

SSL_CTX* make_server_ctx(const std::string& cert_pem, const std::string& key_pem) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) throw std::runtime_error("FakeHttpServer: SSL_CTX_new failed");
  BIO* cb = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  // SSL_CTX_use_certificate and SSL_CTX_use_PrivateKey take their own references, so both local
  // objects are freed below on success and failure alike. A PEM that did not parse leaves a null
  // pointer, which stops the chain before OpenSSL sees it.
  const bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx, cert) == 1 &&
                  SSL_CTX_use_PrivateKey(ctx, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) {
    SSL_CTX_free(ctx);
    throw std::runtime_error("FakeHttpServer: bad certificate or key");
  }
  return ctx;
}

}  // namespace

// One accepted connection's byte stream, plain or TLS; waits in slices so that a stopping
// server ends it.
struct FakeHttpServer::Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  const std::atomic<bool>* stop = nullptr;

  // Frees the TLS state but leaves fd open: the server closes it after joining the thread.
  ~Conn() {
    if (ssl != nullptr) SSL_free(ssl);
  }
  // false: stop or the peer closed.
  bool wait_readable() const {
    // Bytes OpenSSL has already decrypted no longer show on the socket, so polling alone could
    // wait for data that is already here.
    if (ssl != nullptr && SSL_pending(ssl) > 0) return true;
    while (!stop->load()) {
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, kPollMs);
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
    return false;
  }
  // Gives a positive byte count, 0 when the peer closed or the read failed, and -1 when the wait
  // ended first; callers treat both of the latter as the end of the connection.
  long read(char* buf, std::size_t n) {
    if (!wait_readable()) return -1;
    if (ssl != nullptr) {
      const int r = SSL_read(ssl, buf, static_cast<int>(n));
      return r > 0 ? r : 0;
    }
    const long r = ::recv(fd, buf, n, 0);
    return r > 0 ? r : 0;
  }
  bool write(const std::string& s) {
    std::size_t off = 0;
    // One send may take only part of the data, so the loop goes on from off until all of it is
    // written or a call fails.
    while (off < s.size()) {
      long r;
      if (ssl != nullptr) {
        r = SSL_write(ssl, s.data() + off, static_cast<int>(s.size() - off));
      } else {
        r = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      }
      if (r <= 0) return false;
      off += static_cast<std::size_t>(r);
    }
    return true;
  }
};

FakeHttpServer::FakeHttpServer() : FakeHttpServer(Options{}) {}

FakeHttpServer::FakeHttpServer(Options options) : options_(std::move(options)) {
  default_reply_.status = 404;
  default_reply_.reason = "Not Found";
  default_reply_.body = "no route";
  // Made before the socket, so a bad certificate throws while no descriptor is open yet.
  if (options_.tls) ssl_ctx_ = make_server_ctx(options_.cert_pem, options_.key_pem);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("FakeHttpServer: socket failed");
  const int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // sin_port is still zero here, which lets the kernel choose a free port; getsockname then writes
  // the chosen one back into a.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("FakeHttpServer: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(a.sin_port);
  // Started last, because accept_loop uses listen_fd_ at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeHttpServer::~FakeHttpServer() {
  stop_.store(true);
  // Once the acceptor is joined, conn_fds_ and conn_threads_ can no longer grow, so the steps
  // below see every connection.
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    // Wakes threads blocked inside a socket call, such as SSL_accept or a write to a client that
    // does not read, which do not look at stop_.
    for (const int fd : conn_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined without mu_, since a serve thread may still need it to pick a reply or record its
  // request. Descriptors are closed after this, so no thread can touch a number the system has
  // reused.
  for (std::thread& t : conn_threads_) t.join();
  for (const int fd : conn_fds_) ::close(fd);
  ::close(listen_fd_);
  if (ssl_ctx_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

void FakeHttpServer::on(const std::string& method, const std::string& path,
                        std::vector<FakeReply> replies) {
  std::lock_guard lock(mu_);
  // Replaces the whole route: the turn starts again at the first reply and an earlier handler for
  // the same key is dropped.
  routes_[{method, path}] = Route{std::move(replies), 0, {}};
}

void FakeHttpServer::set_default(FakeReply reply) {
  std::lock_guard lock(mu_);
  default_reply_ = std::move(reply);
}

std::string FakeHttpServer::url() const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<FakeRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t FakeHttpServer::request_count() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

bool FakeHttpServer::wait_requests(std::size_t n, int timeout_ms) const {
  std::unique_lock lock(mu_);
  // n is a total since construction, not an increment, so the call returns at once if that many
  // requests are already recorded.
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [&] { return requests_.size() >= n; });
}

bool FakeHttpServer::wait_accepts(std::size_t n, int timeout_ms) const {
  std::unique_lock lock(mu_);
  // accepts_ is atomic, yet accept_loop raises it under mu_, so the change cannot slip in between
  // this check and the sleep and lose its wakeup.
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [&] { return accepts_.load() >= n; });
}

void FakeHttpServer::on_request(const std::string& method, const std::string& path,
                                Handler handler) {
  std::lock_guard lock(mu_);
  if (method.empty() && path.empty()) {
    default_handler_ = std::move(handler);
  } else {
    routes_[{method, path}] = Route{{}, 0, std::move(handler)};
  }
}

FakeReply FakeHttpServer::pick(const FakeRequest& request) {
  // "/a?x=1" gives "/a"; with no '?', find returns npos and substr keeps the whole target.
  const std::string path = request.target.substr(0, request.target.find('?'));
  // A copy, so the handler can run after the lock is released: it may call the server's own
  // methods without deadlock, and replacing the route meanwhile does not destroy it.
  Handler handler;
  {
    std::lock_guard lock(mu_);
    const auto it = routes_.find({request.method, path});
    if (it != routes_.end() && it->second.handler) {
      handler = it->second.handler;
    } else if (it == routes_.end() || it->second.replies.empty()) {
      if (!default_handler_) return default_reply_;
      handler = default_handler_;
    } else {
      Route& r = it->second;
      // With two replies next goes 0, 1, 2 and stays there: the first request gets the first
      // reply, and the second and all later ones get the second.
      const FakeReply& reply = r.replies[r.next < r.replies.size() ? r.next : r.replies.size() - 1];
      if (r.next < r.replies.size()) ++r.next;
      return reply;
    }
  }
  return handler(request);
}

void FakeHttpServer::accept_loop() {
  int number = 0;
  while (!stopping()) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The descriptor, the count and the thread are added under one lock, so a waiter woken by cv_
    // finds them all in place.
    std::lock_guard lock(mu_);
    ++number;
    conn_fds_.push_back(fd);
    accepts_.fetch_add(1);
    conn_threads_.emplace_back([this, fd, number] { serve(fd, number); });
    cv_.notify_all();
  }
}

void FakeHttpServer::serve(int fd, int number) {
  // OpenSSL writes with write(): a client gone mid-reply must give EPIPE, not end the
  // program.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  // Blocks the signal for this thread only; plain sockets use MSG_NOSIGNAL instead.
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  Conn c;
  c.fd = fd;
  c.stop = &stop_;
  if (ssl_ctx_ != nullptr) {
    // Sleeps in 10 ms steps to notice a stop, so a delay of 25 becomes about 30 ms.
    for (int waited = 0; waited < options_.handshake_delay_ms && !stopping(); waited += 10) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    c.ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(c.ssl, fd);
    if (SSL_accept(c.ssl) != 1) {
      ERR_clear_error();
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
  // Outlives one request: bytes read past the end of a request stay here and begin the next one.
  std::string buf;
  char chunk[16384];
  bool open = true;
  while (open && !stopping()) {
    std::size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      const long n = c.read(chunk, sizeof chunk);
      // A connection that ends inside the head or the body leaves no recorded request.
      if (n <= 0) return;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    FakeRequest req;
    req.head = buf.substr(0, head_end + 4);
    req.connection = number;
    // In "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
    // 4.
    const std::size_t sp1 = req.head.find(' ');
    const std::size_t sp2 = req.head.find(' ', sp1 + 1);
    req.method = req.head.substr(0, sp1);
    req.target = req.head.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t body_len = 0;
    // at is the line break before each header, so at + 2 is where its name starts. The loop stops
    // at head_end, the break that begins the blank line.
    for (std::size_t at = req.head.find("\r\n"); at < head_end; at = req.head.find("\r\n", at + 2)) {
      static constexpr char kLength[] = "content-length:";
      // Header names ignore case; sizeof counts the terminating zero, hence the - 1.
      if (strncasecmp(req.head.c_str() + at + 2, kLength, sizeof kLength - 1) == 0) {
        body_len = std::strtoul(req.head.c_str() + at + 2 + sizeof kLength - 1, nullptr, 10);
      }
    }
    buf.erase(0, head_end + 4);
    while (buf.size() < body_len) {
      const long n = c.read(chunk, sizeof chunk);
      if (n <= 0) return;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    req.body = buf.substr(0, body_len);
    buf.erase(0, body_len);
    // Picked before the request is recorded, so a handler that calls requests() does not find the
    // current one there.
    const FakeReply reply = pick(req);
    // Must be read before req is moved from below.
    const bool head_only = req.method == "HEAD";
    {
      std::lock_guard lock(mu_);
      // Recorded before any reply byte goes out, so a client that has its answer can rely on the
      // request being counted, and wait_requests can return during a delay or a hang.
      requests_.push_back(std::move(req));
      cv_.notify_all();
    }
    if (reply.hang) {
      // Silent until the client goes away or the server stops.
      while (c.wait_readable()) {
        if (c.read(chunk, sizeof chunk) <= 0) return;
      }
      return;
    }
    for (int waited = 0; waited < reply.delay_ms && !stopping(); waited += 10) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
    for (const auto& [n, v] : reply.headers) out += n + ": " + v + "\r\n";
    if (reply.close) out += "Connection: close\r\n";
    if (reply.chunked) {
      out += "Transfer-Encoding: chunked\r\n\r\n";
      if (!head_only) {
        // "hello" goes out as "he" and "llo", with sizes 2 and 3.
        const std::size_t half = reply.body.size() / 2;
        char size[32];
        for (const std::string& part : {reply.body.substr(0, half), reply.body.substr(half)}) {
          // A one-byte body has an empty first half; writing it would give a zero-size chunk,
          // which ends the body early.
          if (part.empty()) continue;
          std::snprintf(size, sizeof size, "%zx\r\n", part.size());
          out += size + part + "\r\n";
        }
        out += "0\r\n\r\n";
      }
    } else {
      // A HEAD reply still announces the full body length, but sends no body.
      out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n\r\n";
      if (!head_only) out += reply.body;
    }
    // The limit counts from the status line on, headers included. A limit at or above the full
    // size changes nothing, and the connection then stays open as for an ordinary reply.
    if (reply.cut_after >= 0 && static_cast<std::size_t>(reply.cut_after) < out.size()) {
      out.resize(static_cast<std::size_t>(reply.cut_after));
      // Ends without SSL_shutdown, so a TLS client sees the stream break off with no closing
      // alert.
      c.write(out);
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
    if (!c.write(out)) return;
    if (reply.close) open = false;
  }
  // Sends the TLS closing alert while the socket can still carry it.
  if (c.ssl != nullptr) SSL_shutdown(c.ssl);
  ::shutdown(fd, SHUT_RDWR);
}

}  // namespace quovix::test
