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
#include "quovix/venues/coinbase/advanced_jwt.hpp"
#include "quovix/venues/coinbase/reply_helpers.hpp"
#include "quovix/venues/latency_stats.hpp"
#include "quovix/venues/shared_rate.hpp"
#include "quovix/venues/venue.hpp"
#include "quovix/venues/venue_clocks.hpp"
#include "quovix/venues/venue_events.hpp"
#include "quovix/venues/venue_status.hpp"

namespace quovix::net {
class Reactor;
struct HttpResponse;
}  // namespace quovix::net

namespace quovix::venues {
class RestChannel;
}  // namespace quovix::venues

namespace quovix::venues::coinbase {

class AdvancedMdFeed;

inline constexpr uint32_t kAdvInstruments = 256;
// What the md connection receives at most in one frame: the reader is prepared for 32 MiB.
inline constexpr uint64_t kAdvMdRecvBufferBytes = uint64_t{32} << 20;

class CoinbaseAdvancedVenue final : public Venue {
 public:
  using Clock = VenueClocks::Clock;
  using RestReply = std::function<void(const net::HttpResponse&)>;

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
  // No order can reach this venue yet: the factory refuses a table that could trade.
  void drain_commands() override {}
  void send_commands(const OrderCommand* const*, uint32_t) override {}
  void resync_books() override;  // adv_md
  void request_reconcile() override {}
  bool cancel_all() override { return true; }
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
  void apply_rest_error(RestPolicy policy, int32_t status, std::string_view text) noexcept;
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

  // ---- md connection and feed (adv_md.cpp) ----
  class MdHandler;
  struct Links;  // adv_links.hpp
  // (Re)builds the md connection for ws_url and starts it.
  void start_md_connection();
  // The md connection's reports, open step and frames (64 readable bytes follow every
  // frame); public so that tests drive them as the connection would.
  void on_md_state(uint8_t connection_state) noexcept;
  void on_md_open() noexcept;
  void on_md_text(std::string_view frame, int64_t recv_ns) noexcept;
  static void resubscribe_thunk(void* venue, uint32_t instrument) noexcept;
  void resubscribe_book(uint32_t instrument) noexcept;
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
  const InstrumentIndex* symbols_ = nullptr;
  InstrumentTable* instruments_ = nullptr;
  RingWriter* md_writer_ = nullptr;
  RingWriter* event_writer_ = nullptr;
  MsgRing* order_ring_ = nullptr;
  net::Reactor* reactor_ = nullptr;  // stored by connect
  std::unique_ptr<RestChannel> rest_;
  SharedRate rate_;
  VenueFatalLatch fatal_latch_;
  std::vector<uint32_t> instrument_ids_;
  std::atomic<int64_t> clock_offset_ms_{0};
  int64_t clock_offset_at_ns_ = 0;
  uint8_t connected_ = 0;
  uint8_t order_entry_disabled_ = 0;
  uint8_t rest_hard_stop_ = 0;
  uint8_t time_request_pending_ = 0;
  uint8_t time_sync_wanted_ = 0;
  uint8_t md_link_ = 0;
  uint64_t generation_ = 0;
  uint64_t tick_timer_ = 0;
  uint64_t md_frames_ = 0;
  uint64_t md_backoffs_ = 0;
  uint64_t rest_replies_ = 0;
  uint64_t rest_errors_ = 0;
  uint64_t rate_limited_ = 0;
  int64_t last_md_ns_ = 0;
  std::vector<std::string>* md_sends_ = nullptr;
  std::shared_ptr<int> alive_;
  LatencyStats latency_;
  VenueStatus status_{};
  VenueStatusBlock status_block_;
  VenueClocks clocks_;

  // The connections go before the feed: nothing they report may reach a feed gone.
  std::unique_ptr<AdvancedMdFeed, FeedDelete> feed_;
  std::unique_ptr<Links, LinksDelete> links_;
};

// The registry's factory of kind coinbase_advanced; throws std::invalid_argument for a
// table it cannot build, and for one that could trade until order entry exists.
std::unique_ptr<Venue> make_coinbase_advanced_venue(VenueId id, const VenueConfig& config,
                                                    const VenueFactoryContext& context);

// The kind's registry row, with its key table and make_coinbase_advanced_venue.
const VenueKind& coinbase_advanced_kind() noexcept;

}  // namespace quovix::venues::coinbase
