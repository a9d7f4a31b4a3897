#pragma once
// The Gate USDT futures venue: one account's connector for the venue's APIv4 perpetual
// contracts settled in one currency. Construction opens nothing; load_reference_data runs
// the blocking start-up on the session thread (the venue clock, each contract's rules,
// the futures account); attach binds the engine's rings and builds the md feed; connect,
// subscribe, tick and disconnect run the md connection with its futures.obu books on the
// venue's own thread.
//
// Order entry, the private and trade channels, reconcile rounds, the fill replay and the
// countdown cancel are not built: the factory refuses a table that could trade.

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
#include "quovix/venues/gate/gate_config.hpp"
#include "quovix/venues/gate/rest_replies.hpp"
#include "quovix/venues/gate/signing.hpp"
#include "quovix/venues/latency_stats.hpp"
#include "quovix/venues/shared_rate.hpp"
#include "quovix/venues/venue.hpp"
#include "quovix/venues/venue_clocks.hpp"
#include "quovix/venues/venue_status.hpp"

namespace quovix::net {
class Reactor;
struct HttpResponse;
}  // namespace quovix::net

namespace quovix::venues {
class RestChannel;
}

namespace quovix::venues::gate {

class GateMdFeed;

inline constexpr uint32_t kGateInstruments = 256;
// The server-time probe's contract before anything is subscribed.
inline constexpr std::string_view kProbeContract = "BTC_USDT";

class GateUsdtVenue final : public Venue {
 public:
  using Clock = VenueClocks::Clock;

  // The secret in config goes to the signer, which wipes it.
  GateUsdtVenue(VenueId id, GateUsdtVenueConfig config);
  ~GateUsdtVenue() override;

  static void* operator new(std::size_t size) {
    return ::operator new (size, std::align_val_t{64});
  }
  static void operator delete(void* p) noexcept { ::operator delete (p, std::align_val_t{64}); }

  // ---- Venue (gate_usdt_venue.cpp unless noted) ----
  VenueId id() const noexcept override { return venue_id_; }
  std::string_view name() const noexcept override { return config_.name; }
  VenueReadiness readiness() const noexcept override;
  bool start_refused() const noexcept override { return start_refused_ != 0; }
  VenueOutcome<Nothing> load_reference_data(InstrumentTable& instruments) override;  // reference
  void attach(const InstrumentIndex* symbols, InstrumentTable* instruments, RingWriter* market_data,
              RingWriter* order_events, MsgRing* orders) override;
  void connect(net::Reactor& reactor) override;
  void disconnect() override;
  void subscribe(const uint32_t* instruments, std::size_t count) override;  // gate_md
  void tick(int64_t now) override;
  // No order can reach this venue yet: the factory refuses a table that could trade.
  void drain_commands() override {}
  void send_commands(const OrderCommand* const*, uint32_t) override {}
  void resync_books() override;  // gate_md
  void request_reconcile() override {}
  bool cancel_all() override { return true; }
  VenueStatus read_status() const noexcept override { return status_block_.read(); }

  // ---- start-up (gate_reference.cpp; session thread, blocking) ----
  // The futures account, signed; empty when it passed, else the refusal text.
  std::string check_account(AccountInfo& out);
  const std::string& account_user() const noexcept { return account_user_; }
  int64_t funding_interval_ns(uint32_t instrument) const noexcept {
    return instrument < kGateInstruments ? funding_interval_ns_[instrument] : 0;
  }
  int64_t funding_next_ms(uint32_t instrument) const noexcept {
    return instrument < kGateInstruments ? funding_next_ms_[instrument] : 0;
  }

  // ---- clock (gate_reference.cpp) ----
  int64_t clock_offset_ms() const noexcept {
    return clock_offset_ms_.load(std::memory_order_acquire);
  }
  void set_clock_offset_ms(int64_t v) noexcept {
    clock_offset_ms_.exchange(v, std::memory_order_acq_rel);
  }
  // Venue time in ms: the wall clock plus the offset.
  int64_t venue_now_ms() const noexcept { return wall_ms() + clock_offset_ms(); }
  int64_t clock_measured_ns() const noexcept { return clock_measured_ns_; }
  // One asynchronous probe on the REST channel; nothing while one is in flight.
  void request_server_time();
  void on_server_time(const net::HttpResponse& reply) noexcept;
  bool server_time_in_flight() const noexcept { return server_time_in_flight_ != 0; }
  void want_clock_resync() noexcept { clock_resync_wanted_ = 1; }

  // ---- state ----
  const GateUsdtVenueConfig& config() const noexcept { return config_; }
  const GateCredentials& credentials() const noexcept { return credentials_; }
  // Keys given and not a dry run: the private side would exist.
  bool trades_account() const noexcept { return trades_account_; }
  bool connected() const noexcept { return connected_ != 0; }
  uint64_t tick_timer() const noexcept { return tick_timer_; }
  RestChannel* rest_channel() noexcept { return rest_.get(); }
  SharedRate& rate() noexcept { return rate_; }
  int64_t countdown_window_ms() const noexcept { return countdown_window_ms_; }
  int64_t countdown_refresh_ns() const noexcept { return countdown_refresh_ns_; }
  const std::shared_ptr<int>& alive_token() const noexcept { return alive_; }
  // Stages the figures and publishes the status block.
  void publish_status() noexcept;
  uint64_t rest_replies() const noexcept { return rest_replies_; }
  uint64_t rest_failures() const noexcept { return rest_failures_; }
  // Tests: the wall clock (ms) and the monotonic clock (ns) the venue reads.
  void set_clocks_for_test(Clock wall_ms, Clock monotonic_ns);
  int64_t wall_ms() const noexcept { return clocks_.wall_ms(); }
  int64_t monotonic_ns() const noexcept { return clocks_.monotonic_ns(); }

  // ---- md connection and feed (gate_md.cpp) ----
  class MdHandler;
  struct Links;  // gate_links.hpp
  // (Re)builds the md connection for ws_url and starts it.
  void open_md_connection();
  // The md connection's reports, open step and frames (64 readable bytes follow every
  // frame); public so that tests drive them as the connection would.
  void on_md_state(uint8_t connection_state) noexcept;
  void on_md_open() noexcept;
  void on_md_text(std::string_view frame, int64_t recv_ns) noexcept;
  // One text frame on md's current session, with its "time" placeholder set to the venue
  // second; false when not sent.
  bool send_md_stamped(const char* data, std::size_t len) noexcept;
  static void resubscribe_thunk(void* venue, uint32_t instrument) noexcept;
  void resubscribe_book(uint32_t instrument) noexcept;
  GateMdFeed* md_feed() noexcept { return md_.get(); }
  const std::vector<uint32_t>& subscribed() const noexcept { return subscribed_; }
  // 0 Disconnected, 1 Connecting, 2 Live, 3 Stale.
  uint8_t md_link() const noexcept { return md_link_; }
  uint64_t md_malformed() const noexcept { return md_malformed_; }
  uint64_t md_backoffs() const noexcept { return md_backoffs_; }
  uint64_t md_send_failures() const noexcept;
  bool md_connection_exists() const noexcept;
  // Tests: every md text the venue sent or tried to send, in order.
  void record_md_sends_for_test(std::vector<std::string>* sink) noexcept { md_sends_ = sink; }

 private:
  struct LinksDelete {
    void operator()(Links* p) const noexcept;
  };
  struct MdFeedDelete {
    void operator()(GateMdFeed* p) const noexcept;
  };
  Links& links();
  void close_md_connection() noexcept;
  void arm_tick() noexcept;
  void send_pings(int64_t now) noexcept;

  VenueId venue_id_;
  GateUsdtVenueConfig config_;
  bool trades_account_;
  GateCredentials credentials_;
  const InstrumentIndex* symbols_ = nullptr;
  InstrumentTable* instruments_ = nullptr;
  RingWriter* md_writer_ = nullptr;
  RingWriter* event_writer_ = nullptr;
  MsgRing* order_ring_ = nullptr;
  net::Reactor* reactor_ = nullptr;  // stored by connect
  std::unique_ptr<RestChannel> rest_;
  SharedRate rate_;
  std::vector<uint32_t> subscribed_;
  std::array<int64_t, kGateInstruments> funding_interval_ns_{};
  std::array<int64_t, kGateInstruments> funding_next_ms_{};
  std::string account_user_;
  // Venue time minus local realtime, ms: the only member other threads read.
  std::atomic<int64_t> clock_offset_ms_{0};
  int64_t clock_measured_ns_ = 0;
  int64_t connected_ns_ = 0;
  uint8_t server_time_in_flight_ = 0;
  uint8_t clock_resync_wanted_ = 0;
  uint8_t connected_ = 0;
  uint8_t start_refused_ = 0;
  int64_t countdown_window_ms_ = 0;
  int64_t countdown_refresh_ns_ = 0;
  uint8_t md_link_ = 0;
  uint64_t tick_timer_ = 0;
  int64_t last_ping_ns_ = 0;
  uint64_t md_malformed_ = 0;
  uint64_t md_backoffs_ = 0;
  int64_t last_md_ns_ = 0;
  uint64_t rest_replies_ = 0;
  uint64_t rest_failures_ = 0;
  std::vector<std::string>* md_sends_ = nullptr;
  std::shared_ptr<int> alive_;
  LatencyStats latency_;
  VenueStatus status_{};
  VenueStatusBlock status_block_;
  VenueClocks clocks_;
  alignas(64) char request_[1024] = {};

  // The connections go before the feed: nothing they report may reach a feed gone.
  std::unique_ptr<GateMdFeed, MdFeedDelete> md_;
  std::unique_ptr<Links, LinksDelete> links_;
};

// The registry's factory of kind gate_usdt; throws std::invalid_argument for a table it
// cannot build, and for one that could trade until order entry exists.
std::unique_ptr<Venue> make_gate_usdt_venue(VenueId id, const VenueConfig& config,
                                            const VenueFactoryContext& context);

// The kind's registry row, with its key table and make_gate_usdt_venue.
const VenueKind& gate_usdt_kind() noexcept;

}  // namespace quovix::venues::gate
