#pragma once
// The Deribit venue: one account's connector for Deribit options and futures over
// JSON-RPC 2.0 WebSockets and REST. Construction opens nothing; load_reference_data runs
// the blocking start-up on the session thread (the venue clock, and each instrument's
// rules and tick bands from public/get_instruments); attach binds the engine's rings and
// builds the md feed; connect, subscribe, tick and disconnect run the md connection with
// its heartbeats and change-id books on the venue's own thread.
//
// With keys outside a dry run, connect also opens the private channel: it logs in, keeps
// its token fresh and subscribes the user channels; orders go out on it corked, replies
// and notifications come back on it, and reconcile rounds and the fill replay ask on it.
// The kill switch cancels over REST.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "quovix/config/venue_kinds.hpp"
#include "quovix/venues/deribit/deribit_config.hpp"
#include "quovix/venues/deribit/deribit_kind.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "quovix/venues/links/ws_link_forward.hpp"
#include "quovix/venues/orders/order_command_view.hpp"
#include "quovix/venues/orders/order_marks.hpp"
#include "quovix/venues/reconcile_driver.hpp"
#include "quovix/venues/replay_scheduler.hpp"
#include "quovix/venues/status/latency_stats.hpp"
#include "quovix/venues/status/venue_clocks.hpp"
#include "quovix/venues/status/venue_status.hpp"
#include "quovix/venues/venue.hpp"
#include "venues/deribit/errors.hpp"
#include "venues/deribit/instruments.hpp"
#include "venues/deribit/order_table.hpp"
#include "venues/deribit/requests.hpp"

namespace quovix {
struct Instrument;
}

namespace quovix::net {
class Reactor;
}

namespace quovix::venues {
class OrderWire;
class RestChannel;
}

namespace quovix::venues::deribit {

class DeribitMdFeed;
struct PrivateFrameResult;
struct RpcHeader;

inline constexpr uint32_t kDeribitInstruments = 256;

class DeribitVenue final : public Venue, public ReconcileHooks {
 public:
  using Clock = VenueClocks::Clock;

  DeribitVenue(VenueId id, DeribitVenueConfig config);
  ~DeribitVenue() override;

  static void* operator new(std::size_t size) {
    return ::operator new (size, std::align_val_t{64});
  }
  static void operator delete(void* p) noexcept { ::operator delete (p, std::align_val_t{64}); }

  // ---- Venue (deribit_venue.cpp unless noted) ----
  VenueId id() const noexcept override { return venue_id_; }
  std::string_view name() const noexcept override { return config_.name; }
  VenueReadiness readiness() const noexcept override;
  VenueOutcome<Nothing> load_reference_data(InstrumentTable& instruments) override;  // reference
  void attach(const InstrumentIndex* symbols, InstrumentTable* instruments, RingWriter* market_data,
              RingWriter* order_events, MsgRing* orders) override;  // md_subscriptions
  void connect(net::Reactor& reactor) override;
  void disconnect() override;
  void subscribe(const uint32_t* instruments, std::size_t count) override;  // md_subscriptions
  void tick(int64_t now) override;                                           // deribit_tick
  void drain_commands() override;                                            // deribit_tick
  void send_commands(const OrderCommand* const* commands, uint32_t count) override;  // tick
  void resync_books() override;                                              // md_handler
  void request_reconcile() override;                                         // deribit_tick
  bool cancel_all() override;                                                // deribit_kill
  bool replay_fills(int64_t since) override;                                 // deribit_replay
  void seed_replay(int64_t start, std::vector<std::string> execution_ids) override;  // replay
  VenueStatus read_status() const noexcept override { return status_block_.read(); }

  // ---- ReconcileHooks (deribit_reconcile.cpp) ----
  bool fetch_snapshot(uint64_t round) override;
  bool fetch_balances(uint64_t round) override;
  bool audit_fills() override;
  void list_shadows(std::vector<ShadowRef>& out) override;
  void drop_shadow(uint64_t client_order_id) override;

  // ---- start-up (deribit_reference.cpp; session thread, blocking) ----
  // One reference row into its instrument and tick bands; empty on success, else the
  // refusal text (without the venue name).
  std::string apply_instrument_row(const InstrumentRecord& row, Instrument& ins);
  const TickSteps& tick_steps(uint32_t instrument) const noexcept { return tick_steps_[instrument]; }
  TickSteps* tick_steps_table() noexcept { return tick_steps_.data(); }

  // ---- clock, status ----
  int64_t clock_offset_ms() const noexcept {
    return clock_offset_ms_.load(std::memory_order_acquire);
  }
  void set_clock_offset_ms(int64_t v) noexcept {
    clock_offset_ms_.exchange(v, std::memory_order_acq_rel);
  }
  // Venue time in ms: the wall clock plus the offset.
  int64_t venue_now_ms() const noexcept { return wall_ms() + clock_offset_ms(); }
  // Stages the figures and publishes the status block.
  void publish_status() noexcept;
  VenueStatus& status_counts() noexcept { return status_; }
  const DeribitVenueConfig& config() const noexcept { return config_; }
  const std::shared_ptr<int>& alive_token() const noexcept { return alive_; }
  bool connected() const noexcept { return connected_ != 0; }
  uint64_t tick_timer() const noexcept { return tick_timer_; }
  bool has_rest_channel() const noexcept { return rest_ != nullptr; }
  RestChannel* rest_channel() noexcept { return rest_.get(); }
  // Tests: the wall clock (ms) and the monotonic clock (ns) the venue reads.
  void set_clocks_for_test(Clock wall_ms, Clock monotonic_ns);
  int64_t wall_ms() const noexcept { return clocks_.wall_ms(); }
  int64_t monotonic_ns() const noexcept { return clocks_.monotonic_ns(); }

  // ---- md connection and feed (deribit_md_handler.cpp, deribit_md_subscriptions.cpp) ----
  struct Links;  // deribit_links.hpp
  // (Re)builds the md connection for ws_url and starts it; throws what the options'
  // check throws, leaving no md connection.
  void open_md_connection();
  // The md connection's state reports, open step and frames (64 readable bytes follow
  // every frame); public so that tests drive them as the connection would.
  void on_md_state(uint8_t connection_state) noexcept;
  void on_md_open() noexcept;
  void on_md_text(std::string_view frame, int64_t recv_ns) noexcept;
  using MdHandler =
      WsLinkForward<DeribitVenue, &DeribitVenue::on_md_state, &DeribitVenue::on_md_open,
                    &DeribitVenue::on_md_text>;
  // One text frame on md's current session; false when not sent.
  bool send_md_text(const char* data, std::size_t len) noexcept;
  // The feed's resubscribe callback (context: the venue).
  static void resubscribe_thunk(void* venue, uint32_t instrument) noexcept;
  void resubscribe_book(uint32_t instrument) noexcept;
  DeribitMdFeed* md_feed() noexcept { return md_.get(); }
  const DeribitMdFeed* md_feed() const noexcept { return md_.get(); }
  const std::vector<uint32_t>& subscribed() const noexcept { return subscribed_; }
  // 0 Disconnected, 1 Connecting, 2 Live, 3 Stale.
  uint8_t md_link() const noexcept { return md_link_; }
  uint64_t md_frames() const noexcept { return md_frames_; }
  uint64_t md_malformed() const noexcept { return md_malformed_; }
  uint64_t md_backoffs() const noexcept { return md_backoffs_; }
  int64_t last_md_ns() const noexcept { return last_md_ns_; }
  struct ChannelView {
    bool exists = false;
    bool tls = false;
    uint8_t state = 0;
    uint64_t send_failures = 0;
    std::string url;
  };
  ChannelView md_channel() const;
  // Tests: the request buffer's last contents.
  const char* request_buffer() const noexcept { return request_; }

  // ---- order table (order_table.hpp) ----
  OrderTable& order_table() noexcept { return orders_; }
  // An order leaves the table (its request was not sent, or it is done); the label map
  // is not touched. Unknown ids change nothing.
  void erase_order(uint64_t client_order_id) noexcept { (void)orders_.erase_order(client_order_id); }
  LabelMap& label_map() noexcept { return labels_; }
  OrderTokenBucket& token_bucket() noexcept { return bucket_; }
  uint64_t refused_orders() const noexcept { return refused_; }
  OrderTableLatch& table_latch() noexcept { return table_latch_; }

  // ---- error classes (deribit_error_actions.cpp) ----
  // What a classified error does to the venue: empty the order bucket, count a rate limit,
  // ask a reconcile, log an instrument rule, or stop order entry and ask the engine to kill
  // the venue (once).
  void apply_error_class(ErrorClass cls, int32_t code, std::string_view message) noexcept;
  bool venue_fatal() const noexcept { return venue_fatal_ != 0; }
  uint64_t rate_limited() const noexcept { return rate_limited_; }
  ReconcileDriver& reconcile_driver() noexcept { return reconcile_; }
  OrderMarks& marks() noexcept { return marks_; }

  // ---- private channel (deribit_private.cpp, deribit_private_frames.cpp) ----
  struct PrivateSide;    // deribit_private_side.hpp
  // (Re)builds the private connection for ws_private_url and starts it; throws what the
  // options' check throws, leaving no private connection.
  void open_private_channel();
  void on_private_state(uint8_t connection_state) noexcept;
  void on_private_open() noexcept;
  void on_private_text(std::string_view frame, int64_t recv_ns) noexcept;
  using PrivateHandler =
      WsLinkForward<DeribitVenue, &DeribitVenue::on_private_state, &DeribitVenue::on_private_open,
                    &DeribitVenue::on_private_text>;
  // One text frame on the private connection's current session; false when not sent.
  bool send_private(const char* data, std::size_t len) noexcept;
  // send_private, with ERROR "{}: could not send {}" when it was not sent; a length of 0
  // (a request that did not fit) is not sent and logged the same.
  bool send_request(std::size_t len, const char* text, std::string_view name) noexcept;
  // The private connection's last reported state is Live or Stale and a token is held.
  bool private_ready() const noexcept;
  // The last state the private connection reported (0 without one).
  uint8_t private_connection_state() const noexcept;
  std::string_view access_token() const noexcept;
  // The private connection's parser: a reply already routed may be read again with it.
  simdjson::ondemand::parser& private_parser() noexcept;
  struct VenueClockMs {
    int64_t venue_ms = 0;  // local plus the start-up offset
    int64_t local_ms = 0;  // realtime
  };
  VenueClockMs venue_clock_ms() const noexcept;
  PrivateSide& private_side() noexcept;
  // Tests: frames go to wire (nullptr: the connection's again), the connection is taken
  // to have reported connection_state, and token is the access token held.
  void set_private_session_for_test(OrderWire* wire, uint8_t connection_state,
                                    std::string token);
  // The tick's private part (token refresh, the auth watchdog).
  void tick_private(int64_t now) noexcept;
  // public/auth with the client credentials under id (1 on a new session, 7 again).
  void send_auth(int64_t id) noexcept;
  // The user channels private/subscribe asks: per currency, the orders and trades channel
  // of each instrument kind subscribed, then its portfolio.
  std::vector<std::string> user_channel_names() const;
  // The replies of the venue's own numbered requests (auth, refresh, set-up, the rest).
  void handle_control_reply(const PrivateFrameResult& reply) noexcept;
  // The reply to an order request: kind 'n' new, 'r' replace, 'c' cancel (others: only
  // the mark, the re-auth and the bucket).
  void handle_order_reply(char kind, uint64_t client_order_id,
                          const PrivateFrameResult& reply) noexcept;

  // ---- order entry (deribit_orders.cpp) ----
  struct OrderSide;  // deribit_order_side.hpp
  OrderSide& order_side() noexcept;
  struct OrderCounters {
    uint64_t attempts = 0;  // new orders and edits, counted before any check
    uint64_t new_sent = 0;
    uint64_t cancels_sent = 0;
    uint64_t edits_sent = 0;
    uint64_t local_events = 0;  // refusals answered here
    uint64_t failed = 0;        // not encoded, not sent, or their batch not written
    uint64_t rate_refusals = 0;
    uint64_t unknown_outcomes = 0;  // requests the venue may or may not have carried out
    uint64_t reconcile_asks = 0;
    uint64_t skipped = 0;  // ring records neither a command nor a reconcile request
  };
  // One command, from the order ring or the engine's batch (engine_stamp: the command's
  // origin stamp, 0 none): a request written on the private connection or one refusal.
  void send_command(const OrderCommandView& cmd, uint64_t engine_stamp) noexcept;
  const OrderCounters& order_counters() const noexcept;

  // ---- reconcile, balances, fill replay, kill switch (deribit_reconcile.cpp,
  // deribit_replay.cpp, deribit_kill.cpp) ----
  struct AccountSide;  // deribit_account_side.hpp
  AccountSide& account_side() noexcept;
  // Replies routed by the private frame handler: ids 100 + i and 200 + i, id 8, and the
  // replay's ids from 1000 (text: the frame, 64 readable bytes behind it).
  void handle_snapshot_reply(const PrivateFrameResult& reply, std::string_view text) noexcept;
  void handle_account_summaries(const PrivateFrameResult& reply, std::string_view text) noexcept;
  void handle_executions_response(std::string_view text, const RpcHeader& header) noexcept;
  // What the loss of the private channel fails: the replay run, the snapshot and balance
  // rounds, and (when configured) every order, cancelled over REST.
  void on_private_lost() noexcept;
  // Queues one REST cancel of every order per instrument.
  void cancel_all_async();
  // The tick's account part (the replay's time-outs).
  void tick_account(int64_t now) noexcept;
  // disconnect's account part: the replay run given up, the rounds' state cleared.
  void disconnect_account() noexcept;
  // The fill replay: one stream per configured currency, in list order.
  ReplaySchedulerBase& fill_replay() noexcept;
  // Tests: the kill switch's wait between throttled attempts.
  void set_kill_sleep_for_test(std::function<void(int64_t ms)> sleep);

 private:
  struct LinksDelete {
    void operator()(Links* p) const noexcept;
  };
  struct MdFeedDelete {
    void operator()(DeribitMdFeed* p) const noexcept;
  };
  struct SideDelete {
    void operator()(PrivateSide* p) const noexcept;
    void operator()(OrderSide* p) const noexcept;
    void operator()(AccountSide* p) const noexcept;
  };
  Links& links();
  void close_md_connection() noexcept;
  void arm_tick() noexcept;

  VenueId venue_id_;
  DeribitVenueConfig config_;
  const InstrumentIndex* symbols_ = nullptr;
  InstrumentTable* instruments_ = nullptr;
  RingWriter* md_writer_ = nullptr;
  RingWriter* event_writer_ = nullptr;
  MsgRing* order_ring_ = nullptr;
  net::Reactor* reactor_ = nullptr;  // stored by connect
  std::array<TickSteps, kDeribitInstruments> tick_steps_{};
  std::unique_ptr<RestChannel> rest_;  // built by connect when rest_url is set
  OrderTokenBucket bucket_;
  OrderTable orders_;
  LabelMap labels_;
  uint64_t refused_ = 0;
  OrderTableLatch table_latch_;
  alignas(64) char request_[kRequestBufferBytes] = {};
  std::vector<uint32_t> subscribed_;
  OrderMarks marks_{};
  ReconcileDriver reconcile_{*this, marks_, [this] { return monotonic_ns(); }};
  // Venue time minus local realtime, ms: written at start-up, read on the venue thread.
  std::atomic<int64_t> clock_offset_ms_{0};
  VenueFatalLatch fatal_latch_;
  uint8_t venue_fatal_ = 0;  // never cleared within a session
  uint64_t rate_limited_ = 0;
  uint8_t connected_ = 0;
  uint8_t md_link_ = 0;
  uint64_t tick_timer_ = 0;
  std::shared_ptr<int> alive_;
  LatencyStats latency_;
  VenueStatus status_{};
  VenueStatusBlock status_block_;
  VenueClocks clocks_;
  uint64_t md_frames_ = 0;
  uint64_t md_malformed_ = 0;
  uint64_t md_backoffs_ = 0;
  int64_t last_md_ns_ = 0;

  // Built by the constructor; each side's state and helpers live in its own header.
  std::unique_ptr<PrivateSide, SideDelete> private_side_;
  std::unique_ptr<OrderSide, SideDelete> order_side_;
  std::unique_ptr<AccountSide, SideDelete> account_side_;

  // The connections go before the feed: nothing they report may reach a feed gone.
  std::unique_ptr<DeribitMdFeed, MdFeedDelete> md_;
  std::unique_ptr<Links, LinksDelete> links_;
};

// The registry's factory of kind deribit; throws std::invalid_argument for a table it
// cannot build.
std::unique_ptr<Venue> make_deribit_venue(VenueId id, const VenueConfig& config,
                                          const VenueFactoryContext& context);

}  // namespace quovix::venues::deribit
