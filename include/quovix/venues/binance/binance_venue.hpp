#pragma once
// The Binance Spot venue: one account's connector, built by the registry's factory for
// the kind binance_spot (aliases "binance", "sim"). Construction opens nothing: sockets,
// the REST channel and the feed come with attach and connect.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/config/venue_kinds.hpp"
#include "quovix/venues/binance/binance_config.hpp"
#include "quovix/venues/binance/binance_spot_kind.hpp"
#include "quovix/venues/binance_common/binance_depth_sync.hpp"
#include "quovix/venues/binance_common/md_feed.hpp"
#include "quovix/venues/binance_common/order_request.hpp"
#include "quovix/venues/binance_common/order_request_writer.hpp"
#include "quovix/venues/binance_common/signed_query.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "quovix/venues/links/ws_link_forward.hpp"
#include "quovix/venues/orders/order_drain.hpp"
#include "quovix/venues/orders/order_marks.hpp"
#include "quovix/venues/orders/shared_rate.hpp"
#include "quovix/venues/reconcile_driver.hpp"
#include "quovix/venues/replay/execution_audit.hpp"
#include "quovix/venues/replay/my_trade_row.hpp"
#include "quovix/venues/replay/replay_rows.hpp"
#include "quovix/venues/rest/blocking_http.hpp"
#include "quovix/venues/status/latency_stats.hpp"
#include "quovix/venues/tables/id_tables.hpp"
#include "quovix/venues/venue.hpp"

namespace quovix::net {
struct HttpResponse;
}

namespace quovix::venues {
class BlockingControl;
class BlockingHttp;
class OrderWire;
class RestChannel;
class SessionWire;
class WireRecorder;
}

namespace quovix::venues::binance {

struct WsApiReply;

// One entry of exchangeInfo's "symbols", in 1e-8 units (0 when absent).
struct ExchangeSymbol {
  std::string symbol;
  std::string status;
  int64_t tick = 0;
  int64_t step = 0;
  int64_t min_qty = 0;
  int64_t max_qty = 0;
  int64_t min_notional = 0;
  int64_t max_notional = 0;
  bool limit_maker = true;
};

// One entry of exchangeInfo's "rateLimits".
struct RateLimitRule {
  std::string type;
  std::string interval;
  int32_t interval_num = 1;
  int64_t limit = 0;

  // 0 when intervalNum is not positive or the window overflows 64-bit nanoseconds.
  int64_t window_ns() const noexcept;
};

struct ExchangeInfo {
  bool has_server_time = false;
  int64_t server_time = 0;
  std::vector<RateLimitRule> rules;
  std::vector<ExchangeSymbol> symbols;
};

// Empty on success, else the error text ("exchangeInfo: ...").
std::string parse_exchange_info(std::string_view body, ExchangeInfo& out);

// The maker and taker rates (millionths) of one account/commission reply; empty on
// success, else the error. split: some group charged buyers and sellers differently.
std::string parse_commission(std::string_view body, int32_t& maker, int32_t& taker, bool& split);

// The account-wide limiter's key of a pool venue: "binance_spot <rest_url>[ from <source>]".
std::string pool_limiter_key(const BinanceVenueConfig& config);

class BinanceVenue final : public Venue, public ReconcileHooks {
 public:
  // Replaces the HTTP exchange of the start-up requests (tests); empty: a BlockingHttp on
  // rest_url.
  using Http = std::function<HttpReply(std::string_view path, std::string_view headers)>;

  BinanceVenue(VenueId id, BinanceVenueConfig config);
  ~BinanceVenue() override;

  static void* operator new(std::size_t size) { return ::operator new(size, std::align_val_t{64}); }
  static void operator delete(void* p) noexcept { ::operator delete(p, std::align_val_t{64}); }

  // Venue.
  VenueId id() const noexcept override { return venue_id_; }
  std::string_view name() const noexcept override { return config_.name; }
  VenueReadiness readiness() const noexcept override;
  VenueOutcome<Nothing> load_reference_data(InstrumentTable& instruments) override;
  VenueOutcome<std::vector<FeeRow>> fetch_fees(InstrumentTable& instruments) override;
  bool start_refused() const noexcept override { return false; }
  void attach(const InstrumentIndex* symbols, InstrumentTable* instruments,
              RingWriter* market_data, RingWriter* order_events, MsgRing* orders) override;
  void connect(net::Reactor& reactor) override;
  void disconnect() override;
  bool request_private_channels() override;
  void open_private_channels() override;
  void subscribe(const uint32_t* instruments, std::size_t count) override;
  void tick(int64_t now) override;
  void drain_commands() override;
  void send_commands(const OrderCommand* const* commands, uint32_t count) override;
  void poll() override;
  void resync_books() override;
  void request_reconcile() override;
  bool replay_fills(int64_t since) override;
  void seed_replay(int64_t start, std::vector<std::string> execution_ids) override;
  void set_resume_marks(std::vector<ResumeMark> marks) override;
  void set_booked_trades(std::vector<BookedTrades> trades) override;
  bool request_fill_audit(int64_t from, int64_t to, AuditCompletion completion) override;
  bool supports_fill_audit() const noexcept override;
  TransferResult submit_transfer(const TransferRequest& request) override;
  TransferResult query_transfer(const TransferRequest& request) override;
  std::string transfer_account() const override;
  void refresh_balances() override;
  bool cancel_all() override;
  VenueStatus read_status() const noexcept override;

  // ReconcileHooks.
  bool fetch_snapshot(uint64_t round) override;
  bool fetch_balances(uint64_t round) override;
  bool audit_fills() override;
  void list_shadows(std::vector<ShadowRef>& out) override;
  void drop_shadow(uint64_t client_order_id) override;

  // Venue time: the wall clock in ms plus the measured offset. Any thread.
  int64_t venue_time() const noexcept;
  int64_t clock_offset_ms() const noexcept { return clock_offset_ms_.load(std::memory_order_acquire); }
  int64_t clock_measured_ns() const noexcept { return clock_measured_ns_; }

  // The REST channel's writer of a signed call's target (path?query): re-stamped with the
  // venue clock as the request is written.
  RestChannel::TargetWriter signed_target() const { return signed_target_writer(&signer_, this); }
  // "X-MBX-APIKEY: <key>\r\n" when the venue can sign, else empty.
  std::string api_key_header() const;
  // api_key_header() in a kept string, for the order path: no allocation once written.
  std::string_view order_key_header();
  bool can_sign() const noexcept { return signer_.holds_key(); }
  bool transfers_possible() const noexcept;

  const BinanceVenueConfig& config() const noexcept { return config_; }
  uint8_t instrument_venue() const noexcept { return instrument_venue_; }
  SharedRate& rate() noexcept { return rate_; }
  const std::shared_ptr<SharedRate>& pool_limiter() const noexcept { return rate_.parent; }
  const std::shared_ptr<int>& alive_token() const noexcept { return alive_; }
  static constexpr std::size_t kOrderTableEntries = 8192;
  const OrderShadow* order_table() const noexcept { return shadows_; }
  std::size_t order_count() const noexcept { return order_count_; }
  const BoundedIdMap& order_ids() const noexcept { return order_ids_; }
  int32_t depth_limit_in_use() const noexcept { return depth_in_use_; }
  const ReplayScheduler<MyTradeRow>& fills_replay() const noexcept { return replay_; }
  const ExecutionAudit<MyTradeRow>& execution_audit() const noexcept { return audit_; }
  // Whether the fills replay and the audit may ask the venue now.
  bool replay_ready() const noexcept;
  // Room for a weight-20 query within half of the limits.
  bool replay_admitted(bool owed) noexcept;
  // A cancel the venue may or may not have carried out: no event, a reconcile round.
  void cancel_outcome_unknown(uint64_t client_order_id, std::string_view why) noexcept;

  // Link states. The connections report their states (0 to 10) through these on the venue
  // thread; the handlers turn them into link events (0 to 3) and the channel's side effects.
  struct LinkBytes {
    uint8_t link = 0;           // last link state accepted
    uint8_t status = 0;         // the status block's byte
    uint8_t has_been_live = 0;  // user and order: set at the first live state
  };
  void set_link_state(uint8_t role, uint8_t state) noexcept;
  void on_md_state(uint8_t connection_state);
  void on_user_state(uint8_t connection_state);
  void on_order_state(uint8_t connection_state);
  const LinkBytes& link_bytes(uint8_t role) const noexcept { return links_[role < 3 ? role : 2]; }
  // The order channel is up and the start-up sweep waits for the user data stream.
  bool startup_sweep_waiting() const noexcept { return startup_sweep_waiting_; }
  // Requests the start-up sweep now, or when the user data stream is first live.
  void startup_sweep_when_streaming();
  uint64_t md_reconnects() const noexcept { return md_reconnects_; }
  // Reconcile rounds the link handlers asked for, by reason 1 (start-up sweep) and 2.
  uint64_t link_reconcile_requests(uint8_t reason) const noexcept {
    return reason < 3 ? link_reconcile_requests_[reason] : 0;
  }
  uint64_t cancel_all_starts() const noexcept { return cancel_all_starts_; }
  bool order_logged_on() const noexcept { return order_logged_on_; }
  bool ws_api_logged_on() const noexcept { return ws_api_logged_on_; }
  bool user_subscribed() const noexcept { return user_subscribed_; }
  OrderMarks& order_marks() noexcept { return marks_; }
  bool connected() const noexcept { return connected_; }
  bool private_deferred() const noexcept { return private_deferred_; }

  // Tests: the start-up requests go here instead of rest_url.
  void set_http(Http http) { http_ = std::move(http); }
  // Tests: how long fetch_fees sleeps while the limiter refuses (default 100 ms).
  void set_admission_sleep_ms(int32_t ms) noexcept { admission_sleep_ms_ = ms; }

  // ---- connections ----
  // Connections, REST channel, raw capture, tick, clock and status; venue thread unless
  // said. One thin handler per role; a connection holds a pointer to its handler.
  // The venue thread's reactor, remembered by connect; null before.
  net::Reactor* reactor() noexcept { return reactor_; }
  // The REST channel that connect (or a pool member's open_private_channels) built; null
  // before and after disconnect. Requests go through RestChannel::request.
  RestChannel* rest_channel() noexcept;
  // Build (rebuilding when present) and start one role's connection. The old one is
  // destroyed at once: never call these from inside that role's own handler callbacks.
  void open_md_connection();
  void open_user_connection();
  void open_order_connection();
  // Stops the md connection as disconnect does and opens it again (subscription change).
  void restart_md_connection();
  // Stops the user connection as disconnect does (close 1000, state 9 then 0).
  void stop_user_connection() noexcept;
  // State (net::ConnectionState as a byte) of the role's connection; 0 when none exists.
  uint8_t connection_state(uint8_t role) const noexcept;
  bool has_connection(uint8_t role) const noexcept;
  bool connection_tls(uint8_t role) const noexcept;
  // The URL the role's connection was built with (empty when none).
  std::string connection_url(uint8_t role) const;
  uint64_t tick_timer() const noexcept { return tick_timer_; }
  // Raw capture file of a role (kRoleMd, kRoleUser, kRoleOrder).
  const WireRecorder& recorder(uint8_t role) const noexcept;
  WireRecorder& recorder(uint8_t role) noexcept;
  // Server time over REST (nothing while one is in flight, without a channel, or after
  // REST was stopped); its reply sets the clock offset.
  void request_server_time();
  bool server_time_in_flight() const noexcept { return time_in_flight_; }
  // Copies the staging status block to the published one, then the rate status.
  void publish_status() noexcept;

  // ---- market-data streams ----
  // The market-data handler's frame entries (venue thread): a JSON text frame, which needs
  // 64 readable bytes behind it, and an SBE binary frame. Each frame is counted in the
  // status block through note_md_result.
  void on_md_text(std::string_view frame, int64_t receive_ns) noexcept;
  void on_md_binary(const uint8_t* data, std::size_t len, int64_t receive_ns) noexcept;
  // result: 0 published, 1 ignored, 2 malformed, 3 unknown symbol, 4 dropped.
  void note_md_result(uint8_t result, int64_t receive_ns) noexcept;
  // Builds the feed once the symbols are attached (attach calls it).
  void make_md_feed();
  SpotMdFeed* md_feed() noexcept { return md_feed_.get(); }
  const SpotMdFeed* md_feed() const noexcept { return md_feed_.get(); }
  // How the feed makes and feeds the books' entries (the depth synchroniser's by
  // default); takes effect for a feed without entries.
  void set_depth_entry_ops(const SpotMdFeed::EntryOps& ops) noexcept;
  // The status counters as the venue thread keeps them, before publication.
  const VenueStatus& status_counts() const noexcept { return status_; }
  // The subscribed instruments in subscription order, and their market-data URL.
  const std::vector<uint32_t>& subscribed() const noexcept { return subscribed_; }
  std::string md_url() const;
  // Per instrument id: the monotonic time of its last order command (0 none).
  const std::vector<int64_t>& last_command_times() const noexcept { return last_command_ns_; }
  int64_t command_times_start() const noexcept { return command_times_start_ns_; }

  // ---- depth synchronisation ----
  // Venue thread. The feed makes one book per subscribed instrument with these operations
  // (Idle until a market-data session opens) and hands it every decoded depth event.
  static const SpotMdFeed::EntryOps& depth_entry_ops() noexcept;
  // The snapshot callback of every book; the context is the venue.
  static void request_snapshot_thunk(void* venue, uint32_t instrument) noexcept;
  // The instrument's book; null without one.
  SpotDepthEntry* depth_entry(uint32_t instrument) noexcept;
  // A market-data session opened: every book buffers from scratch, its first snapshot
  // request deferred by 500 ms unless a diff comes.
  void depth_md_opened(int64_t now) noexcept;
  // The market-data link turned Stale: every book resyncs (reason 4).
  void depth_md_stale(int64_t now) noexcept;
  // The market-data link was lost: pending snapshot requests are forgotten, states kept.
  void depth_md_lost() noexcept;
  // The tick: snapshot requests that are due.
  void depth_tick(int64_t now) noexcept;
  // Books in state Synced, and the resyncs of all books (the status block's counts).
  uint32_t depth_synced_count() const noexcept;
  uint64_t depth_resync_total() const noexcept;
  // GET /api/v3/depth for the instrument; a request that cannot be sent is a failure the
  // book retries after the minimum interval.
  void request_snapshot(uint32_t instrument) noexcept;
  // The reply of a snapshot request, handled at now (monotonic ns).
  void on_snapshot_reply(uint32_t instrument, const net::HttpResponse& reply,
                         int64_t now) noexcept;
  // Tests: where snapshot requests go instead of the REST channel of a connected venue;
  // false refuses the request.
  using SnapshotSender =
      std::function<bool(std::string_view target, std::function<void(const net::HttpResponse&)> reply)>;
  void set_snapshot_sender_for_test(SnapshotSender sender) { snapshot_sender_ = std::move(sender); }

  // ---- order entry and reject classification ----
  // Venue thread. The order ring drains in batches of 64 commands, each batch written with
  // one flush of the corked order session; what cannot be sent is answered at once.
  static constexpr uint32_t kOrderBatch = 64;
  static constexpr std::size_t kOrderShadowCeiling = kOrderTableEntries / 8 * 7;
  static constexpr std::size_t kOrderRequestBytes = 1536;
  // The order connection's owner sets it once the connection exists, null before it goes.
  void set_order_wire(OrderWire* wire) noexcept { order_wire_ = wire; }
  // Tests: the REST channel for order requests instead of the venue's own (not owned).
  void set_order_rest_for_test(RestChannel* rest) noexcept { order_rest_override_ = rest; }
  // One text frame on the order connection's current session; false (and one more unsent
  // frame) when there is none, it is not open or the send failed.
  bool send_on_order_channel(const char* text, std::size_t len) noexcept;
  uint64_t order_unsent_frames() const noexcept { return order_unsent_frames_; }
  // Order table.
  OrderShadow* find_shadow(uint64_t client_order_id) noexcept;
  // Inserts or overwrites; false for a new key when 7,168 slots are used.
  bool upsert_shadow(const OrderShadow& shadow) noexcept;
  bool erase_shadow(uint64_t client_order_id) noexcept;
  // Events of the order path; each counts one published event. reject_order settles the
  // order's OrderMarks entry first; cancel_failure answers a cancel (type 8).
  void reject_order(uint32_t instrument, uint64_t client_order_id, uint8_t reason,
                    int32_t venue_code, std::string_view text) noexcept;
  void cancel_failure(uint32_t instrument, uint64_t client_order_id, uint8_t reason,
                      std::string_view text) noexcept;
  // A new order whose fate the venue alone knows: the shadow stays, the engine keeps it
  // pending and a reconcile round settles it.
  void order_outcome_unknown(uint32_t instrument, uint64_t client_order_id,
                             std::string_view why) noexcept;
  void mark_order_answered(uint64_t client_order_id) noexcept;
  // Venue errors: the policy of a class (classify_reject), the usage headers of a REST
  // reply, and a failed signed GET. retry_ms: above 10^12 a Unix time in ms, 1 to 10^12
  // a duration, 0 or less none.
  void on_error_reply(uint8_t cls, int32_t code, std::string_view msg, int64_t retry_ms) noexcept;
  void read_rate_headers(const net::HttpResponse& response) noexcept;
  void on_get_failed(std::string_view path, const net::HttpResponse& response,
                     std::string_view note) noexcept;
  bool venue_halted() const noexcept { return venue_halted_; }
  bool rest_stopped() const noexcept { return rest_stopped_; }
  bool clock_resync_wanted() const noexcept { return clock_resync_; }
  void clear_clock_resync() noexcept { clock_resync_ = false; }
  LatencyStats& latency() noexcept { return latency_; }
  const RateRefusalCounts& rate_refusals() const noexcept { return rate_refusals_; }
  struct OrderPathCounters {
    uint64_t submitted = 0;  // new and replace commands that reached admission
    uint64_t new_sent = 0;
    uint64_t cancels_sent = 0;
    uint64_t replaces_sent = 0;
    uint64_t amends_sent = 0;  // the keepPriority part of replaces_sent
    uint64_t send_failures = 0;
    uint64_t events = 0;
    uint64_t rate_limited = 0;  // class-2 replies
    uint64_t rest_failures = 0;
    uint64_t batches = 0;
    uint64_t skipped = 0;  // order-ring records of no use here
    uint64_t reconcile_requests = 0;  // rounds this side asked the driver for
  };
  const OrderPathCounters& order_counters() const noexcept { return order_counters_; }
  // What a REST order request's reply callback carries; the response says whether the
  // request went to the wire (written).
  struct RestOrderCapture {
    uint8_t kind = 0;  // 0 new, 1 cancel, 2 replace
    uint32_t instrument = 0;
    uint64_t client_order_id = 0;
    uint64_t orig_client_order_id = 0;
    bool amend = false;
  };
  // Tests: REST order replies come here instead of the reply handling.
  using RestOrderReplySink = std::function<void(const RestOrderCapture&, const net::HttpResponse&)>;
  void set_rest_order_reply_sink(RestOrderReplySink sink) { rest_reply_sink_ = std::move(sink); }

  // ---- order replies and user data stream ----
  // The order connection's frames and session opens (its handler calls these after the
  // capture line); frames have 64 readable bytes behind them. Venue thread, no allocation.
  void order_on_open() noexcept;
  void order_on_text(std::string_view frame, int64_t receive_ns) noexcept;
  // The user connection's.
  void user_on_open() noexcept;
  void user_on_text(std::string_view frame, int64_t receive_ns) noexcept;
  // One parsed WebSocket API reply of either connection; frame is the whole text.
  void on_ws_api_reply(WsApiReply& reply, std::string_view frame) noexcept;
  // letter n, a, c or r with the request's client order id.
  void on_order_reply(char letter, uint64_t client_order_id, const WsApiReply& reply) noexcept;
  // A REST order request's response, rewritten into the WebSocket API reply form.
  void wrap_rest_reply(const RestOrderCapture& capture, const net::HttpResponse& response) noexcept;
  // Publish one acknowledgement (type 5) or canceled event (type 7) and count it.
  bool ack_order(uint32_t instrument, uint64_t client_order_id, int64_t venue_order_id,
                 int64_t transact_ms, bool amend) noexcept;
  bool confirm_cancel(uint32_t instrument, uint64_t client_order_id, int64_t venue_order_id,
                      std::string_view executed_qty, int64_t transact_ms) noexcept;
  // The timer callback of a retryable logon failure (kRoleUser or kRoleOrder).
  void retry_logon(uint8_t role) noexcept;
  // Listen-key mode: the POST for a key, the keep-alive PUT, and what the tick does.
  void request_listen_key();
  void keepalive_listen_key();
  void user_stream_tick(int64_t now);
  // The connections as the reply and logon handling sees them; null while none exists.
  void set_user_wire(SessionWire* wire) noexcept { user_wire_ = wire; }
  void set_order_session_wire(SessionWire* wire) noexcept { order_session_wire_ = wire; }
  const std::string& listen_key() const noexcept { return listen_key_; }
  int64_t listen_key_time() const noexcept { return listen_key_ns_; }
  bool listen_key_in_flight() const noexcept { return listen_key_in_flight_; }
  uint64_t user_events_published() const noexcept { return user_events_published_; }
  uint64_t logon_retries_armed() const noexcept { return logon_retries_armed_; }
  // Requests of the user connection that found no open session or no room.
  uint64_t user_unsent_frames() const noexcept { return user_unsent_frames_; }

  // ---- reconcile, fill replay, kill switch, clock and status ----
  // Reconcile, fill replay and kill switch; venue thread.
  // The "oo" and "bal" replies take the round they answer (0: none) and clear it.
  uint64_t take_pending_open_orders() noexcept;
  uint64_t take_pending_balances() noexcept;
  uint64_t pending_open_orders() const noexcept { return pending_oo_round_; }
  uint64_t pending_balances() const noexcept { return pending_bal_round_; }
  // An open-orders reply: the whole WebSocket API frame (is_rest false) or a REST body.
  void on_open_orders(uint64_t round, std::string_view text, bool is_rest);
  // An account reply: the whole WebSocket API frame or a REST body.
  void parse_account(uint64_t round, std::string_view text);
  // The order connection is lost: its pending open-order and balance requests fail.
  void drop_ws_reconcile_requests();
  // From tick: the driver's tick, the replays' time-outs and the cancel-all retries due.
  void recon_tick(int64_t now);
  // From open_private_connections: one replay stream per subscribed instrument, the
  // default start, then the resume marks and booked trades the session handed over.
  void prepare_fills_replay();
  // From disconnect: the driver reset, both replays restarted, a running audit answered
  // with ok false, the cancel-all retries forgotten.
  void recon_disconnect();
  // The replays' query and lookup hooks: true when the REST channel queued the request.
  bool query_executions(const ReplayQuery& query, bool audit);
  bool lookup_order(const ReplayLookup& lookup);
  const ReconcileDriver& reconcile_driver() const noexcept { return reconcile_; }
  const std::vector<ResumeMark>& pending_resume_marks() const noexcept { return pending_marks_; }
  const std::vector<BookedTrades>& pending_booked_trades() const noexcept {
    return pending_trades_;
  }
  // Attempts made for the instrument at position i of the subscribed list since the
  // order channel was last lost (0 when none).
  uint32_t cancel_all_attempts(std::size_t i) const noexcept;
  // Tests: the REST channel to send on instead of the venue's own (not owned), and the
  // sink of order-connection frames instead of the connection.
  void set_rest_channel_for_test(RestChannel* channel) noexcept { rest_override_ = channel; }
  void set_order_sender_for_test(std::function<bool(std::string_view)> sender) {
    order_sender_ = std::move(sender);
  }
  // Tests: the driver and the fills replay as connect and the private channels set them
  // up, and the connected flag.
  ReconcileDriver& reconcile_driver() noexcept { return reconcile_; }
  ReplayScheduler<MyTradeRow>& fills_replay() noexcept { return replay_; }
  void set_connected_for_test(bool on) noexcept { connected_ = on; }


 private:
  // One exchangeInfo request for own; settle_only: instruments kept only to settle earlier
  // sessions' orders, whose answer installs no clock or rate limits.
  VenueOutcome<Nothing> load_symbol_rules(const std::vector<Instrument*>& own, bool settle_only);
  HttpReply get(std::string_view path, std::string_view headers) const;
  void set_clock_offset(int64_t offset_ms) noexcept;
  void install_rate_limits(const std::vector<RateLimitRule>& rules) noexcept;
  void order_channel_lost(uint8_t previous);
  void order_channel_up(uint8_t previous);
  void request_link_reconcile(uint8_t reason);
  // The REST cancel-all of every instrument after the order channel is lost.
  void cancel_all_async();
  void resync_clock_for_kill(BlockingControl& control);

  VenueId venue_id_;
  BinanceVenueConfig config_;
  uint8_t instrument_venue_ = 0;
  Signer signer_;
  std::string order_key_header_;
  OrderRequestWriter order_writer_;  // over signer_
  SharedRate rate_;
  // Order table: one zeroed, aligned block that never grows.
  struct Block {  // a zeroed, 64-byte aligned block of alloc_buffer
    explicit Block(std::size_t bytes);
    ~Block();
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    void* ptr = nullptr;
    std::size_t mapped = 0;
  };
  std::size_t order_count_ = 0;
  OrderTableLatch order_latch_;
  Block shadow_block_;
  OrderShadow* shadows_ = nullptr;
  Block user_event_block_;
  std::vector<uint32_t> subscribed_;
  int32_t depth_in_use_ = 1000;
  BoundedIdMap order_ids_;
  ReplayScheduler<MyTradeRow> replay_;
  ExecutionAudit<MyTradeRow> audit_;
  bool connected_ = false;
  bool private_deferred_ = false;  // connect holds the user and order channels back
  bool rest_stopped_ = false;
  OrderMarks marks_{};
  ReconcileDriver reconcile_;
  std::atomic<int64_t> clock_offset_ms_{0};
  int64_t clock_measured_ns_ = 0;
  std::shared_ptr<int> alive_;
  Http http_;
  int32_t admission_sleep_ms_ = 100;
  VenueStatus status_{};
  // What attach hands over.
  const InstrumentIndex* symbols_ = nullptr;
  InstrumentTable* instruments_ = nullptr;
  RingWriter* md_writer_ = nullptr;
  RingWriter* event_writer_ = nullptr;
  MsgRing* orders_ = nullptr;
  LinkBytes links_[3]{};
  uint64_t md_reconnects_ = 0;
  uint64_t link_reconcile_requests_[3]{};
  uint64_t cancel_all_starts_ = 0;
  bool order_logged_on_ = false;
  bool ws_api_logged_on_ = false;
  bool user_subscribed_ = false;

  // ---- connections (private) ----
  struct Links;  // the six connection slots, handlers, wires, REST channel, recorders
  struct LinksDelete {
    void operator()(Links* p) const noexcept;
  };
  Links& links();
  void open_connections(bool open_private);
  void open_private_connections();
  void arm_tick() noexcept;
  void flush_recorders() noexcept;
  void stop_role(uint8_t role) noexcept;
  void destroy_role(uint8_t role) noexcept;
  void on_server_time(const net::HttpResponse& response) noexcept;
  // A binary md frame into the capture as lowercase hex.
  void record_hex(WireRecorder& rec, const uint8_t* data, std::size_t len, int64_t rx_ns) noexcept;
  // What the connections' handlers (WsLinkForward) call: each frame goes to the role's
  // capture file, then to the venue's member. The state members do not throw in practice;
  // a throw would end the process inside the connection's noexcept callbacks, so it is
  // caught and logged.
  void md_link_state(uint8_t connection_state) noexcept;
  void md_link_open() noexcept;
  void md_link_text(std::string_view frame, int64_t receive_ns) noexcept;
  void md_link_binary(const uint8_t* data, std::size_t len, int64_t receive_ns) noexcept;
  void user_link_state(uint8_t connection_state) noexcept;
  void user_link_text(std::string_view frame, int64_t receive_ns) noexcept;
  void order_link_state(uint8_t connection_state) noexcept;
  void order_link_text(std::string_view frame, int64_t receive_ns) noexcept;
  using MdHandler =
      WsLinkForward<BinanceVenue, &BinanceVenue::md_link_state, &BinanceVenue::md_link_open,
                    &BinanceVenue::md_link_text, kNoStep, &BinanceVenue::md_link_binary>;
  using UserHandler = WsLinkForward<BinanceVenue, &BinanceVenue::user_link_state,
                                    &BinanceVenue::user_on_open, &BinanceVenue::user_link_text>;
  using OrderHandler = WsLinkForward<BinanceVenue, &BinanceVenue::order_link_state,
                                     &BinanceVenue::order_on_open, &BinanceVenue::order_link_text>;
  void align_rate_windows() noexcept;
  // First thing the destructor does: timer cancelled, callbacks disarmed, links gone.
  void teardown_connections() noexcept;
  net::Reactor* reactor_ = nullptr;
  uint64_t tick_timer_ = 0;
  bool time_in_flight_ = false;
  int64_t time_sent_ns_ = 0;
  std::unique_ptr<Links, LinksDelete> links_state_;
  VenueStatusBlock status_block_;

  // ---- market-data streams (private) ----
  std::unique_ptr<SpotMdFeed> md_feed_;
  SpotMdFeed::EntryOps depth_ops_{};
  std::vector<int64_t> last_command_ns_;
  int64_t command_times_start_ns_ = 0;

  // ---- depth synchronisation (private) ----
  template <class F>
  void for_each_depth_entry(F&& f) noexcept;
  void depth_snapshot_failed(uint32_t instrument, int64_t now) noexcept;
  std::unique_ptr<DepthSnapshotReader> snapshot_reader_;  // made by the first reply
  SnapshotSender snapshot_sender_;

  // ---- order entry and reject classification (private) ----
  struct SentRequest {
    uint8_t kind;
    uint8_t amend;
    uint32_t instrument;
    uint64_t client_order_id;
    uint64_t orig_client_order_id;
  };
  // One ring-format message of a batch.
  void order_message(const uint8_t* message) noexcept;
  OrderBatchSteps<BinanceVenue> batch_steps() noexcept;
  void begin_order_batch() noexcept;
  void end_order_batch() noexcept;
  // now: the monotonic time the command's mark was noted with.
  void check_command(const OrderCommandView& cmd, const CommandHead& head, int64_t now) noexcept;
  // The batch's venue time, read on its first WebSocket order (outside a batch, now's).
  int64_t batch_venue_time() noexcept;
  // wall_ms: the request's timestamp (venue time), read before the admission.
  void send_order_ws(const OrderCommandView& cmd, const OrderShadow* replaced, bool amend,
                     const CommandHead& head, int64_t now, int64_t wall_ms) noexcept;
  void send_command_rest(const OrderCommandView& cmd, const OrderShadow* replaced, bool amend,
                         const CommandHead& head, int64_t now) noexcept;
  void fail_unsent_batch(bool cut_in_flush) noexcept;
  void local_refusal(const OrderCommandView& cmd, uint8_t reason, std::string_view text) noexcept;
  void note_stamp(uint64_t engine, uint64_t build_start, uint64_t build_end,
                  uint64_t send_end) noexcept;
  void count_sent(uint8_t kind, bool amend) noexcept;
  RestChannel* order_rest() noexcept;
  void order_reconcile() noexcept;
  OrderWire* order_wire_ = nullptr;
  uint64_t order_unsent_frames_ = 0;
  RestChannel* order_rest_override_ = nullptr;
  RestOrderReplySink rest_reply_sink_;
  alignas(64) char order_request_[kOrderRequestBytes];
  SentRequest sent_[kOrderBatch];
  uint32_t sent_count_ = 0;
  // The clocks of the open batch, read once for all its commands: monotonic at its start,
  // venue time on its first WebSocket order.
  int64_t batch_now_ns_ = 0;
  int64_t batch_wall_ms_ = 0;
  bool batch_wall_read_ = false;
  bool batch_send_broke_ = false;
  bool venue_halted_ = false;
  bool clock_resync_ = false;
  VenueFatalLatch fatal_latch_;
  RateRefusalCounts rate_refusals_;
  OrderPathCounters order_counters_;
  LatencyStats latency_;

  // ---- order replies and user data stream (private) ----
  struct ReplyState;
  struct ReplyStateDelete {
    void operator()(ReplyState* p) const noexcept;
  };
  ReplyState* reply_state() noexcept;
  bool send_logon(uint8_t role) noexcept;
  bool send_user_request(std::size_t len) noexcept;
  void on_logon_failed(uint8_t role, const WsApiReply& reply) noexcept;
  void on_listen_key_reply(const net::HttpResponse& response);
  void on_keepalive_reply(const net::HttpResponse& response);
  void publish_user_events(uint8_t* events, uint32_t count, uint64_t start_tsc) noexcept;
  void reopen_user_connection() noexcept;
  std::unique_ptr<ReplyState, ReplyStateDelete> reply_state_;
  SessionWire* user_wire_ = nullptr;
  SessionWire* order_session_wire_ = nullptr;
  std::string listen_key_;
  int64_t listen_key_ns_ = 0;
  bool listen_key_in_flight_ = false;
  bool startup_sweep_waiting_ = false;
  uint64_t user_events_published_ = 0;
  uint64_t logon_retries_armed_ = 0;
  uint64_t user_unsent_frames_ = 0;
  uint64_t malformed_replies_ = 0;
  uint64_t malformed_user_frames_ = 0;
  char request_text_[1536] = {};

  // ---- reconcile, fill replay, kill switch, clock and status (private) ----
  struct ReconState;
  struct ReconStateDelete {
    void operator()(ReconState* p) const noexcept;
  };
  RestChannel* recon_rest() const noexcept;
  struct ReconQuery;
  bool fetch_state(uint64_t round, const ReconQuery& q);
  bool recon_order_link_usable() const noexcept;
  bool recon_send_order_frame(const char* text, std::size_t len);
  void recon_read_rate_headers(const net::HttpResponse& response);
  void recon_get_failed(std::string_view path, const net::HttpResponse& response,
                        std::string_view note);
  void install_replay_hooks(const ReplayLimits& limits);
  void on_open_orders_reply(uint64_t round, const net::HttpResponse& response);
  void on_account_reply(uint64_t round, const net::HttpResponse& response);
  void on_my_trades_reply(const ReplayQuery& query, bool audit, const net::HttpResponse& response);
  void on_lookup_reply(const ReplayLookup& lookup, int64_t order_id,
                       const net::HttpResponse& response);
  bool fill_row(uint64_t stream, const MyTradeRow& row);
  std::string fill_order_ref(uint64_t stream, const MyTradeRow& row) const;
  bool audit_row(uint64_t stream, const MyTradeRow& row, AuditFill& out) const;
  bool covered(uint64_t stream, int64_t venue_ms) const;
  bool cancel_query(uint32_t instrument, QueryBuffer& out) const noexcept;
  std::string_view cancel_symbol(std::size_t position) const noexcept;
  bool queue_cancel(std::size_t position, uint64_t loss);
  void on_cancel_reply(std::size_t position, uint64_t loss, const net::HttpResponse& response);
  void run_cancel_retries();
  std::vector<ResumeMark> pending_marks_;
  std::vector<BookedTrades> pending_trades_;
  uint64_t pending_oo_round_ = 0;
  uint64_t pending_bal_round_ = 0;
  RestChannel* rest_override_ = nullptr;
  std::function<bool(std::string_view)> order_sender_;
  std::unique_ptr<ReconState, ReconStateDelete> recon_;
};

// The registry's factory of binance_spot; a bad setting throws std::invalid_argument.
std::unique_ptr<Venue> make_binance_spot_venue(VenueId id, const VenueConfig& config,
                                               const VenueFactoryContext& context);

}  // namespace quovix::venues::binance
