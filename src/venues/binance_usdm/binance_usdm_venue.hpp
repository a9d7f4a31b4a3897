#pragma once
// The Binance USD-M futures venue: one futures account's connector. Construction opens
// nothing; load_reference_data runs the blocking start-up on the session thread (the
// exchange's rules, funding intervals and clock, then the account checks); subscribe,
// connect and disconnect run its channels: market data, and with credentials outside a
// dry run the order connection (WebSocket API), the user data stream, the execution and
// funding replays, the reconcile driver and the countdownCancelAll guard.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quovix/config/venue_kinds.hpp"
#include "quovix/venues/binance_common/order_request_writer.hpp"
#include "quovix/venues/binance_usdm/binance_usdm_kind.hpp"
#include "quovix/venues/binance_usdm/usdm_config.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "quovix/venues/links/order_wire.hpp"
#include "quovix/venues/links/session_wire.hpp"
#include "quovix/venues/links/ws_link_forward.hpp"
#include "quovix/venues/orders/cancel_all_retries.hpp"
#include "quovix/venues/orders/dead_man_guard.hpp"
#include "quovix/venues/orders/order_drain.hpp"
#include "quovix/venues/orders/order_marks.hpp"
#include "quovix/venues/orders/shared_rate.hpp"
#include "quovix/venues/reconcile_driver.hpp"
#include "quovix/venues/replay/execution_audit.hpp"
#include "quovix/venues/replay/my_trade_row.hpp"
#include "quovix/venues/rest/blocking_http.hpp"
#include "quovix/venues/status/latency_stats.hpp"
#include "quovix/venues/status/venue_status.hpp"
#include "quovix/venues/venue.hpp"
#include "venues/binance_common/list_replies.hpp"
#include "venues/binance_common/ws_api_reply.hpp"
#include "venues/binance_usdm/account_readers.hpp"
#include "venues/binance_usdm/md_feed.hpp"
#include "venues/binance_usdm/order_table.hpp"
#include "venues/binance_usdm/replay_readers.hpp"
#include "venues/binance_usdm/request_params.hpp"
#include "venues/binance_usdm/user_events.hpp"

namespace quovix {
struct Instrument;
}

namespace quovix::net {
class Reactor;
struct HttpResponse;
}  // namespace quovix::net

namespace quovix::venues {
class RestChannel;
class WireRecorder;
}  // namespace quovix::venues

namespace quovix::venues::binance_usdm {

inline constexpr int64_t kHourNs = 3'600'000'000'000;

// One symbol's funding interval from /fapi/v1/fundingInfo.
struct FundingInterval {
  uint32_t instrument = 0;
  int64_t interval_ns = 0;
};

class BinanceUsdmVenue final : public Venue, public ReconcileHooks {
 public:
  // The admission wait's clocks: monotonic ns, and the sleep between two checks.
  using Clock = std::function<int64_t()>;
  using Sleep = std::function<void(int64_t ms)>;

  static constexpr int32_t kAdmissionSleepMs = 100;
  static constexpr int32_t kAdmissionSleeps = 650;

  BinanceUsdmVenue(VenueId id, BinanceUsdmVenueConfig config);
  ~BinanceUsdmVenue() override;

  static void* operator new(std::size_t size) { return ::operator new(size, std::align_val_t{64}); }
  static void operator delete(void* p) noexcept { ::operator delete(p, std::align_val_t{64}); }

  // Venue.
  VenueId id() const noexcept override { return venue_id_; }
  std::string_view name() const noexcept override { return config_.name; }
  VenueReadiness readiness() const noexcept override;
  VenueOutcome<Nothing> load_reference_data(InstrumentTable& instruments) override;
  bool start_refused() const noexcept override { return start_refused_; }
  void attach(const InstrumentIndex* symbols, InstrumentTable* instruments,
              RingWriter* market_data, RingWriter* order_events, MsgRing* orders) override;
  void connect(net::Reactor& reactor) override;
  void disconnect() override;
  void subscribe(const uint32_t* instruments, std::size_t count) override;
  void tick(int64_t now) override;
  void drain_commands() override;
  void send_commands(const OrderCommand* const* commands, uint32_t count) override;
  void resync_books() override;
  void request_reconcile() override;
  bool supports_fill_audit() const noexcept override { return true; }
  TransferResult submit_transfer(const TransferRequest& request) override;
  TransferResult query_transfer(const TransferRequest& request) override;
  std::string transfer_account() const override;
  bool cancel_all() override;
  VenueStatus read_status() const noexcept override;

  // ReconcileHooks: the reconcile step's.
  bool fetch_snapshot(uint64_t round) override;
  bool fetch_balances(uint64_t round) override;
  bool audit_fills() override;
  void list_shadows(std::vector<ShadowRef>& out) override;
  void drop_shadow(uint64_t client_order_id) override;

  // One exchangeInfo reply applied to this venue's instruments; a failure's text begins
  // with the venue name.
  VenueOutcome<Nothing> load_exchange_info(const HttpReply& reply,
                                           const std::vector<Instrument*>& own);
  // Empty: the venue may start; else the reason.
  std::string check_account(const std::vector<Instrument*>& own);
  std::string switch_to_one_way();
  // A signed GET of recvWindow, symbol (none when empty) and timestamp; an unencodable
  // query sends nothing and answers status 0.
  HttpReply signed_get(std::string_view path, std::string_view symbol, int32_t weight);
  // Waits for room in the request-weight windows, sends path?query with the API-key
  // header and books the weight.
  HttpReply blocking_signed_request(std::string_view method, std::string_view path,
                                    std::string_view query, int32_t weight);

  // (venue clock, local wall clock), ms.
  std::pair<int64_t, int64_t> venue_time_ms() const noexcept;
  int64_t clock_offset_ms() const noexcept {
    return clock_offset_ms_.load(std::memory_order_acquire);
  }
  int64_t clock_offset_at_ns() const noexcept { return clock_offset_at_ns_; }
  // "X-MBX-APIKEY: <key>\r\n" when the venue can sign, else empty.
  std::string api_key_header() const;
  // api_key_header() in a kept string, for the order path: no allocation once written.
  std::string_view order_key_header();
  bool transfers_possible() const noexcept;

  const BinanceUsdmVenueConfig& config() const noexcept { return config_; }
  uint8_t instrument_venue() const noexcept { return instrument_venue_; }
  SharedRate& rate() noexcept { return rate_; }
  const std::shared_ptr<SharedRate>& pool_limiter() const noexcept { return rate_.parent; }
  const std::vector<FundingInterval>& funding_intervals() const noexcept {
    return funding_intervals_;
  }
  bool multi_assets() const noexcept { return multi_assets_; }
  // The countdownCancelAll refresh period, ns (0: off).
  int64_t countdown_refresh_ns() const noexcept { return countdown_refresh_ns_; }
  const InstrumentTable* attached_instruments() const noexcept { return instruments_; }

  // Tests: the admission wait's clock and sleep, and the wall clock (ms) of the signed
  // start-up requests' timestamps. An empty function keeps the system's.
  void set_startup_clocks_for_test(Clock monotonic_ns, Sleep sleep, Clock wall_ms);

  // ---- connections and market-data channels ----
  // Venue thread. Channel roles, as the link-state events and the wire recorders name them.
  static constexpr uint8_t kRoleMd = 0;
  static constexpr uint8_t kRoleTrades = 1;
  static constexpr uint8_t kRoleUser = 2;
  static constexpr uint8_t kRoleOrder = 3;
  net::Reactor* reactor() noexcept { return reactor_; }
  bool connected() const noexcept { return connected_; }
  // The REST channel connect built; null before.
  RestChannel* rest_channel() noexcept;
  WireRecorder& recorder(uint8_t role) noexcept;
  void flush_recorders() noexcept;
  // The link-state event (type 14) of a role and its INFO line; nothing before attach.
  void set_link_state(uint8_t role, uint8_t state) noexcept;
  uint8_t md_link() const noexcept { return md_link_; }
  // The subscribed instruments in subscription order, and the REST depth snapshots' limit.
  const std::vector<uint32_t>& subscribed() const noexcept { return subscribed_; }
  int32_t snapshot_depth() const noexcept { return snapshot_depth_; }
  UsdmMdFeed* md_feed() noexcept { return md_feed_.get(); }
  const UsdmMdFeed* md_feed() const noexcept { return md_feed_.get(); }
  // Schedules tick one second ahead unless a tick timer is pending or there is no reactor.
  void arm_tick() noexcept;
  uint64_t tick_timer() const noexcept { return tick_timer_; }
  uint8_t trades_link() const noexcept { return trades_link_; }
  uint64_t md_reconnects() const noexcept { return md_reconnects_; }
  // Subscribed perpetuals with a mark-price stream, in booking order.
  const std::vector<uint32_t>& mark_price_ids() const noexcept { return mark_price_ids_; }
  int64_t first_subscribe_ns() const noexcept { return first_subscribe_ns_; }
  // Last order activity per instrument id (ns); subscribe sizes it.
  std::vector<int64_t>& last_activity_ns() noexcept { return last_activity_ns_; }
  // The channels' connection state reports; public so the tests drive them.
  void on_md_state(uint8_t connection_state) noexcept;
  void on_trades_state(uint8_t connection_state) noexcept;
  void on_ticker_state(uint8_t connection_state) noexcept;
  // The stream URLs of the md, trades and ticker channels for the booked instruments.
  std::string md_url() const;
  std::string trades_url() const;
  std::string ticker_url() const;
  // What a channel slot holds: role kRoleMd, kRoleTrades, kRoleUser, kRoleOrder, or
  // kRoleTicker with the ticker slot 0..7.
  static constexpr uint8_t kRoleTicker = 4;
  struct ChannelView {
    bool exists = false;
    bool tls = false;
    uint8_t state = 0;
    std::string url;
  };
  ChannelView channel(uint8_t role, uint32_t slot = 0) const;
  uint32_t ticker_connections() const noexcept;

  // ---- market data, clock, tick and status ----
  // Venue thread. One frame of the md (role 0) or trades (role 1) channel; 64 readable
  // bytes follow the frame.
  void on_md_text(std::string_view frame, int64_t receive_ns, uint8_t role) noexcept;
  // One frame of a ticker channel; the feed's result. Counted here in the status block
  // (frames, result 2 malformed, result 4 dropped), without a log line.
  uint8_t ticker_on_text(std::string_view frame, int64_t receive_ns) noexcept;
  // The ticker connections' handler (one object serves them all); ticker frames are not
  // recorded.
  void ticker_frame(std::string_view frame, int64_t receive_ns) noexcept {
    (void)ticker_on_text(frame, receive_ns);
  }
  using TickerHandler = WsLinkForward<BinanceUsdmVenue, &BinanceUsdmVenue::on_ticker_state, kNoStep,
                                      &BinanceUsdmVenue::ticker_frame>;
  // The md channel's link events on the books.
  void depth_md_opened(int64_t now) noexcept;
  // The md and trades connections' handlers: their frames take on_md_text's road (capture
  // file included) under their role; the md connection's open is depth_md_opened's.
  void md_on_open() noexcept;
  void md_on_text(std::string_view frame, int64_t receive_ns) noexcept {
    on_md_text(frame, receive_ns, kRoleMd);
  }
  void trades_on_text(std::string_view frame, int64_t receive_ns) noexcept {
    on_md_text(frame, receive_ns, kRoleTrades);
  }
  using MdHandler = WsLinkForward<BinanceUsdmVenue, &BinanceUsdmVenue::on_md_state,
                                  &BinanceUsdmVenue::md_on_open, &BinanceUsdmVenue::md_on_text>;
  using TradesHandler = WsLinkForward<BinanceUsdmVenue, &BinanceUsdmVenue::on_trades_state,
                                      kNoStep, &BinanceUsdmVenue::trades_on_text>;
  void depth_md_stale(int64_t now) noexcept;
  void depth_md_lost() noexcept;
  // The request weight of GET /fapi/v1/depth at a depth limit: 2, 5, 10 or 20.
  static constexpr uint32_t snapshot_weight(int32_t depth) noexcept {
    return depth <= 50 ? 2 : depth <= 100 ? 5 : depth <= 500 ? 10 : 20;
  }
  // The books' snapshot callback; the context is the venue.
  static void request_snapshot_thunk(void* venue, uint32_t instrument) noexcept;
  void request_snapshot(uint32_t instrument) noexcept;
  // Venue errors: the policy of a class, a failed signed GET, a REST reply's usage headers.
  void on_error_reply(uint8_t cls, int32_t code, std::string_view msg, int64_t retry_ms) noexcept;
  void on_get_failed(std::string_view path, const net::HttpResponse& response,
                     std::string_view note) noexcept;
  void read_rate_headers(const net::HttpResponse& response) noexcept;
  // GET /fapi/v1/time unless one is in flight, REST is stopped or there is no channel.
  void request_server_time() noexcept;
  void align_rate_windows() noexcept;
  void publish_status() noexcept;
  // The status counters as the venue thread keeps them, before publication.
  VenueStatus& status_counts() noexcept { return status_; }
  // The reply of the server-time request sent at sent_ns, handled at now_ns (monotonic).
  void on_server_time(const net::HttpResponse& response, int64_t sent_ns, int64_t now_ns) noexcept;
  // The reply of a snapshot request, handled at now (monotonic ns).
  void on_snapshot_reply(uint32_t instrument, const net::HttpResponse& reply, int64_t now) noexcept;
  // The latches of the error policy: REST stopped after an IP ban, order entry disabled
  // after a fatal error, a clock measurement wanted.
  bool rest_stopped() const noexcept { return rest_stopped_; }
  bool venue_fatal() const noexcept { return venue_fatal_; }
  bool clock_resync_wanted() const noexcept { return clock_resync_; }
  bool server_time_in_flight() const noexcept { return time_in_flight_; }
  // Reconcile rounds the error policy asked for (the driver comes with order entry).
  uint64_t reconcile_requests() const noexcept { return reconcile_requests_; }
  uint64_t rate_limited_replies() const noexcept { return rate_limited_; }
  uint64_t failed_gets() const noexcept { return failed_gets_; }
  // Tests: where the snapshot and server-time requests go instead of the REST channel
  // (false refuses the request), and the connected flag.
  using RestSender = std::function<bool(std::string_view method, std::string_view target,
                                        std::function<void(const net::HttpResponse&)> reply)>;
  void set_rest_sender_for_test(RestSender sender) { rest_sender_ = std::move(sender); }
  void set_connected_for_test(bool on) noexcept { connected_ = on; }
  // Tests: the wall clock (ms) the server-time replies, the error policy's venue time and
  // the rate-window alignment read; empty keeps the system's.
  void set_wall_clock_for_test(Clock wall_ms) { md_wall_clock_ = std::move(wall_ms); }
  // Tests: the reactor connect would remember, for the tick's re-arm (not owned).
  void set_reactor_for_test(net::Reactor* reactor) noexcept { reactor_ = reactor; }

  // ---- order table, positions, marks, reconcile driver (shared by the sections below) ----
  // Venue thread.
  UsdmOrderTable& order_table() noexcept { return orders_; }
  const UsdmOrderTable& order_table() const noexcept { return orders_; }
  // The shadow alone: a refused modify's new id (drop_shadow also unindexes).
  bool erase_shadow(uint64_t client_order_id) noexcept;
  // Positions of instrument ids below 256.
  UsdmPosition* position(uint32_t instrument) noexcept {
    return instrument < kUsdmPositions ? &positions_[instrument] : nullptr;
  }
  OrderMarks& marks() noexcept { return marks_; }
  ReconcileDriver& reconcile_driver() noexcept { return reconcile_; }
  // Venue order id -> client order id, as the replies and the user stream learn them.
  BoundedIdMap& order_ids() noexcept { return order_ids_; }
  OrderTableLatch& order_table_latch() noexcept { return order_latch_; }

  // ---- order entry: send path, REST orders, WebSocket API replies and logon ----
  // (order entry section: public)
  // Venue thread. The order ring drains in batches of 64, each written with one flush of
  // the corked order session; a command that cannot be sent is answered at once.
  static constexpr uint32_t kOrderBatch = 64;
  static constexpr std::size_t kOrderRequestBytes = 1536;
  // One admitted-or-refused command; head carries the engine's stamp.
  void send_command(const OrderCommandView& cmd, const CommandHead& head) noexcept;
  // The REST road of one command; shadow: the order a cancel or modify addresses.
  void send_command_rest(const OrderCommandView& cmd, const OrderShadow* shadow,
                         uint64_t engine_stamp) noexcept;
  // A cancel-rejected (type 8) event for a cancel, a reject (type 6) for the others.
  void reject_command(const OrderCommandView& cmd, uint8_t reason, std::string_view text) noexcept;
  // path?query re-stamped with the venue clock and signed again each time it runs: the
  // test senders' target (the channel's is signed_target_writer's).
  std::function<std::string()> signed_target(const binance::RestRequest& request) const;
  // What a REST order reply's callback keeps; the response says whether the request went
  // to the wire (written).
  struct RestOrderCapture {
    uint8_t kind = 0;  // 0 new, 1 cancel, 2 modify
    uint32_t instrument = 0;
    uint64_t client_order_id = 0;
  };
  void wrap_rest_reply(const RestOrderCapture& capture, const net::HttpResponse& response) noexcept;
  // The order connection's session opened (logon), its frames (64 readable bytes behind)
  // and its state reports.
  void order_on_open() noexcept;
  void order_on_text(std::string_view frame, int64_t receive_ns) noexcept;
  void on_order_state(uint8_t connection_state) noexcept;
  // The order connection's handler: each frame goes to the capture file, then order_on_text.
  void order_frame(std::string_view frame, int64_t receive_ns) noexcept;
  using OrderHandler =
      WsLinkForward<BinanceUsdmVenue, &BinanceUsdmVenue::on_order_state,
                    &BinanceUsdmVenue::order_on_open, &BinanceUsdmVenue::order_frame>;
  // letter n, c, r or a with the request's client order id.
  void on_order_reply(char letter, uint64_t client_order_id,
                      const binance::WsApiReply& reply) noexcept;
  uint8_t order_link() const noexcept { return order_link_; }
  bool ws_logged_on() const noexcept { return ws_logged_on_; }
  bool order_logged_on() const noexcept { return order_logged_on_; }
  LatencyStats& latency() noexcept { return latency_; }
  const RateRefusalCounts& rate_refusals() const noexcept { return rate_refusals_; }
  struct OrderCounters {
    uint64_t commands = 0;     // new and modify commands received
    uint64_t ws_new = 0;       // written to the WebSocket API, by kind
    uint64_t ws_cancel = 0;
    uint64_t ws_modify = 0;
    uint64_t ws_fallbacks = 0;  // WebSocket sends that went to REST or died with a batch
    uint64_t unsent_frames = 0; // frames the order connection refused
    uint64_t logon_retries = 0; // 2 s logon retries armed
    uint64_t malformed = 0;     // unreadable WS API frames
    uint64_t skipped = 0;       // order-ring records of no use here
    uint64_t reconcile_requests = 0;  // rounds the order path asked the driver for
  };
  const OrderCounters& order_counters() const noexcept { return order_counters_; }
  // The order connection as the send path and the logon see it; connect_orders sets both,
  // tests may set their own (not owned; null: none).
  void set_order_wire(OrderWire* wire) noexcept { order_wire_ = wire; }
  void set_order_session(SessionWire* session) noexcept { order_session_ = session; }
  // Tests: REST order requests go here instead of the REST channel (false: refused).
  using OrderRestSender =
      std::function<bool(std::string_view method, std::function<std::string()> target,
                         std::string_view headers, std::function<void(const net::HttpResponse&)>)>;
  void set_order_rest_for_test(OrderRestSender sender) { order_rest_sender_ = std::move(sender); }
  // Tests: the wall clock (ms) of order and logon timestamps; empty keeps the system's.
  void set_order_clock_for_test(Clock wall_ms) { order_wall_clock_ = std::move(wall_ms); }

  // ---- user data stream and listenKey ----
  // (user stream section: public)
  // Stops the user connection ("client closing").
  void close_user_connection() noexcept;
  // Venue thread. The user connection's handler, its frames (64 readable bytes behind
  // each) and its state reports.
  void on_user_text(std::string_view frame, int64_t receive_ns) noexcept;
  void on_user_state(uint8_t connection_state) noexcept;
  using UserHandler = WsLinkForward<BinanceUsdmVenue, &BinanceUsdmVenue::on_user_state, kNoStep,
                                    &BinanceUsdmVenue::on_user_text>;
  // POST /fapi/v1/listenKey with the API-key header, unless a request is in flight, REST
  // is stopped, or the venue has no REST road or no credentials; its reply opens the user
  // connection on the key. A failure asks again 5 s later (the tick).
  void request_listen_key() noexcept;
  // PUT /fapi/v1/listenKey: keeps the held key alive; a refusal asks for a new key.
  void keepalive_listen_key() noexcept;
  void on_listen_key_reply(const net::HttpResponse& response) noexcept;
  void on_keepalive_reply(const net::HttpResponse& response) noexcept;
  const std::string& listen_key() const noexcept { return listen_key_; }
  // When the key was obtained or last kept alive, and the earliest time the tick asks for
  // one again (monotonic ns).
  int64_t listen_key_time() const noexcept { return listen_key_ns_; }
  int64_t listen_key_retry_at() const noexcept { return listen_key_retry_ns_; }
  bool listen_key_in_flight() const noexcept { return listen_key_in_flight_; }
  uint8_t user_link() const noexcept { return user_link_; }
  // The user connection's URL for a key: ws_private_url, or ws_url with "/private".
  std::string user_url(std::string_view key) const;
  ChannelView user_channel() const;
  // The reader's counters; null before the first frame after attach.
  const UserEventStats* user_event_stats() const noexcept;
  struct UserCounters {
    uint64_t published = 0;   // events pushed to the engine
    uint64_t refused = 0;     // events the full ring dropped (each asks a reconcile)
    uint64_t malformed = 0;   // frames
    uint64_t renewals = 0;    // expired-key renewals posted
    uint64_t mode_switches = 0;
  };
  const UserCounters& user_counters() const noexcept { return user_counters_; }
  // Tests: the monotonic clock (ns) of the user stream; empty keeps the reactor's.
  void set_user_clock_for_test(Clock monotonic_ns) { user_clock_ = std::move(monotonic_ns); }

  // ---- fills and funding replay, reconcile ----
  // (replay and reconcile section: public)
  // A funding payment was seen on the user stream: the funding replay queries again at
  // at_ns (monotonic) unless a query is due earlier.
  void defer_funding_step(int64_t at_ns) noexcept;
  // 0, or when (monotonic ns) the funding replay is to query again.
  int64_t funding_step_at() const noexcept { return funding_step_at_; }
  bool replay_fills(int64_t since) override;
  void seed_replay(int64_t start, std::vector<std::string> keys) override;
  void set_resume_marks(std::vector<ResumeMark> marks) override;
  void set_booked_trades(std::vector<BookedTrades> trades) override;
  bool request_fill_audit(int64_t from, int64_t to, AuditCompletion completion) override;
  // Whether the replays and the audit may ask the venue now: orders on, connected, keys,
  // a REST road, REST not stopped, instruments subscribed.
  bool replay_ready() const noexcept;
  ReplayScheduler<binance::MyTradeRow>& executions_replay() noexcept { return trades_replay_; }
  ReplayScheduler<IncomeRecord>& funding_replay() noexcept { return funding_replay_; }
  ExecutionAudit<binance::MyTradeRow>& fill_audit() noexcept { return audit_; }
  // The reply bodies of the snapshot requests (open_orders: the openOrders one, else
  // positionRisk) and of the balance request of a round.
  void snapshot_rows(uint64_t round, bool open_orders, const net::HttpResponse& response);
  void parse_account(uint64_t round, const net::HttpResponse& response);
  // The fill auditor's record of one replayed row; false skips it.
  bool to_audit_fill(uint64_t stream, const binance::MyTradeRow& row, AuditFill& out) const;
  // Tests: the replays' and the driver's part of connect, disconnect and the tick alone.
  void connect_replays_for_test() { connect_replays(); }
  void disconnect_replays_for_test() { disconnect_replays(); }
  void tick_replays_for_test(int64_t now) { tick_replays(now); }

  // ---- countdown cancel-all, kill switch, position check ----
  // (countdown and kill section: public)
  // Signed DELETE /fapi/v1/allOpenOrders of every subscribed symbol (the order channel
  // was lost); failures are retried, then logged and reconciled.
  void cancel_all_async();
  // Venue thread. One countdownCancelAll round: a signed POST per subscribed symbol with
  // countdownTime countdown_ms; now (monotonic ns) is the round's send time.
  void send_countdown_cancel_all(int64_t countdown_ms, int64_t now);
  // Caller's thread, blocking: countdownTime 0 for every subscribed symbol.
  void stop_countdown_blocking();
  // The tick's correction of positions from ACCOUNT_UPDATE that settled and differ from
  // the fills: one type-11 event each, after which the fills take the venue's amount.
  void check_positions(int64_t now) noexcept;
  // The countdown as the tick sees it; per symbol, the send time of its latest refresh
  // answered 2xx and of its first refresh since the reset (monotonic ns, 0: none).
  bool countdown_armed() const noexcept { return countdown_armed_; }
  bool countdown_lost() const noexcept { return countdown_lost_; }
  uint32_t countdown_round() const noexcept { return countdown_round_; }
  int64_t countdown_last_send_ns() const noexcept { return countdown_last_send_ns_; }
  int64_t countdown_confirmed_ns(uint32_t instrument) const noexcept {
    return instrument < kUsdmPositions ? countdown_symbols_[instrument].last_ok_ns : 0;
  }
  int64_t countdown_first_send_ns(uint32_t instrument) const noexcept {
    return instrument < kUsdmPositions ? countdown_symbols_[instrument].first_send_ns : 0;
  }
  // Attempts of the current cancel-all at position i of the subscribed list.
  uint32_t cancel_all_attempts(std::size_t i) const noexcept { return cancels_.attempts(i); }
  // Tests: where the countdown and cancel-all requests go instead of the REST channel
  // (false: refused).
  using GuardRestSender =
      std::function<bool(std::string_view method, std::function<std::string()> target,
                         std::string_view headers, std::function<void(const net::HttpResponse&)>)>;
  void set_guard_rest_for_test(GuardRestSender sender) { guard_rest_sender_ = std::move(sender); }

 private:
  BlockingHttp rest_http() const;
  int64_t signing_ms() const;
  void read_funding_info(const std::vector<Instrument*>& own);
  void read_server_time();
  void install_rate_limits(std::string_view type, std::string_view interval, int64_t interval_num,
                           int64_t limit) noexcept;
  std::string check_position_mode(const BinanceUsdmVenueConfig& c);
  std::string check_symbol(const Instrument& instrument);
  void check_balance(const std::vector<Instrument*>& own);

  VenueId venue_id_;
  BinanceUsdmVenueConfig config_;
  uint8_t instrument_venue_ = 0;
  Signer signer_;
  std::string order_key_header_;
  binance::OrderRequestWriter order_writer_{signer_};  // plain new orders, over signer_
  const InstrumentIndex* symbols_ = nullptr;
  InstrumentTable* instruments_ = nullptr;
  RingWriter* md_writer_ = nullptr;
  RingWriter* event_writer_ = nullptr;
  MsgRing* order_ring_ = nullptr;
  SharedRate rate_;
  int64_t countdown_window_ms_ = 0;
  int64_t countdown_refresh_ns_ = 0;
  std::vector<FundingInterval> funding_intervals_;
  // Venue time minus local realtime: written by the session thread at start-up and by
  // the venue thread later, read by whoever signs.
  std::atomic<int64_t> clock_offset_ms_{0};
  int64_t clock_offset_at_ns_ = 0;
  // The kill switch runs on the caller's thread: the venue thread's latest order command
  // (monotonic ns), and the caller's own last sweep, let a repeated sweep be skipped.
  std::atomic<int64_t> last_command_ns_{0};
  int64_t kill_sweep_ns_ = 0;
  bool kill_sweep_ok_ = false;
  bool start_refused_ = false;
  bool multi_assets_ = false;
  std::shared_ptr<int> alive_;
  Clock mono_clock_;
  Sleep sleep_;
  Clock wall_clock_;

  // ---- connections and market-data channels (private) ----
  net::Reactor* reactor_ = nullptr;
  bool connected_ = false;
  uint8_t md_link_ = 0;
  std::vector<uint32_t> subscribed_;
  int32_t snapshot_depth_ = 1000;
  std::unique_ptr<UsdmMdFeed> md_feed_;
  struct Links;  // handlers, channel slots, REST channel, wire recorders
  struct LinksDelete {
    void operator()(Links* p) const noexcept;
  };
  Links& links();
  // attach's feed: rebuilt when the symbol index or the market-data ring changed.
  void make_md_feed();
  void open_md_channel();
  void open_trades_channel();
  void open_ticker_channels();
  void stop_md_channels() noexcept;
  // The destructor's first step: timer cancelled, callbacks disarmed, connections gone.
  void teardown_connections() noexcept;
  std::unique_ptr<Links, LinksDelete> links_;
  const InstrumentIndex* md_feed_symbols_ = nullptr;
  uint8_t trades_link_ = 0;
  uint64_t md_reconnects_ = 0;
  uint64_t tick_timer_ = 0;
  int64_t first_subscribe_ns_ = 0;
  std::vector<uint32_t> mark_price_ids_;
  std::vector<int64_t> last_activity_ns_;

  // ---- market data, clock, tick and status (private) ----
  bool send_rest(std::string_view target, std::function<void(const net::HttpResponse&)> reply);
  void snapshot_failed(uint32_t instrument, int64_t now) noexcept;
  VenueStatus status_{};
  VenueStatusBlock status_block_;
  bool time_in_flight_ = false;
  bool clock_resync_ = false;
  bool rest_stopped_ = false;
  bool venue_fatal_ = false;
  VenueFatalLatch fatal_latch_;
  uint64_t rate_limited_ = 0;
  uint64_t failed_gets_ = 0;
  uint64_t reconcile_requests_ = 0;
  std::unique_ptr<binance::DepthSnapshotReader> snapshot_reader_;  // made by the first reply
  RestSender rest_sender_;
  Clock md_wall_clock_;
  int64_t wall_now_ms() const noexcept;

  // ---- shared order state (private) ----
  UsdmOrderTable orders_;
  std::array<UsdmPosition, kUsdmPositions> positions_{};
  OrderMarks marks_{};
  ReconcileDriver reconcile_;
  BoundedIdMap order_ids_;
  OrderTableLatch order_latch_;
  // The hooks connect, disconnect and tick call into each section, in this order.
  void connect_orders();       // order entry
  void connect_user();         // user stream
  void connect_replays();      // replay and reconcile
  void disconnect_countdown(); // countdown and kill (first: it may send)
  void disconnect_orders();
  void disconnect_user();
  void disconnect_replays();
  void tick_user(int64_t now);
  void tick_replays(int64_t now);
  void tick_countdown(int64_t now);

  // ---- order entry (private) ----
  struct BatchEntry {
    uint8_t kind;
    uint32_t instrument;
    uint64_t client_order_id;
    uint64_t orig_client_order_id;
  };
  struct OrderReplies;  // the WS API reply reader and the REST rewrite buffer
  struct OrderRepliesDelete {
    void operator()(OrderReplies* p) const noexcept;
  };
  OrderReplies* order_replies() noexcept;
  void order_message(const uint8_t* message) noexcept;
  OrderBatchSteps<BinanceUsdmVenue> batch_steps() noexcept;
  void begin_order_batch() noexcept;
  void end_order_batch() noexcept;
  void fail_batch(bool cut_in_flush) noexcept;
  void send_order_ws(const OrderCommandView& cmd, const OrderShadow* shadow,
                     uint64_t engine_stamp, int64_t now) noexcept;
  void reject_table_full(const OrderCommandView& cmd) noexcept;
  void order_outcome_unknown(uint64_t client_order_id, std::string_view why) noexcept;
  // A cancel the venue may or may not have carried out: no event, a reconcile round.
  void cancel_outcome_unknown(uint64_t client_order_id, std::string_view why) noexcept;
  void order_reconcile() noexcept;
  void post_reject(uint32_t instrument, uint64_t client_order_id, uint8_t reason,
                   int32_t venue_code, std::string_view text) noexcept;
  // venue_answer: the venue refused the cancel (its code goes with the event).
  void post_cancel_reject(uint32_t instrument, uint64_t client_order_id, uint8_t reason,
                          int32_t venue_code, std::string_view text,
                          bool venue_answer = false) noexcept;
  void post_canceled(uint32_t instrument, uint64_t client_order_id, int64_t venue_order_id,
                     int64_t qty, int64_t venue_ms) noexcept;
  void post_ack(uint32_t instrument, uint64_t client_order_id, int64_t venue_order_id,
                int64_t venue_ms) noexcept;
  uint32_t reply_instrument(uint64_t client_order_id, std::string_view symbol) const noexcept;
  int64_t order_venue_ms() const noexcept;
  bool send_logon() noexcept;
  void logon_failed(const binance::WsApiReply& reply) noexcept;
  void retry_logon() noexcept;
  void on_ws_api_reply(const binance::WsApiReply& reply) noexcept;
  void order_channel_lost(uint8_t previous) noexcept;
  bool ws_order_link_up() const noexcept;
  OrderWire* order_wire_ = nullptr;
  SessionWire* order_session_ = nullptr;
  uint8_t order_link_ = 0;
  bool order_ever_live_ = false;
  bool order_logged_on_ = false;  // the venue's copy
  bool ws_logged_on_ = false;     // the signing context's: requests go unsigned
  bool orders_closing_ = false;   // disconnect_orders is stopping the connection
  bool batch_send_broke_ = false;
  OrderBatchTimes batch_times_;
  uint32_t batch_count_ = 0;
  BatchEntry batch_[kOrderBatch];
  RateRefusalCounts rate_refusals_;
  OrderCounters order_counters_;
  LatencyStats latency_;
  OrderRestSender order_rest_sender_;
  Clock order_wall_clock_;
  std::unique_ptr<OrderReplies, OrderRepliesDelete> order_replies_;
  alignas(64) char order_request_[kOrderRequestBytes];

  // ---- user data stream (private) ----
  // Made for the attached tables on first use, again after a new attach.
  UserEventParser* user_parser() noexcept;
  // The listen-key requests: the test sender, else the REST channel with the API-key
  // header; true when queued.
  bool user_rest(std::string_view method, std::string_view target,
                 std::function<void(const net::HttpResponse&)> reply);
  bool can_request_listen_key() const noexcept;
  void open_user_connection();
  void renew_listen_key() noexcept;
  int64_t user_now() const noexcept;
  void publish_user_events(uint32_t count, uint32_t bytes, uint64_t start_tsc) noexcept;
  std::unique_ptr<UserEventParser> user_parser_;
  const InstrumentIndex* user_parser_symbols_ = nullptr;
  const InstrumentTable* user_parser_table_ = nullptr;
  std::string listen_key_;
  int64_t listen_key_ns_ = 0;
  int64_t listen_key_retry_ns_ = 0;
  bool listen_key_in_flight_ = false;
  uint8_t user_link_ = 0;
  bool user_ever_live_ = false;
  UserCounters user_counters_;
  Clock user_clock_;
  alignas(64) uint8_t user_events_[kUserEventBufferBytes];

  // ---- fills and funding replay, reconcile (private) ----
  struct ReplayState;  // usdm_replay_state.hpp
  struct ReplayStateDelete {
    void operator()(ReplayState* p) const noexcept;
  };
  // The constructor's: the replays' and the audit's hooks.
  void install_replays();
  void size_replays();
  bool replay_may_query(uint32_t weight, bool owed) noexcept;
  // A signed GET of the replays and rounds: the test sender, else the REST channel with
  // the API-key header; true when queued.
  bool replay_get(const RestRequest& request, std::function<void(const net::HttpResponse&)> reply);
  bool query_executions(const ReplayQuery& query, bool audit);
  void on_user_trades(const ReplayQuery& query, bool audit, const net::HttpResponse& response);
  bool book_trade(uint64_t stream, const binance::MyTradeRow& row);
  std::string trade_order_ref(uint64_t stream, const binance::MyTradeRow& row) const;
  bool trades_missed(uint64_t stream, int64_t since_ms) const;
  bool lookup_order(const ReplayLookup& lookup);
  void on_order_lookup(const ReplayLookup& lookup, int64_t order_id,
                       const net::HttpResponse& response);
  bool query_funding(const ReplayQuery& query);
  void on_income(const ReplayQuery& query, const net::HttpResponse& response);
  bool book_funding(uint64_t stream, const IncomeRecord& row);
  bool open_order_row(const binance::OpenOrderRecord& rec);
  void apply_positions(uint64_t round);
  std::unique_ptr<ReplayState, ReplayStateDelete> replay_state_;
  ReplayScheduler<binance::MyTradeRow> trades_replay_;
  ReplayScheduler<IncomeRecord> funding_replay_;
  ExecutionAudit<binance::MyTradeRow> audit_;
  std::vector<ResumeMark> pending_marks_;
  std::vector<BookedTrades> pending_trades_;
  int64_t funding_step_at_ = 0;

  // ---- countdown, kill switch (private) ----
  struct CountdownSymbol {
    int64_t first_try_ns = 0;  // the first round due for it since connect
    int64_t first_send_ns = 0;
    int64_t last_ok_ns = 0;
  };
  bool can_sign() const noexcept;
  std::string_view guard_symbol(uint32_t instrument) const noexcept;
  bool send_guard(const RestRequest& request, std::function<void(const net::HttpResponse&)> reply);
  void on_countdown_reply(uint32_t instrument, uint32_t round, int64_t sent_ns,
                          const net::HttpResponse& response) noexcept;
  GuardLapse countdown_overdue(int64_t now) const noexcept;
  void declare_countdown_lost(GuardLapse lapse) noexcept;
  // The blocking DELETE allOpenOrders (countdown false) or countdownTime 0 of each symbol.
  bool blocking_sweep(bool countdown);
  bool queue_cancel_all(std::size_t position, uint64_t sweep);
  void on_cancel_all_reply(std::size_t position, uint64_t sweep, const net::HttpResponse& response);
  void run_cancel_all_retries();
  bool countdown_armed_ = false;
  bool countdown_lost_ = false;
  uint32_t countdown_round_ = 0;
  int64_t countdown_last_send_ns_ = 0;
  std::array<CountdownSymbol, kUsdmPositions> countdown_symbols_{};
  CancelAllRetries cancels_;  // by position in the subscribed list
  GuardRestSender guard_rest_sender_;
};

// The registry's factory of kind binance_usdm; throws std::invalid_argument for a table it
// cannot build, and for a venue that may send orders.
std::unique_ptr<Venue> make_binance_usdm_venue(VenueId id, const VenueConfig& config,
                                               const VenueFactoryContext& context);

}  // namespace quovix::venues::binance_usdm
