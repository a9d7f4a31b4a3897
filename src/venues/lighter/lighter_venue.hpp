#pragma once
// The Lighter venue: one account's connector to the Lighter perpetuals, or market data only.
// Construction parses the API private key into the signer and opens nothing;
// load_reference_data runs the blocking start-up on the session thread (each instrument's
// market with its decimals, the API key slot check and the account's next nonce); attach
// binds the engine's rings and builds the md feed; connect, subscribe, tick and disconnect
// run the md connection with its order books, tickers and trades on the venue's own thread.
// With its private side (a usable key, both indexes, not a dry run) the venue also trades:
// commands become signed transactions sent on the trade connection or POST /api/v1/sendTx,
// the account stream and the replies become events, the reconcile repairs what was
// missed, and a scheduled CancelAll and the kill switch guard the resting orders.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/config/venue_kinds.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "quovix/venues/keys/key_floor.hpp"
#include "quovix/venues/lighter/lighter_config.hpp"
#include "quovix/venues/lighter/lighter_kind.hpp"
#include "quovix/venues/lighter/lighter_signer.hpp"
#include "quovix/venues/links/ws_link_forward.hpp"
#include "quovix/venues/orders/order_marks.hpp"
#include "quovix/venues/orders/shared_rate.hpp"
#include "quovix/venues/reconcile_driver.hpp"
#include "quovix/venues/status/latency_stats.hpp"
#include "quovix/venues/status/venue_clocks.hpp"
#include "quovix/venues/status/venue_status.hpp"
#include "quovix/venues/venue.hpp"
#include "quovix/venues/venue_lifecycle.hpp"
#include "venues/lighter/lighter_tx.hpp"
#include "venues/lighter/order_shadows.hpp"

#include <functional>

namespace quovix::net {
class Reactor;
struct HttpResponse;
}  // namespace quovix::net

namespace quovix::venues {
class RestChannel;
class OrderWire;
}  // namespace quovix::venues

namespace quovix::venues::lighter {

class LighterMdFeed;

inline constexpr uint32_t kLtInstruments = 256;

// One instrument's market at the venue: its index and the decimals of its integers.
struct MarketSlot {
  uint32_t market_index = 0;
  int32_t size_decimals = 0;
  int32_t price_decimals = 0;
  uint8_t known = 0;
};
static_assert(sizeof(MarketSlot) == 16);

class LighterVenue final : public Venue, public ReconcileHooks, public VenueLifecycle {
 public:
  using Clock = VenueClocks::Clock;

  // Parses config.private_key into the signer and wipes the text; a key it refuses leaves
  // the venue without its private side (signer().key_error() says why).
  LighterVenue(VenueId id, LighterVenueConfig config, RandomSource random = {});
  ~LighterVenue() override;

  LighterVenue(const LighterVenue&) = delete;
  LighterVenue& operator=(const LighterVenue&) = delete;

  static void* operator new(std::size_t size) {
    return ::operator new (size, std::align_val_t{64});
  }
  static void operator delete(void* p) noexcept { ::operator delete (p, std::align_val_t{64}); }

  // ---- Venue (lighter_venue.cpp unless noted) ----
  VenueId id() const noexcept override { return venue_id_; }
  std::string_view name() const noexcept override { return config_.name; }
  VenueReadiness readiness() const noexcept override;
  bool start_refused() const noexcept override { return start_refused_ != 0; }
  VenueOutcome<Nothing> load_reference_data(InstrumentTable& instruments) override;  // lt_reference
  void attach(const InstrumentIndex* symbols, InstrumentTable* instruments, RingWriter* market_data,
              RingWriter* order_events, MsgRing* orders) override;
  void connect(net::Reactor& reactor) override;                             // lt_connections
  void disconnect() override;                                               // lt_connections
  void subscribe(const uint32_t* instruments, std::size_t count) override;  // lt_md
  void tick(int64_t now) override;                                          // lt_tick
  void drain_commands() override;                                           // lt_orders
  void send_commands(const OrderCommand* const* commands, uint32_t count) override;  // lt_orders
  void resync_books() override;                                                      // lt_md
  void request_reconcile() override;                                                 // lt_reconcile
  void refresh_balances() override;                                                  // lt_reconcile
  bool cancel_all() override;                                                        // lt_kill
  VenueStatus read_status() const noexcept override { return status_block_.read(); }
  // No replay here: the account channels' resubscription brings the trades a lost
  // session missed. While the channel is down after it was live, the venue time (ms) of
  // its loss, so that a stop then records the window (lt_private).
  int64_t owed_replay_from() const noexcept override { return private_lost_ms_; }

  // ReconcileHooks (lt_reconcile.cpp); the venue has no fill audit.
  bool fetch_snapshot(uint64_t round) override;
  bool fetch_balances(uint64_t round) override;
  bool audit_fills() override { return false; }
  void list_shadows(std::vector<ShadowRef>& out) override;
  void drop_shadow(uint64_t client_order_id) override;

  // ---- key, account and markets ----
  const LighterVenueConfig& config() const noexcept { return config_; }
  const LighterSigner& signer() const noexcept { return signer_; }
  // Trades: not a dry run, a usable key and both indexes known.
  bool private_side() const noexcept { return private_side_; }
  const MarketSlot& market(uint32_t instrument) const noexcept {
    return market_slots_[instrument & (kLtInstruments - 1)];
  }
  const std::string& market_symbol(uint32_t instrument) const noexcept {
    return market_symbols_[instrument & (kLtInstruments - 1)];
  }
  // Instrument id by market index, -1 for none.
  const std::vector<int32_t>& market_instruments() const noexcept { return market_instruments_; }
  // The account's next transaction nonce, -1 while unknown.
  int64_t next_nonce() const noexcept { return next_nonce_ref().load(std::memory_order_acquire); }
  // The slot's nonce floor file; empty while the venue counts in memory.
  std::string_view nonce_floor_path() const noexcept {
    return nonce_floor_ ? std::string_view(nonce_floor_->path()) : std::string_view();
  }
  SharedRate& rate() noexcept { return rate_; }
  int64_t dead_mans_window_ms() const noexcept { return dms_window_ms_; }
  int64_t dead_mans_refresh_ns() const noexcept { return dms_refresh_ns_; }

  // ---- state ----
  bool connected() const noexcept { return connected_ != 0; }
  uint64_t tick_timer() const noexcept { return tick_timer_; }
  RestChannel* rest_channel() noexcept { return rest_.get(); }
  // Stages the figures and publishes the status block and the rate status (lt_tick).
  void publish_status() noexcept;
  // Tests: the wall clock (ms) and the monotonic clock (ns) the venue reads.
  void set_clocks_for_test(Clock wall_ms, Clock monotonic_ns);
  int64_t wall_ms() const noexcept { return clocks_.wall_ms(); }
  int64_t monotonic_ns() const noexcept { return clocks_.monotonic_ns(); }

  // ---- shared state and steps of the trading side (lighter_venue.cpp unless noted) ----
  OrderShadowTable& shadows() noexcept { return shadows_; }
  const OrderShadowTable& shadows() const noexcept { return shadows_; }
  AliasTable& aliases() noexcept { return aliases_; }
  OrderMarks& marks() noexcept { return marks_; }
  ReconcileDriver& reconcile_driver() noexcept { return reconcile_; }
  RingWriter* event_writer() noexcept { return event_writer_; }
  // The pending slot of a request id (its low 10 bits).
  Pending& pending_slot(uint64_t request_id) noexcept {
    return pending_[request_id & (kPendingSlots - 1)];
  }
  // The next request id (from 1; never 0).
  uint64_t take_request_id() noexcept;
  // Frees every slot in use; the count freed.
  uint32_t free_pending() noexcept;
  // The volume quota remaining as the last sendtx reply said, -1 while unknown.
  int64_t volume_quota() const noexcept { return volume_quota_; }
  void set_volume_quota(int64_t v) noexcept { volume_quota_ = v; }
  // Takes the next nonce in one compare-exchange: false (nothing taken) while it is
  // unknown. The header then carries AccountIndex, ApiKeyIndex, ExpiredAt (wall ms +
  // 599,000), the Nonce and, with skip_nonce, the attribute 4 = 1.
  bool make_tx_header(TxHeader& out) noexcept;
  // Installs a nonce the venue reported (nextNonce), by compare-exchange only: over -1 or a
  // smaller count; without skip_nonce also a smaller answer, but only over asked_at, the
  // count when the question was asked (-1: none).
  void install_nonce(int64_t nonce, int64_t asked_at = -1) noexcept;
  // Tests: the next nonce as start-up would have read it.
  void set_next_nonce_for_test(int64_t nonce) noexcept { next_nonce_ref().store(nonce); }
  // Start-up: the venue's next nonce for the slot. With a state directory the slot's floor
  // takes it (the larger of the two) and the venue counts from the floor from then on.
  // Throws std::runtime_error naming the floor file, also when the floor is further ahead
  // of the venue's count than any session can have sent.
  void adopt_next_nonce(int64_t next);
  // The tick's look at the slot's floor file.
  void watch_nonce_floor() noexcept;
  // A reconcile round asked from a path that must not throw.
  void ask_reconcile(uint8_t reason = kReconcileOrdinary) noexcept;
  // Posts one event of the trading side: the mark settled, pushed to the order-event ring,
  // counted; a refused push counts a drop, logs ERROR and asks a reconcile.
  bool post_event(const uint8_t* event, std::size_t length) noexcept;
  // Set once by a fatal venue error: new orders and replaces are refused ("venue fatal"),
  // cancels still go; ERROR "{}: fatal venue error ({}); order entry disabled" and one
  // kill request with VenueFatal.
  void fatal_venue_error(std::string_view text) noexcept;
  bool fatal() const noexcept { return fatal_ != 0; }
  VenueFatalLatch& fatal_report() noexcept { return fatal_report_; }
  // The signer's pool belongs to the venue thread; the kill switch signs fresh.
  LighterSigner& signer_mut() noexcept { return signer_; }
  // A REST GET of target under rest_url, with "Authorization: <token>" when
  // authenticated; the callback gets (no transport error, body) on the venue thread, and
  // never once the venue is gone. False when there is no REST channel or it refused.
  using GetReply = std::function<void(bool ok, std::string_view body)>;
  bool get(std::string_view target, bool authenticated, GetReply on_reply);
  // A REST request through the test's sender when set, else the channel.
  bool send_rest(std::string_view method, std::string_view target, std::string_view headers,
                 std::string_view body, std::function<void(const net::HttpResponse&)> reply);
  using RestSender = std::function<bool(std::string_view method, std::string_view target,
                                        std::string_view headers, std::string_view body,
                                        std::function<void(const net::HttpResponse&)> reply)>;
  void set_rest_sender_for_test(RestSender sender) { rest_sender_ = std::move(sender); }
  bool has_rest_road() const noexcept {
    return rest_ != nullptr || static_cast<bool>(rest_sender_);
  }
  // The account channel's auth token, renewed when none is held or the current second has
  // reached its deadline minus half of auth_ttl_s; empty when it cannot be signed.
  const std::string& current_auth_token() noexcept;
  void drop_auth_token() noexcept;
  uint64_t rest_replies() const noexcept { return rest_replies_; }
  uint64_t rest_failures() const noexcept { return rest_failures_; }
  struct TradeCounters {
    uint64_t events_published = 0;
    uint64_t events_dropped = 0;  // refused by the order-event ring
    uint64_t unknown_outcomes = 0;
    uint64_t reconcile_asks = 0;
  };
  TradeCounters& trade_counters() noexcept { return trade_counters_; }

  // ---- order entry, submission and replies, kill switch (lt_orders.cpp, lt_replies.cpp,
  // lt_trade.cpp, lt_kill.cpp; state in lt_order_side.hpp) ----
  struct OrderSide;
  OrderSide& order_side() noexcept { return *order_side_; }
  void ack_shadow(uint64_t client_order_id, OrderShadow& shadow, int64_t venue_time_ns) noexcept;
  void finish_order(uint64_t client_order_id, OrderShadow& shadow) noexcept;
  void erase_shadow(uint64_t client_order_id) noexcept;
  void fail_unsent(const Entry& entry, std::string_view text) noexcept;
  // The tx_info text of a signed CancelAll (TimeInForce 0 now, 1 scheduled at time ms, 2
  // abort), empty when it cannot be built; fresh: signed with a nonce of its own (any
  // thread), else from the pool (venue thread).
  std::string make_cancel_all_tx(uint8_t time_in_force, int64_t time_ms, bool fresh);
  // Every order cancelled over REST, not waiting (the trade link's loss).
  void cancel_all_async() noexcept;
  // One nextNonce query, unless one is in flight.
  void refresh_nonce() noexcept;
  void on_trade_state(uint8_t connection_state) noexcept;
  void on_trade_text(std::string_view frame, int64_t recv_ns) noexcept;
  // The trade connection has no open step: it is Live once upgraded.
  using TradeHandler =
      WsLinkForward<LighterVenue, &LighterVenue::on_trade_state, kNoStep,
                    &LighterVenue::on_trade_text>;
  uint8_t trade_link() const noexcept { return trade_link_; }
  bool trade_up() const noexcept { return trade_link_ == 2 || trade_link_ == 3; }
  // One text frame on the trade connection's sending session; false when not sent.
  bool send_trade(const char* data, std::size_t len) noexcept;
  // Tests: the trade connection's corked wire instead of the connection's (null: none).
  void set_trade_wire_for_test(OrderWire* wire) noexcept { trade_wire_ = wire; }
  void set_trade_link_for_test(uint8_t link) noexcept { trade_link_ = link; }

  // ---- the account stream (lt_private.cpp; state in lt_private_side.hpp) ----
  struct PrivateSide;
  PrivateSide& private_stream() noexcept { return *private_stream_; }
  void on_private_state(uint8_t connection_state) noexcept;
  void on_private_open() noexcept;
  void on_private_text(std::string_view frame, int64_t recv_ns) noexcept;
  // The account stream stays subscribing until its channels are confirmed (the handler marks
  // the session live).
  using PrivateHandler =
      WsLinkForward<LighterVenue, &LighterVenue::on_private_state, &LighterVenue::on_private_open,
                    &LighterVenue::on_private_text>;
  uint8_t private_link() const noexcept { return private_link_; }
  bool send_private(const char* data, std::size_t len) noexcept;
  void set_private_link_for_test(uint8_t link) noexcept { private_link_ = link; }

  // ---- scheduled cancel, order watch, latency log (lt_guard.cpp; state in
  // lt_guard_side.hpp) ----
  struct GuardSide;
  GuardSide& guard_side() noexcept { return *guard_side_; }
  // The sendtx reply of a scheduled CancelAll of that generation (either road).
  void on_schedule_cancel_reply(uint32_t generation, bool accepted, int64_t code,
                                std::string_view message) noexcept;
  // disconnect's abort of a scheduled cancel that was sent (blocking), and its state reset.
  void stop_scheduled_cancel() noexcept;

  // ---- md connection and feed (lt_md.cpp) ----
  struct Links;  // lt_links.hpp
  // The md connection's reports, open step and frames; public so that tests drive them as
  // the connection would.
  void on_md_state(uint8_t connection_state) noexcept;
  void on_md_open() noexcept;
  void on_md_text(std::string_view frame, int64_t recv_ns) noexcept;
  using MdHandler =
      WsLinkForward<LighterVenue, &LighterVenue::on_md_state, &LighterVenue::on_md_open,
                    &LighterVenue::on_md_text>;
  static void resubscribe_thunk(void* venue, uint32_t instrument) noexcept;
  void resubscribe_book(uint32_t instrument) noexcept;
  LighterMdFeed* md_feed() noexcept { return md_.get(); }
  const std::vector<uint32_t>& subscribed() const noexcept { return subscribed_; }
  // 0 Disconnected, 1 Connecting, 2 Live, 3 Stale.
  uint8_t md_link() const noexcept;
  uint64_t md_send_failures() const noexcept;
  bool md_connection_exists() const noexcept;
  // Tests: every md text the venue sent or tried to send, in order.
  void record_md_sends_for_test(std::vector<std::string>* sink) noexcept { md_sends_ = sink; }
  // Tests: connected without connect (no reactor, no connections).
  void set_connected_for_test(bool on) noexcept { connected_ = on ? 1 : 0; }
  // Tests: an instrument's market as start-up would have bound it.
  void set_market_for_test(uint32_t instrument, MarketSlot slot, std::string symbol);

 private:
  struct LinksDelete {
    void operator()(Links* p) const noexcept;
  };
  struct MdFeedDelete {
    void operator()(LighterMdFeed* p) const noexcept;
  };
  // The sides are nested, so their (static) member functions reach every private member;
  // each side's state and helpers are declared in its own header.
  struct SideDelete {
    void operator()(OrderSide* p) const noexcept;
    void operator()(PrivateSide* p) const noexcept;
    void operator()(GuardSide* p) const noexcept;
  };
  Links& links();
  void open_md_connection();
  void close_md_connection() noexcept;
  bool send_md(const char* data, std::size_t len) noexcept;
  void arm_tick() noexcept;
  void send_pings(int64_t now) noexcept;
  void flush_recorders() noexcept;
  // The private and trade connections, built but not started (connect starts them).
  void open_account_connections();
  void close_account_connections() noexcept;
  void bind_market(uint32_t instrument, const MarketSlot& slot, std::string symbol);

  VenueId venue_id_;
  LighterVenueConfig config_;
  LighterSigner signer_;
  bool private_side_ = false;
  std::array<MarketSlot, kLtInstruments> market_slots_{};
  std::array<std::string, kLtInstruments> market_symbols_{};
  std::vector<int32_t> market_instruments_;
  // The slot's next transaction nonce, -1 while unknown: this word until start-up has read
  // the venue's, then, with a state directory, the floor word every venue and process on
  // the slot takes from (the venue remembers a used nonce longer than a process lives).
  std::atomic_ref<int64_t> next_nonce_ref() const noexcept {
    return std::atomic_ref<int64_t>(*next_nonce_word_);
  }
  alignas(8) int64_t own_next_nonce_ = -1;
  int64_t* next_nonce_word_ = &own_next_nonce_;
  std::unique_ptr<KeyFloor> nonce_floor_;
  std::unique_ptr<RestChannel> rest_;
  SharedRate rate_;
  std::vector<uint32_t> subscribed_;
  uint8_t start_refused_ = 0;
  int64_t dms_window_ms_ = 0;
  int64_t dms_refresh_ns_ = 0;
  int64_t last_ping_ns_ = 0;
  uint64_t rest_replies_ = 0;
  uint64_t rest_failures_ = 0;
  std::vector<std::string>* md_sends_ = nullptr;
  LatencyStats latency_;
  VenueStatus status_{};
  VenueStatusBlock status_block_;
  VenueClocks clocks_;
  OrderMarks marks_;
  ReconcileDriver reconcile_{*this, marks_, [this] { return monotonic_ns(); }};

  // ---- trading side ----
  OrderShadowTable shadows_;
  AliasTable aliases_;
  std::unique_ptr<Pending[]> pending_;
  uint64_t next_request_id_ = 1;
  int64_t volume_quota_ = -1;
  uint8_t fatal_ = 0;
  VenueFatalLatch fatal_report_;
  TradeCounters trade_counters_;
  std::string auth_token_;
  int64_t auth_deadline_s_ = 0;
  int64_t private_started_ns_ = 0;
  uint8_t private_link_ = 0;
  uint8_t private_ever_live_ = 0;
  int64_t private_lost_ms_ = 0;  // the loss of a live account channel, until it is back
  uint8_t trade_link_ = 0;
  uint8_t trade_ever_live_ = 0;
  OrderWire* trade_wire_ = nullptr;  // the trade connection's, or a test's
  RestSender rest_sender_;
  std::unique_ptr<OrderSide, SideDelete> order_side_;
  std::unique_ptr<PrivateSide, SideDelete> private_stream_;
  std::unique_ptr<GuardSide, SideDelete> guard_side_;

  // The connections go before the feed: nothing they report may reach a feed gone.
  std::unique_ptr<LighterMdFeed, MdFeedDelete> md_;
  std::unique_ptr<Links, LinksDelete> links_;
};

// The registry's factory of kind lighter; throws std::invalid_argument for a table it cannot
// build.
std::unique_ptr<Venue> make_lighter_venue(VenueId id, const VenueConfig& config,
                                          const VenueFactoryContext& context);

}  // namespace quovix::venues::lighter
