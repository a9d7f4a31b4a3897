#pragma once
// The Gate USDT futures venue: one account's connector for the venue's APIv4 perpetual
// contracts settled in one currency. Construction opens nothing; load_reference_data runs
// the blocking start-up on the session thread (the venue clock, each contract's rules,
// the futures account); attach binds the engine's rings and builds the md feed; connect,
// subscribe, tick and disconnect run the md connection with its futures.obu books, order
// entry (trade WebSocket or signed REST, in corked batches), the private channels, the
// reconcile rounds, the trade replay and the countdown cancel on the venue's own thread;
// the kill switch runs on the session thread.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <functional>

#include "quovix/config/venue_kinds.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "quovix/venues/gate/gate_config.hpp"
#include "quovix/venues/gate/gate_usdt_kind.hpp"
#include "quovix/venues/links/ws_link_forward.hpp"
#include "quovix/venues/orders/aliased_order_table.hpp"
#include "quovix/venues/orders/order_drain.hpp"
#include "quovix/venues/orders/order_marks.hpp"
#include "quovix/venues/orders/shared_rate.hpp"
#include "quovix/venues/reconcile_driver.hpp"
#include "quovix/venues/replay/replay_rows.hpp"
#include "quovix/venues/replay_scheduler.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "quovix/venues/status/latency_stats.hpp"
#include "quovix/venues/status/venue_clocks.hpp"
#include "quovix/venues/status/venue_status.hpp"
#include "quovix/venues/venue.hpp"
#include "quovix/venues/venue_lifecycle.hpp"
#include "venues/gate/errors.hpp"
#include "venues/gate/order_place_writer.hpp"
#include "venues/gate/order_rows.hpp"
#include "venues/gate/rest_orders.hpp"
#include "venues/gate/rest_replies.hpp"
#include "venues/gate/signing.hpp"
#include "venues/gate/ws_requests.hpp"

namespace quovix::net {
class Reactor;
struct HttpResponse;
}  // namespace quovix::net

namespace quovix::venues {
struct OrderCommandView;
class OrderWire;
}  // namespace quovix::venues

namespace quovix::venues::gate {

class GateMdFeed;

inline constexpr uint32_t kGateInstruments = 256;
// The server-time probe's contract before anything is subscribed.
inline constexpr std::string_view kProbeContract = "BTC_USDT";

// The venue's mirror of one order it sent and has not seen finish.
struct WorkingOrder {
  uint32_t instrument = 0;
  uint8_t side = 0;  // 1 sell
  uint8_t order_type = 0;
  uint8_t time_in_force = 0;
  uint8_t ack_emitted = 0;
  // The id the venue knows the order by: its own, or for an amended order the id it was
  // first placed as.
  uint64_t venue_client_id = 0;
  uint64_t replaced_id = 0;  // amend: the shadow it replaces until the venue confirms
  uint64_t mark_seq = 0;     // the newest OrderMarks entry when it was made
  int64_t quantity = 0;      // 1e-8 contracts
  int64_t filled = 0;
  char venue_order_id[kVenueOrderIdBytes] = {};
  uint8_t venue_order_id_len = 0;
};

// What the request writers read of a shadow.
OrderShadow wire_shadow(const WorkingOrder& order) noexcept;

class GateUsdtVenue final : public Venue, public ReconcileHooks, public VenueLifecycle {
 public:
  using Clock = VenueClocks::Clock;

  // The secret in config goes to the signer, which wipes it.
  GateUsdtVenue(VenueId id, GateUsdtVenueConfig config);
  ~GateUsdtVenue() override;

  static void* operator new(std::size_t size) {
    return ::operator new (size, std::align_val_t{64});
  }
  static void operator delete(void* p) noexcept { ::operator delete (p, std::align_val_t{64}); }

  // ---- Venue (gate_usdt_venue.cpp unless noted) ----
  VenueId id() const noexcept override { return venue_id_; }
  std::string_view name() const noexcept override { return config_.name; }
  VenueReadiness readiness() const noexcept override;
  bool start_refused() const noexcept override { return start_refused_ != 0; }
  VenueOutcome<Nothing> load_reference_data(InstrumentTable& instruments) override;  // reference
  // Blocking, before connect: the account's maker and taker rates per contract.
  VenueOutcome<std::vector<FeeRow>> fetch_fees(InstrumentTable& instruments) override;  // reconcile
  void attach(const InstrumentIndex* symbols, InstrumentTable* instruments, RingWriter* market_data,
              RingWriter* order_events, MsgRing* orders) override;
  void connect(net::Reactor& reactor) override;
  void disconnect() override;
  void subscribe(const uint32_t* instruments, std::size_t count) override;  // gate_md
  void tick(int64_t now) override;
  void drain_commands() override;                                                    // gate_orders
  void send_commands(const OrderCommand* const* commands, uint32_t count) override;  // gate_orders
  void resync_books() override;                                                      // gate_md
  void request_reconcile() override;                                       // gate_reconcile
  bool replay_fills(int64_t since) override;                               // gate_replay
  void seed_replay(int64_t start, std::vector<std::string> ids) override;  // gate_replay
  bool cancel_all() override;                                              // gate_kill
  VenueStatus read_status() const noexcept override { return status_block_.read(); }

  // ReconcileHooks (gate_reconcile.cpp; audit_fills gate_replay.cpp).
  bool fetch_snapshot(uint64_t round) override;
  bool fetch_balances(uint64_t round) override;
  bool audit_fills() override;
  void list_shadows(std::vector<ShadowRef>& out) override;
  void drop_shadow(uint64_t client_order_id) override;

  // ---- start-up (gate_reference.cpp; session thread, blocking) ----
  // The futures account, signed; empty when it passed, else the refusal text.
  std::string check_account(AccountInfo& out);
  const std::string& account_user() const noexcept { return account_user_; }
  int64_t funding_interval_ns(uint32_t instrument) const noexcept {
    return instrument < kGateInstruments ? funding_interval_ns_[instrument] : 0;
  }
  // The contract table listed the instrument with "enable_decimal": its sizes take fractions.
  bool size_decimal(uint32_t instrument) const noexcept {
    return instrument < kGateInstruments && size_decimal_[instrument] != 0;
  }
  int64_t funding_next_ms(uint32_t instrument) const noexcept {
    return instrument < kGateInstruments ? funding_next_ms_[instrument] : 0;
  }

  // ---- clock (gate_reference.cpp) ----
  int64_t clock_offset_ms() const noexcept {
    return clock_offset_ms_.load(std::memory_order_acquire);
  }
  void set_clock_offset_ms(int64_t v) noexcept {
    clock_offset_ms_.exchange(v, std::memory_order_acq_rel);
  }
  // Venue time in ms: the wall clock plus the offset.
  int64_t venue_now_ms() const noexcept { return wall_ms() + clock_offset_ms(); }
  // The same, read once a batch of the order path: its requests share the timestamp.
  int64_t batch_venue_ms() noexcept {
    return in_batch_ ? batch_times_.wall([this] { return venue_now_ms(); }) : venue_now_ms();
  }
  int64_t clock_measured_ns() const noexcept { return clock_measured_ns_; }
  // One asynchronous probe on the REST channel; nothing while one is in flight.
  void request_server_time();
  void on_server_time(const net::HttpResponse& reply) noexcept;
  bool server_time_in_flight() const noexcept { return server_time_in_flight_ != 0; }
  void want_clock_resync() noexcept { clock_resync_wanted_ = 1; }

  // ---- state ----
  const GateUsdtVenueConfig& config() const noexcept { return config_; }
  const GateCredentials& credentials() const noexcept { return credentials_; }
  // Keys given and not a dry run: the private side would exist.
  bool trades_account() const noexcept { return trades_account_; }
  bool connected() const noexcept { return connected_ != 0; }
  uint64_t tick_timer() const noexcept { return tick_timer_; }
  RestChannel* rest_channel() noexcept { return rest_.get(); }
  SharedRate& rate() noexcept { return rate_; }
  int64_t countdown_window_ms() const noexcept { return countdown_window_ms_; }
  int64_t countdown_refresh_ns() const noexcept { return countdown_refresh_ns_; }
  const std::shared_ptr<int>& alive_token() const noexcept { return alive_; }
  // Stages the figures and publishes the status block.
  void publish_status() noexcept;
  uint64_t rest_replies() const noexcept { return rest_replies_; }
  uint64_t rest_failures() const noexcept { return rest_failures_; }
  // Tests: the wall clock (ms) and the monotonic clock (ns) the venue reads.
  void set_clocks_for_test(Clock wall_ms, Clock monotonic_ns);
  int64_t wall_ms() const noexcept { return clocks_.wall_ms(); }
  int64_t monotonic_ns() const noexcept { return clocks_.monotonic_ns(); }

  // ---- md connection and feed (gate_md.cpp) ----
  struct Links;  // gate_links.hpp
  // (Re)builds the md connection for ws_url and starts it.
  void open_md_connection();
  // The md connection's reports, open step and frames (64 readable bytes follow every
  // frame); public so that tests drive them as the connection would.
  void on_md_state(uint8_t connection_state) noexcept;
  void on_md_open() noexcept;
  void on_md_text(std::string_view frame, int64_t recv_ns) noexcept;
  using MdHandler =
      WsLinkForward<GateUsdtVenue, &GateUsdtVenue::on_md_state, &GateUsdtVenue::on_md_open,
                    &GateUsdtVenue::on_md_text>;
  // One text frame on md's current session, with its "time" placeholder set to the venue
  // second; false when not sent.
  bool send_md_stamped(const char* data, std::size_t len) noexcept;
  static void resubscribe_thunk(void* venue, uint32_t instrument) noexcept;
  void resubscribe_book(uint32_t instrument) noexcept;
  GateMdFeed* md_feed() noexcept { return md_.get(); }
  const std::vector<uint32_t>& subscribed() const noexcept { return subscribed_; }
  // 0 Disconnected, 1 Connecting, 2 Live, 3 Stale.
  uint8_t md_link() const noexcept { return md_link_; }
  uint64_t md_malformed() const noexcept { return md_malformed_; }
  uint64_t md_backoffs() const noexcept { return md_backoffs_; }
  uint64_t md_send_failures() const noexcept;
  bool md_connection_exists() const noexcept;
  // Tests: every md text the venue sent or tried to send, in order.
  void record_md_sends_for_test(std::vector<std::string>* sink) noexcept { md_sends_ = sink; }

  // ---- connections of the account (gate_connections.cpp) ----
  // The futures.login request on the trade (true) or private connection's sending session;
  // ERROR "{}: could not send the login request" when it was not sent.
  void send_login(bool trade) noexcept;
  // 0 Disconnected, 1 Connecting, 2 Live, 3 Stale.
  uint8_t trade_link() const noexcept { return trade_link_; }
  bool trade_up() const noexcept { return trade_link_ == 2 || trade_link_ == 3; }
  // Orders go over the trade stream: it is up and holds its login.
  bool trade_road_open() const noexcept { return trade_up() && trade_relogin_ == 0; }
  uint8_t private_link() const noexcept { return private_link_; }
  bool private_up() const noexcept { return private_link_ == 2 || private_link_ == 3; }
  // Tests: where REST requests go instead of the channel (false refuses the request).
  using RestSender = std::function<bool(std::string_view method, std::string_view target,
                                        std::string_view headers, std::string_view body,
                                        RestChannel::Reply reply)>;
  void set_rest_sender_for_test(RestSender sender) { rest_sender_ = std::move(sender); }
  // A signed or plain REST request of the account side: the test sender, else the channel.
  // False when refused or there is neither.
  bool send_rest(std::string_view method, std::string_view target, std::string_view headers,
                 std::string_view body, RestChannel::Reply reply);
  bool has_rest_road() const noexcept {
    return rest_ != nullptr || static_cast<bool>(rest_sender_);
  }
  // The signed headers of request, stamped with venue seconds now; empty when not signed.
  std::string signed_headers(const RestRequest& request) const;
  // Tests: the trade connection's corked wire instead of the connection's.
  void set_trade_wire_for_test(OrderWire* wire) noexcept { trade_wire_ = wire; }
  // Tests: connected without connect (no reactor, no connections).
  void set_connected_for_test(bool on) noexcept { connected_ = on ? 1 : 0; }

  // ---- order entry and batches (gate_orders.cpp, gate_order_rest.cpp) ----
  using OrderTable = AliasedOrderTable<WorkingOrder, &WorkingOrder::venue_client_id>;
  OrderTable& order_table() noexcept { return orders_; }
  const OrderTable& order_table() const noexcept { return orders_; }
  OrderMarks& marks() noexcept { return marks_; }
  // One decoded command: the local refusals, the shadow, then the trade WebSocket or REST.
  void send_command(const OrderCommandView& cmd, uint64_t engine_stamp) noexcept;
  // The REST road of one command (shadow: the order's, null for none).
  void send_command_rest(const OrderCommandView& cmd, const WorkingOrder* shadow,
                         uint64_t engine_stamp) noexcept;
  // The shadow and, when it was known under another id, that alias.
  void erase_shadow(uint64_t client_order_id) noexcept { orders_.drop(client_order_id); }
  // The shadow alone: a refused amend keeps the amended order's alias.
  void erase_shadow_only(uint64_t client_order_id) noexcept {
    (void)orders_.erase(client_order_id);
  }
  // The engine's current id of an order the venue names by the id it was placed with.
  uint64_t current_client_id(uint64_t venue_client_id) const noexcept {
    return orders_.current_id(venue_client_id);
  }
  // DELETE .../orders?contract=<name> per contract, asynchronously (the trade link's loss).
  void cancel_all_async() noexcept;
  // A new order whose fate the venue did not tell: shadow kept, mark answered, WARN, a
  // reconcile asked.
  void order_outcome_unknown(uint64_t client_order_id, std::string_view why) noexcept;
  // A cancel the venue may have carried out: no event, the shadow stays, WARN, a round.
  void cancel_outcome_unknown(uint64_t client_order_id, std::string_view why) noexcept;
  // A reconcile round asked from a path that must not throw.
  void ask_reconcile(uint8_t reason = kReconcileOrdinary) noexcept;
  struct OrderCounters {
    uint64_t order_commands = 0;  // commands other than cancels that reached send_command
    uint64_t orders_sent = 0;
    uint64_t cancels_sent = 0;
    uint64_t amends_sent = 0;
    uint64_t order_path_failures = 0;
    uint64_t rate_limited = 0;  // local refusals and the venue's throttling
    uint64_t events_emitted = 0;
    uint64_t skipped = 0;  // ring records that were no order command
    uint64_t unknown_outcomes = 0;
    uint64_t malformed_frames = 0;  // trade frames
    uint64_t foreign_errors = 0;    // failed replies naming no request of this venue
    uint64_t refused_events = 0;    // events the order-event ring refused
    uint64_t reconcile_asks = 0;    // rounds asked through ask_reconcile
  };
  OrderCounters& order_counters() noexcept { return order_counters_; }
  const OrderCounters& order_counters() const noexcept { return order_counters_; }
  // Posts one event of the account side: the mark settled, pushed to the order-event ring,
  // counted; a refused push counts refused_events, logs ERROR and asks a reconcile.
  bool post_event(const uint8_t* event, std::size_t length) noexcept;
  // Tests: the trade link (0..3) and the order-entry stops as the trade side sets them.
  void set_trade_link_for_test(uint8_t link) noexcept { trade_link_ = link; }
  void set_order_stops_for_test(bool venue_fatal, bool rest_hard_stop) noexcept {
    venue_fatal_ = venue_fatal ? 1 : 0;
    rest_hard_stop_ = rest_hard_stop ? 1 : 0;
  }

  // ---- trade channel, replies, error classes (gate_trade.cpp, gate_error_actions.cpp) ----
  void on_trade_state(uint8_t connection_state) noexcept;
  void on_trade_text(std::string_view frame, int64_t recv_ns) noexcept;
  // The trade connection opens once its login is answered and has no subscription step.
  using TradeHandler =
      WsLinkForward<GateUsdtVenue, &GateUsdtVenue::on_trade_state, kNoStep,
                    &GateUsdtVenue::on_trade_text>;
  // One reply to an order request of this venue (kind letter n, r or c; the client id it
  // was sent for), over the WebSocket or REST.
  void handle_order_reply(char kind, uint64_t client_order_id,
                          const GateTradeReply& reply) noexcept;
  // What an error's class does: cool down, measure the clock, reconcile, warn, stop REST,
  // stop the venue. reset_ms: the venue's rate-limit reset (0 none).
  void apply_error_class(ErrorClass cls, std::string_view label, std::string_view message,
                         int64_t reset_ms) noexcept;
  // The rate-limit headers of a REST reply; a 429 pauses REST.
  void apply_rate_headers(const net::HttpResponse& response) noexcept;
  // The common start of every REST reply callback: counts the reply, reads its rate
  // headers.
  void note_rest_reply(const net::HttpResponse& response) noexcept;
  bool venue_fatal() const noexcept { return venue_fatal_ != 0; }
  bool rest_hard_stop() const noexcept { return rest_hard_stop_ != 0; }
  bool clock_resync_wanted() const noexcept { return clock_resync_wanted_ != 0; }

  // ---- private channels (gate_private.cpp) ----
  void on_private_state(uint8_t connection_state) noexcept;
  void on_private_open() noexcept;
  void on_private_text(std::string_view frame, int64_t recv_ns) noexcept;
  using PrivateHandler =
      WsLinkForward<GateUsdtVenue, &GateUsdtVenue::on_private_state,
                    &GateUsdtVenue::on_private_open, &GateUsdtVenue::on_private_text>;
  uint32_t private_subscribe_acks() const noexcept { return private_subscribe_acks_; }
  // Times a fourth subscribe reply asked the private session to go Live.
  uint64_t private_live_asks() const noexcept { return private_live_asks_; }
  // The private decoder's counters (zero before its first frame).
  GateFeedStats private_stats() const noexcept;
  // Tests: every subscription text the private connection sent or tried to send.
  void record_private_sends_for_test(std::vector<std::string>* sink) noexcept {
    private_sends_ = sink;
  }
  // What the fills and the positions channel say of one contract's position; the tick
  // compares the two once the channel's figure has settled for a second.
  struct PositionWatch {
    int64_t fills_position = 0;  // 1e-8 contracts
    int64_t channel_position = 0;
    int64_t channel_entry_price = 0;
    int64_t changed_ns = 0;  // monotonic
    uint8_t pending = 0;
  };
  PositionWatch* position_watch(uint32_t instrument) noexcept {
    return instrument < kGateInstruments ? &positions_[instrument] : nullptr;
  }

  // ---- reconcile, fees (gate_reconcile.cpp) ----
  ReconcileDriver& reconcile_driver() noexcept { return reconcile_; }
  // One page of open orders of the subscribed instrument at index (offset: orders skipped).
  bool request_open_orders_page(uint64_t round, uint64_t index, int32_t offset);
  bool request_positions(uint64_t round);

  // ---- trade replay (gate_replay.cpp) ----
  ReplayScheduler<GateTradeRow>& trade_replay() noexcept { return replay_; }
  bool replay_ready() const noexcept;
  bool query_trades(const ReplayQuery& query);
  // Books one replayed trade; false when it is not this session's or was not committed.
  bool apply_trade_row(uint64_t stream, const GateTradeRow& row);

  // ---- kill switch, countdown (gate_kill.cpp) ----
  // Blocking: the countdown switched off ({"timeout":0}).
  void stop_countdown_blocking();
  struct Countdown {
    int64_t first_try_ns = 0;   // the first refresh due since the state was reset
    int64_t first_send_ns = 0;  // the first refresh queued since the state was reset
    int64_t last_send_ns = 0;
    int64_t last_ack_ns = 0;
    int64_t send_ns = 0;  // when the current refresh was built; never 0 once one was
    uint32_t sequence = 0;
    uint32_t requests = 0;
    uint32_t acks = 0;
    bool armed = false;
    bool expired = false;
  };
  const Countdown& countdown() const noexcept { return countdown_; }
  // The tick's refresh of the countdown (a POST every refresh period while armed).
  void send_countdown(int64_t now) noexcept;
  // Tests: how the kill switch waits before a retry (empty: it sleeps).
  void set_kill_sleep_for_test(std::function<void(int64_t ms)> sleep) {
    kill_sleep_ = std::move(sleep);
  }

  // ---- tick's account part (gate_tick.cpp) ----
  // Replay time-outs, the countdown, the position correction, the order table's room.
  void tick_account(int64_t now) noexcept;

 private:
  struct LinksDelete {
    void operator()(Links* p) const noexcept;
  };
  struct MdFeedDelete {
    void operator()(GateMdFeed* p) const noexcept;
  };
  Links& links();
  void close_md_connection() noexcept;
  void arm_tick() noexcept;
  void send_pings(int64_t now) noexcept;

  VenueId venue_id_;
  GateUsdtVenueConfig config_;
  bool trades_account_;
  GateCredentials credentials_;
  std::unique_ptr<RestChannel> rest_;
  SharedRate rate_;
  std::vector<uint32_t> subscribed_;
  std::array<int64_t, kGateInstruments> funding_interval_ns_{};
  // The contract table's "enable_decimal", kept for a feed built after the table was read.
  std::array<uint8_t, kGateInstruments> size_decimal_{};
  std::array<int64_t, kGateInstruments> funding_next_ms_{};
  std::string account_user_;
  // Venue time minus local realtime, ms: the only member other threads read.
  std::atomic<int64_t> clock_offset_ms_{0};
  int64_t clock_measured_ns_ = 0;
  int64_t connected_ns_ = 0;
  uint8_t server_time_in_flight_ = 0;
  uint8_t clock_resync_wanted_ = 0;
  uint8_t start_refused_ = 0;
  int64_t countdown_window_ms_ = 0;
  int64_t countdown_refresh_ns_ = 0;
  uint8_t md_link_ = 0;
  int64_t last_ping_ns_ = 0;
  uint64_t md_malformed_ = 0;
  uint64_t md_backoffs_ = 0;
  int64_t last_md_ns_ = 0;
  uint64_t rest_replies_ = 0;
  uint64_t rest_failures_ = 0;
  std::vector<std::string>* md_sends_ = nullptr;
  LatencyStats latency_;
  VenueStatus status_{};
  VenueStatusBlock status_block_;
  VenueClocks clocks_;
  alignas(64) char request_[1024] = {};
  OrderPlaceWriter place_writer_;  // new orders on either road, in one pass
  std::string rest_orders_path_;   // the REST road's POST .../orders

  // The connections go before the feed: nothing they report may reach a feed gone.
  std::unique_ptr<GateMdFeed, MdFeedDelete> md_;
  std::unique_ptr<Links, LinksDelete> links_;
  RestSender rest_sender_;

  // The sides are nested, so their (static) member functions reach every private member:
  // the helpers of one side are declared in its own header, not here.
  // ---- connections of the account (gate_connections.cpp) ----
  // connect's and disconnect's account part: the driver, the replay, the private and trade
  // connections; the reverse.
  void connect_account();
  void disconnect_account();
  void open_trade_connection();
  void close_trade_connection() noexcept;
  void open_private_connection();
  void close_private_connection() noexcept;
  void flush_recorders() noexcept;
  uint8_t trade_link_ = 0;
  uint8_t trade_ever_live_ = 0;
  uint8_t trade_relogin_ = 0;  // a login asked again after the venue dropped the stream's
  uint8_t private_link_ = 0;
  uint8_t private_ever_live_ = 0;
  uint8_t venue_fatal_ = 0;
  uint8_t rest_hard_stop_ = 0;
  VenueFatalLatch fatal_latch_;

  // ---- order entry and batches (gate_orders.cpp, gate_order_rest.cpp) ----
  static constexpr uint32_t kOrderBatch = 64;
  struct OrderSide;  // gate_order_side.hpp
  struct OrderSideDelete {
    void operator()(OrderSide* p) const noexcept;
  };
  OrderSide& order_side();
  OrderBatchSteps<GateUsdtVenue> batch_steps() noexcept;
  void begin_order_batch() noexcept;
  void order_message(const uint8_t* message) noexcept;
  void end_order_batch() noexcept;
  OrderTable orders_;
  OrderMarks marks_{};
  OrderTableLatch table_latch_;
  OrderCounters order_counters_;
  std::unique_ptr<OrderSide, OrderSideDelete> order_;
  OrderWire* trade_wire_ = nullptr;
  bool in_batch_ = false;
  OrderBatchTimes batch_times_;

  // ---- trade channel (gate_trade.cpp, gate_error_actions.cpp) ----
  struct TradeSide;  // gate_trade_side.hpp
  struct TradeSideDelete {
    void operator()(TradeSide* p) const noexcept;
  };
  TradeSide& trade_side();
  std::unique_ptr<TradeSide, TradeSideDelete> trade_;

  // ---- private channels (gate_private.cpp) ----
  struct PrivateSide;  // gate_private_side.hpp
  struct PrivateSideDelete {
    void operator()(PrivateSide* p) const noexcept;
  };
  PrivateSide& private_side();
  std::unique_ptr<PrivateSide, PrivateSideDelete> private_;
  std::array<PositionWatch, kGateInstruments> positions_{};
  uint32_t private_subscribe_acks_ = 0;
  uint64_t private_live_asks_ = 0;
  std::vector<std::string>* private_sends_ = nullptr;

  // ---- reconcile, replay, countdown, kill switch (gate_reconcile.cpp, gate_replay.cpp,
  // gate_kill.cpp, gate_tick.cpp) ----
  struct AccountSide;  // gate_account_side.hpp
  struct AccountSideDelete {
    void operator()(AccountSide* p) const noexcept;
  };
  AccountSide& account_side();
  // The replay scheduler's settings and hooks (from the constructor).
  void install_replay();
  std::unique_ptr<AccountSide, AccountSideDelete> account_;
  ReconcileDriver reconcile_{*this, marks_, [this] { return monotonic_ns(); }};
  ReplayScheduler<GateTradeRow> replay_{[this] { return monotonic_ns(); }};
  Countdown countdown_;
  std::function<void(int64_t ms)> kill_sleep_;
  // The kill switch's and the tick's own steps (gate_kill_steps.hpp, gate_tick_steps.hpp):
  // static functions only.
  struct KillSteps;
  struct TickSteps;
};

// The registry's factory of kind gate_usdt; throws std::invalid_argument for a table it
// cannot build, and for one that could trade until order entry exists.
std::unique_ptr<Venue> make_gate_usdt_venue(VenueId id, const VenueConfig& config,
                                            const VenueFactoryContext& context);

}  // namespace quovix::venues::gate
