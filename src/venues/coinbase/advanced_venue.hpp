#pragma once
// The Coinbase Advanced Trade venue: one CDP key's connector for Coinbase spot products.
// Construction loads the key and opens nothing; load_reference_data runs the blocking
// start-up on the session thread (the venue clock, then each instrument's product rules);
// attach binds the engine's rings and builds the md feed; connect, subscribe, tick and
// disconnect run the md connection with its level2, market_trades and heartbeats channels
// on the venue's own thread, and the REST channel with its error policy and the venue
// clock kept fresh.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/config/venue_kinds.hpp"
#include "quovix/venues/coinbase/advanced_config.hpp"
#include "quovix/venues/coinbase/coinbase_advanced_kind.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "quovix/venues/links/ws_link_forward.hpp"
#include "quovix/venues/orders/order_command_view.hpp"
#include "quovix/venues/orders/order_drain.hpp"
#include "quovix/venues/orders/order_marks.hpp"
#include "quovix/venues/orders/shared_rate.hpp"
#include "quovix/venues/reconcile_driver.hpp"
#include "quovix/venues/replay/replay_rows.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "quovix/venues/rest/rest_order_batch.hpp"
#include "quovix/venues/status/latency_stats.hpp"
#include "quovix/venues/status/venue_clocks.hpp"
#include "quovix/venues/status/venue_status.hpp"
#include "quovix/venues/venue.hpp"
#include "quovix/venues/venue_lifecycle.hpp"
#include "venues/coinbase/advanced_jwt.hpp"
#include "venues/coinbase/advanced_rest.hpp"
#include "venues/coinbase/advanced_shadows.hpp"
#include "venues/coinbase/reply_helpers.hpp"

namespace quovix::net {
class Reactor;
struct HttpResponse;
}  // namespace quovix::net

namespace quovix::venues {
}  // namespace quovix::venues

namespace quovix::venues::coinbase {

template <class V>
struct CoinbaseStatusFill;  // venue_status_fill.hpp

class AdvancedMdFeed;
struct AdvUserFeed;

inline constexpr uint32_t kAdvInstruments = 256;
// What the md connection receives at most in one frame: the reader is prepared for 32 MiB.
inline constexpr uint64_t kAdvMdRecvBufferBytes = uint64_t{32} << 20;

class CoinbaseAdvancedVenue final : public Venue, public ReconcileHooks, public VenueLifecycle {
 public:
  using Clock = VenueClocks::Clock;
  using RestReply = RestChannel::Reply;

  // Loads the key from config.api_secret, which is wiped.
  CoinbaseAdvancedVenue(VenueId id, AdvancedVenueConfig config);
  ~CoinbaseAdvancedVenue() override;

  static void* operator new(std::size_t size) {
    return ::operator new (size, std::align_val_t{64});
  }
  static void operator delete(void* p) noexcept { ::operator delete (p, std::align_val_t{64}); }

  // ---- Venue (advanced_venue.cpp unless noted) ----
  VenueId id() const noexcept override { return venue_id_; }
  std::string_view name() const noexcept override { return config_.name; }
  VenueReadiness readiness() const noexcept override;
  VenueOutcome<Nothing> load_reference_data(
      InstrumentTable& instruments) override;  // adv_reference
  void attach(const InstrumentIndex* symbols, InstrumentTable* instruments, RingWriter* market_data,
              RingWriter* order_events, MsgRing* orders) override;
  void connect(net::Reactor& reactor) override;                             // adv_connections
  void disconnect() override;                                               // adv_connections
  void subscribe(const uint32_t* instruments, std::size_t count) override;  // adv_md
  void tick(int64_t now) override;                                          // adv_tick
  void drain_commands() override;                                                    // adv_orders
  void send_commands(const OrderCommand* const* commands, uint32_t count) override;  // adv_orders
  void resync_books() override;      // adv_md
  void request_reconcile() override;  // adv_reconcile
  bool cancel_all() override;  // adv_kill
  VenueStatus read_status() const noexcept override { return status_block_.read(); }

  // ---- configuration, credentials and lookups ----
  const AdvancedVenueConfig& config() const noexcept { return config_; }
  const JwtSigner& signer() const noexcept { return signer_; }
  // The host the tokens' "uri" claims name; empty when rest_url does not parse.
  const std::string& rest_host() const noexcept { return rest_host_; }
  // Not a dry run, with a usable key.
  bool may_trade() const noexcept { return !config_.dry_run && signer_.usable(); }
  // The subscribed instrument of this venue whose symbol is product (case ignored), or
  // kAdvNoInstrument.
  uint32_t instrument_for_product(std::string_view product) const noexcept;
  // The symbol of each subscribed instrument in subscription order (empty without one).
  std::vector<std::string> product_ids() const;
  const std::vector<uint32_t>& instrument_ids() const noexcept { return instrument_ids_; }
  SharedRate& rate() noexcept { return rate_; }

  // ---- the venue clock (read on other threads) ----
  int64_t clock_offset_ms() const noexcept {
    return clock_offset_ms_.load(std::memory_order_acquire);
  }
  int64_t clock_offset_at_ns() const noexcept { return clock_offset_at_ns_; }
  // The JWT's "now": the venue clock in whole seconds.
  int64_t venue_now_s() const noexcept;

  // ---- REST on the venue thread (adv_rest.cpp) ----
  // The header block of a private request: User-Agent, the bearer token for method, the
  // REST host and target, and the JSON content type when json_body is set.
  std::string rest_headers(std::string_view method, std::string_view target, bool json_body) const;
  // A request on the REST channel, signed when sign is set; false before connect, after a
  // hard stop, for a signed request without a usable key, or when the channel refused it.
  // on_reply runs on the venue thread, and never once the venue is gone or disconnected
  // since.
  bool rest_request(std::string_view method, std::string_view target, std::string_view body,
                    bool sign, RestReply on_reply);
  // "status=<s> err=<transport error> <the venue's message>" of a failed reply.
  static std::string rest_failure_text(const net::HttpResponse& response);
  // What a refusal does to the venue; status and text name it in the log lines.
  void apply_failure_action(RestPolicy policy, int32_t status, std::string_view text) noexcept;
  // The venue-time request: once at a time, with a REST channel and no hard stop.
  void request_server_time() noexcept;
  bool order_entry_disabled() const noexcept { return order_entry_disabled_ != 0; }
  bool rest_hard_stop() const noexcept { return rest_hard_stop_ != 0; }
  bool time_request_pending() const noexcept { return time_request_pending_ != 0; }
  bool time_sync_wanted() const noexcept { return time_sync_wanted_ != 0; }
  uint64_t rest_replies() const noexcept { return rest_replies_; }
  uint64_t rest_errors() const noexcept { return rest_errors_; }
  uint64_t rate_limited() const noexcept { return rate_limited_; }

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

  // ---- order entry (adv_orders.cpp) ----
  // One command, checked and sent; every refusal is an engine event (reject_command).
  // stamp: the engine's TSC stamp of the ring message (0 without one).
  void send_command(const OrderCommandView& cmd, uint64_t stamp) noexcept;
  void reject_command(const OrderCommandView& cmd, RejectReason code,
                      std::string_view text) noexcept;
  // The batch_cancel of the shadow's one venue order id.
  void send_cancel(uint64_t client_order_id, AdvShadow& shadow) noexcept;
  // Records the venue order id of k (and the id index), and sends a cancel that waited.
  void note_venue_order_id(uint64_t client_order_id, std::string_view order_id) noexcept;
  AdvShadowTable& shadows() noexcept { return shadows_; }
  OrderMarks& marks() noexcept { return marks_; }
  struct OrderCounters {
    uint64_t orders_seen = 0;
    uint64_t orders_posted = 0;
    uint64_t cancels_posted = 0;
    uint64_t order_queue_full = 0;
    uint64_t order_events = 0;
    uint64_t skipped_commands = 0;
    uint64_t unknown_outcomes = 0;  // orders left to the reconcile to tell
    uint64_t batches = 0;           // batches of commands taken
    uint64_t events_refused = 0;    // events the engine ring had no room for
  };
  const OrderCounters& order_counters() const noexcept { return orders_; }
  // Tests: the order and cancel requests go to sender instead of the REST channel (true:
  // queued); such a request counts as written.
  using RestSender = std::function<bool(std::string_view method, std::string_view target,
                                        std::string_view headers, std::string_view body,
                                        RestReply reply)>;
  void set_rest_sender_for_test(RestSender sender) { rest_sender_ = std::move(sender); }

  // ---- order replies (adv_replies.cpp) ----
  // The reply of the POST orders of client order id k; written: the request reached the
  // wire (a transport failure after that leaves the order's fate to a reconcile).
  void on_order_reply(uint64_t client_order_id, const net::HttpResponse& r,
                      bool written = true) noexcept;
  // The reply of the one-order batch_cancel of k.
  void on_cancel_reply(uint64_t client_order_id, const net::HttpResponse& r) noexcept;

  // ---- user channel and fill fetch (adv_user.cpp, adv_fills.cpp) ----
  // (Re)builds the user connection for ws_private_url and starts it.
  void open_user_connection();
  void on_user_state(uint8_t connection_state) noexcept;
  void on_user_open() noexcept;
  void on_user_text(std::string_view frame, int64_t recv_ns) noexcept;
  using UserHandler =
      WsLinkForward<CoinbaseAdvancedVenue, &CoinbaseAdvancedVenue::on_user_state,
                    &CoinbaseAdvancedVenue::on_user_open, &CoinbaseAdvancedVenue::on_user_text>;
  // 0 Disconnected, 1 Connecting, 2 Live, 3 Stale.
  uint8_t user_link() const noexcept { return user_link_; }
  bool user_ever_live() const noexcept { return user_ever_live_ != 0; }
  void remember_order_id(std::string_view order_id, uint64_t client_order_id) noexcept {
    order_ids_.remember(order_id, client_order_id);
  }
  const OrderIdIndex& order_ids() const noexcept { return order_ids_; }
  // Erases k's shadow when nothing more is to be booked for it.
  void drop_shadow_if_done(uint64_t client_order_id) noexcept;
  // Asks the venue for k's fills when the user channel reported more than was booked.
  void fetch_fills(uint64_t client_order_id) noexcept;
  void on_fills_reply(uint64_t client_order_id, const net::HttpResponse& r) noexcept;
  const AdvBookedTrades& booked_trade_ids() const noexcept { return booked_trades_; }
  uint64_t user_frames() const noexcept { return user_frames_; }
  uint64_t user_send_failures() const noexcept;
  bool user_connection_exists() const noexcept;
  // Tests: every user text the venue sent or tried to send, in order.
  void record_user_sends_for_test(std::vector<std::string>* sink) noexcept { user_sends_ = sink; }

  // ---- reconcile (adv_reconcile.cpp) ----
  bool fetch_snapshot(uint64_t round) override;
  bool fetch_balances(uint64_t round) override;
  // The fill replay's run before an open-order round (adv_replay.cpp).
  bool audit_fills() override;
  void list_shadows(std::vector<ShadowRef>& out) override;
  void drop_shadow(uint64_t client_order_id) override;
  bool request_accounts_page(uint64_t round, std::string_view cursor);
  void on_accounts_reply(const net::HttpResponse& r, uint64_t round) noexcept;
  bool request_open_orders_page(uint64_t round, std::string_view cursor);
  void on_open_orders_reply(const net::HttpResponse& r, uint64_t round) noexcept;
  ReconcileDriver& reconcile_driver() noexcept { return reconcile_; }
  ReplayScheduler<AdvFillRow>& fills_replay() noexcept { return replay_; }
  // connect: the driver takes the event ring and the venue's assets (the product rules
  // have set its currencies by then) and runs for a venue that may trade. disconnect:
  // its rounds end with the period.
  void start_reconcile();
  void stop_reconcile() noexcept;

  // ---- kill switch and cancel-all (adv_kill.cpp) ----
  // cancel_all (any thread, blocking) lists the open orders of the subscribed products and
  // cancels them in batches of cancel_batch, at most three rounds; it touches neither the
  // reactor nor the REST channel. cancel_all_async (venue thread) cancels what the first
  // page of open orders lists over the REST channel and waits for nothing.
  void cancel_all_async() noexcept;

  // ---- fill replay (adv_replay.cpp) ----
  // Rewinds the replay to since (venue ms; 0 or less: no rewind) and starts a run.
  bool replay_fills(int64_t since) override;
  // The trade ids of fills booked already: the replay skips them.
  void seed_replay(int64_t start, std::vector<std::string> execution_ids) override;
  // connect: armed for a venue that may trade, its fills replayed from the venue time of
  // this connect unless a rewind asked for earlier. disconnect: the run in flight ends.
  void start_fills_replay();
  void stop_fills_replay();
  // The venue clock in ms: the replay's windows and row times.
  int64_t venue_now_ms() const noexcept { return wall_ms() + clock_offset_ms(); }
  // The replay may query now: may trade, connected, REST up, no hard stop, a product.
  bool replay_ready() const noexcept;

  // ---- md connection and feed (adv_md.cpp) ----
  struct Links;  // adv_links.hpp
  // (Re)builds the md connection for ws_url and starts it.
  void make_md_connection();
  // The md connection's reports, open step and frames (64 readable bytes follow every
  // frame); public so that tests drive them as the connection would.
  void on_md_state(uint8_t connection_state) noexcept;
  void on_md_open() noexcept;
  void on_md_text(std::string_view frame, int64_t recv_ns) noexcept;
  using MdHandler =
      WsLinkForward<CoinbaseAdvancedVenue, &CoinbaseAdvancedVenue::on_md_state,
                    &CoinbaseAdvancedVenue::on_md_open, &CoinbaseAdvancedVenue::on_md_text>;
  static void resubscribe_thunk(void* venue, uint32_t instrument) noexcept;
  void resubscribe_product(uint32_t instrument) noexcept;
  AdvancedMdFeed* md_feed() noexcept { return feed_.get(); }
  // 0 Disconnected, 1 Connecting, 2 Live, 3 Stale.
  uint8_t md_link() const noexcept { return md_link_; }
  uint64_t md_frames() const noexcept { return md_frames_; }
  uint64_t md_backoffs() const noexcept { return md_backoffs_; }
  uint64_t md_send_failures() const noexcept;
  bool md_connection_exists() const noexcept;
  // Tests: every md text the venue sent or tried to send, in order.
  void record_md_sends_for_test(std::vector<std::string>* sink) noexcept { md_sends_ = sink; }
  // Tests: connected without connect (no reactor, no connections).
  void set_connected_for_test(bool on) noexcept { connected_ = on ? 1 : 0; }

 private:
  struct LinksDelete {
    void operator()(Links* p) const noexcept;
  };
  struct FeedDelete {
    void operator()(AdvancedMdFeed* p) const noexcept;
  };
  Links& links();
  void close_md_connection() noexcept;
  bool send_md(const std::string& text) noexcept;
  void take_time_reply(const net::HttpResponse& r) noexcept;
  void set_clock_offset(int64_t offset_ms) noexcept;
  void arm_tick() noexcept;
  void flush_recorders() noexcept;

  VenueId venue_id_;
  AdvancedVenueConfig config_;
  JwtSigner signer_;
  std::string rest_host_;
  std::unique_ptr<RestChannel> rest_;
  SharedRate rate_;
  VenueFatalLatch fatal_latch_;
  std::vector<uint32_t> instrument_ids_;
  std::atomic<int64_t> clock_offset_ms_{0};
  int64_t clock_offset_at_ns_ = 0;
  uint8_t order_entry_disabled_ = 0;
  uint8_t rest_hard_stop_ = 0;
  uint8_t time_request_pending_ = 0;
  uint8_t time_sync_wanted_ = 0;
  uint8_t md_link_ = 0;
  uint64_t generation_ = 0;
  uint64_t md_frames_ = 0;
  uint64_t md_backoffs_ = 0;
  uint64_t rest_replies_ = 0;
  uint64_t rest_errors_ = 0;
  uint64_t rate_limited_ = 0;
  int64_t last_md_ns_ = 0;
  std::vector<std::string>* md_sends_ = nullptr;
  std::vector<std::string>* user_sends_ = nullptr;

  // ---- order entry, replies (adv_orders.cpp, adv_replies.cpp) ----
  friend struct RestOrderBatch<CoinbaseAdvancedVenue>;
  friend struct CoinbaseStatusFill<CoinbaseAdvancedVenue>;
  void send_new_order(const OrderCommandView& cmd, uint64_t stamp, int64_t now) noexcept;
  void send_cancel_command(const OrderCommandView& cmd) noexcept;
  // A signed POST of body to target through the test sender or the REST channel. On the
  // channel it is signed as it is written; its reply's response says whether it was.
  // target outlives the request (the venue's constant paths).
  bool post_order_request(std::string_view target, std::string_view body, RestReply reply);
  // A new order's POST of body, as post_order_request sends it; on the test sender the
  // header block goes into rest_headers_ and body is handed on as it is.
  bool post_new_order(uint64_t client_order_id, std::string_view body);
  std::string rest_headers_;  // the test sender's header block, reused from order to order
  AdvOrderBodyWriter body_writer_;  // new orders' bodies in one pass
  // The order may be working at the venue: its shadow stays, a reconcile tells.
  void order_outcome_unknown(uint64_t client_order_id, std::string_view why) noexcept;
  void ask_order_reconcile() noexcept;
  // Counts an event the ring took; one it refused asks a reconcile.
  void note_order_event(bool published, uint64_t client_order_id) noexcept;
  AdvShadowTable shadows_;
  OrderMarks marks_;
  OrderTableLatch table_latch_;
  OrderCounters orders_;
  RestSender rest_sender_;
  // A batch is open; its latency samples wait in latency_'s batch.
  uint8_t in_batch_ = 0;

  // ---- user channel, fill fetch (adv_user.cpp, adv_fills.cpp) ----
  struct UserFeedDelete {
    void operator()(AdvUserFeed* p) const noexcept;
  };
  std::unique_ptr<AdvUserFeed, UserFeedDelete> user_feed_;
  OrderIdIndex order_ids_;
  AdvBookedTrades booked_trades_;
  uint8_t user_link_ = 0;
  uint8_t user_ever_live_ = 0;
  uint8_t user_seq_seen_ = 0;
  uint64_t user_last_seq_ = 0;
  uint64_t user_frames_ = 0;
  // Set while subscribe replaces the user connection on purpose: that loss cancels nothing.
  uint8_t user_rebuilding_ = 0;
  // The reader's result and its event batch, built with the feed (about 37 KiB).
  struct UserScratch;
  struct UserScratchDelete {
    void operator()(UserScratch* p) const noexcept;
  };
  std::unique_ptr<UserScratch, UserScratchDelete> user_scratch_;
  std::vector<AdvFillRow> fill_rows_;  // one fills reply at a time, capacity kept
  // attach: the user reader's state for the symbol index of this attach.
  void build_user_feed();
  void close_user_connection() noexcept;
  bool send_user(const std::string& text) noexcept;
  void publish_user_link(uint8_t state) noexcept;
  // The events the reader wrote for one frame, onto the shadows and the engine's ring.
  void take_user_events(UserScratch& s, uint64_t t0) noexcept;
  void take_fill_checks(const UserScratch& s) noexcept;
  void take_user_control(const UserScratch& s, std::string_view frame) noexcept;
  // The fill replay runs 500 ms from now unless it is asked earlier already.
  void replay_soon() noexcept;

  // ---- reconcile (adv_reconcile.cpp) ----
  // The driver's rows of one open-orders page; the reader's error text, empty on success.
  std::string take_open_orders(std::string_view body, std::string& cursor, bool& has_next);
  // A failed page: counted, logged, and the error policy applied to a reply that came back.
  void reconcile_failed(const net::HttpResponse& r, std::string_view what,
                        std::string_view text) noexcept;
  void sweep_order_progress(std::vector<uint64_t>& open_ids) noexcept;
  void fetch_due_fills(int64_t now) noexcept;
  std::vector<AdvAccountRow> account_rows_;
  uint64_t account_pages_ = 0;
  uint64_t open_order_pages_ = 0;
  std::vector<uint64_t> open_order_ids_;
  std::vector<uint64_t> id_scratch_;  // the tick's due fetches, the sweep's slots

  // ---- kill switch (adv_kill.cpp) ----
  // The signed GET of target through the test sender or the REST channel; on_reply runs
  // as rest_request's do.
  bool cancel_all_get(const std::string& target, RestReply on_reply);
  void on_cancel_all_orders(const net::HttpResponse& r) noexcept;
  void on_cancel_all_batch(const net::HttpResponse& r) noexcept;

  // ---- fill replay (adv_replay.cpp) ----
  // The constructor's: the scheduler's name, limits, hooks and its one stream.
  void setup_replay();
  bool query_fills(const ReplayQuery& query) noexcept;
  void on_fills_page(const ReplayQuery& query, const net::HttpResponse& r) noexcept;
  bool apply_fill_row(const AdvFillRow& row) noexcept;
  // The venue order a row's fill waits for (empty: its client order is known, or none).
  std::string fill_row_order_ref(const AdvFillRow& row) const;
  bool lookup_order(const ReplayLookup& lookup) noexcept;
  void on_lookup_reply(const ReplayLookup& lookup, const net::HttpResponse& r) noexcept;

  LatencyStats latency_;
  VenueStatus status_{};
  VenueStatusBlock status_block_;
  VenueClocks clocks_;
  ReconcileDriver reconcile_{*this, marks_, [this] { return monotonic_ns(); }};
  ReplayScheduler<AdvFillRow> replay_{[this] { return monotonic_ns(); }};

  // The connections go before the feed: nothing they report may reach a feed gone.
  std::unique_ptr<AdvancedMdFeed, FeedDelete> feed_;
  std::unique_ptr<Links, LinksDelete> links_;
};

// The registry's factory of kind coinbase_advanced; throws std::invalid_argument for a
// table it cannot build.
std::unique_ptr<Venue> make_coinbase_advanced_venue(VenueId id, const VenueConfig& config,
                                                    const VenueFactoryContext& context);

}  // namespace quovix::venues::coinbase
