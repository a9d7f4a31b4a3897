#pragma once
// The Lighter venue: one account's connector to the Lighter perpetuals, or market data only.
// Construction parses the API private key into the signer and opens nothing;
// load_reference_data runs the blocking start-up on the session thread (each instrument's
// market with its decimals, the API key slot check and the account's next nonce); attach
// binds the engine's rings and builds the md feed; connect, subscribe, tick and disconnect
// run the md connection with its order books, tickers and trades on the venue's own thread.
//
// Order entry, the account stream and the reconcile are not built yet: the factory refuses a
// table that could trade, so this venue never has its private side.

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
#include "quovix/venues/latency_stats.hpp"
#include "quovix/venues/lighter/lighter_config.hpp"
#include "quovix/venues/lighter/lighter_signer.hpp"
#include "quovix/venues/order_marks.hpp"
#include "quovix/venues/reconcile_driver.hpp"
#include "quovix/venues/shared_rate.hpp"
#include "quovix/venues/venue.hpp"
#include "quovix/venues/venue_clocks.hpp"
#include "quovix/venues/venue_status.hpp"

namespace quovix::net {
class Reactor;
}  // namespace quovix::net

namespace quovix::venues {
class RestChannel;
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

class LighterVenue final : public Venue, public ReconcileHooks {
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
  // Every command is refused: a dry run, or no key to sign with (lt_orders).
  void drain_commands() override;
  void send_commands(const OrderCommand* const* commands, uint32_t count) override;
  void resync_books() override;  // lt_md
  void request_reconcile() override {}
  bool cancel_all() override { return true; }
  VenueStatus read_status() const noexcept override { return status_block_.read(); }

  // ReconcileHooks: without a private side there is no round to answer.
  bool fetch_snapshot(uint64_t) override { return false; }
  bool fetch_balances(uint64_t) override { return false; }
  bool audit_fills() override { return false; }
  void list_shadows(std::vector<ShadowRef>&) override {}
  void drop_shadow(uint64_t) override {}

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
  int64_t next_nonce() const noexcept { return next_nonce_.load(std::memory_order_acquire); }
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

  // ---- md connection and feed (lt_md.cpp) ----
  class MdHandler;
  struct Links;  // lt_links.hpp
  // The md connection's reports, open step and frames; public so that tests drive them as
  // the connection would.
  void on_md_state(uint8_t connection_state) noexcept;
  void on_md_open() noexcept;
  void on_md_text(std::string_view frame, int64_t recv_ns) noexcept;
  static void resubscribe_thunk(void* venue, uint32_t instrument) noexcept;
  void resubscribe_book(uint32_t instrument) noexcept;
  LighterMdFeed* md_feed() noexcept { return md_.get(); }
  const std::vector<uint32_t>& subscribed() const noexcept { return subscribed_; }
  // 0 Disconnected, 1 Connecting, 2 Live, 3 Stale.
  uint8_t md_link() const noexcept { return md_link_; }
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
  Links& links();
  void open_md_connection();
  void close_md_connection() noexcept;
  bool send_md(const char* data, std::size_t len) noexcept;
  void arm_tick() noexcept;
  void send_pings(int64_t now) noexcept;
  void flush_recorders() noexcept;
  void bind_market(uint32_t instrument, const MarketSlot& slot, std::string symbol);
  void refuse_message(const uint8_t* message) noexcept;

  VenueId venue_id_;
  LighterVenueConfig config_;
  LighterSigner signer_;
  bool private_side_ = false;
  const InstrumentIndex* symbols_ = nullptr;
  InstrumentTable* instruments_ = nullptr;
  RingWriter* md_writer_ = nullptr;
  RingWriter* event_writer_ = nullptr;
  MsgRing* order_ring_ = nullptr;
  net::Reactor* reactor_ = nullptr;  // stored by connect
  std::array<MarketSlot, kLtInstruments> market_slots_{};
  std::array<std::string, kLtInstruments> market_symbols_{};
  std::vector<int32_t> market_instruments_;
  std::atomic<int64_t> next_nonce_{-1};
  std::unique_ptr<RestChannel> rest_;
  SharedRate rate_;
  std::vector<uint32_t> subscribed_;
  uint8_t connected_ = 0;
  uint8_t start_refused_ = 0;
  uint8_t md_link_ = 0;
  int64_t dms_window_ms_ = 0;
  int64_t dms_refresh_ns_ = 0;
  uint64_t tick_timer_ = 0;
  int64_t last_ping_ns_ = 0;
  int64_t last_md_ns_ = 0;
  uint64_t md_malformed_ = 0;
  uint64_t orders_refused_ = 0;
  uint64_t events_dropped_ = 0;
  std::vector<std::string>* md_sends_ = nullptr;
  std::shared_ptr<int> alive_;
  LatencyStats latency_;
  VenueStatus status_{};
  VenueStatusBlock status_block_;
  VenueClocks clocks_;
  OrderMarks marks_;
  ReconcileDriver reconcile_{*this, marks_, [this] { return monotonic_ns(); }};

  // The connections go before the feed: nothing they report may reach a feed gone.
  std::unique_ptr<LighterMdFeed, MdFeedDelete> md_;
  std::unique_ptr<Links, LinksDelete> links_;
};

// The registry's factory of kind lighter; throws std::invalid_argument for a table it cannot
// build, and for one that could trade until order entry exists.
std::unique_ptr<Venue> make_lighter_venue(VenueId id, const VenueConfig& config,
                                          const VenueFactoryContext& context);

// The kind's registry row, with its key table and make_lighter_venue.
const VenueKind& lighter_kind() noexcept;

}  // namespace quovix::venues::lighter
