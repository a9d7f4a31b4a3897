#pragma once
// The Hyperliquid venue: one account's connector for the perpetuals of the venue's main dex
// and of builder-deployed dexes. Construction parses the signing key and opens nothing;
// load_reference_data runs the blocking start-up on the session thread (each coin's asset
// id, szDecimals, tick and lot, the agent check, the address budget); attach binds the
// engine's rings and builds the md feed; connect, subscribe, tick and disconnect run the md
// connection with its l2Book snapshots, bbo and trades on the venue's own thread. With a
// key and not in a dry run the venue also trades: commands become signed actions posted on
// the trade connection or POST /exchange, the user channels of the private connection and
// the replies become events, the reconcile and the fill replay repair what was missed, and
// scheduleCancel and the kill switch guard the resting orders.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/config/venue_kinds.hpp"
#include "quovix/core/reasons.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "quovix/venues/hyperliquid/hl_config.hpp"
#include "quovix/venues/hyperliquid/hyperliquid_kind.hpp"
#include "quovix/venues/links/ws_link_forward.hpp"
#include "quovix/venues/orders/order_marks.hpp"
#include "quovix/venues/orders/shared_rate.hpp"
#include "quovix/venues/reconcile_driver.hpp"
#include "quovix/venues/replay/replay_rows.hpp"
#include "quovix/venues/status/latency_stats.hpp"
#include "quovix/venues/status/venue_clocks.hpp"
#include "quovix/venues/status/venue_status.hpp"
#include "quovix/venues/venue.hpp"
#include "quovix/venues/venue_lifecycle.hpp"
#include "venues/hyperliquid/account_replies.hpp"
#include "venues/hyperliquid/actions.hpp"
#include "venues/hyperliquid/order_shadows.hpp"
#include "venues/hyperliquid/signing.hpp"

namespace quovix::net {
class Reactor;
struct HttpResponse;
}  // namespace quovix::net

namespace quovix::venues {
class RestChannel;
class OrderWire;
}  // namespace quovix::venues

namespace quovix::venues::hyperliquid {

class HlMdFeed;

inline constexpr uint32_t kHlInstruments = 256;

// The account's request budget as userRateLimit last gave it.
struct AddressBudget {
  int64_t limit = 0;  // nRequestsCap + nRequestsSurplus
  int64_t used = 0;
  bool known = false;
};

// Action entries per signed action, and WebSocket posts in flight.
inline constexpr uint32_t kMaxActionEntries = 40;
inline constexpr uint32_t kPostSlots = 256;

class HyperliquidVenue final : public Venue, public ReconcileHooks, public VenueLifecycle {
 public:
  using Clock = VenueClocks::Clock;

  // Parses and then wipes config.api_secret; a key it refuses leaves the venue without
  // one (key_error says why).
  HyperliquidVenue(VenueId id, HyperliquidVenueConfig config);
  ~HyperliquidVenue() override;

  static void* operator new(std::size_t size) {
    return ::operator new (size, std::align_val_t{64});
  }
  static void operator delete(void* p) noexcept { ::operator delete (p, std::align_val_t{64}); }

  // ---- Venue (hyperliquid_venue.cpp unless noted) ----
  VenueId id() const noexcept override { return venue_id_; }
  std::string_view name() const noexcept override { return config_.name; }
  VenueReadiness readiness() const noexcept override;
  bool start_refused() const noexcept override { return start_refused_ != 0; }
  VenueOutcome<Nothing> load_reference_data(InstrumentTable& instruments) override;  // hl_reference
  void attach(const InstrumentIndex* symbols, InstrumentTable* instruments, RingWriter* market_data,
              RingWriter* order_events, MsgRing* orders) override;
  void connect(net::Reactor& reactor) override;        // hl_connections
  void disconnect() override;                          // hl_connections
  void subscribe(const uint32_t* instruments, std::size_t count) override;  // hl_md
  void tick(int64_t now) override;                     // hl_tick
  void drain_commands() override;                                                    // hl_orders
  void send_commands(const OrderCommand* const* commands, uint32_t count) override;  // hl_orders
  void resync_books() override;  // hl_md
  void request_reconcile() override;                                       // hl_reconcile
  bool replay_fills(int64_t since) override;                               // hl_replay
  void seed_replay(int64_t start, std::vector<std::string> ids) override;  // hl_replay
  bool cancel_all() override;                                              // hl_kill
  VenueStatus read_status() const noexcept override { return status_block_.read(); }

  // ReconcileHooks (hl_reconcile.cpp; audit_fills hl_replay.cpp).
  bool fetch_snapshot(uint64_t round) override;
  bool fetch_balances(uint64_t round) override;
  bool audit_fills() override;
  void list_shadows(std::vector<ShadowRef>& out) override;
  void drop_shadow(uint64_t client_order_id) override;

  // ---- key and account ----
  const HyperliquidVenueConfig& config() const noexcept { return config_; }
  bool has_key() const noexcept { return key_ != nullptr; }
  // "0x" and 40 lower-case hex digits; empty without a key.
  const std::string& signer_address() const noexcept { return signer_address_; }
  // Why the configured key was refused; empty when it was usable or none was given.
  const std::string& key_error() const noexcept { return key_error_; }
  // What the start refuses for a refused key when orders would go out; empty otherwise.
  std::string key_refusal() const;  // hl_reference
  const ActionSigner& signer() const noexcept { return signer_; }
  // Not a dry run and a usable key: orders would go out.
  bool may_trade() const noexcept { return !config_.dry_run && key_ != nullptr; }
  const AddressBudget& address_budget() const noexcept { return budget_; }
  // Per instrument index, from the reference data.
  const AssetEntry& asset(uint32_t instrument) const noexcept { return assets_[instrument & 255]; }
  const std::string& coin(uint32_t instrument) const noexcept { return coins_[instrument & 255]; }
  // The dexes of the subscribed coins in order of first appearance; "" is the main dex.
  const std::vector<std::string>& dex_list() const noexcept { return dexes_; }
  SharedRate& rate() noexcept { return rate_; }
  int64_t dead_mans_window_ms() const noexcept { return dms_window_ms_; }
  int64_t dead_mans_refresh_ns() const noexcept { return dms_refresh_ns_; }

  // ---- /info on the venue thread (hl_connections.cpp) ----
  // ok: a 2xx answer; otherwise the body as received of a failure or another status. The
  // callback does not run once the venue is gone.
  using InfoReply = std::function<void(bool ok, std::string_view body)>;
  // POST /info with body on the REST channel; false when there is no channel or it refused.
  bool info(std::string_view body, InfoReply on_reply);
  uint64_t rest_replies() const noexcept { return rest_replies_; }
  uint64_t rest_failures() const noexcept { return rest_failures_; }

  // ---- state ----
  bool connected() const noexcept { return connected_ != 0; }
  uint64_t tick_timer() const noexcept { return tick_timer_; }
  RestChannel* rest_channel() noexcept { return rest_.get(); }
  const std::shared_ptr<int>& alive_token() const noexcept { return alive_; }
  // Stages the figures and publishes the status block.
  void publish_status() noexcept;
  // Tests: the wall clock (ms) and the monotonic clock (ns) the venue reads.
  void set_clocks_for_test(Clock wall_ms, Clock monotonic_ns);
  int64_t wall_ms() const noexcept { return clocks_.wall_ms(); }
  int64_t monotonic_ns() const noexcept { return clocks_.monotonic_ns(); }

  // ---- shared state of the trading side (hyperliquid_venue.cpp) ----
  // One entry of a signed action: kind 0 order, 1 cancel, 2 modify; second_id is a
  // modify's replaced client order id.
  struct Entry {
    uint8_t kind = 0;
    uint32_t instrument = 0xffffffffu;
    uint64_t client_order_id = 0;
    uint64_t second_id = 0;
  };
  // One outstanding action: a post table slot (post id 0: free) or a REST request's record.
  struct Pending {
    uint64_t post_id = 0;
    ActionKind kind = ActionKind::Order;
    uint32_t count = 0;
    int64_t sent_ns = 0;  // monotonic, when send_action started
    Entry entries[kMaxActionEntries];
  };
  // The post table: the slot of a post id is its low 8 bits.
  Pending& post_slot(uint64_t post_id) noexcept { return posts_[post_id & (kPostSlots - 1)]; }
  // Frees every slot in use; the count freed.
  uint32_t free_posts() noexcept;
  OrderShadowTable& shadows() noexcept { return shadows_; }
  const OrderShadowTable& shadows() const noexcept { return shadows_; }
  OrderMarks& marks() noexcept { return marks_; }
  ReconcileDriver& reconcile_driver() noexcept { return reconcile_; }
  ReplayScheduler<FillRow>& fill_replay() noexcept { return replay_; }
  // A reconcile round asked from a path that must not throw.
  void ask_reconcile(uint8_t reason = kReconcileOrdinary) noexcept;
  // Posts one event of the trading side: the mark settled, pushed to the order-event ring,
  // counted; a refused push counts a drop, logs ERROR and asks a reconcile.
  bool post_event(const uint8_t* event, std::size_t length) noexcept;
  // One refusal: a cancel as a cancel reject (type 8), anything else as a reject (type 6),
  // the text cut to 40 bytes; the mark answered and the event counted.
  void publish_refusal(bool cancel, uint32_t instrument, uint64_t client_order_id,
                       RejectReason reason, std::string_view text) noexcept;
  // Stages the trading side's figures into status_ (publish_status calls it).
  void stage_trading_status() noexcept;
  // An order or modify whose fate the venue did not tell: shadow kept, mark answered,
  // WARN, a reconcile asked.
  void order_outcome_unknown(uint64_t client_order_id, std::string_view why) noexcept;
  // A cancel the venue may have carried out: no event (the order's shadow and mark stay),
  // WARN, a reconcile asked.
  void cancel_outcome_unknown(uint64_t client_order_id, std::string_view why) noexcept;
  // Set by a fatal venue error: new orders and modifies are refused, cancels still go.
  bool fatal() const noexcept { return fatal_ != 0; }
  VenueFatalLatch& fatal_report() noexcept { return fatal_report_; }
  RingWriter* event_writer() noexcept { return event_writer_; }
  struct TradeCounters {
    uint64_t events_published = 0;
    uint64_t events_dropped = 0;  // refused by the order-event ring
    uint64_t unknown_outcomes = 0;
    uint64_t reconcile_asks = 0;
  };
  TradeCounters& trade_counters() noexcept { return trade_counters_; }
  const TradeCounters& trade_counters() const noexcept { return trade_counters_; }
  // Tests: the fatal latch as an error would set it.
  void set_fatal_for_test(bool on) noexcept { fatal_ = on ? 1 : 0; }
  void set_address_budget_for_test(AddressBudget b) noexcept { budget_ = b; }
  AddressBudget& address_budget_mut() noexcept { return budget_; }

  // ---- order entry and dispatch (hl_orders.cpp, hl_dispatch.cpp) ----
  struct OrderSide;  // hl_order_side.hpp
  OrderSide& order_side() noexcept { return *order_side_; }
  // (hyperliquid_venue.cpp) Refuses entries of a sent or unsendable action: a cancel as a cancel reject (type 8),
  // anything else as a reject (type 6) with its shadow erased; marks answered.
  void reject_entries(std::span<const Entry> entries, RejectReason reason,
                      std::string_view text) noexcept;
  // Tests: the trade connection's corked wire instead of the connection's (null: none).
  void set_trade_wire_for_test(venues::OrderWire* wire) noexcept { trade_wire_ = wire; }
  // Tests: where REST requests go instead of the channel (false refuses the request).
  using RestSender = std::function<bool(std::string_view method, std::string_view target,
                                        std::string_view headers, std::string_view body,
                                        std::function<void(const net::HttpResponse&)> reply)>;
  void set_rest_sender_for_test(RestSender sender) { rest_sender_ = std::move(sender); }
  // A REST request: the test sender, else the channel. False when refused or neither.
  bool send_rest(std::string_view method, std::string_view target, std::string_view headers,
                 std::string_view body, std::function<void(const net::HttpResponse&)> reply);
  bool has_rest_road() const noexcept {
    return rest_ != nullptr || static_cast<bool>(rest_sender_);
  }

  // ---- trade frames, action replies, budget and venue errors (hl_replies.cpp,
  // hl_budget.cpp) ----
  struct ReplySide;  // hl_reply_side.hpp
  ReplySide& reply_side() noexcept { return *reply_side_; }
  void on_trade_text(std::string_view frame, int64_t recv_ns) noexcept;
  // The answer to a POST /exchange of pending (counted here); written: the request reached
  // the wire, so a transport failure leaves its orders' fate to a reconcile instead of
  // refusing them.
  void on_exchange_reply(const Pending& pending, const net::HttpResponse& response,
                         bool written = true) noexcept;
  // One venue error's reaction by its class byte.
  void on_venue_error(uint8_t error_class, std::string_view text) noexcept;
  // One userRateLimit query, unless one is in flight.
  void refresh_rate_limit() noexcept;

  // ---- the private connection and its events (hl_private.cpp) ----
  struct PrivateSide;  // hl_private_side.hpp
  PrivateSide& private_side() noexcept { return *private_side_; }
  void on_private_state(uint8_t connection_state) noexcept;
  void on_private_open() noexcept;
  void on_private_text(std::string_view frame, int64_t recv_ns) noexcept;
  // The private connection stays subscribing until its three user channels are confirmed.
  using PrivateHandler =
      WsLinkForward<HyperliquidVenue, &HyperliquidVenue::on_private_state,
                    &HyperliquidVenue::on_private_open, &HyperliquidVenue::on_private_text>;
  void subscribe_user_channels() noexcept;
  // 0 Disconnected, 1 Connecting, 2 Live, 3 Stale.
  uint8_t private_link() const noexcept { return private_link_; }
  bool private_up() const noexcept { return private_link_ == 2 || private_link_ == 3; }
  // Tests: every text the private connection sent or tried to send.
  void record_private_sends_for_test(std::vector<std::string>* sink) noexcept {
    private_sends_ = sink;
  }
  // Tests: the private link state as the connection would have set it.
  void set_private_link_for_test(uint8_t link) noexcept { private_link_ = link; }

  // ---- reconcile and fill replay (hl_reconcile.cpp, hl_replay.cpp) ----
  struct AccountSide;  // hl_account_side.hpp
  AccountSide& account_side() noexcept { return *account_side_; }

  // ---- scheduled cancel, kill switch (hl_schedule.cpp, hl_kill.cpp) ----
  struct GuardSide;  // hl_guard_side.hpp
  GuardSide& guard_side() noexcept { return *guard_side_; }
  // The trade link's loss: every open order of each dex cancelled, asynchronously.
  void cancel_all_async() noexcept;
  // disconnect's removal of an armed scheduleCancel (blocking) and its state reset.
  void stop_scheduled_cancel() noexcept;

  // ---- the trade connection (hl_connections.cpp) ----
  void on_trade_state(uint8_t connection_state) noexcept;
  // The trade connection has no open step: it is Live once upgraded.
  using TradeHandler =
      WsLinkForward<HyperliquidVenue, &HyperliquidVenue::on_trade_state, kNoStep,
                    &HyperliquidVenue::on_trade_text>;
  uint8_t trade_link() const noexcept { return trade_link_; }
  bool trade_up() const noexcept { return trade_link_ == 2 || trade_link_ == 3; }
  // Tests: the trade link state as the connection would have set it.
  void set_trade_link_for_test(uint8_t link) noexcept { trade_link_ = link; }
  // Cork and uncork the trade connection's session for one batch; uncork: 0 written (or
  // nothing corked), 1 not written, 2 cut in its flush (kBatch*).
  void cork_trade() noexcept;
  uint8_t uncork_trade() noexcept;
  // One text frame on the trade connection's sending session; false when not sent.
  bool send_trade(const char* data, std::size_t len) noexcept;
  // The trade connection can carry a post: link Live or Stale and a wire.
  bool trade_postable() const noexcept;

  // ---- md connection and feed (hl_md.cpp) ----
  struct Links;  // hl_links.hpp
  Links* links_if_any() noexcept { return links_.get(); }
  // (Re)builds the md connection for ws_url, not started.
  void open_md_connection();
  // The md connection's reports, open step and frames (64 readable bytes follow every
  // frame); public so that tests drive them as the connection would.
  void on_md_state(uint8_t connection_state) noexcept;
  void on_md_open() noexcept;
  void on_md_text(std::string_view frame, int64_t recv_ns) noexcept;
  using MdHandler =
      WsLinkForward<HyperliquidVenue, &HyperliquidVenue::on_md_state, &HyperliquidVenue::on_md_open,
                    &HyperliquidVenue::on_md_text>;
  static void resubscribe_thunk(void* venue, uint32_t instrument) noexcept;
  void resubscribe_book(uint32_t instrument) noexcept;
  HlMdFeed* md_feed() noexcept { return md_.get(); }
  const std::vector<uint32_t>& subscribed() const noexcept { return subscribed_; }
  // 0 Disconnected, 1 Connecting, 2 Live, 3 Stale.
  uint8_t md_link() const noexcept { return md_link_; }
  uint64_t md_malformed() const noexcept { return md_malformed_; }
  uint64_t md_backoffs() const noexcept { return md_backoffs_; }
  uint64_t md_send_failures() const noexcept;
  bool md_connection_exists() const noexcept;
  // Tests: every md text the venue sent or tried to send, in order.
  void record_md_sends_for_test(std::vector<std::string>* sink) noexcept { md_sends_ = sink; }
  // Tests: connected without connect (no reactor, no connections).
  void set_connected_for_test(bool on) noexcept { connected_ = on ? 1 : 0; }
  // Tests: an instrument's reference data as start-up would have read it.
  void set_asset_for_test(uint32_t instrument, AssetEntry asset, std::string coin) {
    assets_[instrument & 255] = asset;
    coins_[instrument & 255] = std::move(coin);
  }

 private:
  struct LinksDelete {
    void operator()(Links* p) const noexcept;
  };
  struct MdFeedDelete {
    void operator()(HlMdFeed* p) const noexcept;
  };
  // The sides are nested, so their (static) member functions reach every private member;
  // each side's state and helpers are declared in its own header.
  struct SideDelete {
    void operator()(OrderSide* p) const noexcept;
    void operator()(ReplySide* p) const noexcept;
    void operator()(PrivateSide* p) const noexcept;
    void operator()(AccountSide* p) const noexcept;
    void operator()(GuardSide* p) const noexcept;
  };
  Links& links();
  void close_md_connection() noexcept;
  bool send_md(const char* data, std::size_t len) noexcept;
  void arm_tick() noexcept;
  void send_pings(int64_t now) noexcept;
  void flush_recorders() noexcept;
  void open_account_connections();
  void close_account_connections() noexcept;
  // subscribe's coin of an instrument: the reference data's, else its symbol under dex.
  std::string coin_of(uint32_t instrument) const;

  VenueId venue_id_;
  HyperliquidVenueConfig config_;
  SigningKeyPtr key_;
  std::string signer_address_;
  std::string key_error_;
  ActionSigner signer_;
  std::array<AssetEntry, kHlInstruments> assets_{};
  std::array<std::string, kHlInstruments> coins_{};
  std::vector<std::string> dexes_;
  std::unique_ptr<RestChannel> rest_;
  SharedRate rate_;
  AddressBudget budget_;
  std::vector<uint32_t> subscribed_;
  uint8_t start_refused_ = 0;
  uint8_t md_link_ = 0;
  int64_t dms_window_ms_ = 0;
  int64_t dms_refresh_ns_ = 0;
  int64_t last_ping_ns_ = 0;
  int64_t last_budget_ns_ = 0;
  int64_t last_latency_ns_ = 0;
  uint64_t md_malformed_ = 0;
  uint64_t md_backoffs_ = 0;
  uint64_t rest_replies_ = 0;
  uint64_t rest_failures_ = 0;
  int64_t last_md_ns_ = 0;
  std::vector<std::string>* md_sends_ = nullptr;
  LatencyStats latency_;
  VenueStatus status_{};
  VenueStatusBlock status_block_;
  VenueClocks clocks_;

  // ---- trading side ----
  OrderShadowTable shadows_;
  OrderMarks marks_;
  std::unique_ptr<Pending[]> posts_;
  ReconcileDriver reconcile_{*this, marks_, [this] { return monotonic_ns(); }};
  ReplayScheduler<FillRow> replay_{[this] { return monotonic_ns(); }};
  uint8_t fatal_ = 0;
  VenueFatalLatch fatal_report_;
  TradeCounters trade_counters_;
  uint8_t private_link_ = 0;
  uint8_t private_ever_live_ = 0;
  uint8_t trade_link_ = 0;
  uint8_t trade_ever_live_ = 0;
  venues::OrderWire* trade_wire_ = nullptr;  // the trade connection's, or a test's
  RestSender rest_sender_;
  std::vector<std::string>* private_sends_ = nullptr;
  std::unique_ptr<OrderSide, SideDelete> order_side_;
  std::unique_ptr<ReplySide, SideDelete> reply_side_;
  std::unique_ptr<PrivateSide, SideDelete> private_side_;
  std::unique_ptr<AccountSide, SideDelete> account_side_;
  std::unique_ptr<GuardSide, SideDelete> guard_side_;

  // The connections go before the feed: nothing they report may reach a feed gone.
  std::unique_ptr<HlMdFeed, MdFeedDelete> md_;
  std::unique_ptr<Links, LinksDelete> links_;
};

// The registry's factory of kind hyperliquid; throws std::invalid_argument for a table it
// cannot build.
std::unique_ptr<Venue> make_hyperliquid_venue(VenueId id, const VenueConfig& config,
                                              const VenueFactoryContext& context);

}  // namespace quovix::venues::hyperliquid
