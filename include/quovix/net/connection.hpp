#pragma once
// One logical WebSocket feed of a venue (market data, user data or order entry): it
// resolves the host on its own resolver thread, walks the endpoints, opens sessions,
// reconnects with back-off when a session ends, detects stale and dead feeds, keeps
// itself alive with pings and rotates to a fresh session make-before-break. Everything
// runs on the thread that polls its reactor, and every change of state is reported to the
// venue's handler, which the Connection calls directly:
//
//   void on_state(ConnectionState)
//   void on_open()                       a session reached its open step; send from here
//   void on_text(std::string_view, int64_t rx_ns)
//   void on_binary(const uint8_t*, std::size_t, int64_t rx_ns)   optional
//   void on_candidate_upgraded()         optional: a rotation's session was upgraded
//
// Stream is PlainStream for "ws" URLs, TlsStream<PlainStream> for "wss" URLs. The
// Connection writes no log lines: the handler logs what it wants.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quovix/net/connection_options.hpp"
#include "quovix/net/endpoint.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/net/resolver.hpp"
#include "quovix/net/socket.hpp"
#include "quovix/net/tls_context.hpp"
#include "quovix/net/url.hpp"
#include "quovix/net/ws_client.hpp"

namespace quovix::net {

enum class ConnectionState : uint8_t {
  Idle = 0,
  Resolving = 1,
  Connecting = 2,    // the live session's TCP connect
  TlsHandshake = 3,  // the live session's TLS handshake
  Upgrading = 4,     // the live session's upgrade request was written
  Upgraded = 5,      // its 101 was accepted
  Subscribing = 6,   // the handler's on_open ran; waiting to go live
  Live = 7,
  Stale = 8,  // live, but nothing received for stale_ms
  Closing = 9,
  Backoff = 10,  // waiting for the reconnect timer
};

// One attempt's progress.
enum class SessionPhase : uint8_t {
  Handshaking = 0,
  Upgraded = 1,
  Opening = 2,
  Live = 3,
  Dead = 4,
};

// Keeps the delay in reactor timers far from int64 overflow (about 31 years).
inline constexpr uint64_t kMaxTimerDelayMs = 1'000'000'000'000;

template <class Stream, class Handler>
class Connection {
 public:
  using State = ConnectionState;
  struct Session;

  // What a session's client reports; forwards to the Connection with the session named.
  class SessionEvents {
   public:
    SessionEvents(Connection* connection, Session* session) noexcept : conn_(connection), session_(session) {}
    void on_tls_handshake() noexcept { conn_->session_tls_handshake(*session_); }
    void on_upgrade_sent() noexcept { conn_->session_upgrade_sent(*session_); }
    void on_open() noexcept { conn_->session_open(*session_); }
    void on_text(std::string_view text, int64_t rx_ns) noexcept { conn_->session_text(text, rx_ns); }
    void on_binary(const uint8_t* data, std::size_t len, int64_t rx_ns) noexcept {
      conn_->session_binary(data, len, rx_ns);
    }
    void on_heartbeat() noexcept { conn_->last_rx_ns_ = Reactor::monotonic_ns(); }
    void on_dead() noexcept { conn_->on_session_dead(*session_); }

   private:
    Connection* conn_;
    Session* session_;
  };

  using Client = WsClient<Stream, SessionEvents>;

  // One attempt; never moved, because its client points at its events.
  struct Session {
    Session(Connection* connection, Reactor& reactor, Stream stream, WsSessionSettings settings)
        : events(connection, this), client(reactor, std::move(stream), &events, std::move(settings)) {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    SessionEvents events;
    Client client;
    SessionPhase phase = SessionPhase::Handshaking;
  };

  // Throws std::invalid_argument for bad options (ConnectionOptions::validate), a url whose
  // scheme does not match the stream form, or an upgrade request that cannot be written
  // (CR or LF in it, malformed extra_headers, a send buffer too small), and
  // std::runtime_error when the TLS context or its CA file cannot be set up. Reports nothing
  // and opens nothing. lookup replaces the resolver's getaddrinfo (tests).
  Connection(Reactor& reactor, ConnectionOptions options, Handler& handler, AsyncResolver::Lookup lookup = {})
      : reactor_(reactor),
        options_(std::move(options)),
        handler_(&handler),
        url_(checked_url(options_)),
        host_(url_.host),
        target_(request_target(url_)),
        tls_context_(make_tls_context(options_)),
        backoff_(options_),
        resolver_(reactor, lookup ? std::move(lookup) : default_lookup()),
        alive_(std::make_shared<AliveToken>()) {
    check_request();
    buried_.reserve(4);  // live and candidate, twice over, before a purge runs
  }

  ~Connection() {
    cancel_timers();
    ++generation_;
    if (candidate_) end_session(*candidate_);
    if (live_) end_session(*live_);
    candidate_.reset();
    live_.reset();
    buried_.clear();
    // alive_ goes before resolver_: work still queued on the reactor sees it gone.
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Only on an Idle Connection.
  void start() noexcept {
    if (state_ != State::Idle) return;
    backoff_.reset();
    stopped_ = false;
    start_resolve();
  }

  // Closing, then Idle; start may be called again afterwards.
  void stop() noexcept {
    if (state_ == State::Idle) return;
    stopped_ = true;
    set_state(State::Closing);
    if (live_ && live_->client.state() == WsState::Open) live_->client.close(kWsCloseNormal);
    cancel_timers();
    ++generation_;
    if (candidate_) {
      end_session(*candidate_);
      bury(std::move(candidate_));
    }
    if (live_) {
      end_session(*live_);
      bury(std::move(live_));
    }
    set_state(State::Idle);
  }

  State state() const noexcept { return state_; }
  bool is_up() const noexcept { return state_ == State::Live || state_ == State::Stale; }

  // One message on the current session; false without one, when its client is not Open,
  // or when its send buffer has no room.
  bool send(uint8_t opcode, const void* data, std::size_t len) noexcept {
    Session* s = current_session();
    return s != nullptr && s->client.send(opcode, data, len);
  }

  // Data frames wait in the current session's send buffer until uncork.
  void cork() noexcept {
    cork_lost_ = false;
    corked_session_ = current_session();
    if (corked_session_ != nullptr) corked_session_->client.cork();
  }
  void uncork() noexcept {
    Session* s = std::exchange(corked_session_, nullptr);
    if (s != nullptr && (s == live_.get() || s == candidate_.get())) s->client.uncork();
  }
  // uncork, telling what became of the buffered frames: 0 written (or nothing was corked),
  // 1 the corked session was gone or not open before the flush (nothing of the batch was
  // written by it), 2 it closed during the flush (part may have been written).
  uint8_t uncork_checked() noexcept {
    Session* s = std::exchange(corked_session_, nullptr);
    if (s == nullptr) return std::exchange(cork_lost_, false) ? 1 : 0;
    if (!owns(*s)) return 1;
    if (s->client.state() != Client::State::Open) {
      s->client.uncork();
      return 1;
    }
    s->client.uncork();
    // A session that died in the flush may already have been moved out of its slot.
    return owns(*s) && s->client.state() == Client::State::Open ? 0 : 2;
  }

  // A make-before-break rotation now, as rotate_after_ms would start one (the venue
  // announced the session's close): a live feed opens its candidate unless it has one.
  void rotate() noexcept {
    if (rotate_timer_ != kNoTimer) cancel(rotate_timer_);
    on_rotate();
  }

  // With defer_live: the session waiting in its open step goes live.
  void mark_live() noexcept {
    Session* s = candidate_ ? candidate_.get() : live_.get();
    if (s != nullptr && s->phase == SessionPhase::Opening) go_live(*s);
  }

  // With may_upgrade: the attempt parked before its upgrade asks again.
  void resume_upgrade() noexcept {
    Session* s = candidate_ ? candidate_.get() : live_.get();
    if (s != nullptr) s->client.resume_upgrade();
  }
  bool upgrade_parked() const noexcept {
    const Session* s = candidate_ ? candidate_.get() : live_.get();
    return s != nullptr && s->client.upgrade_parked();
  }

  // With defer_open: the upgraded session runs its open step.
  void begin_subscribe() noexcept {
    Session* s = candidate_ ? candidate_.get() : live_.get();
    if (s != nullptr && s->phase == SessionPhase::Upgraded) run_open(*s);
  }

  const ConnectionOptions& options() const noexcept { return options_; }
  const Url& url() const noexcept { return url_; }
  Backoff& backoff() noexcept { return backoff_; }
  int64_t last_rx_ns() const noexcept { return last_rx_ns_; }

 private:
  struct AliveToken {};
  using TimerFn = void (Connection::*)() noexcept;

  static Url checked_url(const ConnectionOptions& options) {
    Url url = options.validate();
    // A plain stream to a wss url would send the upgrade, headers and keys included, in clear.
    if (url.tls != Client::kTls) {
      throw std::invalid_argument("Connection: url scheme does not match the stream: " + options.url);
    }
    return url;
  }

  // The upgrade writer refuses CR or LF in the host and target and malformed header lines;
  // found here, that is one clear error instead of a feed that never connects.
  void check_request() const {
    ByteBuffer probe;
    probe.init(host_.size() + target_.size() + options_.extra_headers.size() + 256);
    const std::string key(kWsKeyLength, 'A');
    if (!write_upgrade_request(probe, host_, url_.port, url_.tls, target_, key, options_.extra_headers)) {
      throw std::invalid_argument("Connection: upgrade request refused (CR or LF in host or path, or extra_headers "
                                  "not complete header lines): " + options_.url);
    }
    if (probe.unread() > options_.send_buffer_bytes) {
      throw std::invalid_argument("Connection: send_buffer_bytes too small for the upgrade request: " +
                                  std::to_string(options_.send_buffer_bytes));
    }
  }

  static std::string request_target(const Url& url) {
    std::string target(url.path.size() + 1 + url.query.size(), '\0');
    target.resize(url.write_target(target.data(), target.size()));
    if (target.empty()) target = "/";
    return target;
  }

  static std::unique_ptr<TlsContext> make_tls_context(const ConnectionOptions& options) {
    if constexpr (Client::kTls) {
      std::unique_ptr<TlsContext> ctx = make_client_tls_context();
      if (!options.ca_file.empty()) ctx->load_ca_file(options.ca_file);
      ctx->set_insecure(options.insecure_tls);
      return ctx;
    } else {
      return nullptr;
    }
  }

  static AsyncResolver::Lookup default_lookup() {
    return [](const std::string& host, uint16_t port, std::stop_token) { return resolve_host(host, port); };
  }

  void set_state(State s) noexcept {
    if (s == state_) return;
    state_ = s;
    handler_->on_state(s);
  }

  bool owns(const Session& s) const noexcept { return &s == live_.get() || &s == candidate_.get(); }

  // The candidate once it has upgraded, so its subscription and logon go to it; else the live one.
  Session* current_session() const noexcept {
    if (candidate_ && candidate_->phase != SessionPhase::Handshaking) return candidate_.get();
    return live_.get();
  }

  // ---- timers ---------------------------------------------------------------------------

  void cancel(TimerId& id) noexcept {
    if (id != kNoTimer) {
      reactor_.cancel_timer(id);
      id = kNoTimer;
    }
  }

  void cancel_timers() noexcept {
    cancel(connect_timer_);
    cancel(watchdog_timer_);
    cancel(ping_timer_);
    cancel(rotate_timer_);
    cancel(reconnect_timer_);
  }

  void arm(TimerId& id, uint64_t delay_ms, TimerFn fn) noexcept {
    cancel(id);
    const auto delay_ns = static_cast<int64_t>(std::min(delay_ms, kMaxTimerDelayMs)) * 1'000'000;
    try {
      id = reactor_.schedule_after(delay_ns, [this, fn] { (this->*fn)(); });
    } catch (...) {
      id = kNoTimer;  // the reactor is out of timer slots; nothing sane remains to do here
    }
  }

  uint64_t watchdog_period_ms() const noexcept {
    const uint32_t m = std::min(options_.stale_ms, options_.dead_ms);
    return m < 44 ? 10 : m / 4;
  }

  void on_connect_timeout() noexcept {
    connect_timer_ = kNoTimer;
    Session* s = candidate_ ? candidate_.get() : live_.get();
    if (s == nullptr || s->phase == SessionPhase::Live || s->phase == SessionPhase::Dead) return;
    on_session_dead(*s);
  }

  void on_watchdog() noexcept {
    watchdog_timer_ = kNoTimer;
    if (!is_up()) return;
    const int64_t silence_ms = (Reactor::monotonic_ns() - last_rx_ns_) / 1'000'000;
    if (silence_ms >= static_cast<int64_t>(options_.dead_ms)) {
      if (live_) on_session_dead(*live_);
      return;  // the next session's go_live arms it again
    }
    if (silence_ms >= static_cast<int64_t>(options_.stale_ms) && state_ == State::Live) {
      set_state(State::Stale);
      if (stopped_ || !is_up()) return;
    }
    arm(watchdog_timer_, watchdog_period_ms(), &Connection::on_watchdog);
  }

  void on_ping_timer() noexcept {
    ping_timer_ = kNoTimer;
    if (!is_up()) return;
    Session* s = current_session();
    if (s != nullptr && s->client.state() == WsState::Open) (void)s->client.send(kWsPing, nullptr, 0);
    if (options_.ping_interval_ms > 0 && is_up()) {
      arm(ping_timer_, options_.ping_interval_ms, &Connection::on_ping_timer);
    }
  }

  // Rotation and the retry of a failed candidate share this body.
  void on_rotate() noexcept {
    rotate_timer_ = kNoTimer;
    if (is_up() && !candidate_ && !endpoints_.empty() && !stopped_) open_session(true);
  }

  void on_reconnect_timer() noexcept {
    reconnect_timer_ = kNoTimer;
    if (!stopped_) start_resolve();
  }

  // ---- attempts -------------------------------------------------------------------------

  void start_resolve() noexcept {
    set_state(State::Resolving);
    if (stopped_ || state_ != State::Resolving) return;
    const uint64_t gen = ++generation_;
    try {
      resolver_.resolve(host_, url_.port,
                        [this, gen, token = std::weak_ptr<AliveToken>(alive_)](ResolveResult result) {
                          if (token.expired()) return;
                          on_resolved(gen, std::move(result));
                        });
    } catch (...) {
      schedule_reconnect();
    }
  }

  void on_resolved(uint64_t gen, ResolveResult result) noexcept {
    if (gen != generation_ || stopped_) return;
    if (result.error != 0 || result.endpoints.empty()) {
      schedule_reconnect();
      return;
    }
    endpoints_ = std::move(result.endpoints);
    try {
      options_.source.filter_endpoints(endpoints_);
    } catch (...) {
      endpoints_.clear();
    }
    if (endpoints_.empty()) {
      schedule_reconnect();
      return;
    }
    next_endpoint_ = 0;  // a fresh attempt starts with the first endpoint (IPv4 first)
    open_session(false);
  }

  void schedule_reconnect() noexcept {
    set_state(State::Backoff);
    if (stopped_ || state_ != State::Backoff) return;
    arm(reconnect_timer_, backoff_.next_ms(), &Connection::on_reconnect_timer);
  }

  void connect_failed(bool as_candidate) noexcept {
    if (as_candidate) {
      if (!stopped_) arm(rotate_timer_, backoff_.next_ms(), &Connection::on_rotate);
    } else {
      schedule_reconnect();
    }
  }

  // The socket connected (or connecting) to ep; empty on an immediate failure.
  std::optional<Stream> connect_stream(const Endpoint& ep, const Endpoint* source) {
    if constexpr (Client::kTls) {
      PlainStream plain;
      if (plain.connect(ep, source) == PlainStream::kFailed) return std::nullopt;
      plain.set_nodelay();
      plain.set_keepalive();
      plain.set_recv_buffer();
      return std::optional<Stream>(std::in_place, *tls_context_, host_, std::move(plain));
    } else {
      Stream stream;
      if (stream.connect(ep, source) == PlainStream::kFailed) return std::nullopt;
      stream.set_nodelay();
      stream.set_keepalive();
      stream.set_recv_buffer();
      return std::optional<Stream>(std::move(stream));
    }
  }

  void open_session(bool as_candidate) noexcept {
    if (endpoints_.empty()) {
      connect_failed(as_candidate);
      return;
    }
    const Endpoint& ep = endpoints_[next_endpoint_ % endpoints_.size()];
    ++next_endpoint_;
    std::optional<Endpoint> source;
    if (!options_.source.empty()) {
      source = options_.source.endpoint_for(ep.family());
      // Never fall back to another address: a venue may accept only the configured one.
      if (!source) {
        connect_failed(as_candidate);
        return;
      }
    }
    std::unique_ptr<Session> session;
    try {
      std::optional<Stream> stream = connect_stream(ep, source ? &*source : nullptr);
      if (!stream) {
        connect_failed(as_candidate);
        return;
      }
      WsSessionSettings settings;
      settings.recv_buffer_bytes = options_.recv_buffer_bytes;
      settings.send_buffer_bytes = options_.send_buffer_bytes;
      settings.max_message_bytes = options_.max_message_bytes;
      settings.check_utf8 = options_.check_utf8;
      settings.host = host_;
      settings.port = url_.port;
      settings.secure = url_.tls;
      settings.target = target_;
      // Made when the upgrade is written, not now: a nonce in them must not be older than one
      // taken while the connect and the TLS handshake were under way.
      if (options_.make_headers) {
        settings.make_headers = options_.make_headers;
      } else {
        settings.extra_headers = options_.extra_headers;
      }
      settings.may_upgrade = options_.may_upgrade;
      session = std::make_unique<Session>(this, reactor_, std::move(*stream), std::move(settings));
    } catch (...) {
      // Allocation, TLS session or header callback failure: as a failed connect.
      connect_failed(as_candidate);
      return;
    }
    Session* raw = session.get();
    if (as_candidate) {
      if (candidate_) {
        end_session(*candidate_);
        bury(std::move(candidate_));
      }
      candidate_ = std::move(session);
    } else {
      if (live_) {
        end_session(*live_);
        bury(std::move(live_));
      }
      live_ = std::move(session);
      set_state(State::Connecting);
      if (stopped_ || live_.get() != raw) return;
    }
    arm(connect_timer_, options_.connect_timeout_ms, &Connection::on_connect_timeout);
    if (!raw->client.start()) on_session_dead(*raw);
  }

  // ---- session events -------------------------------------------------------------------

  void session_tls_handshake(Session& s) noexcept {
    if (&s == live_.get()) set_state(State::TlsHandshake);
  }

  void session_upgrade_sent(Session& s) noexcept {
    if (&s == live_.get()) set_state(State::Upgrading);
  }

  void session_open(Session& s) noexcept {
    if (s.phase != SessionPhase::Handshaking) return;
    s.phase = SessionPhase::Upgraded;
    last_rx_ns_ = Reactor::monotonic_ns();
    if (&s == live_.get()) {
      set_state(State::Upgraded);
      if (!owns(s)) return;
    } else if constexpr (requires(Handler& h) { h.on_candidate_upgraded(); }) {
      // A rotation's session reports no state: a handler that logs in on Upgraded does
      // it here for the candidate (sends go to it from now on).
      handler_->on_candidate_upgraded();
      if (!owns(s) || s.phase != SessionPhase::Upgraded) return;
    }
    if (options_.defer_open) return;
    run_open(s);
  }

  void run_open(Session& s) noexcept {
    s.phase = SessionPhase::Opening;
    if (&s == live_.get()) {
      set_state(State::Subscribing);
      if (!owns(s) || s.phase != SessionPhase::Opening) return;
    }
    handler_->on_open();
    if (owns(s) && s.phase == SessionPhase::Opening && !options_.defer_live) go_live(s);
  }

  void go_live(Session& s) noexcept {
    s.phase = SessionPhase::Live;
    cancel(connect_timer_);
    backoff_.reset();
    if (&s == candidate_.get()) {
      if (live_) {
        end_session(*live_);  // no close frame: the candidate already carries the feed
        bury(std::move(live_));
      }
      live_ = std::move(candidate_);
    }
    set_state(State::Live);
    if (stopped_ || live_.get() != &s) return;
    arm(watchdog_timer_, watchdog_period_ms(), &Connection::on_watchdog);
    if (options_.ping_interval_ms > 0) arm(ping_timer_, options_.ping_interval_ms, &Connection::on_ping_timer);
    if (options_.rotate_after_ms > 0) arm(rotate_timer_, options_.rotate_after_ms, &Connection::on_rotate);
  }

  void session_text(std::string_view text, int64_t rx_ns) noexcept {
    last_rx_ns_ = rx_ns;
    if (state_ == State::Stale) {
      set_state(State::Live);
      if (stopped_) return;
    }
    handler_->on_text(text, rx_ns);
  }

  void session_binary(const uint8_t* data, std::size_t len, int64_t rx_ns) noexcept {
    last_rx_ns_ = rx_ns;
    if (state_ == State::Stale) {
      set_state(State::Live);
      if (stopped_) return;
    }
    if constexpr (requires(Handler& h, const uint8_t* p, std::size_t n, int64_t t) { h.on_binary(p, n, t); }) {
      handler_->on_binary(data, len, rx_ns);
    }
  }

  void on_session_dead(Session& s) noexcept {
    if (s.phase == SessionPhase::Dead) return;
    s.phase = SessionPhase::Dead;
    s.client.abort();
    if (&s == candidate_.get()) {
      bury(std::move(candidate_));  // the live session keeps the feed
      if (!stopped_) arm(rotate_timer_, backoff_.next_ms(), &Connection::on_rotate);
      return;
    }
    if (&s != live_.get()) return;
    bury(std::move(live_));
    if (stopped_) return;
    if (candidate_) {
      // Make-before-break pays off: the feed goes on without a reconnect.
      live_ = std::move(candidate_);
      switch (live_->phase) {
        case SessionPhase::Handshaking:
          set_state(State::Connecting);
          break;
        case SessionPhase::Upgraded:
          set_state(State::Upgraded);
          break;
        default:
          set_state(State::Subscribing);
          break;
      }
      return;
    }
    cancel(connect_timer_);
    cancel(watchdog_timer_);
    cancel(ping_timer_);
    cancel(rotate_timer_);
    schedule_reconnect();
  }

  void end_session(Session& s) noexcept {
    s.phase = SessionPhase::Dead;
    s.client.abort();
  }

  // Sessions are destroyed by a posted job, never inside their own client's callbacks.
  void bury(std::unique_ptr<Session> s) noexcept {
    if (!s) return;
    if (corked_session_ == s.get()) {
      corked_session_ = nullptr;  // its address may be reused
      cork_lost_ = true;
    }
    try {
      buried_.push_back(std::move(s));
    } catch (...) {
      (void)s.release();  // we may be inside its client's callback: leak rather than free
      return;
    }
    if (purge_posted_) return;
    try {
      reactor_.post([this, token = std::weak_ptr<AliveToken>(alive_)] {
        if (token.expired()) return;
        purge_posted_ = false;
        buried_.clear();
      });
      purge_posted_ = true;
    } catch (...) {
      // Nothing posted: the next bury tries again, the destructor frees them at the latest.
    }
  }

  Reactor& reactor_;
  ConnectionOptions options_;
  Handler* handler_;
  Url url_;  // views into options_.url
  std::string host_;
  std::string target_;
  std::unique_ptr<TlsContext> tls_context_;
  Backoff backoff_;
  AsyncResolver resolver_;
  std::shared_ptr<AliveToken> alive_;  // after resolver_, so it is destroyed first
  uint64_t generation_ = 0;
  std::vector<Endpoint> endpoints_;
  uint64_t next_endpoint_ = 0;
  std::unique_ptr<Session> live_;
  std::unique_ptr<Session> candidate_;
  Session* corked_session_ = nullptr;
  bool cork_lost_ = false;  // the corked session was buried before its uncork
  std::vector<std::unique_ptr<Session>> buried_;
  bool purge_posted_ = false;
  State state_ = State::Idle;
  bool stopped_ = false;
  int64_t last_rx_ns_ = 0;
  TimerId connect_timer_ = kNoTimer;
  TimerId watchdog_timer_ = kNoTimer;
  TimerId ping_timer_ = kNoTimer;
  TimerId rotate_timer_ = kNoTimer;
  TimerId reconnect_timer_ = kNoTimer;
};

}  // namespace quovix::net
