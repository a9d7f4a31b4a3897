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
#include "quovix/venues/binance/id_tables.hpp"
#include "quovix/venues/binance/order_request.hpp"
#include "quovix/venues/binance/signed_query.hpp"
#include "quovix/venues/blocking_http.hpp"
#include "quovix/venues/execution_audit.hpp"
#include "quovix/venues/my_trade_row.hpp"
#include "quovix/venues/replay_rows.hpp"
#include "quovix/venues/order_marks.hpp"
#include "quovix/venues/reconcile_driver.hpp"
#include "quovix/venues/shared_rate.hpp"
#include "quovix/venues/venue.hpp"

namespace quovix::venues {
class BlockingHttp;
}

namespace quovix::venues::binance {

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

  // A producer of path?query re-stamped with the venue clock when the REST channel sends.
  std::function<std::string()> signed_target(const RestRequest& request) const;
  // "X-MBX-APIKEY: <key>\r\n" when the venue can sign, else empty.
  std::string api_key_header() const;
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
  bool replay_admitted() noexcept;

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

 private:
  HttpReply get(std::string_view path, std::string_view headers) const;
  void set_clock_offset(int64_t offset_ms) noexcept;
  void install_rate_limits(const std::vector<RateLimitRule>& rules) noexcept;
  void order_channel_lost(uint8_t previous);
  void order_channel_up(uint8_t previous);
  void request_link_reconcile(uint8_t reason);
  // The REST cancel-all of every instrument after the order channel is lost.
  void cancel_all_async();

  VenueId venue_id_;
  BinanceVenueConfig config_;
  uint8_t instrument_venue_ = 0;
  Signer signer_;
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
};

// The registry's factory of binance_spot; a bad setting throws std::invalid_argument.
std::unique_ptr<Venue> make_binance_spot_venue(VenueId id, const VenueConfig& config,
                                               const VenueFactoryContext& context);

// The kind's registry row (key table, capabilities, factory). A program that links this
// connector passes it to register_venue_kinds so that it replaces the stand-in row.
const VenueKind& binance_spot_kind() noexcept;

}  // namespace quovix::venues::binance
