#include "sim/server/sim_exchange_server.hpp"

#include <openssl/ssl.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "quovix/core/clock.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/endpoint.hpp"
#include "quovix/net/tls_error.hpp"
#include "sim/server/sim_exchange_impl.hpp"

namespace quovix::sim::server {
namespace {

// The kernel probe runs once per process; its answer serves every later server.
bool io_uring_available() noexcept {
  static const bool usable = net::Reactor::io_uring_usable();
  return usable;
}

net::ReactorBackend choose_backend(net::ReactorBackend wanted) {
  if (wanted != net::ReactorBackend::io_uring) return net::ReactorBackend::epoll;
  if (io_uring_available()) return net::ReactorBackend::io_uring;
  QUOVIX_LOG_WARN("sim-exchange: net_backend = \"io_uring\" but io_uring is not available; falling back to epoll");
  return net::ReactorBackend::epoll;
}

[[noreturn]] void refuse(const std::string& text) { throw std::invalid_argument("SimExchangeServer: " + text); }

void check_settings(const SimConfig& s) {
  if (s.instruments.empty()) refuse("no symbols configured");
  if (s.instruments.size() > 64) refuse("too many symbols");
  if (s.api_key.empty() || (s.api_secret.empty() && s.ed25519_public_key.empty())) {
    refuse("api_key/api_secret must not be empty");
  }
  if (s.depth_update_ms == 0 || s.driver_tick_ms == 0) refuse("depth_update_ms/driver_tick_ms must be > 0");
}

}  // namespace

static int32_t fee_millionths(double bps) {
  // bps x 100, half away from zero.
  return static_cast<int32_t>(std::llround(bps * 100.0));
}

net::HttpServerResponse unknown_endpoint_answer() {
  net::HttpServerResponse r;
  r.status = 404;
  r.body = R"({"code":-1000,"msg":"Unknown endpoint."})";
  return r;
}

SimExchangeServer::Impl::Impl(SimConfig s)
    : settings(std::move(s)), reactor(choose_backend(settings.backend)) {
  settings.backend = reactor.backend();
  check_settings(settings);
  std::vector<SimInstrument> configured = std::move(settings.instruments);
  settings.instruments.clear();
  for (SimInstrument& in : configured) {
    if (in.symbol.empty() || in.base.empty() || in.quote.empty() || in.tick < 1 || in.lot < 1 || in.start_mid < 1) {
      refuse("symbol '" + in.symbol + "' needs base/quote assets and tick, lot, start_mid > 0");
    }
    instruments.push_back(std::move(in));
  }
  maker_fee = fee_millionths(settings.maker_bps);
  taker_fee = fee_millionths(settings.taker_bps);
  rate_limit_next = settings.faults.rate_limit_next;
  auth.max_recv_window_ms = settings.max_recv_window_ms;
  construction_ns = net::Reactor::monotonic_ns();
  clock_origin_ns = settings.start_time_ms >= 1 ? settings.start_time_ms * 1'000'000 : wall_clock_ns();

  SimAccount account;
  account.auth.id = 1;
  account.auth.api_key = settings.api_key;
  account.auth.api_secret = settings.api_secret;
  if (!settings.ed25519_public_key.empty()) {
    account.auth.ed25519 = Ed25519PublicKey::from_pem(settings.ed25519_public_key);
    if (!account.auth.ed25519) refuse("ed25519_public_key is not an Ed25519 PEM");
  }
  if (settings.balances.empty()) {
    for (const SimInstrument& in : instruments) {
      account.balances[in.base].free = 10'000'000'000;
      account.balances[in.quote].free = 1'000'000'000'000'000;
    }
  } else {
    for (const SimBalance& b : settings.balances) account.balances[b.asset].free = b.amount;
  }
  auth_accounts.push_back(account.auth);
  accounts.push_back(std::move(account));

  engine = std::make_unique<sim::OrderBook>(instruments.size(), this);
  // Touch every page of the pool before the first order.
  uint64_t sum = 0;
  for (uint32_t i = 0; i < sim::kOrderPoolSize; ++i) sum += engine->order(i).order_id;
  asm volatile("" : : "r"(sum));
}

int64_t SimExchangeServer::Impl::sim_now_ns() const noexcept {
  return clock_origin_ns + (net::Reactor::monotonic_ns() - construction_ns);
}

int64_t SimExchangeServer::Impl::now_ms() const noexcept {
  const int64_t ns = settings.start_time_ms >= 1 ? sim_now_ns() : wall_clock_ns();
  return ns / 1'000'000 + settings.clock_offset_ms;
}

SimExchangeServer::Impl::~Impl() {
  // The TLS server before the plain one, both while the reactor still exists.
  tls_server.reset();
  plain_server.reset();
}

template <class Server>
void SimExchangeServer::Impl::install_routes(Server& server) {
  for (const RestRoute& route : kRestRoutes) {
    const RestEndpoint ep = route.endpoint;
    server.add_route(route.method, route.path, [this, ep](const net::HttpRequest& r) { return dispatch_rest(ep, r); });
  }
  server.set_fallback([](const net::HttpRequest&) { return unknown_endpoint_answer(); });
  server.set_ws_handler(this);
}

// Each task re-arms first, so it runs once per period measured from its previous start.
void SimExchangeServer::Impl::start_periodic_tasks() {
  reactor.schedule_after(int64_t{settings.driver_tick_ms} * 1'000'000, [this] { driver_tick(); });
  reactor.schedule_after(1'000'000'000, [this] { expire_listen_keys(); });
  if (settings.ping_interval_ms != 0) {
    reactor.schedule_after(int64_t{settings.ping_interval_ms} * 1'000'000, [this] { keep_alive(); });
  }
}

// Generator, depth flush, account updates and timed faults join these with their Parts.
void SimExchangeServer::Impl::driver_tick() {
  reactor.schedule_after(int64_t{settings.driver_tick_ms} * 1'000'000, [this] { driver_tick(); });
}

void SimExchangeServer::Impl::expire_listen_keys() {
  reactor.schedule_after(1'000'000'000, [this] { expire_listen_keys(); });
}

void SimExchangeServer::Impl::keep_alive() {
  reactor.schedule_after(int64_t{settings.ping_interval_ms} * 1'000'000, [this] { keep_alive(); });
}

bool SimExchangeServer::Impl::open_plain() {
  const auto ep = net::parse_address(settings.bind, static_cast<uint16_t>(settings.port));
  if (!ep) {
    last_error = "bad bind address '" + settings.bind + "'";
    return false;
  }
  plain_server.reset();
  plain_server = std::make_unique<PlainHttpServer>(
      reactor, [](net::TcpSocket&& socket) { return net::PlainStream(std::move(socket)); });
  install_routes(*plain_server);
  if (!plain_server->listen(*ep)) {
    const int err = errno;
    last_error = "cannot listen on " + settings.bind + ":" + std::to_string(settings.port) + ": " + std::strerror(err);
    plain_server.reset();
    return false;
  }
  bound_port = plain_server->port();
  return true;
}

bool SimExchangeServer::Impl::open_tls() {
  const auto ep = net::parse_address(settings.bind, static_cast<uint16_t>(settings.tls_port));
  if (!ep) {
    last_error = "bad bind address '" + settings.bind + "'";
    return false;
  }
  try {
    auto ctx = std::make_unique<net::TlsContext>(true);
    SSL_CTX* native = ctx->native();
    if (SSL_CTX_use_certificate_chain_file(native, settings.tls_cert.c_str()) != 1) {
      net::throw_tls_error("SSL_CTX_use_certificate_chain_file");
    }
    if (SSL_CTX_use_PrivateKey_file(native, settings.tls_key.c_str(), SSL_FILETYPE_PEM) != 1) {
      net::throw_tls_error("SSL_CTX_use_PrivateKey_file");
    }
    if (SSL_CTX_check_private_key(native) != 1) net::throw_tls_error("SSL_CTX_check_private_key");
    tls_server.reset();  // its sessions use the old context
    tls_context = std::move(ctx);
  } catch (const std::exception& e) {
    last_error = "TLS certificate/key (" + settings.tls_cert + ", " + settings.tls_key + "): " + e.what();
    return false;
  }
  const net::TlsContext* ctx = tls_context.get();
  tls_server = std::make_unique<TlsHttpServer>(reactor, [ctx](net::TcpSocket&& socket) {
    return net::TlsStream<net::PlainStream>(*ctx, {}, std::move(socket));
  });
  install_routes(*tls_server);
  if (!tls_server->listen(*ep)) {
    const int err = errno;
    last_error = "cannot listen on " + settings.bind + ":" + std::to_string(settings.tls_port) + ": " + std::strerror(err);
    tls_server.reset();
    return false;
  }
  bound_tls_port = tls_server->port();
  return true;
}

bool SimExchangeServer::Impl::listen() {
  if (listening_since_ns != 0) return true;
  if (settings.port >= 0 && !open_plain()) return false;
  if (settings.tls_port >= 0 && !open_tls()) return false;
  listening_since_ns = net::Reactor::monotonic_ns();
  start_periodic_tasks();
  return true;
}

SimServerStats SimExchangeServer::Impl::snapshot_stats() const {
  SimServerStats s = live;
  s.bad_signatures = auth.bad_signatures;
  s.timestamp_refusals = auth.timestamp_refusals;
  s.unknown_api_keys = auth.unknown_keys;
  s.uptime_ms = listening_since_ns == 0 ? 0 : (net::Reactor::monotonic_ns() - listening_since_ns) / 1'000'000;
  s.http = (plain_server ? plain_server->connection_count() : 0) + (tls_server ? tls_server->connection_count() : 0);
  return s;
}

SimExchangeServer::SimExchangeServer(SimConfig settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}

SimExchangeServer::~SimExchangeServer() = default;

bool SimExchangeServer::listen() { return impl_->listen(); }
net::Reactor& SimExchangeServer::reactor() noexcept { return impl_->reactor; }
uint16_t SimExchangeServer::bound_port() const noexcept { return impl_->bound_port; }
uint16_t SimExchangeServer::bound_tls_port() const noexcept { return impl_->bound_tls_port; }
const std::string& SimExchangeServer::bind_address() const noexcept { return impl_->settings.bind; }
const std::string& SimExchangeServer::last_error() const noexcept { return impl_->last_error; }
uint64_t SimExchangeServer::seed() const noexcept { return impl_->settings.seed; }
std::size_t SimExchangeServer::symbol_count() const noexcept { return impl_->instruments.size(); }
// The server runs no loop thread of its own, so the caller is the loop's thread.
SimServerStats SimExchangeServer::stats() const { return impl_->snapshot_stats(); }

}  // namespace quovix::sim::server
