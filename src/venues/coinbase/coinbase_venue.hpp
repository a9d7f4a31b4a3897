#pragma once
// The Coinbase Exchange venue: one API key's connector for Coinbase Exchange spot
// products. Construction decodes the secret into the signer and opens nothing;
// load_reference_data runs the blocking start-up on the session thread (the venue clock,
// then each instrument's product rules); attach binds the engine's rings and builds the md
// feed; connect, subscribe, tick and disconnect run the md connection with its level-2,
// matches and heartbeat channels on the venue's own thread, and the REST channel with its
// error policy and the venue clock kept fresh.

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
#include "quovix/venues/coinbase/coinbase_exchange_kind.hpp"
#include "quovix/venues/coinbase/exchange_config.hpp"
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
#include "venues/coinbase/exchange_fills.hpp"
#include "venues/coinbase/exchange_orders.hpp"
#include "venues/coinbase/exchange_replies.hpp"
#include "venues/coinbase/exchange_signing.hpp"
#include "venues/coinbase/order_ids.hpp"

namespace quovix::net {
class Reactor;
struct HttpResponse;
}  // namespace quovix::net

namespace quovix::venues {
}  // namespace quovix::venues

namespace quovix::venues::coinbase {

template <class V>
struct CoinbaseStatusFill;  // venue_status_fill.hpp

class CoinbaseMdFeed;
struct UserDecoder;

inline constexpr uint32_t kExInstruments = 256;
inline constexpr uint32_t kExNoInstrument = 4294967295u;
// What the md connection receives at most in one frame: a full snapshot fits.
inline constexpr uint64_t kExMdRecvBufferBytes = uint64_t{16} << 20;

class CoinbaseExchangeVenue final : public Venue, public ReconcileHooks, public VenueLifecycle {
 public:
  using Clock = VenueClocks::Clock;
  using RestReply = RestChannel::Reply;

  // Decodes config.api_secret into the signer; the secret text is wiped.
  CoinbaseExchangeVenue(VenueId id, CoinbaseVenueConfig config);
  ~CoinbaseExchangeVenue() override;

  static void* operator new(std::size_t size) {
    return ::operator new (size, std::align_val_t{64});
  }
  static void operator delete(void* p) noexcept { ::operator delete (p, std::align_val_t{64}); }

  // ---- Venue (coinbase_venue.cpp unless noted) ----
  VenueId id() const noexcept override { return venue_id_; }
  std::string_view name() const noexcept override { return config_.name; }
  VenueReadiness readiness() const noexcept override;
  VenueOutcome<Nothing> load_reference_data(
      InstrumentTable& instruments) override;  // cbx_reference
  void attach(const InstrumentIndex* symbols, InstrumentTable* instruments, RingWriter* market_data,
              RingWriter* order_events, MsgRing* orders) override;
  void connect(net::Reactor& reactor) override;                             // cbx_connections
  void disconnect() override;                                               // cbx_connections
  void subscribe(const uint32_t* instruments, std::size_t count) override;  // cbx_md
  void tick(int64_t now) override;                                          // cbx_tick
  void drain_commands() override;                                                    // cbx_orders
  void send_commands(const OrderCommand* const* commands, uint32_t count) override;  // cbx_orders
  void resync_books() override;       // cbx_md
  void request_reconcile() override;  // cbx_orders
  bool cancel_all() override;         // cbx_kill
  VenueStatus read_status() const noexcept override { return status_block_.read(); }

  // ---- configuration, credentials and lookups ----
  const CoinbaseVenueConfig& config() const noexcept { return config_; }
  const ExchangeSigner& signer() const noexcept { return signer_; }
  // Not a dry run, with a key, a passphrase and a secret that decoded.
  bool may_trade() const noexcept;
  // Subscriptions are signed: level2 with usable keys.
  bool signs_subscriptions() const noexcept;
  // The subscribed instrument of this venue whose symbol is product (case ignored), or
  // kExNoInstrument.
  uint32_t find_product(std::string_view product) const noexcept;
  const std::vector<uint32_t>& instrument_ids() const noexcept { return instrument_ids_; }
  SharedRate& rate() noexcept { return rate_; }

  // ---- the venue clock (read on other threads) ----
  int64_t clock_offset_ms() const noexcept {
    return clock_offset_ms_.load(std::memory_order_acquire);
  }
  int64_t clock_measured_ns() const noexcept { return clock_measured_ns_; }
  // (venue time ms, local wall time ms).
  std::pair<int64_t, int64_t> venue_time_ms() const noexcept;

  // ---- REST on the venue thread (cbx_rest.cpp) ----
  // A request on the REST channel, signed (sign_rest at the venue clock of the moment it
  // is written) when sign is set; false before connect, after rest_fatal, for a signed
  // request without usable keys, or when the channel refused it. on_reply runs on the
  // venue thread, and never once the venue is gone or disconnected since.
  bool rest_request(std::string_view method, std::string_view target, std::string_view body,
                    bool sign, RestReply on_reply);
  // "status=<s> err=<transport error> <the venue's message>" of a failed reply.
  static std::string rest_failure_text(const net::HttpResponse& response);
  // The venue's error policy for a refusal of error class error_class (a RestPolicy
  // value); status and message name it in the log lines.
  void on_error_reply(uint8_t error_class, int32_t status, std::string_view message) noexcept;
  // The venue-time request: one at a time, with a REST channel and REST not stopped.
  void request_server_time() noexcept;
  bool auth_refused() const noexcept { return auth_refused_ != 0; }
  bool rest_fatal() const noexcept { return rest_fatal_ != 0; }
  bool time_in_flight() const noexcept { return time_in_flight_ != 0; }
  bool clock_refresh_wanted() const noexcept { return clock_refresh_wanted_ != 0; }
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

  // ---- md connection and feed (cbx_md.cpp) ----
  struct Links;  // cbx_links.hpp
  // (Re)builds the md connection for ws_url and starts it.
  void open_md_connection();
  // The md connection's reports, open step and frames (64 readable bytes follow every
  // frame); public so that tests drive them as the connection would.
  void on_md_state(uint8_t connection_state) noexcept;
  void on_md_open() noexcept;
  void on_md_text(std::string_view frame, int64_t recv_ns) noexcept;
  using MdHandler =
      WsLinkForward<CoinbaseExchangeVenue, &CoinbaseExchangeVenue::on_md_state,
                    &CoinbaseExchangeVenue::on_md_open, &CoinbaseExchangeVenue::on_md_text>;
  static void resubscribe_callback(void* venue, uint32_t instrument) noexcept;
  void resubscribe(uint32_t instrument) noexcept;
  CoinbaseMdFeed* md_feed() noexcept { return feed_.get(); }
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

  // ---- order entry (cbx_orders.cpp) and order replies (cbx_replies.cpp) ----
  // One command, checked and sent; every refusal is an engine event (refuse_command).
  // stamp: the engine's TSC stamp of the ring message (0 without one).
  void send_command(const OrderCommandView& cmd, uint64_t stamp) noexcept;
  void refuse_command(const OrderCommandView& cmd, RejectReason code,
                      std::string_view text) noexcept;
  // The reply of the POST /orders of client order id k; written: the request reached the
  // wire (a transport failure after that leaves the order's fate to a reconcile).
  void on_order_reply(uint64_t client_order_id, const net::HttpResponse& r,
                      bool written = true) noexcept;
  // The reply of the DELETE of k.
  void on_cancel_reply(uint64_t client_order_id, const net::HttpResponse& r) noexcept;
  bool erase_shadow(uint64_t client_order_id) noexcept;
  void remember_venue_order_id(std::string_view venue_order_id,
                               uint64_t client_order_id) noexcept {
    venue_order_ids_.remember(venue_order_id, client_order_id);
  }
  const OrderIdIndex& venue_order_ids() const noexcept { return venue_order_ids_; }
  ExShadowTable& shadows() noexcept { return shadows_; }
  OrderMarks& marks() noexcept { return marks_; }
  struct OrderCounters {
    uint64_t commands = 0;  // commands other than cancels
    uint64_t orders_posted = 0;
    uint64_t cancels_posted = 0;
    uint64_t queue_refused = 0;
    uint64_t replies = 0;
    uint64_t failed_replies = 0;
    uint64_t rate_refused = 0;
    uint64_t order_events = 0;      // events and refusals posted (or offered) to the engine
    uint64_t events_refused = 0;    // events the engine ring had no room for
    uint64_t unknown_outcomes = 0;  // orders left to the reconcile to tell
    uint64_t skipped_commands = 0;  // ring records that are no command of this venue
    uint64_t batches = 0;           // batches of commands taken
  };
  const OrderCounters& order_counters() const noexcept { return orders_; }
  // Tests: the order and cancel requests go to sender instead of the REST channel (true:
  // queued); such a request counts as written.
  using RestSender = std::function<bool(std::string_view method, std::string_view target,
                                        std::string_view headers, std::string_view body,
                                        RestReply reply)>;
  void set_rest_sender_for_test(RestSender sender) { rest_sender_ = std::move(sender); }

  // ---- user channel (cbx_user.cpp) ----
  // (Re)builds the user connection for ws_private_url and starts it.
  void open_user_connection();
  void on_user_state(uint8_t connection_state) noexcept;
  void on_user_open() noexcept;
  void on_user_text(std::string_view frame, int64_t recv_ns) noexcept;
  using UserHandler =
      WsLinkForward<CoinbaseExchangeVenue, &CoinbaseExchangeVenue::on_user_state,
                    &CoinbaseExchangeVenue::on_user_open, &CoinbaseExchangeVenue::on_user_text>;
  // The "balance" channel for account_ids, when the user link is up and they changed.
  void subscribe_balance_channel() noexcept;
  // 0 Disconnected, 1 Connecting, 2 Live, 3 Stale.
  uint8_t user_link() const noexcept { return user_link_; }
  bool user_seen_open() const noexcept { return user_seen_open_ != 0; }
  // The user link is Live or Stale: the channel reports what the venue does.
  bool user_channel_up() const noexcept;
  UserDecoder* user_decoder() noexcept { return user_decoder_.get(); }
  const std::vector<std::string>& account_ids() const noexcept { return account_ids_; }
  bool balances_wanted() const noexcept { return balances_wanted_.load(std::memory_order_relaxed); }
  uint64_t user_frames() const noexcept { return user_frames_; }
  uint64_t user_send_failures() const noexcept;
  bool user_connection_exists() const noexcept;
  // Tests: every user text the venue sent or tried to send, in order (signed).
  void record_user_sends_for_test(std::vector<std::string>* sink) noexcept { user_sends_ = sink; }
  // Tests: the account ids the accounts reply would have listed.
  void set_account_ids_for_test(std::vector<std::string> ids) { account_ids_ = std::move(ids); }

  // ---- reconcile (cbx_reconcile.cpp) ----
  bool fetch_snapshot(uint64_t round) override;
  bool fetch_balances(uint64_t round) override;
  void list_shadows(std::vector<ShadowRef>& out) override;
  void drop_shadow(uint64_t client_order_id) override;
  bool request_open_orders_page(uint64_t round, const std::string& cursor);
  void on_open_orders_reply(const net::HttpResponse& r, uint64_t round) noexcept;
  void on_accounts_reply(const net::HttpResponse& r, uint64_t round) noexcept;
  // The fill replay may query now: may trade, connected, REST up and not stopped.
  bool replay_can_run() const noexcept;
  void on_replay_done(bool ok) noexcept;
  ReconcileDriver& reconcile_driver() noexcept { return reconcile_; }
  // connect: the driver takes the event ring and the venue's assets and runs for a venue
  // that may trade. disconnect: its rounds end with the period.
  void start_reconcile();
  void stop_reconcile() noexcept;

  // ---- fill replay (cbx_replay.cpp) ----
  // Rewinds the replay to since (venue ms; 0 or less: no rewind) and starts a run.
  bool replay_fills(int64_t since) override;
  // The trade ids of fills booked already: the replay skips them.
  void seed_replay(int64_t start, std::vector<std::string> execution_ids) override;
  // The fill replay's run before an open-order round.
  bool audit_fills() override;
  ReplayScheduler<FillRow>& fills_replay() noexcept { return replay_; }
  // Pages that failed or could not be asked for; fills booked by the replay.
  uint64_t replay_failures() const noexcept { return replay_failures_; }
  uint64_t replayed_fills() const noexcept { return replayed_fills_; }
  // connect: armed for a venue that may trade, from the venue time of this connect unless
  // a rewind asked for earlier. disconnect: the run in flight ends.
  void start_fills_replay();
  void stop_fills_replay();

  // ---- kill switch and cancel-all (cbx_kill.cpp) ----
  // cancel_all (any thread, blocking): DELETE /orders per product in rounds, with its own
  // client. cancel_all_async (venue thread): one DELETE per product on the REST channel,
  // waiting for nothing.
  void cancel_all_async() noexcept;

 private:
  struct LinksDelete {
    void operator()(Links* p) const noexcept;
  };
  struct FeedDelete {
    void operator()(CoinbaseMdFeed* p) const noexcept;
  };
  Links& links();
  void close_md_connection() noexcept;
  // The text sent as is, or signed first when the subscriptions are.
  bool send_md(const std::string& text) noexcept;
  void on_server_time(const net::HttpResponse& r) noexcept;
  // A key, a passphrase and a secret that decoded (dry run or not).
  bool keys_usable() const noexcept;
  void set_clock_offset(int64_t offset_ms) noexcept;
  void arm_tick() noexcept;
  void flush_recorders() noexcept;

  VenueId venue_id_;
  CoinbaseVenueConfig config_;
  ExchangeSigner signer_;
  std::unique_ptr<RestChannel> rest_;
  SharedRate rate_;
  VenueFatalLatch fatal_latch_;
  std::vector<uint32_t> instrument_ids_;
  std::atomic<int64_t> clock_offset_ms_{0};
  int64_t clock_measured_ns_ = 0;
  std::atomic<uint8_t> auth_refused_{0};
  uint8_t rest_fatal_ = 0;  // nothing sets it: no refusal of this venue stops its REST
  uint8_t time_in_flight_ = 0;
  uint8_t clock_refresh_wanted_ = 0;
  uint8_t md_link_ = 0;
  uint64_t generation_ = 0;
  uint64_t md_frames_ = 0;
  uint64_t md_backoffs_ = 0;
  uint64_t rest_replies_ = 0;
  uint64_t rest_errors_ = 0;
  uint64_t rate_limited_ = 0;
  int64_t last_md_ns_ = 0;
  std::vector<std::string>* md_sends_ = nullptr;
  // ---- order entry, replies (cbx_orders.cpp, cbx_replies.cpp) ----
  // attach: the encoder for the symbol index of this attach.
  void build_order_encoder();
  friend struct RestOrderBatch<CoinbaseExchangeVenue>;
  friend struct CoinbaseStatusFill<CoinbaseExchangeVenue>;
  // The order may be working at the venue: its shadow stays, a reconcile tells.
  void order_outcome_unknown(uint64_t client_order_id, std::string_view why) noexcept;
  // Counts an event offered to the ring; one it refused asks a reconcile.
  void note_order_event(bool published) noexcept;
  void ask_order_reconcile() noexcept;
  void send_new_order(const OrderCommandView& cmd, uint64_t stamp, int64_t now,
                      uint64_t start) noexcept;
  void send_cancel(const OrderCommandView& cmd, uint64_t stamp, int64_t now,
                   uint64_t start) noexcept;
  // The signed request on the REST channel (or the test sender). On the channel it is
  // signed as it is written; its reply's response says whether it was.
  bool post_order_request(std::string_view method, std::string_view target,
                          std::string_view body, RestReply reply);
  // The new order whose body rest_text_ holds (length bytes), as post_order_request sends it.
  bool post_new_order(uint64_t client_order_id, std::size_t length);
  std::unique_ptr<ExOrderEncoder> order_encoder_;
  ExOrderBodyWriter body_writer_;  // new orders' bodies in one pass
  ExchangeRestText rest_text_;     // a new order's prehash, its body at the end
  std::string rest_headers_;       // its signed header block, reused from order to order
  std::string rest_prehash_;       // the channel's requests' prehash, signed as they are written
  ExShadowTable shadows_;
  OrderIdIndex venue_order_ids_;
  OrderMarks marks_;
  OrderTableLatch table_latch_;
  OrderCounters orders_;
  RestSender rest_sender_;
  uint8_t in_batch_ = 0;

  // ---- user channel (cbx_user.cpp) ----
  struct UserDecoderDelete {
    void operator()(UserDecoder* p) const noexcept;
  };
  struct UserScratch;
  struct UserScratchDelete {
    void operator()(UserScratch* p) const noexcept;
  };
  // attach: the decoder for the symbol index of this attach.
  void build_user_decoder();
  void close_user_connection() noexcept;
  // The text signed at the venue clock, then sent on the user connection.
  bool send_user(const std::string& text) noexcept;
  void publish_user_link(uint8_t state) noexcept;
  void ask_user_reconcile(uint8_t reason) noexcept;
  // The decoded events in user_scratch_, handed on one by one.
  void take_user_events(uint32_t count, uint32_t bytes, uint64_t t0) noexcept;
  std::unique_ptr<UserDecoder, UserDecoderDelete> user_decoder_;
  std::unique_ptr<UserScratch, UserScratchDelete> user_scratch_;
  std::vector<std::string> account_ids_;
  std::vector<std::string> subscribed_account_ids_;
  std::atomic<bool> balances_wanted_{false};
  uint8_t user_link_ = 0;
  uint8_t user_seen_open_ = 0;
  uint8_t user_replacing_ = 0;  // a loss while set is a session replaced on purpose
  uint64_t user_frames_ = 0;
  std::vector<std::string>* user_sends_ = nullptr;

  // ---- reconcile (cbx_reconcile.cpp) ----
  // A signed GET of a round on the REST channel (or the test sender); reply runs only
  // while the venue lives.
  bool reconcile_get(std::string_view target, RestReply reply);
  // The WARN line, the failure count and, for a reply that came back, the error policy.
  void reconcile_failed(const net::HttpResponse& r, std::string_view what,
                        std::string_view text) noexcept;
  // The open orders of one page into the driver's rows; false (with text) when the page
  // does not read.
  bool take_open_orders(const net::HttpResponse& r, std::string& text);
  // After a complete round: the user decoder forgets the orders nothing refers to any more.
  void sweep_known_orders(std::vector<uint64_t>& open_ids) noexcept;
  uint64_t snapshot_pages_ = 0;
  std::vector<uint64_t> snapshot_ids_;
  std::vector<OrderRecord> snapshot_records_;  // one page at a time, capacity kept
  std::vector<uint64_t> sweep_keys_;           // capacity kept

  // ---- kill switch and cancel-all (cbx_kill.cpp) ----
  // One text per subscribed instrument, in order: its symbol, or empty when it has none.
  std::vector<std::string> cancel_products() const;
  void on_cancel_all_reply(const std::string& product, const net::HttpResponse& r) noexcept;

  // ---- fill replay (cbx_replay.cpp) ----
  // The constructor's: the scheduler's name, limits and hooks.
  void setup_replay();
  bool query_fills(const ReplayQuery& query) noexcept;
  void on_fills_page(const ReplayQuery& query, const net::HttpResponse& r) noexcept;
  bool apply_fill_row(uint64_t stream, const FillRow& row) noexcept;
  std::string fill_row_order_ref(uint64_t stream, const FillRow& row) const;
  bool lookup_order(const ReplayLookup& lookup) noexcept;
  void on_lookup_reply(const ReplayLookup& lookup, const net::HttpResponse& r) noexcept;
  uint64_t replay_failures_ = 0;
  uint64_t replayed_fills_ = 0;

  LatencyStats latency_;
  VenueStatus status_{};
  VenueStatusBlock status_block_;
  VenueClocks clocks_;
  ReconcileDriver reconcile_{*this, marks_, [this] { return monotonic_ns(); }};
  ReplayScheduler<FillRow> replay_{[this] { return monotonic_ns(); }};

  // The connections go before the feed: nothing they report may reach a feed gone.
  std::unique_ptr<CoinbaseMdFeed, FeedDelete> feed_;
  std::unique_ptr<Links, LinksDelete> links_;
};

// The registry's factory of kind coinbase_exchange; throws std::invalid_argument for a
// table it cannot build.
std::unique_ptr<Venue> make_coinbase_exchange_venue(VenueId id, const VenueConfig& config,
                                                    const VenueFactoryContext& context);

}  // namespace quovix::venues::coinbase
