#pragma once
// The OKX v5 venue: one account's connector for USDT-margined perpetual swaps and spot.
// Construction opens nothing; load_reference_data runs the blocking start-up on the
// session thread (the venue clock, each instrument's rules from public/instruments, and
// with keys outside a dry run the account's position mode and level); attach binds the
// engine's rings; connect, subscribe, tick and disconnect run the market-data connection
// with its checksummed books, order entry (trade WebSocket or signed REST) and the private
// channels on the venue's own thread; the kill switch runs on the session thread.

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
#include "quovix/venues/events/venue_events.hpp"
#include "quovix/venues/links/order_wire.hpp"
#include "quovix/venues/links/ws_link.hpp"
#include "quovix/venues/links/ws_link_forward.hpp"
#include "quovix/venues/okx/okx_config.hpp"
#include "quovix/venues/okx/okx_kind.hpp"
#include "quovix/venues/orders/aliased_order_table.hpp"
#include "quovix/venues/orders/order_drain.hpp"
#include "quovix/venues/orders/order_marks.hpp"
#include "quovix/venues/orders/shared_rate.hpp"
#include "quovix/venues/reconcile_driver.hpp"
#include "quovix/venues/replay/replay_rows.hpp"
#include "quovix/venues/replay_scheduler.hpp"
#include "quovix/venues/rest/blocking_http.hpp"
#include "quovix/venues/status/latency_stats.hpp"
#include "quovix/venues/status/venue_clocks.hpp"
#include "quovix/venues/status/venue_status.hpp"
#include "quovix/venues/venue.hpp"
#include "quovix/venues/venue_lifecycle.hpp"
#include "venues/okx/account_pages.hpp"
#include "venues/okx/errors.hpp"
#include "venues/okx/instruments.hpp"
#include "venues/okx/order_frame_writer.hpp"
#include "venues/okx/order_replies.hpp"
#include "venues/okx/order_requests.hpp"
#include "venues/okx/replay_pages.hpp"

namespace quovix {
struct Instrument;
}

namespace quovix::net {
class Reactor;
struct HttpResponse;
}  // namespace quovix::net

namespace quovix::venues {
class RestChannel;
struct OrderCommandView;
}  // namespace quovix::venues

namespace quovix::venues::okx {

class OkxMdFeed;

// Per-instrument tables cover instrument ids 0 .. 255.
inline constexpr uint32_t kOkxInstruments = 256;
inline constexpr std::size_t kOkxFrameBytes = 1024;
inline constexpr uint32_t kNoInstrument = 4294967295u;

// A symbol longer than 5 characters ending in "-SWAP" (letters in any case) is a swap.
bool okx_is_swap(std::string_view symbol) noexcept;

class OkxVenue final : public Venue, public ReconcileHooks, public VenueLifecycle {
 public:
  using Clock = std::function<int64_t()>;
  // Tests: where REST requests go instead of the channel; false refuses the request.
  using RestSender =
      std::function<bool(std::string_view method, std::string_view target, std::string_view headers,
                         std::function<void(const net::HttpResponse&)>)>;

  // The secrets go into the credentials; the configuration copy holds none.
  OkxVenue(VenueId id, OkxVenueConfig config, std::string_view api_key, std::string_view api_secret,
           std::string_view api_passphrase);
  ~OkxVenue() override;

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
  void connect(net::Reactor& reactor) override;
  void disconnect() override;
  void subscribe(const uint32_t* instruments, std::size_t count) override;
  void tick(int64_t now) override;
  void drain_commands() override;
  void send_commands(const OrderCommand* const* commands, uint32_t count) override;
  void resync_books() override;
  void request_reconcile() override;                                       // okx_reconcile.cpp
  bool replay_fills(int64_t since) override;                               // okx_replay.cpp
  void seed_replay(int64_t start, std::vector<std::string> ids) override;  // okx_replay.cpp
  void set_resume_marks(std::vector<ResumeMark> marks) override;           // okx_replay.cpp
  void set_booked_trades(std::vector<BookedTrades> trades) override;       // okx_replay.cpp
  bool cancel_all() override;                                              // okx_kill.cpp
  VenueStatus read_status() const noexcept override { return status_block_.read(); }

  // ReconcileHooks (okx_reconcile.cpp; audit_fills okx_replay.cpp).
  bool fetch_snapshot(uint64_t round) override;
  bool fetch_balances(uint64_t round) override;
  bool audit_fills() override;
  void list_shadows(std::vector<ShadowRef>& out) override;
  void drop_shadow(uint64_t client_order_id) override;

  // ---- start-up (session thread, blocking) ----
  // One SPOT row into its instrument; an error text, empty on success.
  static std::string apply_spot_instrument(std::string_view venue_name, const InstrumentRow& row,
                                           Instrument& ins);
  // One SWAP row into its instrument; an error text, empty on success.
  static std::string apply_swap_instrument(std::string_view venue_name, const InstrumentRow& row,
                                           Instrument& ins);
  // GET /api/v5/account/config, signed: the position mode and account level. Empty on
  // success; a refusal sets start_refused (the account, not the transport).
  std::string check_account_config(bool has_swaps);
  // 1 .. 4 from acctLv; 0 unknown.
  uint8_t account_level() const noexcept { return account_level_; }
  // instIdCode of an instrument (-1 none) and its kind (1 spot, 0 swap).
  int64_t instrument_code(uint32_t instrument) const noexcept {
    return instrument < kOkxInstruments ? inst_codes_[instrument] : -1;
  }
  uint8_t instrument_kind(uint32_t instrument) const noexcept {
    return instrument < kOkxInstruments ? inst_kinds_[instrument] : 0;
  }

  // ---- clock, signing, errors ----
  // Venue time: CLOCK_REALTIME in ms plus the measured offset.
  int64_t venue_now_ms() const noexcept { return wall_ms() + clock_offset_ms(); }
  int64_t clock_offset_ms() const noexcept {
    return clock_offset_ms_.load(std::memory_order_acquire);
  }
  int64_t clock_measured_ns() const noexcept { return clock_measured_ns_; }
  // The headers of a private request, stamped with the venue clock.
  std::string signed_headers(std::string_view method, std::string_view target,
                             std::string_view body) const;
  // The same into kept strings, for the order path: no allocation once they have grown.
  std::string_view signed_order_headers(std::string_view method, std::string_view target,
                                        std::string_view body);
  const OkxCredentials& credentials() const noexcept { return credentials_; }
  // Venue thread: GET /api/v5/public/time unless one is in flight, REST is hard-stopped
  // or there is no REST channel; the reply moves the clock offset.
  void request_server_time() noexcept;
  bool time_request_in_flight() const noexcept { return time_request_in_flight_ != 0; }
  // Set by an error of the clock class, cleared by a readable server time.
  bool clock_suspect() const noexcept { return clock_suspect_ != 0; }
  // What an error's class does to the venue: cool the limiter down, measure the clock
  // again, ask a reconcile, warn of a precision rule, stop REST, stop order entry.
  void apply_error_class(ErrorClass cls, int32_t code, std::string_view message) noexcept;
  bool venue_fatal() const noexcept { return venue_fatal_ != 0; }
  bool rest_hard_stop() const noexcept { return rest_hard_stop_ != 0; }
  uint64_t rate_limited() const noexcept { return rate_limited_; }
  SharedRate& rate() noexcept { return rate_; }
  // Stages the counters and publishes the status block and the rate status.
  void publish_status() noexcept;
  VenueStatus& status_counts() noexcept { return status_; }
  const std::shared_ptr<int>& alive_token() const noexcept { return alive_; }
  const OkxVenueConfig& config() const noexcept { return config_; }
  // The cancel-all-after countdown (0 off: the key, or a dry run) and its refresh period.
  int64_t cancel_after_countdown_ms() const noexcept { return cancel_after_ms_; }
  int64_t cancel_after_refresh_ns() const noexcept { return cancel_after_refresh_ns_; }

  // ---- connections, market data, tick ----
  struct Links;  // okx_links.hpp
  net::ConnectionOptions connection_options(std::string url, bool login_first,
                                            bool confirm_subscriptions) const;
  // The md connection logs in: a tbt depth channel with all three credentials.
  bool md_logs_in() const noexcept;
  // (Re)builds the md connection for ws_url and starts it.
  void open_md_connection();
  // The md connection's state reports, its open step and its frames (64 readable bytes
  // follow every frame); public so that the tests drive them as the connection would.
  void on_md_state(uint8_t connection_state) noexcept;
  // A rotation's md session was upgraded: it logs in as a first session does.
  void on_md_candidate_upgraded() noexcept;
  void on_md_open() noexcept;
  void on_md_text(std::string_view frame, int64_t recv_ns) noexcept;
  using MdHandler =
      WsLinkForward<OkxVenue, &OkxVenue::on_md_state, &OkxVenue::on_md_open, &OkxVenue::on_md_text,
                    &OkxVenue::on_md_candidate_upgraded>;
  // One text frame on md's newest open session; false when not sent (a refusal of an
  // open session counts a failed send).
  bool send_md_text(const char* data, std::size_t len) noexcept;
  // The books' resubscribe callback (context: the venue): unsubscribe and subscribe the
  // instrument's depth channel while md is Live or Stale.
  static void resubscribe_thunk(void* venue, uint32_t instrument) noexcept;
  void resubscribe_book(uint32_t instrument) noexcept;
  // The tick's step for books without a snapshot: GET /api/v5/market/books for each one
  // that has waited its wait while md is Live or Stale, and the reply's join.
  void request_book_snapshots(int64_t now) noexcept;
  void on_book_snapshot(uint64_t generation, uint32_t instrument, uint64_t token,
                        const net::HttpResponse& response) noexcept;
  // The instrument of an instId (any case) subscribed here; kNoInstrument otherwise.
  uint32_t find_instrument(std::string_view inst_id) const noexcept;
  bool connected() const noexcept { return connected_ != 0; }
  // 0 Disconnected, 1 Connecting, 2 Live, 3 Stale.
  uint8_t md_link() const noexcept { return md_link_; }
  uint64_t md_reconnects() const noexcept { return md_reconnects_; }
  int64_t last_ping_ns() const noexcept { return last_ping_ns_; }
  const std::vector<uint32_t>& subscribed() const noexcept { return subscribed_; }
  // "SWAP" and/or "SPOT", as attach found the venue's instruments.
  const std::vector<std::string_view>& inst_types() const noexcept { return inst_types_; }
  // The prepared md and perp subscription requests; empty before attach.
  std::vector<std::string> md_requests() const;
  OkxMdFeed* md_feed() noexcept { return md_.get(); }
  const OkxMdFeed* md_feed() const noexcept { return md_.get(); }
  // What the md connection slot holds.
  struct ChannelView {
    bool exists = false;
    bool tls = false;
    uint8_t state = 0;
    uint64_t send_failures = 0;
    std::string url;
  };
  ChannelView md_channel() const;
  // Frames the md connection delivered, and the monotonic time of the last one.
  uint64_t md_frames() const noexcept { return md_frames_; }
  int64_t last_md_ns() const noexcept { return last_md_ns_; }

  // Tests: the wall clock (ms) and the monotonic clock (ns) the venue reads; empty keeps
  // the system's. And where REST requests go instead of the channel.
  void set_clocks_for_test(Clock wall_ms, Clock monotonic_ns);
  void set_rest_sender_for_test(RestSender sender) { rest_sender_ = std::move(sender); }
  void set_connected_for_test(bool on) noexcept { connected_ = on ? 1 : 0; }
  // Tests: what the login on the md connection sends (the frame, when it was written).
  std::size_t write_login_frame(char* out, std::size_t capacity) const noexcept;
  // The account is traded: not a dry run and all three credentials present.
  bool trades_account() const noexcept { return !config_.dry_run && credentials_.complete(); }
  bool any_swap() const noexcept { return any_swap_; }
  bool any_spot() const noexcept { return any_spot_; }
  // "SWAP" with swaps only (or no instrument), "SPOT" with spot only, empty with both.
  std::string_view pending_inst_type() const noexcept;
  const OrderArgTables& order_args() const noexcept { return order_args_; }
  // A REST request of the account side: the test sender, else the channel (false when
  // refused or there is none). Signed requests pass signed_headers() as headers.
  bool send_rest_request(std::string_view method, std::string_view target, std::string_view headers,
                         std::string_view body,
                         std::function<void(const net::HttpResponse&)> reply);
  // A REST request has somewhere to go: the channel, or a test's sender.
  bool has_rest_road() const noexcept {
    return rest_ != nullptr || static_cast<bool>(rest_sender_) ||
           static_cast<bool>(rest_body_sender_);
  }
  // Tests: where account REST requests with a body go (order entry, cancels); empty
  // keeps the channel.
  using RestBodySender = std::function<bool(std::string_view method, std::string_view target,
                                            std::string_view headers, std::string_view body,
                                            std::function<void(const net::HttpResponse&)> reply)>;
  void set_rest_body_sender_for_test(RestBodySender sender) {
    rest_body_sender_ = std::move(sender);
  }
  uint64_t rest_generation() const noexcept { return rest_generation_; }

  // ---- order entry (okx_orders.cpp, okx_order_rest.cpp) ----
  using OrderTable = AliasedOrderTable<OrderShadow, &OrderShadow::origin_client_order_id>;
  OrderTable& order_table() noexcept { return orders_; }
  const OrderTable& order_table() const noexcept { return orders_; }
  OrderMarks& marks() noexcept { return marks_; }
  // One command after the drain: local refusals, the shadow, the trade frame or REST.
  void send_command(const OrderCommandView& cmd, uint64_t engine_stamp) noexcept;
  // The signed REST road of one command (shadow: the order's, null for none).
  void send_command_rest(const OrderCommandView& cmd, const OrderShadow* shadow,
                         uint64_t engine_stamp) noexcept;
  // The shadow of an order and its origin-map entry.
  void erase_shadow(uint64_t client_order_id) noexcept;
  // An amend's acknowledgement for its new id: the origin map follows it, the replaced
  // order's shadow goes.
  void apply_amend_ack(uint64_t client_order_id) noexcept;
  // The engine's current id of the clOrdId an order was entered with, else the id itself.
  uint64_t current_client_id(uint64_t wire_client_id) const noexcept {
    return orders_.current_id(wire_client_id);
  }
  struct OrderCounters {
    uint64_t skipped = 0;        // ring records that were no order command
    uint64_t handled = 0;        // new orders and amends taken
    uint64_t answered = 0;       // refusals, replies and private events applied
    uint64_t ws_fallbacks = 0;   // trade-frame sends that went over REST instead
    uint64_t rate_refusals = 0;  // local admission refusals
    uint64_t unknown_outcomes = 0;
    uint64_t malformed_frames = 0;  // trade frames
    uint64_t foreign_errors = 0;    // failed replies naming no request of this venue
    uint64_t refused_events = 0;    // private events the order-event ring refused
  };
  OrderCounters& order_counters() noexcept { return order_counters_; }
  const OrderCounters& order_counters() const noexcept { return order_counters_; }
  // A new order whose fate the venue did not tell: shadow kept, mark answered, WARN "{}:
  // order {} outcome unknown ({}); asking the venue to reconcile", a reconcile asked.
  void order_outcome_unknown(uint64_t client_order_id, std::string_view why) noexcept;
  // A cancel (cancel true) or amend the venue may have applied: no event, the shadows stay,
  // WARN "{}: cancel|amend of order {} outcome unknown ({}); ...", a reconcile asked.
  void cancel_or_amend_unknown(bool cancel, uint64_t client_order_id,
                               std::string_view why) noexcept;
  // A reconcile round asked from a path that must not throw.
  void ask_reconcile(uint8_t reason = kReconcileOrdinary) noexcept;
  // Tests: the trade connection's corked wire instead of the connection's.
  void set_trade_wire_for_test(OrderWire* wire) noexcept { trade_wire_ = wire; }

  // ---- trade channel (okx_trade.cpp) ----
  void on_trade_state(uint8_t connection_state) noexcept;
  void on_trade_text(std::string_view frame, int64_t recv_ns) noexcept;
  // The trade connection's: frames go to the capture file and the reply handling there.
  using TradeHandler =
      WsLinkForward<OkxVenue, &OkxVenue::on_trade_state, kNoStep, &OkxVenue::on_trade_text>;
  // One reply to an order request of this venue (letter n, c or r; the client id it was
  // sent for): events, shadows and the error class.
  void apply_order_reply(char letter, uint64_t client_order_id, const WsReply& reply) noexcept;
  // 0 Disconnected, 1 Connecting, 2 Live, 3 Stale.
  uint8_t trade_link() const noexcept { return trade_link_; }
  bool trade_up() const noexcept { return trade_link_ == kLinkLive || trade_link_ == kLinkStale; }

  // ---- private channels (okx_private.cpp) ----
  void on_private_state(uint8_t connection_state) noexcept;
  // A rotation's private session was upgraded: it logs in as a first session does.
  void on_private_candidate_upgraded() noexcept;
  void on_private_open() noexcept;
  void on_private_text(std::string_view frame, int64_t recv_ns) noexcept;
  // The private connection's: everything goes to the venue's private-channel code.
  using PrivateHandler =
      WsLinkForward<OkxVenue, &OkxVenue::on_private_state, &OkxVenue::on_private_open,
                    &OkxVenue::on_private_text, &OkxVenue::on_private_candidate_upgraded>;
  uint8_t private_link() const noexcept { return private_link_; }
  bool private_up() const noexcept {
    return private_link_ == kLinkLive || private_link_ == kLinkStale;
  }
  // The subscription frame of the private channels; its length, 0 when it does not fit.
  std::size_t write_private_subscription(char* out, std::size_t capacity) const noexcept;
  // What the fills and the positions channel say of one swap's position; the tick
  // compares the two once the channel's figure has settled for a second.
  struct PositionWatch {
    int64_t fills_position = 0;  // 1e-8 contracts
    int64_t channel_position = 0;
    int64_t channel_price = 0;
    int64_t changed_ns = 0;  // monotonic
    uint8_t pending = 0;
  };
  PositionWatch* position_watch(uint32_t instrument) noexcept {
    return instrument < kOkxInstruments ? &positions_[instrument] : nullptr;
  }
  // A REST positions reply's rows into the round (rows parked in position_rows()).
  void book_positions(uint64_t round) noexcept;
  std::vector<PositionRow>& position_rows() noexcept { return position_rows_; }

  // ---- reconcile and balances (okx_reconcile.cpp) ----
  ReconcileDriver& reconcile_driver() noexcept { return reconcile_; }
  bool request_open_orders_page(uint64_t round, const std::string& cursor);
  bool request_positions(uint64_t round);

  // ---- fills and funding replay (okx_replay.cpp) ----
  ReplayScheduler<FillRecord>& fill_replay() noexcept { return fill_replay_; }
  ReplayScheduler<BillRecord>& bill_replay() noexcept { return bill_replay_; }
  bool replay_ready() const noexcept;
  bool query_fills(const ReplayQuery& query);
  bool query_bills(const ReplayQuery& query);
  bool apply_fill_row(uint64_t stream, const FillRecord& row);
  bool apply_bill_row(uint64_t stream, const BillRecord& row);

  // ---- cancel-all-after, kill switch, the tick's account part (okx_kill.cpp) ----
  // Lists the account's pending orders page by page and cancels them in batches of 20.
  void cancel_pending_async(const std::string& after, uint64_t page);
  void send_cancel_all_after(uint32_t seconds);
  // Blocking: the countdown disarmed ({"timeOut":"0"}).
  void stop_cancel_all_after();
  struct CancelAfter {
    int64_t first_try_ns = 0;   // the first refresh due since the state was reset
    int64_t first_send_ns = 0;  // the first refresh queued since the state was reset
    int64_t last_send_ns = 0;
    int64_t last_ack_ns = 0;
    int64_t send_ns = 0;
    uint32_t sequence = 0;
    uint32_t requests = 0;
    uint32_t acks = 0;
    bool armed = false;
    bool expired = false;
  };
  const CancelAfter& cancel_after() const noexcept { return cancel_after_; }
  // The tick's account part: replay time-outs, the countdown, the position correction,
  // the order table's room.
  void tick_account(int64_t now) noexcept;
  // Tests: how the kill switch waits before a retry (empty: it sleeps).
  void set_kill_sleep_for_test(std::function<void(int64_t ms)> sleep) {
    kill_sleep_ = std::move(sleep);
  }

 private:
  int64_t wall_ms() const noexcept;
  int64_t monotonic_ns() const noexcept;
  BlockingHttp rest_http() const;
  void read_startup_clock(const BlockingHttp& http);
  std::string load_instrument(const BlockingHttp& http, Instrument& ins, bool& offline);
  void on_server_time(uint64_t generation, const net::HttpResponse& response) noexcept;
  struct LinksDelete {
    void operator()(Links* p) const noexcept;
  };
  struct MdFeedDelete {
    void operator()(OkxMdFeed* p) const noexcept;
  };
  Links& links();
  void make_md_feed();
  void build_md_requests();
  void close_md_connection() noexcept;
  void send_login(bool on_md) noexcept;
  void send_pings() noexcept;
  void arm_tick() noexcept;
  void flush_recorders() noexcept;
  void on_md_event(const struct MdParseResult& r) noexcept;

  VenueId venue_id_;
  OkxVenueConfig config_;
  OkxCredentials credentials_;
  std::string order_prehash_;  // signed_order_headers' texts
  std::string order_headers_;
  std::array<int64_t, kOkxInstruments> inst_codes_;
  std::array<uint8_t, kOkxInstruments> inst_kinds_{};
  bool any_swap_ = false;
  bool any_spot_ = false;
  std::vector<std::string_view> inst_types_;
  OrderArgTables order_args_;
  std::unique_ptr<RestChannel> rest_;  // built by connect
  SharedRate rate_;
  VenueFatalLatch fatal_latch_;
  // Venue time minus local realtime, ms: written at start-up on the session thread and
  // later on the venue thread, read by whoever signs.
  std::atomic<int64_t> clock_offset_ms_{0};
  int64_t clock_measured_ns_ = 0;
  int64_t cancel_after_ms_ = 0;
  int64_t cancel_after_refresh_ns_ = 0;
  uint64_t rest_generation_ = 0;
  uint64_t rate_limited_ = 0;
  uint8_t time_request_in_flight_ = 0;
  uint8_t clock_suspect_ = 0;
  uint8_t rest_hard_stop_ = 0;
  uint8_t venue_fatal_ = 0;
  uint8_t start_refused_ = 0;
  uint8_t account_level_ = 0;
  LatencyStats latency_;
  VenueStatus status_{};
  VenueStatusBlock status_block_;
  VenueClocks clocks_;
  RestSender rest_sender_;
  alignas(64) char frame_[kOkxFrameBytes];
  OrderFrameWriter frame_writer_;  // new orders on the trade connection, in one pass
  OrderBatchTimes batch_times_;

  // The connections go before the feed: nothing they report may reach a feed gone.
  std::unique_ptr<OkxMdFeed, MdFeedDelete> md_;
  std::unique_ptr<Links, LinksDelete> links_;
  std::vector<uint32_t> subscribed_;
  std::vector<std::string> md_requests_;
  uint64_t md_reconnects_ = 0;
  uint64_t md_frames_ = 0;
  int64_t last_md_ns_ = 0;
  int64_t last_ping_ns_ = 0;
  uint8_t md_link_ = 0;
  RestBodySender rest_body_sender_;

  // ---- order entry and trade channel ----
  static constexpr uint32_t kOrderBatch = 64;
  struct CorkedEntry {
    uint8_t kind = 0;
    uint32_t instrument = 0;
    uint64_t client_order_id = 0;
    uint64_t orig_client_order_id = 0;
  };
  // The three sides are nested, so their (static) member functions reach every private
  // member: helpers of one side are written there, not declared here.
  struct TradeSide;  // okx_trade_side.hpp: parsers and state of order entry and the trade channel
  struct TradeSideDelete {
    void operator()(TradeSide* p) const noexcept;
  };
  TradeSide& trade_side();
  OrderBatchSteps<OkxVenue> batch_steps() noexcept;
  void begin_order_batch() noexcept;
  void order_message(const uint8_t* message) noexcept;
  void end_order_batch() noexcept;
  void open_trade_connection();
  void close_trade_connection() noexcept;
  OrderTable orders_;
  OrderMarks marks_{};
  OrderTableLatch table_latch_;
  OrderCounters order_counters_;
  std::unique_ptr<TradeSide, TradeSideDelete> trade_;
  OrderWire* trade_wire_ = nullptr;
  std::array<CorkedEntry, kOrderBatch> corked_{};
  uint32_t corked_count_ = 0;
  bool batch_send_broke_ = false;
  uint8_t trade_link_ = 0;
  uint8_t trade_ever_live_ = 0;

  // ---- private channels ----
  struct PrivateSide;  // okx_private_side.hpp: the private reader state and buffers
  struct PrivateSideDelete {
    void operator()(PrivateSide* p) const noexcept;
  };
  PrivateSide& private_side();
  void open_private_connection();
  void close_private_connection() noexcept;
  std::unique_ptr<PrivateSide, PrivateSideDelete> private_;
  std::array<PositionWatch, kOkxInstruments> positions_{};
  std::vector<PositionRow> position_rows_;
  uint8_t private_link_ = 0;
  uint8_t private_ever_live_ = 0;

  // ---- reconcile, replay, cancel-all-after, kill switch ----
  struct AccountSide;  // okx_account_side.hpp: reply parser, snapshot pages, replay pages
  struct AccountSideDelete {
    void operator()(AccountSide* p) const noexcept;
  };
  AccountSide& account_side();
  // connect's and disconnect's account part (enable the driver, default replay starts,
  // open the private and trade connections; the reverse).
  void connect_account();
  void disconnect_account();
  // The two replay schedulers' settings and hooks (from the constructor).
  void install_replays();
  std::unique_ptr<AccountSide, AccountSideDelete> account_;
  ReconcileDriver reconcile_{*this, marks_, [this] { return monotonic_ns(); }};
  ReplayScheduler<FillRecord> fill_replay_{[this] { return monotonic_ns(); }};
  ReplayScheduler<BillRecord> bill_replay_{[this] { return monotonic_ns(); }};
  // The store's booked trade ids of one instrument: all up to high, and the later ones.
  struct SeedMarks {
    uint32_t instrument = 0;
    int64_t high = 0;            // 0: no mark
    std::vector<int64_t> later;  // sorted
  };
  SeedMarks& seed_marks(uint32_t instrument);
  // The seeded ids keyed by their instruments into both schedulers.
  void mark_seeded();
  int64_t seed_start_ = 0;
  std::vector<std::string> seed_ids_;
  std::vector<SeedMarks> seed_marks_;
  CancelAfter cancel_after_;
  std::function<void(int64_t ms)> kill_sleep_;
};

// The registry's factory of kind okx; throws std::invalid_argument for a table it cannot
// build.
std::unique_ptr<Venue> make_okx_venue(VenueId id, const VenueConfig& config,
                                      const VenueFactoryContext& context);

}  // namespace quovix::venues::okx
