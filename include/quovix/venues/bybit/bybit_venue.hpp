#pragma once
// The Bybit v5 venue: one spot or linear-perpetual account's connector. Construction opens
// nothing; load_reference_data runs the blocking start-up on the session thread (the
// venue clock, instruments-info, and for a linear account that may trade the position
// and margin modes); attach binds the engine's rings; connect, subscribe, tick and
// disconnect run the connections and the market data on the venue's own thread.
//
// Order entry, the private stream, the reconcile and replay hooks and the kill switch come
// with the venue's trading build: until then the factory builds only venues that send no
// order (dry runs, which trade on the paper venue, and public_only).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quovix/config/venue_kinds.hpp"
#include "quovix/net/connection_options.hpp"
#include "quovix/net/ws_codec.hpp"
#include "quovix/venues/blocking_http.hpp"
#include "quovix/venues/bybit/bybit_config.hpp"
#include "quovix/venues/bybit/signing.hpp"
#include "quovix/venues/latency_stats.hpp"
#include "quovix/venues/shared_rate.hpp"
#include "quovix/venues/venue.hpp"
#include "quovix/venues/venue_status.hpp"
#include "quovix/venues/ws_link.hpp"

namespace quovix {
struct Instrument;
}

namespace quovix::net {
class Reactor;
struct HttpResponse;
}  // namespace quovix::net

namespace quovix::venues {
class RestChannel;
}  // namespace quovix::venues

namespace quovix::venues::bybit {

// Per-instrument tables cover instrument ids 0 .. 255.
inline constexpr uint32_t kBybitInstruments = 256;
inline constexpr std::size_t kFrameBytes = 1024;

class BybitVenue final : public Venue, public ReconcileHooks {
 public:
  using Clock = std::function<int64_t()>;
  // Tests: where REST requests go instead of the channel; false refuses the request.
  using RestSender =
      std::function<bool(std::string_view method, std::string_view target,
                         std::string_view headers, std::function<void(const net::HttpResponse&)>)>;

  BybitVenue(VenueId id, BybitVenueConfig config);
  ~BybitVenue() override;

  static void* operator new(std::size_t size) { return ::operator new(size, std::align_val_t{64}); }
  static void operator delete(void* p) noexcept { ::operator delete(p, std::align_val_t{64}); }

  // Venue.
  VenueId id() const noexcept override { return venue_id_; }
  std::string_view name() const noexcept override { return config_.name; }
  VenueReadiness readiness() const noexcept override;
  VenueOutcome<Nothing> load_reference_data(InstrumentTable& instruments) override;
  bool start_refused() const noexcept override { return start_refused_ != 0; }
  void attach(const InstrumentIndex* symbols, InstrumentTable* instruments,
              RingWriter* market_data, RingWriter* order_events, MsgRing* orders) override;
  void drain_commands() override;
  void send_commands(const OrderCommand* const* commands, uint32_t count) override;
  void request_reconcile() override;
  bool cancel_all() override;
  VenueStatus read_status() const noexcept override;

  // ReconcileHooks.
  bool fetch_snapshot(uint64_t round) override;
  bool fetch_balances(uint64_t round) override;
  bool audit_fills() override;
  void list_shadows(std::vector<ShadowRef>& out) override;
  void drop_shadow(uint64_t client_order_id) override;

  // Start-up checks, blocking (session thread). Empty: every symbol is in one-way mode.
  std::string check_position_mode(const std::vector<Instrument*>& own);
  // Reads the account's margin mode into margin_mode(); a failure keeps cross margin.
  void check_margin_mode();

  // Venue thread: GET /v5/market/time unless one is in flight, REST is paused or there is
  // no REST channel; the reply moves server_offset_ms.
  void request_server_time() noexcept;
  // The reply of that request.
  void on_server_time(const net::HttpResponse& response) noexcept;
  // Stages the figures kept elsewhere and publishes the status block and the rate status.
  void publish_status() noexcept;

  // {venue ms, local ms}: CLOCK_REALTIME in ms, and that plus server_offset_ms.
  std::pair<int64_t, int64_t> venue_now_ms() const noexcept;
  // One connection's options (bybit_connection_options of the venue's settings).
  net::ConnectionOptions connection_options(std::string url, bool wait_auth,
                                            bool defer_live) const;
  // The auth operation on a private or trade connection; false (ERROR logged) when it
  // could not be sent.
  template <class Handler>
  bool send_auth(WsLink<Handler>& link) noexcept;

  const BybitVenueConfig& config() const noexcept { return config_; }
  const KeyPair& keys() const noexcept { return keys_; }
  const RequestContext& request_context() const noexcept { return request_; }
  int64_t server_offset_ms() const noexcept {
    return server_offset_ms_.load(std::memory_order_acquire);
  }
  int64_t clock_measured_ns() const noexcept { return clock_measured_ns_; }
  bool time_request_in_flight() const noexcept { return time_request_in_flight_ != 0; }
  bool rest_paused() const noexcept { return rest_paused_ != 0; }
  // Set by a timestamp rejection, cleared by a readable server time.
  bool clock_resync_wanted() const noexcept { return clock_resync_ != 0; }
  void want_clock_resync() noexcept { clock_resync_ = 1; }
  // 1 cross margin (also when unknown), 0 isolated.
  uint8_t margin_mode() const noexcept { return margin_mode_; }
  // Default funding interval of a linear instrument, ns; 0 unknown.
  int64_t funding_interval_ns(uint32_t instrument) const noexcept {
    return instrument < kBybitInstruments ? funding_interval_ns_[instrument] : 0;
  }
  SharedRate& rate() noexcept { return rate_; }
  VenueStatus& status_counts() noexcept { return status_; }
  LatencyStats& latency() noexcept { return latency_; }
  const std::shared_ptr<int>& alive_token() const noexcept { return alive_; }

  // Engine bindings (attach) and the reactor (connect).
  const InstrumentIndex* symbols() const noexcept { return symbols_; }
  InstrumentTable* instrument_table() const noexcept { return instruments_; }
  RingWriter* md_writer() const noexcept { return md_writer_; }
  RingWriter* event_writer() const noexcept { return event_writer_; }
  MsgRing* order_ring() const noexcept { return order_ring_; }
  net::Reactor* reactor() const noexcept { return reactor_; }
  // Built by connect; null before.
  RestChannel* rest_channel() const noexcept { return rest_.get(); }
  // The tick timer pending on the reactor (0: none); the destructor cancels it.
  uint64_t& tick_timer() noexcept { return tick_timer_; }
  // The venue's own WebSocket requests (auth, pings, subscriptions) are written here.
  char* frame_buffer() noexcept { return frame_; }

  // Tests: the wall clock (ms) and the monotonic clock (ns) the venue reads; empty keeps
  // the system's. And where REST requests go instead of the channel.
  void set_clocks_for_test(Clock wall_ms, Clock monotonic_ns);
  void set_rest_sender_for_test(RestSender sender) { rest_sender_ = std::move(sender); }

  // ---- connections, market-data subscriptions and frames, tick (bybit_links.hpp,
  // bybit_connections.cpp, bybit_md_*.cpp, bybit_tick.cpp) ----
  void connect(net::Reactor& reactor) override;
  void disconnect() override;
  void subscribe(const uint32_t* instruments, std::size_t count) override;
  void tick(int64_t now) override;
  void resync_books() override;
  // Venue thread. The md connection's handler, the connection slots and the market-data
  // state (bybit_links.hpp); the private and trade connections come with order entry.
  class MdHandler;
  struct Links;
  struct MdState;
  // (Re)builds the md connection for ws_url and starts it; throws what the connection
  // throws for bad options.
  void open_md_connection();
  // The md connection's state reports, its open step and its frames (64 readable bytes
  // follow every frame); public so the tests drive them as the connection would.
  void on_md_state(uint8_t connection_state) noexcept;
  void on_md_open() noexcept;
  void on_md_text(std::string_view frame, int64_t recv_ns) noexcept;
  // The books' resubscribe callback (context: the venue): unsubscribe and subscribe the
  // instrument's depth topic while md is Live or Stale.
  static void resubscribe_thunk(void* venue, uint32_t instrument) noexcept;
  void resubscribe_book(uint32_t instrument) noexcept;
  bool connected() const noexcept { return connected_ != 0; }
  bool private_channels() const noexcept { return private_channels_ != 0; }
  // 0 Disconnected, 1 Connecting, 2 Live, 3 Stale.
  uint8_t md_link() const noexcept { return md_link_; }
  uint64_t md_reconnects() const noexcept { return md_reconnects_; }
  int64_t last_ping_ns() const noexcept { return last_ping_ns_; }
  // Subscribed instrument ids in order of first subscription; settle coins of the linear
  // ones in order of first appearance.
  const std::vector<uint32_t>& subscribed() const noexcept { return subscribed_; }
  const std::vector<std::string>& settle_coins() const noexcept { return settle_coins_; }
  // The prepared subscription requests (md0, md1, ...); empty before attach.
  std::vector<std::string> md_requests() const;
  // What a connection slot holds: 0 md (1 private and 2 trade stay empty until order
  // entry comes).
  struct ChannelView {
    bool exists = false;
    bool tls = false;
    uint8_t state = 0;
    uint64_t send_failures = 0;
    std::string url;
  };
  ChannelView channel(uint8_t slot) const;
  // One instrument's book-sync record; exists false without one.
  struct BookView {
    bool exists = false;
    bool active = false;
    bool synced = false;
    bool resubscribe_pending = false;
    uint8_t phase = 0;  // 0 idle, 1 awaiting snapshot, 2 synced
    uint64_t update_id = 0;
    uint64_t resubscriptions = 0;
    uint32_t resyncs = 0;
    int64_t out_of_sync_since = 0;
    int64_t last_resubscribe = 0;
  };
  BookView book(uint32_t instrument) const noexcept;
  // The md frame handler's counters.
  struct MdStats {
    uint64_t frames_received = 0;
    uint64_t frames_parsed = 0;
    uint64_t ignored = 0;
    uint64_t ping_replies = 0;
    uint64_t subscriptions_rejected = 0;
    uint64_t dropped = 0;
    uint64_t malformed = 0;
    uint64_t published = 0;
    uint64_t lost = 0;
    uint64_t top_of_book = 0;
    uint64_t tickers = 0;
    uint64_t unusable_topics = 0;
    uint64_t unknown_symbols = 0;
    uint64_t parse_failures = 0;
    uint64_t book_resyncs = 0;  // synced books a dropped depth frame resynced
  };
  MdStats md_stats() const noexcept;
  // Tests: the connected flag, for the tick without connections.
  void set_connected_for_test(bool on) noexcept { connected_ = on ? 1 : 0; }
  // ---- end of the connections section ----

 private:
  int64_t wall_ms() const noexcept;
  int64_t monotonic_ns() const noexcept;
  // The start-up requests' blocking client, and one signed GET on it.
  BlockingHttp rest_http() const;
  HttpReply signed_get(const BlockingHttp& http, const RestCall& call) const;
  // GET /v5/market/time on the session thread; a failure leaves the offset as it was.
  void read_startup_clock(const BlockingHttp& http);
  // One instruments-info entry into its instrument; a failure's text.
  std::string apply_instrument(Instrument& ins, const HttpReply& reply);
  // Queues a REST request: the test sender, else the channel.
  bool send_rest(std::string_view method, std::string_view target, std::string_view headers,
                 std::function<void(const net::HttpResponse&)> reply);
  void log_auth_failure() noexcept;
  std::size_t write_auth() noexcept;

  VenueId venue_id_;
  BybitVenueConfig config_;
  KeyPair keys_;
  const InstrumentIndex* symbols_ = nullptr;
  InstrumentTable* instruments_ = nullptr;
  RingWriter* md_writer_ = nullptr;
  RingWriter* event_writer_ = nullptr;
  MsgRing* order_ring_ = nullptr;
  net::Reactor* reactor_ = nullptr;  // stored by connect
  RequestContext request_;
  std::unique_ptr<RestChannel> rest_;  // built by connect
  SharedRate rate_;
  // Venue time minus local realtime, ms: written at start-up on the session thread and
  // later on the venue thread, read by whoever signs (the kill switch signs elsewhere).
  std::atomic<int64_t> server_offset_ms_{0};
  int64_t clock_measured_ns_ = 0;  // monotonic time of the last measurement
  uint8_t time_request_in_flight_ = 0;
  uint8_t rest_paused_ = 0;
  uint8_t clock_resync_ = 0;
  uint8_t start_refused_ = 0;
  uint8_t margin_mode_ = 1;
  std::array<int64_t, kBybitInstruments> funding_interval_ns_{};
  uint64_t tick_timer_ = 0;
  std::shared_ptr<int> alive_;
  LatencyStats latency_;
  VenueStatus status_{};
  VenueStatusBlock status_block_;
  Clock wall_clock_;
  Clock mono_clock_;
  RestSender rest_sender_;
  alignas(64) char frame_[kFrameBytes];

  // ---- connections, market-data subscriptions and frames, tick (bybit_links.hpp,
  // bybit_connections.cpp, bybit_md_*.cpp, bybit_tick.cpp) ----
  // attach's first step: the market-data state over the attached symbols and ring.
  void make_md_state();
  // publish_status's book figures: books synced, md events dropped, resyncs of all books.
  struct BookFigures {
    uint32_t synced = 0;
    uint64_t dropped = 0;
    uint64_t resyncs = 0;
  };
  BookFigures book_figures() const noexcept;
  struct LinksDelete {
    void operator()(Links* p) const noexcept;
  };
  struct MdStateDelete {
    void operator()(MdState* p) const noexcept;
  };
  Links& links();
  // The final close of the md objects (state 9 reported, close frame, timers, sessions).
  void close_md_connection() noexcept;
  // The explicit resync of every active subscribed book (md Stale, resync_books).
  void resync_active_books(int64_t now) noexcept;
  // Every book-sync record inactive, pending resubscriptions cleared.
  void stop_books() noexcept;
  // One text frame on md's current session; false when not sent (a refusal by a session
  // past its upgrade counts a send failure).
  bool send_md_frame(const char* data, std::size_t len) noexcept;
  void arm_tick() noexcept;
  void send_pings() noexcept;
  void flush_recorders() noexcept;
  // The connections go first: nothing they report may reach a market-data state gone.
  std::unique_ptr<MdState, MdStateDelete> md_;
  std::unique_ptr<Links, LinksDelete> links_;
  std::vector<uint32_t> subscribed_;
  std::vector<std::string> settle_coins_;
  uint64_t md_reconnects_ = 0;
  int64_t last_ping_ns_ = 0;
  uint8_t connected_ = 0;
  uint8_t private_channels_ = 0;
  uint8_t md_link_ = 0;
  // ---- end of the connections section ----
};

template <class Handler>
bool BybitVenue::send_auth(WsLink<Handler>& link) noexcept {
  const std::size_t len = write_auth();
  bool sent = false;
  if (len != 0 && link.exists()) {
    sent = link.plain ? link.plain->send(net::kWsText, frame_, len)
                     : link.tls->send(net::kWsText, frame_, len);
    // Before its upgrade a connection has no session that could refuse the frame.
    const uint8_t state = link.state();
    if (!sent && state >= static_cast<uint8_t>(net::ConnectionState::Upgraded) &&
        state <= static_cast<uint8_t>(net::ConnectionState::Stale)) {
      ++status_.send_failures;
    }
  }
  if (!sent) log_auth_failure();
  return sent;
}

// The registry's factory of kind bybit; throws std::invalid_argument for a table it cannot
// build, and, in this build, for a venue that may send orders.
std::unique_ptr<Venue> make_bybit_venue(VenueId id, const VenueConfig& config,
                                        const VenueFactoryContext& context);

// The kind's registry row, with its key table and make_bybit_venue.
const VenueKind& bybit_kind() noexcept;

}  // namespace quovix::venues::bybit
