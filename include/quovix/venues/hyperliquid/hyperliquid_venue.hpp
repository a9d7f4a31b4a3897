#pragma once
// The Hyperliquid venue: one account's connector for the perpetuals of the venue's main dex
// and of builder-deployed dexes. Construction parses the signing key and opens nothing;
// load_reference_data runs the blocking start-up on the session thread (each coin's asset
// id, szDecimals, tick and lot, the agent check, the address budget); attach binds the
// engine's rings and builds the md feed; connect, subscribe, tick and disconnect run the md
// connection with its l2Book snapshots, bbo and trades on the venue's own thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/config/venue_kinds.hpp"
#include "quovix/venues/hyperliquid/actions.hpp"
#include "quovix/venues/hyperliquid/hl_config.hpp"
#include "quovix/venues/hyperliquid/signing.hpp"
#include "quovix/venues/latency_stats.hpp"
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

namespace quovix::venues::hyperliquid {

class HlMdFeed;

inline constexpr uint32_t kHlInstruments = 256;

// The account's request budget as userRateLimit last gave it.
struct AddressBudget {
  int64_t limit = 0;  // nRequestsCap + nRequestsSurplus
  int64_t used = 0;
  bool known = false;
};

class HyperliquidVenue final : public Venue {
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
  // No order can reach this venue yet: the factory refuses a table that could trade.
  void drain_commands() override {}
  void send_commands(const OrderCommand* const*, uint32_t) override {}
  void resync_books() override;  // hl_md
  void request_reconcile() override {}
  bool cancel_all() override { return true; }
  VenueStatus read_status() const noexcept override { return status_block_.read(); }

  // ---- key and account ----
  const HyperliquidVenueConfig& config() const noexcept { return config_; }
  bool has_key() const noexcept { return key_ != nullptr; }
  // "0x" and 40 lower-case hex digits; empty without a key.
  const std::string& signer_address() const noexcept { return signer_address_; }
  // Why the configured key was refused; empty when it was usable or none was given.
  const std::string& key_error() const noexcept { return key_error_; }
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

  // ---- md connection and feed (hl_md.cpp) ----
  class MdHandler;
  struct Links;  // hl_links.hpp
  // (Re)builds the md connection for ws_url, not started.
  void open_md_connection();
  // The md connection's reports, open step and frames (64 readable bytes follow every
  // frame); public so that tests drive them as the connection would.
  void on_md_state(uint8_t connection_state) noexcept;
  void on_md_open() noexcept;
  void on_md_text(std::string_view frame, int64_t recv_ns) noexcept;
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

 private:
  struct LinksDelete {
    void operator()(Links* p) const noexcept;
  };
  struct MdFeedDelete {
    void operator()(HlMdFeed* p) const noexcept;
  };
  Links& links();
  void close_md_connection() noexcept;
  bool send_md(const char* data, std::size_t len) noexcept;
  void arm_tick() noexcept;
  void send_pings(int64_t now) noexcept;
  void flush_recorders() noexcept;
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
  const InstrumentIndex* symbols_ = nullptr;
  InstrumentTable* instruments_ = nullptr;
  RingWriter* md_writer_ = nullptr;
  RingWriter* event_writer_ = nullptr;
  MsgRing* order_ring_ = nullptr;
  net::Reactor* reactor_ = nullptr;  // stored by connect
  std::unique_ptr<RestChannel> rest_;
  SharedRate rate_;
  AddressBudget budget_;
  std::vector<uint32_t> subscribed_;
  uint8_t connected_ = 0;
  uint8_t start_refused_ = 0;
  uint8_t md_link_ = 0;
  int64_t dms_window_ms_ = 0;
  int64_t dms_refresh_ns_ = 0;
  uint64_t tick_timer_ = 0;
  int64_t last_ping_ns_ = 0;
  int64_t last_budget_ns_ = 0;
  int64_t last_latency_ns_ = 0;
  uint64_t md_malformed_ = 0;
  uint64_t md_backoffs_ = 0;
  uint64_t rest_replies_ = 0;
  uint64_t rest_failures_ = 0;
  int64_t last_md_ns_ = 0;
  std::vector<std::string>* md_sends_ = nullptr;
  std::shared_ptr<int> alive_;
  LatencyStats latency_;
  VenueStatus status_{};
  VenueStatusBlock status_block_;
  VenueClocks clocks_;

  // The connections go before the feed: nothing they report may reach a feed gone.
  std::unique_ptr<HlMdFeed, MdFeedDelete> md_;
  std::unique_ptr<Links, LinksDelete> links_;
};

// The registry's factory of kind hyperliquid; throws std::invalid_argument for a table it
// cannot build, and for one that could trade until order entry exists.
std::unique_ptr<Venue> make_hyperliquid_venue(VenueId id, const VenueConfig& config,
                                              const VenueFactoryContext& context);

// The kind's registry row, with its key table and make_hyperliquid_venue.
const VenueKind& hyperliquid_kind() noexcept;

}  // namespace quovix::venues::hyperliquid
