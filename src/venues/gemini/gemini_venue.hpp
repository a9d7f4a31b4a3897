#pragma once
// The Gemini venue: one account's connector for Gemini spot pairs and linear perpetuals.
// Construction keys the credentials and opens nothing; load_reference_data runs the
// blocking start-up on the session thread (each instrument's symbol details, then the key
// check); attach binds the engine's rings and builds the md feed; connect, subscribe, tick
// and disconnect run the md connection with its depth, book ticker, trades, mark prices
// and funding on the venue's own thread, and the REST channel with its error policy.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quovix/config/venue_kinds.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "quovix/venues/gemini/gemini_config.hpp"
#include "quovix/venues/gemini/gemini_kind.hpp"
#include "quovix/venues/keys/key_floor.hpp"
#include "quovix/venues/links/order_wire.hpp"
#include "quovix/venues/links/ws_link_forward.hpp"
#include "quovix/venues/orders/order_command_view.hpp"
#include "quovix/venues/orders/order_drain.hpp"
#include "quovix/venues/orders/order_marks.hpp"
#include "quovix/venues/orders/shared_rate.hpp"
#include "quovix/venues/reconcile_driver.hpp"
#include "quovix/venues/status/latency_stats.hpp"
#include "quovix/venues/status/venue_clocks.hpp"
#include "quovix/venues/status/venue_status.hpp"
#include "quovix/venues/venue.hpp"
#include "quovix/venues/venue_lifecycle.hpp"
#include "venues/gemini/errors.hpp"
#include "venues/gemini/order_shadows.hpp"
#include "venues/gemini/replay_pages.hpp"  // account side
#include "venues/gemini/signing.hpp"

namespace quovix::net {
class Reactor;
struct HttpResponse;
}  // namespace quovix::net

namespace quovix::venues {
class RestChannel;
}  // namespace quovix::venues

namespace quovix::venues::gemini {

class MdFeed;
struct MdFrameResult;
struct OrderDecoder;
struct OrderFrameResult;

inline constexpr uint32_t kGmInstruments = 256;
// The event area of the order socket's frames (the decoder's room for any one event).
inline constexpr std::size_t kGmOrderWorkBytes = 32'896;

class GeminiVenue final : public Venue, public ReconcileHooks, public VenueLifecycle {
 public:
  using Clock = VenueClocks::Clock;
  using RestReply = std::function<void(const net::HttpResponse&)>;

  // Keys the credentials from config.api_secret, which is wiped.
  GeminiVenue(VenueId id, GeminiVenueConfig config);
  ~GeminiVenue() override;

  static void* operator new(std::size_t size) {
    return ::operator new (size, std::align_val_t{64});
  }
  static void operator delete(void* p) noexcept { ::operator delete (p, std::align_val_t{64}); }

  // ---- Venue (gemini_venue.cpp unless noted) ----
  VenueId id() const noexcept override { return venue_id_; }
  std::string_view name() const noexcept override { return config_.name; }
  VenueReadiness readiness() const noexcept override;
  bool start_refused() const noexcept override { return refused_ != 0; }
  VenueOutcome<Nothing> load_reference_data(InstrumentTable& instruments) override;  // gm_reference
  void attach(const InstrumentIndex* symbols, InstrumentTable* instruments, RingWriter* market_data,
              RingWriter* order_events, MsgRing* orders) override;
  void connect(net::Reactor& reactor) override;                             // gm_connections
  void disconnect() override;                                               // gm_connections
  void subscribe(const uint32_t* instruments, std::size_t count) override;  // gm_md
  void tick(int64_t now) override;                                          // gm_tick
  void drain_commands() override;                                            // gm_orders
  void send_commands(const OrderCommand* const* commands, uint32_t count) override;  // gm_orders
  void resync_books() override;  // gm_md
  void request_reconcile() override;  // gm_reconcile
  bool cancel_all() override;  // gm_kill
  VenueStatus read_status() const noexcept override { return status_block_.read(); }

  // ---- configuration, credentials and lookups ----
  const GeminiVenueConfig& config() const noexcept { return config_; }
  const ApiCredentials& credentials() const noexcept { return credentials_; }
  // Not a dry run, with a key and a secret.
  bool may_trade() const noexcept { return !config_.dry_run && credentials_.has_key(); }
  // This venue's instrument of symbol (case ignored) among the subscribed ones, or -1.
  int32_t instrument_for_symbol(std::string_view symbol) const noexcept;
  // A subscribed instrument is a perpetual in the instrument table.
  bool trades_perpetuals() const noexcept;
  const std::vector<uint32_t>& instrument_ids() const noexcept { return instrument_ids_; }
  SharedRate& rate() noexcept { return rate_; }
  const GeminiHeartbeat& heartbeat() const noexcept { return heartbeat_; }

  // ---- nonces and the venue clock (shared with the session thread) ----
  NonceClock& nonce_clock() noexcept { return nonces_; }
  // The key's nonce floor file; empty when the venue keeps its last nonce in memory.
  std::string_view nonce_floor_path() const noexcept {
    return nonce_floor_ ? std::string_view(nonce_floor_->path()) : std::string_view();
  }
  int64_t next_nonce() noexcept { return nonces_.next_nonce(); }
  int64_t clock_offset_ms() const noexcept { return nonces_.clock_offset_ms(); }
  int64_t clock_offset_at_ns() const noexcept { return clock_offset_at_ns_; }

  // ---- REST on the venue thread (gm_rest.cpp) ----
  // A signed POST of the request on the REST channel; false without a channel (before
  // connect), without credentials, or when the channel refused it. on_reply runs on the
  // venue thread, and never once the venue is gone or disconnected since.
  bool rest_post(const RestRequest& request, RestReply on_reply);
  // Counts, logs and applies the error policy for a failed reply of operation.
  void report_rest_failure(const net::HttpResponse& response, std::string_view operation) noexcept;
  // What an error class does to the venue; code the HTTP status (or the caller's), text
  // the reason.
  void apply_error_class(ErrorClass cls, int32_t code, std::string_view text) noexcept;
  bool fatal() const noexcept { return fatal_ != 0; }
  bool rest_hard_stop() const noexcept { return rest_hard_stop_ != 0; }
  uint64_t rest_replies() const noexcept { return rest_replies_; }
  uint64_t rest_errors() const noexcept { return rest_errors_; }
  // Signed REST requests posted and not yet answered, and those held back while the order
  // socket's signed upgrade is waiting or unanswered.
  uint32_t rest_open() const noexcept { return rest_open_; }
  std::size_t rest_held() const noexcept { return rest_held_.size(); }
  bool order_upgrade_parked() const noexcept;

  // ---- start-up (gm_reference.cpp) ----
  // The signed key check (POST /v1/orders, and /v1/positions for perpetuals); empty when
  // the key is accepted. A refusal of the key latches start_refused.
  std::string check_account(bool perpetuals);

  // ---- state ----
  bool connected() const noexcept { return connected_ != 0; }
  uint64_t tick_timer() const noexcept { return tick_timer_; }
  uint64_t generation() const noexcept { return generation_; }
  RestChannel* rest_channel() noexcept { return rest_.get(); }
  // Stages the figures and publishes the status block and the rate block.
  void publish_status() noexcept;
  // Tests: the wall clock (ms) and the monotonic clock (ns) the venue reads.
  void set_clocks_for_test(Clock wall_ms, Clock monotonic_ns);
  int64_t wall_ms() const noexcept { return clocks_.wall_ms(); }
  int64_t monotonic_ns() const noexcept { return clocks_.monotonic_ns(); }

  // ---- md connection and feed (gm_md.cpp) ----
  struct Links;  // gm_links.hpp
  // (Re)builds the md connection for ws_url with "snapshot=-1" and starts it.
  void start_md_connection();
  // The md connection's reports, open step and frames (64 readable bytes follow every
  // frame); public so that tests drive them as the connection would.
  void on_md_state(uint8_t connection_state) noexcept;
  void on_md_open() noexcept;
  void on_md_text(std::string_view frame, int64_t recv_ns) noexcept;
  using MdHandler =
      WsLinkForward<GeminiVenue, &GeminiVenue::on_md_state, &GeminiVenue::on_md_open,
                    &GeminiVenue::on_md_text>;
  static void resubscribe_thunk(void* venue, uint32_t instrument) noexcept;
  void resubscribe_book(uint32_t instrument) noexcept;
  // The "time" request on the md connection, once per md session until answered.
  void request_server_time() noexcept;
  MdFeed* md_feed() noexcept { return feed_.get(); }
  // 0 Disconnected, 1 Connecting, 2 Live, 3 Stale.
  uint8_t md_link() const noexcept { return md_link_; }
  bool time_request_pending() const noexcept { return time_request_pending_ != 0; }
  uint64_t md_malformed() const noexcept { return md_malformed_; }
  uint64_t md_frames() const noexcept { return md_frames_; }
  uint64_t md_backoffs() const noexcept { return md_backoffs_; }
  uint64_t md_send_failures() const noexcept;
  bool md_connection_exists() const noexcept;
  // Tests: every md text the venue sent or tried to send, in order.
  void record_md_sends_for_test(std::vector<std::string>* sink) noexcept { md_sends_ = sink; }
  // Tests: connected without connect (no reactor, no connections).
  void set_connected_for_test(bool on) noexcept { connected_ = on ? 1 : 0; }

  // ---- order channel and order entry (gm_orders.cpp, gm_order_events.cpp) ----
  struct OrderCounters {
    uint64_t commands = 0;  // new orders and replaces taken
    uint64_t orders_sent = 0;
    uint64_t cancels_sent = 0;  // written, or waiting for the venue order id
    uint64_t events_posted = 0;
    uint64_t events_refused = 0;  // the ring had no room
    uint64_t send_failures = 0;
    uint64_t encode_failures = 0;
    uint64_t rate_refused = 0;
    uint64_t unknown_outcomes = 0;
    uint64_t skipped = 0;  // ring records that were no command
    uint64_t failed_batches = 0;
    uint64_t reconcile_asks = 0;  // by the order side
  };
  // One command of a batch, checked and sent; every refusal is an engine event.
  void send_command(const OrderCommandView& cmd, uint64_t engine_stamp) noexcept;
  // order.cancel of venue_order_id on the order socket, else over REST; true when it went
  // out on the socket.
  bool send_cancel(const OrderCommandView& cmd, std::string_view venue_order_id) noexcept;
  // One text frame on the order connection's current session (corked inside a batch).
  bool send_order_text(const char* text, std::size_t len) noexcept;
  // The order connection's reports, open step and frames (64 readable bytes follow every
  // frame); public so that tests drive them as the connection would.
  void on_order_state(uint8_t connection_state) noexcept;
  void on_order_open() noexcept;
  void on_order_text(std::string_view frame, int64_t recv_ns) noexcept;
  using OrderHandler =
      WsLinkForward<GeminiVenue, &GeminiVenue::on_order_state, &GeminiVenue::on_order_open,
                    &GeminiVenue::on_order_text>;
  // 0 Disconnected, 1 Connecting, 2 Live, 3 Stale.
  uint8_t order_link() const noexcept { return order_link_; }
  bool order_live_once() const noexcept { return order_live_once_ != 0; }
  bool balances_streamed() const noexcept { return balances_streamed_ != 0; }
  bool order_connection_exists() const noexcept;
  uint64_t order_send_failures() const noexcept;
  OrderShadowTable& shadows() noexcept { return shadows_; }
  OrderMarks& marks() noexcept { return marks_; }
  const OrderCounters& order_counters() const noexcept { return order_counters_; }
  const OrderDecoder* order_decoder() const noexcept { return order_decoder_.get(); }
  // Tests: the order path writes through wire (null: the order connection's) and its
  // state reports need no connection.
  void set_order_wire_for_test(OrderWire* wire) noexcept { test_wire_ = wire; }

  // ---- guard: heartbeat, kill switch, the tick's trading steps (gm_heartbeat.cpp,
  // gm_kill.cpp, gm_tick.cpp) ----
  struct HeartbeatState {
    int64_t first_try_ns = 0;   // the first heartbeat due since connect; 0 none yet
    int64_t first_sent_ns = 0;  // the first queued since connect; 0 none
    int64_t sent_ns = 0;      // the last queued request; 0 none
    int64_t ok_ns = 0;        // send time of the last accepted one; 0 none since connect
    int64_t request_ns = 0;   // send time of the newest request
    uint64_t generation = 0;  // the connect period the state belongs to
    uint32_t seq = 0;         // the newest request's
    uint32_t expected = 0;
    uint32_t acked = 0;
    bool lost = false;    // latched: no heartbeat accepted in time
    bool active = false;  // a request was queued since connect
  };
  const HeartbeatState& heartbeat_state() const noexcept { return heartbeat_state_; }
  // Back to idle with a new sequence; the tick does it itself after a connect.
  void reset_heartbeat() noexcept;
  // The tick's heartbeat step: the deadline, then a request when one is due.
  void tick_heartbeat(int64_t now) noexcept;
  void send_heartbeat() noexcept;
  void on_heartbeat_reply(uint32_t seq, const net::HttpResponse& r) noexcept;
  // Tests: how the kill switch waits before a retry (empty: it sleeps).
  // How the start-up waits for the nonce window (the thread sleeps unless set).
  void set_start_sleep_for_test(std::function<void(int64_t ms)> sleep) {
    start_sleep_ = std::move(sleep);
  }
  void set_kill_sleep_for_test(std::function<void(int64_t ms)> sleep) {
    kill_sleep_ = std::move(sleep);
  }
  // Tests: the status block's sequence word, to hold a publish open.
  std::atomic<uint32_t>& status_sequence_for_test() noexcept { return status_block_.sequence(); }
  // ---- end guard ----

  // ---- account side: reconcile, REST cancels and the account replay (gm_reconcile.cpp,
  // gm_cancels.cpp, gm_replay.cpp) ----
  // ReconcileHooks, called by the driver.
  bool fetch_snapshot(uint64_t round) override;
  bool fetch_balances(uint64_t round) override;
  bool audit_fills() override;
  void list_shadows(std::vector<ShadowRef>& out) override;
  void drop_shadow(uint64_t client_order_id) override;
  bool replay_fills(int64_t since) override;
  void seed_replay(int64_t start, std::vector<std::string> ids) override;
  // A balance round (at most one a second).
  void refresh_balances() override;
  // A reconcile round asked from a path that must not throw (what the driver throws is
  // logged).
  void ask_reconcile(uint8_t reason) noexcept;
  // The cancel of venue_order_id over POST /v1/order/cancel; its reply becomes a type-7 or
  // type-8 event. An id the venue cannot name is refused here (type 8). True when sent.
  bool send_cancel_rest(const OrderCommandView& cmd, std::string_view venue_order_id) noexcept;
  // connect (when the venue may trade: the driver enabled, the replays armed from now),
  // disconnect (rounds and runs given up) and the tick (time-outs, balance rounds).
  void start_account_side();
  void stop_account_side();
  void account_tick(int64_t now);
  // Venue ms: the wall clock plus the clock offset.
  int64_t replay_clock_ms() const noexcept;
  ReconcileDriver& reconcile_driver() noexcept { return reconcile_; }
  TradeReplay& trade_replay() noexcept { return trade_replay_; }
  FundingReplay& funding_replay() noexcept { return funding_replay_; }
  struct AccountSide;  // gm_account_side.hpp
  const AccountSide& account_side() const noexcept { return *account_side_; }
  // Tests: where the signed account requests go instead of rest_post (false refuses).
  using RestSender = std::function<bool(const RestRequest& request, RestReply reply)>;
  void set_rest_sender_for_test(RestSender sender) { rest_sender_ = std::move(sender); }
  // ---- end of the account side ----

 private:
  struct LinksDelete {
    void operator()(Links* p) const noexcept;
  };
  struct MdFeedDelete {
    void operator()(MdFeed* p) const noexcept;
  };
  Links& links();
  void close_md_connection() noexcept;
  bool send_md(const char* data, std::size_t len) noexcept;
  void take_md_reply(const MdFrameResult& r) noexcept;
  void arm_tick() noexcept;
  void watch_nonce_floor() noexcept;
  void flush_recorders() noexcept;
  bool perpetual(uint32_t instrument) const noexcept;

  // ---- order side (gm_orders.cpp, gm_order_events.cpp, gm_connections.cpp) ----
  struct OrderDecoderDelete {
    void operator()(OrderDecoder* p) const noexcept;
  };
  // One command written in the open batch.
  static constexpr uint32_t kOrderBatch = 64;
  struct SentRecord {
    uint8_t kind = 0;
    uint32_t instrument = 0;
    uint64_t client_order_id = 0;
    uint64_t second_id = 0;
  };
  OrderBatchSteps<GeminiVenue> batch_steps() noexcept;
  void begin_order_batch() noexcept;
  void order_message(const uint8_t* message) noexcept;
  void end_order_batch() noexcept;
  void send_cancel_command(const OrderCommandView& cmd) noexcept;
  // The cancel that waited for s's venue order id, now that it is known.
  void send_deferred_cancel(OrderShadow& s) noexcept;
  OrderWire* order_wire() noexcept;
  bool order_up() const noexcept;  // Live or Stale
  // A local refusal: a cancel as a type-8 event, a new order or replace as type 6 with its
  // mark answered.
  void reject_command(const OrderCommandView& cmd, RejectReason reason,
                      std::string_view text) noexcept;
  // The batch's journal after a flush that did not get it out; cut: it may have.
  void fail_sent_batch(bool cut_in_flush) noexcept;
  // An order event onto the engine's ring, its mark settled; a refused one asks a
  // reconcile.
  bool post_order_event(const uint8_t* event) noexcept;
  void order_outcome_unknown(uint64_t client_order_id, std::string_view why) noexcept;
  // A cancel the venue may have carried out: no event, the shadow stays, counted and WARNed;
  // the caller asks the round.
  void cancel_outcome_unknown(uint64_t client_order_id, std::string_view why) noexcept;
  void ask_order_reconcile(uint8_t reason) noexcept;
  void take_order_event(const OrderFrameResult& r, uint64_t tsc_start) noexcept;
  void take_order_reply(const OrderFrameResult& r) noexcept;
  void publish_balances(const OrderFrameResult& r) noexcept;
  void start_order_connection();
  // True when the session cancel went out.
  bool cancel_session_async() noexcept;
  // ---- order hold: a lost order socket comes back only once the session cancel is
  // answered, so that the new session's upgrade nonce cannot overtake the cancel's and no
  // order placed on it can be swept by that cancel ----
  void hold_order_connection() noexcept;
  void release_order_hold() noexcept;
  void tick_order_hold(int64_t now) noexcept;
  // A cancel of an order on the lost session, while its cancel/session is on the way,
  // waits for that reply instead of taking a REST cancel (and a nonce) of its own; true
  // when it waits.
  bool wait_for_session_cancel(OrderShadow& s) noexcept;
  // The session's cancel answered (cancelled: it went through; false: it failed or no
  // answer came): every shadow the venue has named (place reply or order update) is
  // cancelled to the engine, else each waiting cancel goes over REST, where the venue
  // tells the order's fate.
  void settle_session_cancel(bool cancelled) noexcept;
  uint8_t order_hold_ = 0;
  int64_t order_hold_since_ns_ = 0;
  // ---- end order hold ----
  // ---- nonce order: the venue refuses a nonce below one it has seen, and the REST channel
  // and the order socket's upgrade reach it on different connections; so neither is
  // signed while the other has one unanswered (gm_nonce_gate.cpp) ----
  struct HeldPost {
    RestRequest request;
    RestReply reply;
  };
  bool send_rest_now(const RestRequest& request, RestReply on_reply);
  bool may_sign_upgrade() noexcept;
  void upgrade_answered() noexcept;
  void rest_answered() noexcept;
  void release_held_posts() noexcept;
  void reset_nonce_gate() noexcept;
  void tick_nonce_gate(int64_t now) noexcept;
  // The nonce window: room for one more request beside those queued and not yet signed,
  // and the timer that sends what waited for the next second.
  bool nonce_room() const noexcept;
  void arm_nonce_timer() noexcept;
  void on_nonce_timer() noexcept;
  uint32_t rest_open_ = 0;
  uint32_t rest_unsigned_ = 0;  // handed to the REST channel, not yet written
  uint64_t nonce_timer_ = 0;
  int64_t upgrade_gate_since_ns_ = 0;
  uint8_t upgrade_gate_ = 0;  // 0 open, 1 the upgrade waits for REST to drain, 2 it is signed
  std::deque<HeldPost> rest_held_;
  // ---- end nonce order ----
  void publish_order_link(uint8_t link) noexcept;
  void stage_order_status() noexcept;

  OrderShadowTable shadows_;
  OrderMarks marks_;
  OrderTableLatch table_latch_;
  OrderCounters order_counters_;
  SentRecord journal_[kOrderBatch];
  uint32_t journal_count_ = 0;
  OrderWire* test_wire_ = nullptr;
  std::unique_ptr<OrderDecoder, OrderDecoderDelete> order_decoder_;
  uint8_t in_batch_ = 0;
  uint8_t send_broke_ = 0;  // a send refused behind corked frames: the session broke
  uint8_t order_link_ = 0;
  uint8_t order_live_once_ = 0;
  uint8_t balances_streamed_ = 0;
  uint8_t reduce_only_warned_ = 0;
  alignas(64) uint8_t order_work_[kGmOrderWorkBytes] = {};

  VenueId venue_id_;
  GeminiVenueConfig config_;
  ApiCredentials credentials_;
  GeminiHeartbeat heartbeat_;
  // The key's last nonce in the machine's per-key directory (null without one or a
  // key): the nonce clock steps its word, and outlives it.
  std::unique_ptr<KeyFloor> nonce_floor_;
  NonceClock nonces_;
  std::unique_ptr<RestChannel> rest_;
  SharedRate rate_;
  VenueFatalLatch fatal_latch_;
  std::vector<uint32_t> instrument_ids_;
  uint8_t refused_ = 0;
  uint8_t fatal_ = 0;
  uint8_t rest_hard_stop_ = 0;
  uint8_t time_request_pending_ = 0;
  uint8_t md_link_ = 0;
  uint64_t generation_ = 0;
  int64_t ping_mark_ns_ = 0;  // connect, then each ping
  int64_t clock_offset_at_ns_ = 0;
  uint64_t md_frames_ = 0;
  uint64_t md_malformed_ = 0;
  uint64_t md_backoffs_ = 0;
  uint64_t rest_replies_ = 0;
  uint64_t rest_errors_ = 0;
  int64_t last_md_ns_ = 0;
  std::vector<std::string>* md_sends_ = nullptr;
  LatencyStats latency_;
  VenueStatus status_{};
  VenueStatusBlock status_block_;
  VenueClocks clocks_;

  // ---- guard (gm_heartbeat.cpp, gm_kill.cpp, gm_tick.cpp) ----
  // The tick's trading steps: the reconcile driver, the replays' time-outs, the heartbeat
  // and the order table's room.
  void tick_guard(int64_t now) noexcept;
  // The status block's order-table, reconcile and replay figures.
  void stage_guard_status() noexcept;
  HeartbeatState heartbeat_state_;
  std::function<void(int64_t ms)> kill_sleep_;
  std::function<void(int64_t ms)> start_sleep_;
  // ---- end guard ----

  // The connections go before the feed: nothing they report may reach a feed gone.
  std::unique_ptr<MdFeed, MdFeedDelete> feed_;
  std::unique_ptr<Links, LinksDelete> links_;

  // ---- account side (gm_reconcile.cpp, gm_cancels.cpp, gm_replay.cpp) ----
  struct AccountSideDelete {
    void operator()(AccountSide* p) const noexcept;
  };
  // The constructor's: the schedulers' hooks and the funding replay's one stream.
  void install_account_side();
  // subscribe's: one trade stream per traded instrument.
  void resize_trade_streams();
  ReconcileDriver reconcile_{*this, marks_, [this] { return monotonic_ns(); }};
  TradeReplay trade_replay_{[this] { return monotonic_ns(); }};
  FundingReplay funding_replay_{[this] { return monotonic_ns(); }};
  RestSender rest_sender_;
  std::unique_ptr<AccountSide, AccountSideDelete> account_side_;
  // ---- end of the account side ----
};

// The registry's factory of kind gemini; throws std::invalid_argument for a table it
// cannot build, and for one that could trade until order entry exists.
std::unique_ptr<Venue> make_gemini_venue(VenueId id, const VenueConfig& config,
                                         const VenueFactoryContext& context);

}  // namespace quovix::venues::gemini
