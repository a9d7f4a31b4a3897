/*
 * Runs a loopback client socket and the server's reactor from one thread. The waiting calls loop
 * over step(), which polls the reactor and then runs client_io(). That pass moves bytes from
 * pending_ to the socket and from the socket to received_, after the handshake when TLS is on.
 * received_ is not trimmed, so predicates and parse_replies() see the whole stream since the
 * connect. Once closed_ is set the loops end early.
 */
#include "support/loop_client.hpp"

#include <arpa/inet.h>
#include <signal.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace quovix::test {
namespace {

bool same_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

// pos stands on the CRLF before the line under test, so the walk skips the status line and ends at
// the blank line. The first of several equal names wins.
std::string ParsedReply::header(std::string_view name) const {
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    const std::size_t eol = head.find("\r\n", pos + 2);
    const std::string_view line = std::string_view(head).substr(pos + 2, eol - pos - 2);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && same_ignore_case(line.substr(0, colon), name)) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      return std::string(v);
    }
    pos = eol;
  }
  return {};
}

// With a 17-byte status line (CRLF included) and "Content-Length: 2", the blank line is found at
// 34, the head takes 38 bytes and the reply is complete at 40; at 39 it is left out. No
// Content-Length means an empty body.
std::vector<ParsedReply> parse_replies(const std::string& bytes) {
  std::vector<ParsedReply> out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = bytes.find("\r\n\r\n", at);
    if (end == std::string::npos) return out;
    ParsedReply r;
    r.head = bytes.substr(at, end + 4 - at);
    // Offset 9 is just past "HTTP/1.1 "; atoi stops at the space after the code. A shorter head
    // keeps status 0.
    if (r.head.size() > 12) r.status = std::atoi(r.head.c_str() + 9);
    const std::string length = r.header("Content-Length");
    const std::size_t n = length.empty() ? 0 : std::stoul(length);
    if (bytes.size() < end + 4 + n) return out;
    r.body = bytes.substr(end + 4, n);
    out.push_back(std::move(r));
    at = end + 4 + n;
  }
}

LoopClient::LoopClient(net::Reactor& reactor, uint16_t port, bool tls) : reactor_(reactor), tls_(tls) {
  // OpenSSL writes its alerts with write(2): a peer that went away must not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes a loopback connect from the listen backlog; no server step needed.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    throw std::runtime_error(std::string("connect failed: ") + std::strerror(errno));
  }
  // Non-blocking mode is set after the connect, so the connect itself still blocks until it is
  // complete.
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  if (tls_) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    // Only the role is set here. The handshake needs the server's reactor to run on this same
    // thread, so client_io() carries it on step by step.
    SSL_set_connect_state(ssl_);
  }
}

LoopClient::~LoopClient() {
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  if (fd_ >= 0) ::close(fd_);
}

// The descriptor stays open, so replies can still be read after this; the destructor closes it.
void LoopClient::close() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void LoopClient::client_io() {
  if (closed_) return;
  char buf[65536];
  if (!tls_) {
    while (!pending_.empty()) {
      const ssize_t n = ::send(fd_, pending_.data(), pending_.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      pending_.erase(0, static_cast<std::size_t>(n));
    }
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        received_.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      // Zero is the end of the stream. EAGAIN means the socket is drained for now, and EINTR
      // leaves the rest to the next pass.
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) closed_ = true;
      return;
    }
  }
  // SSL_get_error also looks at this thread's OpenSSL error queue, so an old entry there could
  // turn a plain "want read" into a failure.
  ERR_clear_error();
  if (!handshake_done_) {
    const int r = SSL_do_handshake(ssl_);
    if (r != 1) {
      const int e = SSL_get_error(ssl_, r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) closed_ = true;
      return;
    }
    handshake_done_ = true;
  }
  while (!pending_.empty()) {
    std::size_t n = 0;
    if (SSL_write_ex(ssl_, pending_.data(), pending_.size(), &n) != 1) {
      const int e = SSL_get_error(ssl_, 0);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) closed_ = true;
      break;
    }
    pending_.erase(0, n);
  }
  for (;;) {
    std::size_t n = 0;
    if (SSL_read_ex(ssl_, buf, sizeof buf, &n) == 1) {
      received_.append(buf, n);
      continue;
    }
    const int e = SSL_get_error(ssl_, 0);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) closed_ = true;
    return;
  }
}

void LoopClient::step() {
  reactor_.poll(1);
  client_io();
}

bool LoopClient::send(std::string_view bytes) {
  pending_.append(bytes);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
  // Under TLS the loop also waits for the handshake, so send("") completes it and write_now() can
  // follow.
  while ((!pending_.empty() || (tls_ && !handshake_done_)) && !closed_ &&
         std::chrono::steady_clock::now() < deadline) {
    step();
  }
  return pending_.empty();
}

bool LoopClient::wait_for(const std::function<bool(const std::string&)>& done, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (done(received_)) return true;
    if (closed_ || std::chrono::steady_clock::now() >= deadline) return done(received_);
    step();
  }
}

std::vector<ParsedReply> LoopClient::wait_replies(std::size_t n, int timeout_ms) {
  // n counts from the first reply on the connection: after a wait for 1, the next reply needs n =
  // 2, and both come back.
  wait_for([n](const std::string& r) { return parse_replies(r).size() >= n; }, timeout_ms);
  return parse_replies(received_);
}

bool LoopClient::wait_closed(int timeout_ms) {
  wait_for([this](const std::string&) { return closed_; }, timeout_ms);
  return closed_;
}

// The predicate never holds, so this runs for the full time unless the peer closes.
bool LoopClient::still_open_after(int ms) {
  wait_for([](const std::string&) { return false; }, ms);
  return !closed_;
}

}  // namespace quovix::test
