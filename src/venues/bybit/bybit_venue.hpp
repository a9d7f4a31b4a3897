#pragma once
// The Bybit v5 venue: one spot or linear-perpetual account's connector. Construction opens
// nothing; load_reference_data runs the blocking start-up on the session thread (the
// venue clock, instruments-info, and for a linear account that may trade the position
// and margin modes); attach binds the engine's rings; connect, subscribe, tick and
// disconnect run the connections, the market data, order entry (trade WebSocket or
// REST) and the private stream on the venue's own thread; the kill switch runs on the
// session thread.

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
#include "quovix/venues/bybit/bybit_config.hpp"
#include "quovix/venues/bybit/bybit_kind.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "quovix/venues/keys/key_floor.hpp"
#include "quovix/venues/links/order_wire.hpp"
#include "quovix/venues/links/ws_link.hpp"
#include "quovix/venues/links/ws_link_forward.hpp"
#include "quovix/venues/orders/cancel_all_retries.hpp"
#include "quovix/venues/orders/order_drain.hpp"
#include "quovix/venues/orders/order_marks.hpp"
#include "quovix/venues/orders/shared_rate.hpp"
#include "quovix/venues/reconcile_driver.hpp"
#include "quovix/venues/replay/replay_rows.hpp"
#include "quovix/venues/rest/blocking_http.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "quovix/venues/status/latency_stats.hpp"
#include "quovix/venues/status/venue_clocks.hpp"
#include "quovix/venues/status/venue_status.hpp"
#include "quovix/venues/venue.hpp"
#include "quovix/venues/venue_lifecycle.hpp"
#include "venues/bybit/op_replies.hpp"
#include "venues/bybit/order_create_writer.hpp"
#include "venues/bybit/order_replies.hpp"
#include "venues/bybit/order_table.hpp"
#include "venues/bybit/private_items.hpp"
#include "venues/bybit/reconcile_readers.hpp"
#include "venues/bybit/replay_readers.hpp"
#include "venues/bybit/signing.hpp"

namespace quovix {
struct Instrument;
}

namespace quovix::net {
class Reactor;
struct HttpResponse;
}  // namespace quovix::net

namespace quovix::venues::bybit {

// Per-instrument tables cover instrument ids 0 .. 255.
inline constexpr uint32_t kBybitInstruments = 256;
inline constexpr std::size_t kFrameBytes = 1024;

class BybitVenue final : public Venue, public ReconcileHooks, public VenueLifecycle {
 public:
  using Clock = std::function<int64_t()>;
  // Tests: where REST requests go instead of the channel; false refuses the request.
  using RestSender =
      std::function<bool(std::string_view method, std::string_view target, std::string_view headers,
                         std::function<void(const net::HttpResponse&)>)>;

  BybitVenue(VenueId id, BybitVenueConfig config);
  ~BybitVenue() override;

  static void* operator new(std::size_t size) {
    return ::operator new (size, std::align_val_t{64});
  }
  static void operator delete(void* p) noexcept { ::operator delete (p, std::align_val_t{64}); }

  // Venue.
  VenueId id() const noexcept override { return venue_id_; }
  std::string_view name() const noexcept override { return config_.name; }
  VenueReadiness readiness() const noexcept override;
  VenueOutcome<Nothing> load_reference_data(InstrumentTable& instruments) override;
  bool start_refused() const noexcept override { return start_refused_ != 0; }
  void attach(const InstrumentIndex* symbols, InstrumentTable* instruments, RingWriter* market_data,
              RingWriter* order_events, MsgRing* orders) override;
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
  net::ConnectionOptions connection_options(std::string url, bool wait_auth, bool defer_live) const;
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
  int64_t max_market_qty(uint32_t instrument) const noexcept {
    return instrument < kBybitInstruments ? max_market_qty_[instrument] : 0;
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

  // ---- connections, market data, tick ----
  void connect(net::Reactor& reactor) override;
  void disconnect() override;
  void subscribe(const uint32_t* instruments, std::size_t count) override;
  void tick(int64_t now) override;
  void resync_books() override;
  // Venue thread. The connections' handlers, the connection slots and the market-data
  // state (bybit_links.hpp).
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
  using MdHandler =
      WsLinkForward<BybitVenue, &BybitVenue::on_md_state, &BybitVenue::on_md_open,
                    &BybitVenue::on_md_text>;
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

  // ---- order entry and trade channel ----
  // The shadows of orders that may be working at the venue and the link-id aliases.
  BybitOrderTable& order_table() noexcept { return orders_; }
  const BybitOrderTable& order_table() const noexcept { return orders_; }
  struct TradeState;  // bybit_trade_state.hpp
  // One command after the drain's checks: local refusals, the shadow, the channel.
  void send_command(const OrderCommandView& cmd, uint64_t engine_stamp) noexcept;
  // The signed REST road of one command (shadow: the order's, null for none).
  void send_command_rest(const OrderCommandView& cmd, const OrderShadow* shadow,
                         uint64_t engine_stamp) noexcept;
  // The trade connection's state reports and frames (64 readable bytes follow every
  // frame); public so the tests drive them as the connection would.
  void on_trade_state(uint8_t connection_state) noexcept;
  void on_trade_text(std::string_view frame, int64_t recv_ns) noexcept;
  // The trade connection's: frames go to the capture file and the reply handling there.
  using TradeHandler =
      WsLinkForward<BybitVenue, &BybitVenue::on_trade_state, kNoStep, &BybitVenue::on_trade_text>;
  // One reply to an order request of this venue: letter n, c or r and the client id.
  void on_trade_reply(char letter, uint64_t client_order_id, const OpReply& reply) noexcept;
  // A cancel the trade API refused as a repeated reqId (20006) goes again over REST;
  // false when the order has no shadow to name it by.
  bool resend_cancel_rest(uint64_t client_order_id) noexcept;
  // A REST reply's rate-limit headers: an order endpoint's figures go into the order
  // limiter (the venue counts each endpoint apart, so another endpoint's budget says
  // nothing of the orders'); a 403 from any endpoint pauses it.
  void apply_rate_headers(const net::HttpResponse& response, bool order_endpoint) noexcept;
  RetCodeClass classify_ret_code(int32_t ret_code, std::string_view message) const noexcept {
    return bybit::classify_ret_code(ret_code, message);
  }
  // What a refused request's class does to the venue (reset_ms: venue ms, -1 unknown).
  void apply_error_class(ErrorClass cls, int32_t ret_code, std::string_view message,
                         int64_t reset_ms) noexcept;
  // The tick's part: the application ping on a live or stale trade connection, and the
  // order-table notice once a full table has room again.
  void send_trade_ping() noexcept;
  void tick_orders() noexcept;
  void watch_attempt_floor() noexcept;
  // 0 down, 1 connecting, 2 live, 3 stale.
  uint8_t trade_link() const noexcept { return trade_link_; }
  // A fatal venue error, or an account the venue cannot trade (a hedge-mode row).
  bool venue_fatal() const noexcept { return venue_fatal_ != 0 || account_fatal(); }
  struct OrderCounters {
    uint64_t skipped = 0;       // ring records that were no order command
    uint64_t ws_fallbacks = 0;  // trade-API sends that went over REST instead
    uint64_t rate_refusals = 0;
    uint64_t rate_limited = 0;      // venue replies of the rate-limited class
    uint64_t unknown_outcomes = 0;  // orders left to a reconcile
    uint64_t malformed_frames = 0;  // trade frames
    uint64_t foreign_errors = 0;    // failed replies naming no request of this venue
  };
  const OrderCounters& order_counters() const noexcept { return order_counters_; }
  // Tests: the trade connection's corked wire instead of the connection's, and where REST
  // order requests go instead of the channel (false refuses the request).
  using OrderRestSender = std::function<bool(std::string_view method, std::string_view target,
                                             std::string_view headers, std::string_view body,
                                             RestChannel::Reply reply)>;
  void set_trade_wire_for_test(OrderWire* wire) noexcept { trade_wire_ = wire; }
  void set_max_market_qty_for_test(uint32_t instrument, int64_t qty) noexcept {
    if (instrument < kBybitInstruments) max_market_qty_[instrument] = qty;
  }
  void set_order_rest_for_test(OrderRestSender sender) { order_rest_ = std::move(sender); }

  // ---- private stream, reconcile and replay ----
  // What the fills and the position topic say of one linear instrument's position; the
  // tick compares the two once the topic's figure has settled.
  struct PositionWatch {
    int64_t fills_position = 0;   // 1e-8, from the fills seen
    int64_t stream_position = 0;  // 1e-8, the position topic's last size
    int64_t stream_entry_price = 0;
    int64_t changed_ns = 0;   // monotonic
    uint8_t stream_seen = 0;  // a topic figure waits for the check
  };
  const PositionWatch* position_watch(uint32_t instrument) const noexcept {
    return instrument < kBybitInstruments ? &positions_[instrument] : nullptr;
  }
  // Requests the order path sent and the first events that answered them.
  OrderMarks& marks() noexcept { return marks_; }
  ReconcileDriver& reconcile_driver() noexcept { return reconcile_; }
  ReplayScheduler<ExecRow>& executions_replay() noexcept { return exec_replay_; }
  bool replay_fills(int64_t since) override;
  void seed_replay(int64_t start, std::vector<std::string> execution_ids) override;
  // True when the venue may page its account's executions now.
  bool replay_ready() const noexcept;
  // The replay's row hook: a trade row becomes a fill, a linear funding row a funding
  // event; false when the row is not booked.
  bool book_exec_row(uint64_t stream, const ExecRow& row);
  // Tests: the replays' and the driver's part of connect, disconnect and the tick alone.
  void connect_account_for_test() { connect_account(); }
  void disconnect_account_for_test() { disconnect_account(); }
  void tick_account_for_test(int64_t now) { tick_account(now); }
  // The private connection (bybit_private.cpp): its handler, its state reports, the
  // open step after a successful auth and its frames (64 readable bytes follow each);
  // public so the tests drive them as the connection would.
  void on_private_state(uint8_t connection_state) noexcept;
  void on_private_open() noexcept;
  void on_private_text(std::string_view frame, int64_t recv_ns) noexcept;
  // The private connection's: everything goes to the venue's private-stream code.
  using PrivateHandler =
      WsLinkForward<BybitVenue, &BybitVenue::on_private_state, &BybitVenue::on_private_open,
                    &BybitVenue::on_private_text>;
  // 0 Disconnected, 1 Connecting, 2 Live, 3 Stale; and whether it has been Live.
  uint8_t private_link() const noexcept { return private_link_; }
  bool private_once_live() const noexcept { return private_once_live_ != 0; }
  const PrivateStreamCounters& private_counters() const noexcept { return private_counters_; }
  // {"req_id":"private","op":"subscribe","args":[...]} of the venue's topics, and the
  // disconnect-cancel-all body; their lengths, 0 when they do not fit.
  std::size_t write_private_subscription(char* out, std::size_t capacity) const noexcept;
  std::size_t write_dcp_body(char* out, std::size_t capacity) const noexcept;
  // Latched by a hedge-mode position (snapshot or topic): the venue asked the engine to
  // kill it and sends no snapshot request.
  bool account_fatal() const noexcept { return account_fatal_ != 0; }

  // ---- kill switch ----
  // Venue thread, after the trade connection was lost: one signed POST
  // /v5/order/cancel-all per instrument with a symbol (never one for the whole category);
  // a failed one is asked again a second later while the venue is connected and the trade
  // connection down, and given up after three attempts with a reconcile round.
  void cancel_all_async();
  // Venue thread: the sweep's retries that are due (also run by their own 1 s timer).
  void run_cancel_all_retries();
  // Attempts of the sweep's request for the i-th instrument of subscribed().
  uint32_t cancel_all_attempts(std::size_t i) const noexcept { return cancels_.attempts(i); }
  // The kill switch's throttle test: a reply body that reads as retCode 10006 (one that
  // cannot be read is not throttled).
  static bool cancel_all_throttled(std::string_view body);
  // Tests: how the kill switch waits before a retry (empty: it sleeps).
  void set_kill_sleep_for_test(std::function<void(int64_t ms)> sleep) {
    kill_sleep_ = std::move(sleep);
  }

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
  // Each instrument's market-order limit (maxMktOrderQty, spot maxMarketOrderQty); 0: none known.
  std::array<int64_t, kBybitInstruments> max_market_qty_{};
  LatencyStats latency_;
  VenueStatus status_{};
  VenueStatusBlock status_block_;
  VenueClocks clocks_;
  RestSender rest_sender_;
  alignas(64) char frame_[kFrameBytes];
  OrderCreateWriter create_writer_;  // new orders on the trade connection, in one pass
  OrderBatchTimes batch_times_;

  // ---- connections, market data, tick ----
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
  uint8_t private_channels_ = 0;
  uint8_t md_link_ = 0;

  // ---- order entry and trade channel ----
  struct TradeStateDelete {
    void operator()(TradeState* p) const noexcept;
  };
  struct CorkedEntry {
    uint8_t kind = 0;
    uint32_t instrument = 0;
    uint64_t client_order_id = 0;
    uint64_t orig_client_order_id = 0;
  };
  static constexpr uint32_t kOrderBatch = 64;
  OrderBatchSteps<BybitVenue> batch_steps() noexcept;
  void begin_order_batch() noexcept;
  void order_message(const uint8_t* message) noexcept;
  void end_order_batch() noexcept;
  // The commands of a corked batch that did not leave: cut_in_flush, new orders may work.
  void fail_corked_batch(bool cut_in_flush) noexcept;
  void refuse_table_full(const OrderCommandView& cmd) noexcept;
  void refuse_command(const OrderCommandView& cmd, RejectReason reason,
                      std::string_view text) noexcept;
  bool send_trade_frame(const OrderCommandView& cmd, const OrderShadow* shadow,
                        uint64_t engine_stamp, int64_t now) noexcept;
  void count_sent(uint8_t kind, int delta) noexcept;
  void open_trade_connection();
  void close_trade_connection() noexcept;
  void on_trade_auth(const OpReply& reply) noexcept;
  void trade_channel_lost(uint8_t previous) noexcept;
  // A REST order reply (kind, instrument and ids as sent).
  void on_rest_order_reply(const CorkedEntry& sent, const net::HttpResponse& response) noexcept;
  // One reply of an order request into its event and shadow change (instrument: the
  // request's, used when the shadow is gone); a failure's class goes to the error policy.
  void book_order_reply(char letter, uint64_t client_order_id, uint32_t instrument,
                        const OpReply& reply, const RetCodeClass& cls) noexcept;
  // The venue's figures of the order window: its limit and what is left of it.
  void apply_rate_limit(int64_t limit, int64_t remaining) noexcept;
  // A new order that may be working: mark settled, WARN, reconcile asked.
  void order_outcome_unknown(uint64_t client_order_id, std::string_view why) noexcept;
  // A write the venue may have applied, by its reply letter ('n' new, 'c' cancel, 'r'
  // amend): no event, every shadow stays, a reconcile round tells.
  void write_outcome_unknown(char letter, uint64_t client_order_id, std::string_view why) noexcept;
  TradeState& trade_state();
  // A reconcile round asked from a path that must not throw (without memory for the
  // round, an ERROR).
  void ask_reconcile() noexcept;
  void ask_round(uint8_t reason) noexcept;
  BybitOrderTable orders_;
  std::unique_ptr<TradeState, TradeStateDelete> trade_;
  OrderWire* trade_wire_ = nullptr;
  OrderRestSender order_rest_;
  // A REST order's signed message and header lines, kept so that signing one allocates
  // nothing once they have grown.
  std::string rest_sign_message_;
  std::string rest_sign_lines_;
  OrderTableLatch table_latch_;
  OrderCounters order_counters_;
  std::array<CorkedEntry, kOrderBatch> corked_{};
  uint32_t corked_count_ = 0;
  bool batch_send_broke_ = false;
  // Numbers every trade-API attempt, so no two frames carry the same reqId: in memory, or
  // from the key's floor, which every session and venue on the key steps (the venue keeps
  // a reqId longer than our process lives).
  uint64_t next_trade_attempt() noexcept {
    return attempt_floor_ ? static_cast<uint64_t>(attempt_floor_->add(1)) : ++trade_attempts_;
  }
  uint64_t trade_attempts_ = 0;
  std::unique_ptr<KeyFloor> attempt_floor_;
  uint8_t trade_link_ = 0;
  uint8_t trade_ever_live_ = 0;
  uint8_t venue_fatal_ = 0;
  uint8_t closing_trade_ = 0;

  // ---- private stream, reconcile and replay ----
  struct AccountState;  // bybit_account_state.hpp
  struct AccountStateDelete {
    void operator()(AccountState* p) const noexcept;
  };
  AccountState& account();
  void install_replay();
  void connect_account();
  void disconnect_account();
  void tick_account(int64_t now);
  // A signed GET of the rounds and the replay (query without '?'); true when queued.
  bool signed_account_get(std::string_view path, const std::string& query,
                          std::function<void(const net::HttpResponse&)> reply);
  bool query_executions(const ReplayQuery& query);
  void on_executions_page(const ReplayQuery& query, const net::HttpResponse& response);
  bool request_open_orders_page(uint64_t round, const std::string& cursor);
  void on_open_orders_page(uint64_t round, const net::HttpResponse& response);
  void open_order_row(const OpenOrderRecord& rec);
  bool request_positions_page(uint64_t round, const std::string& cursor);
  void on_positions_page(uint64_t round, const net::HttpResponse& response);
  void apply_positions(uint64_t round);
  void on_wallet_balance(uint64_t round, const net::HttpResponse& response);
  // The engine's current client id of an orderLinkId of this system; 0 otherwise.
  uint64_t current_client_id(std::string_view order_link_id) const noexcept;
  void open_private_connection();
  // The application ping on the private connection while it is Live or Stale.
  void send_private_ping() noexcept;
  // The tick's comparison of the fills with the position topic (linear).
  void check_positions(int64_t now) noexcept;
  void close_private_connection() noexcept;
  // One text frame on the private connection's current session; false when not sent.
  bool send_private_frame(const char* data, std::size_t len) noexcept;
  void set_dcp() noexcept;
  void on_dcp_reply(const net::HttpResponse& response) noexcept;
  // Disconnect-cancel-all not confirmed within its window of its first try: lost.
  void tick_dcp(int64_t now) noexcept;
  // The disconnect-cancel-all guard since the venue was made: the venue keeps it per account.
  struct DcpGuard {
    int64_t first_try_ns = 0;
    int64_t first_send_ns = 0;
    bool confirmed = false;
    bool lost = false;
    VenueFatalLatch latch;
  };
  DcpGuard dcp_;
  // Forwards the events of the frame's batch; false when the ring refused one.
  bool forward_private_batch(PrivateFrameContext& ctx, uint64_t frame_tsc) noexcept;
  uint8_t private_link_ = 0;
  uint8_t private_once_live_ = 0;
  PrivateStreamCounters private_counters_;
  // ERROR logged once, the venue halted with VenueFatal (text names why).
  void latch_account_fatal(std::string_view text) noexcept;
  uint8_t account_fatal_ = 0;
  std::unique_ptr<AccountState, AccountStateDelete> account_;
  std::array<PositionWatch, kBybitInstruments> positions_{};
  OrderMarks marks_{};
  ReconcileDriver reconcile_{*this, marks_, [this] { return monotonic_ns(); }};
  ReplayScheduler<ExecRow> exec_replay_{[this] { return monotonic_ns(); }};

  // ---- kill switch ----
  // The symbol of an instrument of this venue; empty without one.
  std::string_view kill_symbol(uint32_t instrument) const noexcept;
  bool queue_cancel_all(std::size_t position, uint64_t sweep);
  void on_cancel_all_reply(std::size_t position, uint64_t sweep, const net::HttpResponse& response);
  CancelAllRetries cancels_;  // by position in subscribed_
  uint64_t cancel_retry_timer_ = 0;
  std::function<void(int64_t ms)> kill_sleep_;
};

template <class Handler>
bool BybitVenue::send_auth(WsLink<Handler>& link) noexcept {
  const std::size_t len = write_auth();
  uint64_t failures = 0;
  const bool sent = len != 0 && link.send_text(frame_, len, failures);
  status_.send_failures += static_cast<int64_t>(failures);
  if (!sent) log_auth_failure();
  return sent;
}

// The registry's factory of kind bybit; throws std::invalid_argument for a table it cannot
// build.
std::unique_ptr<Venue> make_bybit_venue(VenueId id, const VenueConfig& config,
                                        const VenueFactoryContext& context);

}  // namespace quovix::venues::bybit
