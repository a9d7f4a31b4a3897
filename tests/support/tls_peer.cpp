#include "support/tls_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace quovix::test {
namespace {

std::string openssl_error() {
  char buf[256] = {};
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

SSL_CTX* server_context(const std::string& cert_pem, const std::string& key_pem, std::string& error) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) {
    error = "SSL_CTX_new: " + openssl_error();
    return nullptr;
  }
  BIO* cb = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  const bool ok = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(ctx, cert) == 1 &&
                  SSL_CTX_use_PrivateKey(ctx, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!ok) {
    error = "identity: " + openssl_error();
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

void set_timeouts(int fd, int ms) {
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(SSL* ssl, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const int n = SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done));
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

TlsPeer::TlsPeer(TlsPeerScript script) : script_(std::move(script)) {
  listen_fd_ = ::socket(script_.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error(std::string("tls peer: socket: ") + std::strerror(errno));
  const int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Set on the listener so the window is small from the first segment on.
  if (script_.recv_buffer > 0) {
    setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &script_.recv_buffer, sizeof script_.recv_buffer);
  }
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (script_.family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(listen_fd_, 1) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    const int err = errno;
    ::close(listen_fd_);
    throw std::runtime_error(std::string("tls peer: listen: ") + std::strerror(err));
  }
  port_ = ntohs(script_.family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  thread_ = std::thread([this] { run(); });
}

TlsPeer::~TlsPeer() {
  release();
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void TlsPeer::release() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  cv_.notify_all();
}

void TlsPeer::release_expecting(std::size_t expect) {
  {
    std::lock_guard lock(mu_);
    script_.expect = expect;  // read by the thread only after the release
    released_ = true;
  }
  cv_.notify_all();
}

bool TlsPeer::wait_released() {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(kTimeoutMs), [this] { return released_; });
}

const TlsPeerRecord& TlsPeer::finish() {
  if (thread_.joinable()) thread_.join();
  return record_;
}

void TlsPeer::run() noexcept {
  // OpenSSL writes to the socket with write(): a closed client must give EPIPE here, not
  // end the test program. SIGPIPE goes to the writing thread, so blocking it here is enough.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  run_script();
  done_.store(true, std::memory_order_release);
}

void TlsPeer::run_script() noexcept {
  pollfd pfd{listen_fd_, POLLIN, 0};
  if (::poll(&pfd, 1, kTimeoutMs) != 1) {
    record_.error = "no connection";
    return;
  }
  const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    record_.error = std::string("accept: ") + std::strerror(errno);
    return;
  }
  record_.accepted = true;
  set_timeouts(fd, kTimeoutMs);

  if (script_.start == TlsPeerScript::Start::CloseMidHandshake) {
    // Read the whole first record, so the close is a FIN and not a reset for unread bytes.
    char hello[16384 + 5];
    std::size_t have = 0;
    std::size_t want = 5;
    while (have < want) {
      const ssize_t n = ::recv(fd, hello + have, want - have, 0);
      if (n <= 0) break;
      have += static_cast<std::size_t>(n);
      if (have == 5) want = 5 + ((static_cast<unsigned char>(hello[3]) << 8) | static_cast<unsigned char>(hello[4]));
      if (want > sizeof hello) break;
    }
    record_.received.assign(hello, have);
    ::close(fd);
    return;
  }

  SSL_CTX* ctx = server_context(script_.cert_pem, script_.key_pem, record_.error);
  SSL* ssl = ctx != nullptr ? SSL_new(ctx) : nullptr;
  bool tcp_open = true;
  if (ssl != nullptr && SSL_set_fd(ssl, fd) == 1) {
    if (SSL_accept(ssl) != 1) {
      record_.error = "handshake: " + openssl_error();
    } else {
      record_.handshake_ok = true;
      if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) record_.server_name = sni;
      if (script_.hold && !wait_released()) record_.error = "never released";
      char buf[16384];
      while (record_.error.empty() && record_.received.size() < script_.expect) {
        const std::size_t want = std::min(sizeof buf, script_.expect - record_.received.size());
        const int n = SSL_read(ssl, buf, static_cast<int>(want));
        if (n <= 0) {
          record_.error = "read: " + openssl_error();
          break;
        }
        record_.received.append(buf, static_cast<std::size_t>(n));
      }
      if (record_.error.empty() && script_.echo && !write_all(ssl, record_.received)) {
        record_.error = "echo: " + openssl_error();
      }
      if (record_.error.empty() && !script_.payload.empty() && !write_all(ssl, script_.payload)) {
        record_.error = "payload: " + openssl_error();
      }
      switch (script_.end) {
        case TlsPeerScript::End::CloseNotify: {
          SSL_shutdown(ssl);
          // Wait for the client's close_notify or the end of TCP; the socket's time-out bounds it.
          for (;;) {
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n > 0) continue;
            record_.got_close_notify = SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN;
            break;
          }
          ERR_clear_error();
          break;
        }
        case TlsPeerScript::End::TcpClose:
          break;
        case TlsPeerScript::End::Reset: {
          const linger lg{1, 0};
          setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
          ::close(fd);
          tcp_open = false;
          break;
        }
      }
    }
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  if (tcp_open) ::close(fd);
  ERR_clear_error();
}

}  // namespace quovix::test
