// A stand-in WebSocket server for client tests: the echo handler on a plain and a TLS
// listener, both on ephemeral loopback ports. Prints "plain <port>" and "tls <port>", then
// serves until SIGTERM or SIGINT, or until the time guard ends it.
//
// usage: quovix_sim_ws_echo_server <cert.pem> <key.pem> [seconds, default 60]
#include <openssl/ssl.h>
#include <signal.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "quovix/net/endpoint.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/net/tls_context.hpp"
#include "quovix/net/tls_error.hpp"
#include "quovix/net/tls_stream.hpp"
#include "sim/server/http_server.hpp"
#include "sim/ws_echo_handler.hpp"

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void on_stop(int) { stop_requested = 1; }

using TlsS = quovix::net::TlsStream<quovix::net::PlainStream>;

int run(const char* cert, const char* key, int seconds) {
  using namespace quovix;
  net::Reactor reactor(net::ReactorBackend::epoll);
  test::WsEchoHandler handler;
  auto ctx = std::make_unique<net::TlsContext>(true);
  if (SSL_CTX_use_certificate_chain_file(ctx->native(), cert) != 1) {
    net::throw_tls_error("SSL_CTX_use_certificate_chain_file");
  }
  if (SSL_CTX_use_PrivateKey_file(ctx->native(), key, SSL_FILETYPE_PEM) != 1) {
    net::throw_tls_error("SSL_CTX_use_PrivateKey_file");
  }
  const auto ep = net::parse_address("127.0.0.1", 0);
  net::HttpServer<net::PlainStream> plain(reactor, [](net::TcpSocket&& s) { return net::PlainStream(std::move(s)); });
  const net::TlsContext* c = ctx.get();
  net::HttpServer<TlsS> tls(reactor, [c](net::TcpSocket&& s) { return TlsS(*c, {}, std::move(s)); });
  plain.set_ws_handler(&handler);
  tls.set_ws_handler(&handler);
  if (!ep || !plain.listen(*ep) || !tls.listen(*ep)) {
    std::perror("listen");
    return 4;
  }
  std::printf("plain %u\ntls %u\n", static_cast<unsigned>(plain.port()), static_cast<unsigned>(tls.port()));
  std::fflush(stdout);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (stop_requested == 0 && std::chrono::steady_clock::now() < deadline) {
    reactor.poll(50);
    // The recorded calls are not needed here; keep them from growing without bound.
    if (handler.calls.size() > 4096) handler.calls.clear();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <cert.pem> <key.pem> [seconds]\n", argv[0]);
    return 2;
  }
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 60;
  if (seconds <= 0) {
    std::fprintf(stderr, "seconds must be a positive whole number, got '%s'\n", argv[3]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGTERM, on_stop);
  ::signal(SIGINT, on_stop);
  try {
    return run(argv[1], argv[2], seconds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ws echo server: %s\n", e.what());
    return 3;
  }
}
