/*
 * Builds the simulated exchange from its settings, opens its plain and TLS listeners and runs it
 * from timers on one reactor. Construction checks the settings, funds the account and seeds the
 * books; listen then opens the configured listeners and starts the periodic tasks. A driver tick
 * runs the order flow, flushes depth and user events, then fires timed faults, which mostly set
 * flags read elsewhere. REST routes and WebSocket callbacks of both servers lead to the same
 * object, so it must outlive them.
 */
#include "sim/server/sim_exchange_server.hpp"

#include <malloc.h>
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
  // A function-local static is initialised on the first call only, and concurrent first calls wait
  // for it.
  static const bool usable = net::Reactor::io_uring_usable();
  return usable;
}

// Anything but io_uring means epoll, and an unavailable io_uring is a warning rather than an
// error. The constructor writes the reactor's backend back into the settings, so they show the one
// in use.
net::ReactorBackend choose_backend(net::ReactorBackend wanted) {
  if (wanted != net::ReactorBackend::io_uring) return net::ReactorBackend::epoll;
  if (io_uring_available()) return net::ReactorBackend::io_uring;
  QUOVIX_LOG_WARN("sim-exchange: net_backend = \"io_uring\" but io_uring is not available; falling back to epoll");
  return net::ReactorBackend::epoll;
}

[[noreturn]] void refuse(const std::string& text) { throw std::invalid_argument("SimExchangeServer: " + text); }

// Runs after the reactor is built but before the instruments are moved out of the settings, which
// would make the first test fail. One of the two credentials is enough: an HMAC secret or an
// Ed25519 key, each together with api_key.
void check_settings(const SimConfig& s) {
  if (s.instruments.empty()) refuse("no symbols configured");
  if (s.instruments.size() > 64) refuse("too many symbols");
  if (s.api_key.empty() || (s.api_secret.empty() && s.ed25519_public_key.empty())) {
    refuse("api_key/api_secret must not be empty");
  }
  if (s.depth_update_ms == 0 || s.driver_tick_ms == 0) refuse("depth_update_ms/driver_tick_ms must be > 0");
  if (s.generator.max_resting > sim::kOrderPoolSize) refuse("generator.max_resting out of range");
}

}  // namespace

// 7.5 bps gives 750 millionths; 0.125 bps gives 12.5, stored as 13.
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

// The order of steps matters: settings are checked first, the book must exist before the publisher
// that reads it, and both before the generators place their levels. A refusal throws, so the
// destructor does not run, but members already built are still destroyed.
SimExchangeServer::Impl::Impl(SimConfig s)
    : settings(std::move(s)), reactor(choose_backend(settings.backend)) {
  settings.backend = reactor.backend();
  check_settings(settings);
  // From here on the instruments live in the member vector and the settings' own list stays empty.
  // An instrument's index in that vector identifies it in the book, the flushed snapshots and the
  // statistics.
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
  reject_next_orders = settings.faults.reject_next_orders;
  delay_ack_ms = settings.faults.delay_ack_ms;
  order_stats.position.assign(instruments.size(), 0);
  order_stats.cash_flow.assign(instruments.size(), 0);
  order_stats.fill_count.assign(instruments.size(), 0);
  auth.max_recv_window_ms = settings.max_recv_window_ms;
  construction_ns = net::Reactor::monotonic_ns();
  // Paired with construction_ns just above: simulated time is this origin plus the monotonic time
  // since. A start_time_ms below 1 means start from the wall clock.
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
    // Amounts are assigned, not added, so two instruments quoted in the same asset fund it once.
    // If an asset is the base of one instrument and the quote of a later one, the later assignment
    // stands.
    for (const SimInstrument& in : instruments) {
      account.balances[in.base].free = 10'000'000'000;
      account.balances[in.quote].free = 1'000'000'000'000'000;
    }
  } else {
    // An asset listed twice keeps the amount of its last entry.
    for (const SimBalance& b : settings.balances) account.balances[b.asset].free = b.amount;
  }
  // Copied before the account is moved away on the next line; both vectors must keep the same
  // order.
  auth_accounts.push_back(account.auth);
  accounts.push_back(std::move(account));

  engine = std::make_unique<sim::OrderBook>(instruments.size(), this);
  // Touch every page of the pool before the first order.
  uint64_t sum = 0;
  for (uint32_t i = 0; i < sim::kOrderPoolSize; ++i) sum += engine->order(i).order_id;
  // Takes the sum as an input, so the compiler can't drop the loop above as unused work.
  asm volatile("" : : "r"(sum));
  flushed.resize(instruments.size());
  // The period is widened to 64 bits before multiplying: 5000 ms is 5'000'000'000 ns, which no
  // longer fits in 32 bits.
  publisher = std::make_unique<DepthPublisher>(*engine, instruments.size(),
                                               int64_t{settings.depth_update_ms} * 1'000'000, sim_now_ns(), this);
  const int64_t t0 = sim_now_ns();
  generators.reserve(instruments.size());
  for (uint32_t i = 0; i < instruments.size(); ++i) {
    generators.emplace_back(instruments[i], settings.generator, settings.seed, i, t0);
    // Every generator advances the same key counter, so their orders don't share keys, and all
    // start from the same t0.
    generators.back().place_seed_levels(*engine, next_flow_key, t0);
  }
  // The seeded book is the starting point: no update is published for it.
  for (uint32_t i = 0; i < instruments.size(); ++i) {
    publisher->set_baseline(i);
    refresh_flushed_snapshot(i);
  }
  depth_levels.reserve(10'000);
  publish_targets.reserve(256);
  event_text.reserve(64 * 1024);
  wrapped_text.reserve(64 * 1024);
}

// Advances with the monotonic clock only, so a change of the system time doesn't move it. With
// start_time_ms = 1000, it reads 1'250'000'000 ns 250 ms after construction.
int64_t SimExchangeServer::Impl::sim_now_ns() const noexcept {
  return clock_origin_ns + (net::Reactor::monotonic_ns() - construction_ns);
}

// Without a configured start this follows the wall clock, including its adjustments, unlike
// sim_now_ns. The offset shifts only this clock: at 10'000 ms with an offset of -2000 it returns
// 8000, while the order flow's time is unchanged.
int64_t SimExchangeServer::Impl::now_ms() const noexcept {
  const int64_t ns = settings.start_time_ms >= 1 ? sim_now_ns() : wall_clock_ns();
  return ns / 1'000'000 + settings.clock_offset_ms;
}

// The resets are needed because sessions, the engine and other members are declared after the
// servers and would be destroyed first, while the servers still hold this object as their
// WebSocket handler.
SimExchangeServer::Impl::~Impl() {
  // The TLS server before the plain one, both while the reactor still exists.
  tls_server.reset();
  plain_server.reset();
}

template <class Server>
void SimExchangeServer::Impl::install_routes(Server& server) {
  for (const RestRoute& route : kRestRoutes) {
    const RestEndpoint ep = route.endpoint;
    // The endpoint is captured by value and this as a raw pointer, so the handlers are valid only
    // while the Impl lives.
    server.add_route(route.method, route.path, [this, ep](const net::HttpRequest& r) { return dispatch_rest(ep, r); });
  }
  server.set_fallback([](const net::HttpRequest&) { return unknown_endpoint_answer(); });
  server.set_ws_handler(this);
}

// Each task re-arms first, so it runs once per period measured from its previous start.
void SimExchangeServer::Impl::start_periodic_tasks() {
  // Each first run comes one full period after listen succeeds. Calling this twice would leave two
  // chains of every task, which listen prevents by returning early once it has succeeded.
  reactor.schedule_after(int64_t{settings.driver_tick_ms} * 1'000'000, [this] { driver_tick(); });
  reactor.schedule_after(1'000'000'000, [this] { expire_listen_keys(); });
  reactor.schedule_after(1'000'000'000, [this] { return_freed_memory(); });
  if (settings.ping_interval_ms != 0) {
    reactor.schedule_after(int64_t{settings.ping_interval_ms} * 1'000'000, [this] { keep_alive(); });
  }
}

// What a burst of closed connections freed (their buffers, TLS sessions) lies in pages among
// live allocations, which glibc keeps resident: it gives back only the top of the heap by
// itself. Checked once a second: during a burst the free pages go back every 64 closes, and
// once more when it is over, so its last closes are not left out.
void SimExchangeServer::Impl::return_freed_memory() {
  reactor.schedule_after(1'000'000'000, [this] { return_freed_memory(); });
  constexpr uint64_t kBurstCloses = 64;
  const uint64_t reaped = (plain_server ? plain_server->reaped() : 0) + (tls_server ? tls_server->reaped() : 0);
  // A new server counts from zero, so the total can fall. Without this reset the unsigned
  // subtraction below would wrap to a huge number and look like a burst.
  if (reaped < reaped_at_trim || reaped < reaped_at_check) {  // a listener was opened anew
    reaped_at_trim = reaped_at_check = reaped;
  }
  const bool quiet = reaped == reaped_at_check;
  reaped_at_check = reaped;
  // Counts across checks, so 64 closes spread over many seconds also start a burst.
  const uint64_t since_trim = reaped - reaped_at_trim;
  if (since_trim >= kBurstCloses) close_burst = true;
  if (!close_burst) return;
  // With both marks at 0, a check at 100 closes trims and keeps the burst on. At 130 the next
  // check waits, as 30 is below 64 and closes go on. Still 130 a second later is quiet, so the
  // last 30 are trimmed and the burst ends.
  if (since_trim == 0 || (since_trim < kBurstCloses && !quiet)) {
    close_burst = !quiet;
    return;
  }
  reaped_at_trim = reaped;
  close_burst = !quiet;
  ::malloc_trim(0);
}

void SimExchangeServer::Impl::driver_tick() {
  reactor.schedule_after(int64_t{settings.driver_tick_ms} * 1'000'000, [this] { driver_tick(); });
  run_driver(sim_now_ns());
  fire_timed_faults();
}

// The user batch opened here is flushed at the end, after the publisher, so the two calls must
// stay paired around the order flow. The publisher is flushed even with the generator disabled,
// since clients' orders change the book too.
void SimExchangeServer::Impl::run_driver(int64_t now) {
  begin_user_batch(0);
  if (settings.generator.enabled) {
    for (OrderFlowGenerator& g : generators) live.generator_events += g.run_due(*engine, next_flow_key, now, kFlowTickBudget);
  }
  publisher->flush(now);
  flush_user_events();
}

// Delays count from the moment listen succeeded, in real elapsed time, not from construction or
// simulated time.
void SimExchangeServer::Impl::fire_timed_faults() {
  if (listening_since_ns == 0) return;
  const int64_t elapsed = (net::Reactor::monotonic_ns() - listening_since_ns) / 1'000'000;
  const SimFaultConfig& f = settings.faults;
  // True once per fault, on the first tick at or after its delay; a delay of 0 turns the fault
  // off. With ticks at 20 and 30 ms, a delay of 25 fires at 30.
  auto due = [elapsed](uint32_t after, bool& done) {
    if (done || after == 0 || elapsed < int64_t{after}) return false;
    done = true;
    return true;
  };
  if (due(f.drop_md_after_ms, fired.drop_md)) {
    QUOVIX_LOG_WARN("sim-exchange fault: dropping market-data connections");
    // Sessions are gathered first and dropped afterwards, because removing entries from the map
    // during the loop could invalidate its iterator.
    std::vector<net::WsSession*> doomed;
    for (const auto& [session, rec] : sessions) {
      if (rec.kind == SessionKind::MarketData) doomed.push_back(session);
    }
    for (net::WsSession* s : doomed) {
      drop_session(*s);
      ++live.md_dropped;
    }
  }
  if (due(f.drop_ws_api_after_ms, fired.drop_ws_api)) {
    QUOVIX_LOG_WARN("sim-exchange fault: dropping order-entry WS API connections");
    std::vector<net::WsSession*> doomed;
    for (const auto& [session, rec] : sessions) {
      // API sessions that carry user-data subscriptions are spared, so account events can still
      // arrive while order entry is cut.
      if (rec.kind == SessionKind::Api && rec.user_subscriptions.empty()) doomed.push_back(session);
    }
    for (net::WsSession* s : doomed) {
      drop_session(*s);
      ++live.api_dropped;
    }
  }
  if (due(f.skip_depth_update_after_ms, fired.skip_depth)) {
    QUOVIX_LOG_WARN("sim-exchange fault: skipping the next depthUpdate");
    skip_depth_armed = true;
  }
  if (due(f.timestamp_error_after_ms, fired.timestamp)) {
    QUOVIX_LOG_WARN("sim-exchange fault: next signed request answers -1021");
    auth.timestamp_fault = true;
  }
  if (due(f.rest_unresponsive_after_ms, fired.rest_off)) {
    QUOVIX_LOG_WARN("sim-exchange fault: REST stops answering");
    rest_unresponsive = true;
  }
  // The outage is measured from the same start: after 5000 and for 2000, REST answers again at
  // 7000 ms. A duration of 0 leaves it silent for good.
  if (fired.rest_off && !fired.rest_on && f.rest_unresponsive_for_ms != 0 &&
      elapsed >= int64_t{f.rest_unresponsive_after_ms} + int64_t{f.rest_unresponsive_for_ms}) {
    fired.rest_on = true;
    QUOVIX_LOG_WARN("sim-exchange fault: REST answers again");
    rest_unresponsive = false;
  }
}

net::HttpServerLimits SimExchangeServer::Impl::server_limits() const {
  net::HttpServerLimits limits;
  limits.idle_timeout_ms = settings.idle_timeout_ms;
  limits.tls_handshake_timeout_ms = settings.tls_handshake_timeout_ms;
  limits.max_connections = settings.max_connections;
  limits.listen_backlog = settings.listen_backlog;
  limits.ws_queue_budget_bytes = settings.ws_queue_budget_bytes;
  return limits;
}

bool SimExchangeServer::Impl::open_plain() {
  const auto ep = net::parse_address(settings.bind, static_cast<uint16_t>(settings.port));
  if (!ep) {
    last_error = "bad bind address '" + settings.bind + "'";
    return false;
  }
  // An earlier server goes first, so its listening socket doesn't compete for the same address
  // when listen is called again after a failure.
  plain_server.reset();
  plain_server = std::make_unique<PlainHttpServer>(
      reactor, [](net::TcpSocket&& socket) { return net::PlainStream(std::move(socket)); }, server_limits());
  plain_server->share_ws_budget(ws_budget);
  install_routes(*plain_server);
  if (!plain_server->listen(*ep)) {
    // Saved at once, since building the message may change errno.
    const int err = errno;
    last_error = "cannot listen on " + settings.bind + ":" + std::to_string(settings.port) + ": " + std::strerror(err);
    plain_server.reset();
    return false;
  }
  // Asked of the server because a configured port of 0 lets the system choose one.
  bound_port = plain_server->port();
  return true;
}

// The new context is completed in a local variable, so a bad certificate or key leaves the current
// server and context untouched. OpenSSL failures are thrown and caught here, ending up in
// last_error.
bool SimExchangeServer::Impl::open_tls() {
  const auto ep = net::parse_address(settings.bind, static_cast<uint16_t>(settings.tls_port));
  if (!ep) {
    last_error = "bad bind address '" + settings.bind + "'";
    return false;
  }
  try {
    auto ctx = std::make_unique<net::TlsContext>(true);
    SSL_CTX* native = ctx->native();
    // An idle session (one that does not read) holds no TLS record buffers, so a thousand of
    // them do not leave the heap in pieces when they close.
    SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
    if (SSL_CTX_use_certificate_chain_file(native, settings.tls_cert.c_str()) != 1) {
      net::throw_tls_error("SSL_CTX_use_certificate_chain_file");
    }
    if (SSL_CTX_use_PrivateKey_file(native, settings.tls_key.c_str(), SSL_FILETYPE_PEM) != 1) {
      net::throw_tls_error("SSL_CTX_use_PrivateKey_file");
    }
    // Both files can load and still not belong together; this catches a key that doesn't match the
    // certificate.
    if (SSL_CTX_check_private_key(native) != 1) net::throw_tls_error("SSL_CTX_check_private_key");
    tls_server.reset();  // its sessions use the old context
    tls_context = std::move(ctx);
  } catch (const std::exception& e) {
    last_error = "TLS certificate/key (" + settings.tls_cert + ", " + settings.tls_key + "): " + e.what();
    return false;
  }
  // The socket factory keeps this raw pointer, so tls_context must not be replaced or freed while
  // the server exists.
  const net::TlsContext* ctx = tls_context.get();
  tls_server = std::make_unique<TlsHttpServer>(reactor, [ctx](net::TcpSocket&& socket) {
    return net::TlsStream<net::PlainStream>(*ctx, {}, std::move(socket));
  }, server_limits());
  tls_server->share_ws_budget(ws_budget);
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

// Once it has succeeded, further calls do nothing. A negative port leaves out that listener. If
// TLS fails, the plain server stays open but the start time remains 0, so another call opens it
// anew.
bool SimExchangeServer::Impl::listen() {
  if (listening_since_ns != 0) return true;
  if (settings.port >= 0 && !open_plain()) return false;
  if (settings.tls_port >= 0 && !open_tls()) return false;
  listening_since_ns = net::Reactor::monotonic_ns();
  start_periodic_tasks();
  return true;
}

// Starts from the live counters and fills in what is cheaper to derive on request. The single bid,
// ask, position and update id describe instrument 0, while pnl sums all instruments.
SimServerStats SimExchangeServer::Impl::snapshot_stats() const {
  SimServerStats s = live;
  s.bad_signatures = auth.bad_signatures;
  s.timestamp_refusals = auth.timestamp_refusals;
  s.unknown_api_keys = auth.unknown_keys;
  s.uptime_ms = listening_since_ns == 0 ? 0 : (net::Reactor::monotonic_ns() - listening_since_ns) / 1'000'000;
  s.http = (plain_server ? plain_server->connection_count() : 0) + (tls_server ? tls_server->connection_count() : 0);
  s.ws_queued = ws_budget.queued();
  s.md_ws = s.api_ws = s.user_subs = 0;
  for (const auto& [session, rec] : sessions) {
    s.md_ws += rec.kind == SessionKind::MarketData;
    s.api_ws += rec.kind == SessionKind::Api;
    // A user stream counts as one subscription; other sessions count as many as they hold,
    // possibly none.
    s.user_subs += rec.kind == SessionKind::UserStream ? 1 : rec.user_subscriptions.size();
  }
  s.open = 0;
  for (const auto& [id, o] : orders.live) s.open += o.account == 1 && o.open();
  const sim::InstrumentBook& book = engine->book(0);
  if (book.bids.count > 0) {
    // Levels are stored with the best price last, hence count - 1; an empty side reports 0.
    s.bid = book.bids.levels[book.bids.count - 1].price;
    s.bid_qty = book.bids.levels[book.bids.count - 1].total;
  } else {
    s.bid = s.bid_qty = 0;
  }
  if (book.asks.count > 0) {
    s.ask = book.asks.levels[book.asks.count - 1].price;
    s.ask_qty = book.asks.levels[book.asks.count - 1].total;
  } else {
    s.ask = s.ask_qty = 0;
  }
  s.position = order_stats.position0;
  s.cash = order_stats.cash_flow0;
  s.book_update_id = book.update_id;
  s.pnl = 0;
  s.symbols.reserve(instruments.size());
  s.positions.reserve(instruments.size());
  for (std::size_t i = 0; i < instruments.size(); ++i) {
    const sim::InstrumentBook& b = engine->book(static_cast<uint32_t>(i));
    const int64_t bid = b.bids.count > 0 ? b.bids.levels[b.bids.count - 1].price : 0;
    const int64_t ask = b.asks.count > 0 ? b.asks.levels[b.asks.count - 1].price : 0;
    s.pnl += mark_to_market(bid, ask, order_stats.position[i], order_stats.cash_flow[i]);
    s.symbols.push_back(instruments[i].symbol);
    s.positions.push_back(order_stats.position[i]);
  }
  s.fills_by_instrument = order_stats.fill_count;
  return s;
}

// Bid 100 and ask 103 give mid 101; a position of 200'000'000 is then worth 202, and with cash
// -150 the result is 52. Without both sides there is no mid, and the result is 0 whatever the
// cash. The 128-bit product keeps large prices times large positions from overflowing.
int64_t mark_to_market(int64_t bid, int64_t ask, int64_t position, int64_t cash) noexcept {
  if (bid <= 0 || ask <= 0) return 0;
  const int64_t mid = bid + (ask - bid) / 2;
  return static_cast<int64_t>(static_cast<__int128>(mid) * position / 100'000'000) + cash;
}

SimExchangeServer::SimExchangeServer(SimConfig settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}

SimExchangeServer::~SimExchangeServer() = default;

bool SimExchangeServer::listen() { return impl_->listen(); }
// The caller must run this loop; until then no connection is served and no periodic task fires.
net::Reactor& SimExchangeServer::reactor() noexcept { return impl_->reactor; }
uint16_t SimExchangeServer::bound_port() const noexcept { return impl_->bound_port; }
uint16_t SimExchangeServer::bound_tls_port() const noexcept { return impl_->bound_tls_port; }
const std::string& SimExchangeServer::bind_address() const noexcept { return impl_->settings.bind; }
// A failed listen sets this and a later success doesn't clear it, so read it only after listen
// returns false.
const std::string& SimExchangeServer::last_error() const noexcept { return impl_->last_error; }
uint64_t SimExchangeServer::seed() const noexcept { return impl_->settings.seed; }
std::size_t SimExchangeServer::symbol_count() const noexcept { return impl_->instruments.size(); }
// The server runs no loop thread of its own, so the caller is the loop's thread.
SimServerStats SimExchangeServer::stats() const { return impl_->snapshot_stats(); }

}  // namespace quovix::sim::server
