#pragma once
// A plain or TLS HttpServer on an ephemeral loopback port with its own reactor, for tests
// that drive it through LoopClient.

#include <memory>
#include <string>

#include "quovix/net/reactor.hpp"
#include "quovix/net/tls_context.hpp"
#include "quovix/net/tls_stream.hpp"
#include "sim/server/http_server.hpp"

namespace quovix::test {

// Installs a PEM certificate and key on a server context; throws on failure.
void use_identity(net::TlsContext& ctx, const std::string& cert_pem, const std::string& key_pem);

class ServerHarness {
 public:
  ServerHarness(bool tls, net::HttpServerLimits limits = {});

  net::Reactor& reactor() noexcept { return reactor_; }
  uint16_t port() const noexcept { return plain_ ? plain_->port() : tls_->port(); }
  std::size_t connection_count() const noexcept {
    return plain_ ? plain_->connection_count() : tls_->connection_count();
  }
  bool tls() const noexcept { return tls_ != nullptr; }
  void add_route(const std::string& method, const std::string& path, net::HttpHandler h) {
    if (plain_) {
      plain_->add_route(method, path, std::move(h));
    } else {
      tls_->add_route(method, path, std::move(h));
    }
  }
  void set_fallback(net::HttpHandler h) {
    if (plain_) {
      plain_->set_fallback(std::move(h));
    } else {
      tls_->set_fallback(std::move(h));
    }
  }
  void destroy_server() {
    plain_.reset();
    tls_.reset();
  }

 private:
  net::Reactor reactor_{net::ReactorBackend::epoll};
  std::unique_ptr<net::TlsContext> ctx_;
  std::unique_ptr<net::HttpServer<net::PlainStream>> plain_;
  std::unique_ptr<net::HttpServer<net::TlsStream<net::PlainStream>>> tls_;
};

}  // namespace quovix::test
