#pragma once
// The OKX v5 venue: one account's connector for USDT-margined perpetual swaps and spot.
// Construction opens nothing; load_reference_data runs the blocking start-up on the
// session thread (the venue clock, each instrument's rules from public/instruments, and
// with keys outside a dry run the account's position mode and level); attach binds the
// engine's rings; connect, subscribe, tick and disconnect run the market-data connection
// with its checksummed books on the venue's own thread.
//
// Order entry, the private and trade connections, reconcile, the replays and the kill
// switch are not built yet: every order command is refused ("order entry not built"),
// cancel_all and the reconcile hooks answer false.

#include <array>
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
#include "quovix/net/connection_options.hpp"
#include "quovix/venues/blocking_http.hpp"
#include "quovix/venues/latency_stats.hpp"
#include "quovix/venues/okx/errors.hpp"
#include "quovix/venues/okx/instruments.hpp"
#include "quovix/venues/okx/okx_config.hpp"
#include "quovix/venues/okx/order_requests.hpp"
#include "quovix/venues/shared_rate.hpp"
#include "quovix/venues/venue.hpp"
#include "quovix/venues/venue_clocks.hpp"
#include "quovix/venues/venue_events.hpp"
#include "quovix/venues/venue_status.hpp"

namespace quovix {
struct Instrument;
}

namespace quovix::net {
class Reactor;
struct HttpResponse;
}  // namespace quovix::net

namespace quovix::venues {
class RestChannel;
struct OrderCommandView;
}  // namespace quovix::venues

namespace quovix::venues::okx {

class OkxMdFeed;

// Per-instrument tables cover instrument ids 0 .. 255.
inline constexpr uint32_t kOkxInstruments = 256;
inline constexpr std::size_t kOkxFrameBytes = 1024;
inline constexpr uint32_t kNoInstrument = 4294967295u;

// A symbol longer than 5 characters ending in "-SWAP" (letters in any case) is a swap.
bool okx_is_swap(std::string_view symbol) noexcept;

class OkxVenue final : public Venue, public ReconcileHooks {
 public:
  using Clock = std::function<int64_t()>;
  // Tests: where REST requests go instead of the channel; false refuses the request.
  using RestSender =
      std::function<bool(std::string_view method, std::string_view target, std::string_view headers,
                         std::function<void(const net::HttpResponse&)>)>;

  // The secrets go into the credentials; the configuration copy holds none.
  OkxVenue(VenueId id, OkxVenueConfig config, std::string_view api_key, std::string_view api_secret,
           std::string_view api_passphrase);
  ~OkxVenue() override;

  static void* operator new(std::size_t size) {
    return ::operator new (size, std::align_val_t{64});
  }
  static void operator delete(void* p) noexcept { ::operator delete (p, std::align_val_t{64}); }

  // Venue.
  VenueId id() const noexcept override { return venue_id_; }
  std::string_view name() const noexcept override { return config_.name; }
  VenueReadiness readiness() const noexcept override;
  VenueOutcome<Nothing> load_reference_data(InstrumentTable& instruments) override;
  bool start_refused() const noexcept override { return start_refused_ != 0; }
  void attach(const InstrumentIndex* symbols, InstrumentTable* instruments, RingWriter* market_data,
              RingWriter* order_events, MsgRing* orders) override;
  void connect(net::Reactor& reactor) override;
  void disconnect() override;
  void subscribe(const uint32_t* instruments, std::size_t count) override;
  void tick(int64_t now) override;
  void drain_commands() override;
  void send_commands(const OrderCommand* const* commands, uint32_t count) override;
  void resync_books() override;
  void request_reconcile() override {}
  bool cancel_all() override { return false; }
  VenueStatus read_status() const noexcept override { return status_block_.read(); }

  // ReconcileHooks: nothing to reconcile before order entry exists.
  bool fetch_snapshot(uint64_t) override { return false; }
  bool fetch_balances(uint64_t) override { return false; }
  bool audit_fills() override { return false; }
  void list_shadows(std::vector<ShadowRef>&) override {}
  void drop_shadow(uint64_t) override {}

  // ---- start-up (session thread, blocking) ----
  // One SPOT row into its instrument; an error text, empty on success.
  static std::string apply_spot_instrument(std::string_view venue_name, const InstrumentRow& row,
                                           Instrument& ins);
  // One SWAP row into its instrument; an error text, empty on success.
  static std::string apply_swap_instrument(std::string_view venue_name, const InstrumentRow& row,
                                           Instrument& ins);
  // GET /api/v5/account/config, signed: the position mode and account level. Empty on
  // success; a refusal sets start_refused (the account, not the transport).
  std::string check_account_config(bool has_swaps);
  // 1 .. 4 from acctLv; 0 unknown.
  uint8_t account_level() const noexcept { return account_level_; }
  // instIdCode of an instrument (-1 none) and its kind (1 spot, 0 swap).
  int64_t instrument_code(uint32_t instrument) const noexcept {
    return instrument < kOkxInstruments ? inst_codes_[instrument] : -1;
  }
  uint8_t instrument_kind(uint32_t instrument) const noexcept {
    return instrument < kOkxInstruments ? inst_kinds_[instrument] : 0;
  }

  // ---- clock, signing, errors ----
  // Venue time: CLOCK_REALTIME in ms plus the measured offset.
  int64_t venue_now_ms() const noexcept { return wall_ms() + clock_offset_ms(); }
  int64_t clock_offset_ms() const noexcept {
    return clock_offset_ms_.load(std::memory_order_acquire);
  }
  int64_t clock_measured_ns() const noexcept { return clock_measured_ns_; }
  // The headers of a private request, stamped with the venue clock.
  std::string signed_headers(std::string_view method, std::string_view target,
                             std::string_view body) const;
  const OkxCredentials& credentials() const noexcept { return credentials_; }
  // Venue thread: GET /api/v5/public/time unless one is in flight, REST is hard-stopped
  // or there is no REST channel; the reply moves the clock offset.
  void request_server_time() noexcept;
  bool time_request_in_flight() const noexcept { return time_request_in_flight_ != 0; }
  // Set by an error of the clock class, cleared by a readable server time.
  bool clock_suspect() const noexcept { return clock_suspect_ != 0; }
  // What an error's class does to the venue: cool the limiter down, measure the clock
  // again, ask a reconcile, warn of a precision rule, stop REST, stop order entry.
  void apply_error_class(ErrorClass cls, int32_t code, std::string_view message) noexcept;
  bool venue_fatal() const noexcept { return venue_fatal_ != 0; }
  bool rest_hard_stop() const noexcept { return rest_hard_stop_ != 0; }
  uint64_t rate_limited() const noexcept { return rate_limited_; }
  SharedRate& rate() noexcept { return rate_; }
  // Stages the counters and publishes the status block and the rate status.
  void publish_status() noexcept;
  VenueStatus& status_counts() noexcept { return status_; }
  const std::shared_ptr<int>& alive_token() const noexcept { return alive_; }
  const OkxVenueConfig& config() const noexcept { return config_; }
  // The cancel-all-after countdown (0 off: the key, or a dry run) and its refresh period.
  int64_t cancel_after_countdown_ms() const noexcept { return cancel_after_ms_; }
  int64_t cancel_after_refresh_ns() const noexcept { return cancel_after_refresh_ns_; }

  // ---- connections, market data, tick ----
  class MdHandler;
  struct Links;  // okx_links.hpp
  net::ConnectionOptions connection_options(std::string url, bool login_first,
                                            bool confirm_subscriptions) const;
  // The md connection logs in: a tbt depth channel with all three credentials.
  bool md_logs_in() const noexcept;
  // (Re)builds the md connection for ws_url and starts it.
  void open_md_connection();
  // The md connection's state reports, its open step and its frames (64 readable bytes
  // follow every frame); public so that the tests drive them as the connection would.
  void on_md_state(uint8_t connection_state) noexcept;
  void on_md_open() noexcept;
  void on_md_text(std::string_view frame, int64_t recv_ns) noexcept;
  // One text frame on md's newest open session; false when not sent (a refusal of an
  // open session counts a failed send).
  bool send_md_text(const char* data, std::size_t len) noexcept;
  // The books' resubscribe callback (context: the venue): unsubscribe and subscribe the
  // instrument's depth channel while md is Live or Stale.
  static void resubscribe_thunk(void* venue, uint32_t instrument) noexcept;
  void resubscribe_book(uint32_t instrument) noexcept;
  // The instrument of an instId (any case) subscribed here; kNoInstrument otherwise.
  uint32_t find_instrument(std::string_view inst_id) const noexcept;
  bool connected() const noexcept { return connected_ != 0; }
  // 0 Disconnected, 1 Connecting, 2 Live, 3 Stale.
  uint8_t md_link() const noexcept { return md_link_; }
  uint64_t md_reconnects() const noexcept { return md_reconnects_; }
  int64_t last_ping_ns() const noexcept { return last_ping_ns_; }
  const std::vector<uint32_t>& subscribed() const noexcept { return subscribed_; }
  // "SWAP" and/or "SPOT", as attach found the venue's instruments.
  const std::vector<std::string_view>& inst_types() const noexcept { return inst_types_; }
  // The prepared md and perp subscription requests; empty before attach.
  std::vector<std::string> md_requests() const;
  OkxMdFeed* md_feed() noexcept { return md_.get(); }
  const OkxMdFeed* md_feed() const noexcept { return md_.get(); }
  // What the md connection slot holds.
  struct ChannelView {
    bool exists = false;
    bool tls = false;
    uint8_t state = 0;
    uint64_t send_failures = 0;
    std::string url;
  };
  ChannelView md_channel() const;
  // Frames the md connection delivered, and the monotonic time of the last one.
  uint64_t md_frames() const noexcept { return md_frames_; }
  int64_t last_md_ns() const noexcept { return last_md_ns_; }

  // Tests: the wall clock (ms) and the monotonic clock (ns) the venue reads; empty keeps
  // the system's. And where REST requests go instead of the channel.
  void set_clocks_for_test(Clock wall_ms, Clock monotonic_ns);
  void set_rest_sender_for_test(RestSender sender) { rest_sender_ = std::move(sender); }
  void set_connected_for_test(bool on) noexcept { connected_ = on ? 1 : 0; }
  // Tests: what the login on the md connection sends (the frame, when it was written).
  std::size_t write_login_frame(char* out, std::size_t capacity) const noexcept;

 private:
  int64_t wall_ms() const noexcept;
  int64_t monotonic_ns() const noexcept;
  BlockingHttp rest_http() const;
  void read_startup_clock(const BlockingHttp& http);
  std::string load_instrument(const BlockingHttp& http, Instrument& ins, bool& offline);
  bool send_rest(std::string_view method, std::string_view target, std::string_view headers,
                 std::function<void(const net::HttpResponse&)> reply);
  void on_server_time(uint64_t generation, const net::HttpResponse& response) noexcept;
  void refuse_command(const OrderCommandView& cmd) noexcept;
  void order_message(const uint8_t* message) noexcept;
  struct LinksDelete {
    void operator()(Links* p) const noexcept;
  };
  struct MdFeedDelete {
    void operator()(OkxMdFeed* p) const noexcept;
  };
  Links& links();
  void make_md_feed();
  void build_md_requests();
  void close_md_connection() noexcept;
  void disarm_books() noexcept;
  void resync_armed_books(int64_t now) noexcept;
  void send_login(bool on_md) noexcept;
  void send_pings() noexcept;
  void arm_tick() noexcept;
  void flush_recorders() noexcept;
  void on_md_event(const struct MdParseResult& r) noexcept;

  VenueId venue_id_;
  OkxVenueConfig config_;
  OkxCredentials credentials_;
  const InstrumentIndex* symbols_ = nullptr;
  InstrumentTable* instruments_ = nullptr;
  RingWriter* md_writer_ = nullptr;
  RingWriter* event_writer_ = nullptr;
  MsgRing* order_ring_ = nullptr;
  net::Reactor* reactor_ = nullptr;  // stored by connect
  std::array<int64_t, kOkxInstruments> inst_codes_;
  std::array<uint8_t, kOkxInstruments> inst_kinds_{};
  bool any_swap_ = false;
  bool any_spot_ = false;
  std::vector<std::string_view> inst_types_;
  OrderArgTables order_args_;
  std::unique_ptr<RestChannel> rest_;  // built by connect
  SharedRate rate_;
  VenueFatalLatch fatal_latch_;
  // Venue time minus local realtime, ms: written at start-up on the session thread and
  // later on the venue thread, read by whoever signs.
  std::atomic<int64_t> clock_offset_ms_{0};
  int64_t clock_measured_ns_ = 0;
  int64_t cancel_after_ms_ = 0;
  int64_t cancel_after_refresh_ns_ = 0;
  uint64_t rest_generation_ = 0;
  uint64_t rate_limited_ = 0;
  uint64_t tick_timer_ = 0;
  uint8_t time_request_in_flight_ = 0;
  uint8_t clock_suspect_ = 0;
  uint8_t rest_hard_stop_ = 0;
  uint8_t venue_fatal_ = 0;
  uint8_t start_refused_ = 0;
  uint8_t account_level_ = 0;
  std::shared_ptr<int> alive_;
  LatencyStats latency_;
  VenueStatus status_{};
  VenueStatusBlock status_block_;
  VenueClocks clocks_;
  RestSender rest_sender_;
  alignas(64) char frame_[kOkxFrameBytes];

  // The connections go before the feed: nothing they report may reach a feed gone.
  std::unique_ptr<OkxMdFeed, MdFeedDelete> md_;
  std::unique_ptr<Links, LinksDelete> links_;
  std::vector<uint32_t> subscribed_;
  std::vector<std::string> md_requests_;
  uint64_t md_reconnects_ = 0;
  uint64_t md_frames_ = 0;
  int64_t last_md_ns_ = 0;
  int64_t last_ping_ns_ = 0;
  uint8_t connected_ = 0;
  uint8_t md_link_ = 0;
};

// The registry's factory of kind okx; throws std::invalid_argument for a table it cannot
// build.
std::unique_ptr<Venue> make_okx_venue(VenueId id, const VenueConfig& config,
                                      const VenueFactoryContext& context);

// The kind's registry row, with its key table and make_okx_venue.
const VenueKind& okx_kind() noexcept;

}  // namespace quovix::venues::okx
