#pragma once
// The Gemini venue: one account's connector for Gemini spot pairs and linear perpetuals.
// Construction keys the credentials and opens nothing; load_reference_data runs the
// blocking start-up on the session thread (each instrument's symbol details, then the key
// check); attach binds the engine's rings and builds the md feed; connect, subscribe, tick
// and disconnect run the md connection with its depth, book ticker, trades, mark prices
// and funding on the venue's own thread, and the REST channel with its error policy.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/config/venue_kinds.hpp"
#include "quovix/venues/gemini/errors.hpp"
#include "quovix/venues/gemini/gemini_config.hpp"
#include "quovix/venues/gemini/signing.hpp"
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

namespace quovix::venues::gemini {

class MdFeed;
struct MdFrameResult;

inline constexpr uint32_t kGmInstruments = 256;

class GeminiVenue final : public Venue {
 public:
  using Clock = VenueClocks::Clock;
  using RestReply = std::function<void(const net::HttpResponse&)>;

  // Keys the credentials from config.api_secret, which is wiped.
  GeminiVenue(VenueId id, GeminiVenueConfig config);
  ~GeminiVenue() override;

  static void* operator new(std::size_t size) {
    return ::operator new (size, std::align_val_t{64});
  }
  static void operator delete(void* p) noexcept { ::operator delete (p, std::align_val_t{64}); }

  // ---- Venue (gemini_venue.cpp unless noted) ----
  VenueId id() const noexcept override { return venue_id_; }
  std::string_view name() const noexcept override { return config_.name; }
  VenueReadiness readiness() const noexcept override;
  bool start_refused() const noexcept override { return refused_ != 0; }
  VenueOutcome<Nothing> load_reference_data(InstrumentTable& instruments) override;  // gm_reference
  void attach(const InstrumentIndex* symbols, InstrumentTable* instruments, RingWriter* market_data,
              RingWriter* order_events, MsgRing* orders) override;
  void connect(net::Reactor& reactor) override;                             // gm_connections
  void disconnect() override;                                               // gm_connections
  void subscribe(const uint32_t* instruments, std::size_t count) override;  // gm_md
  void tick(int64_t now) override;                                          // gm_tick
  // No order can reach this venue yet: the factory refuses a table that could trade.
  void drain_commands() override {}
  void send_commands(const OrderCommand* const*, uint32_t) override {}
  void resync_books() override;  // gm_md
  void request_reconcile() override {}
  bool cancel_all() override { return true; }
  VenueStatus read_status() const noexcept override { return status_block_.read(); }

  // ---- configuration, credentials and lookups ----
  const GeminiVenueConfig& config() const noexcept { return config_; }
  const ApiCredentials& credentials() const noexcept { return credentials_; }
  // Not a dry run, with a key and a secret.
  bool may_trade() const noexcept { return !config_.dry_run && credentials_.has_key(); }
  // This venue's instrument of symbol (case ignored) among the subscribed ones, or -1.
  int32_t instrument_for_symbol(std::string_view symbol) const noexcept;
  // A subscribed instrument is a perpetual in the instrument table.
  bool trades_perpetuals() const noexcept;
  const std::vector<uint32_t>& instrument_ids() const noexcept { return instrument_ids_; }
  SharedRate& rate() noexcept { return rate_; }
  const GeminiHeartbeat& heartbeat() const noexcept { return heartbeat_; }

  // ---- nonces and the venue clock (shared with the session thread) ----
  NonceClock& nonce_clock() noexcept { return nonces_; }
  int64_t next_nonce() noexcept { return nonces_.next_nonce(); }
  int64_t clock_offset_ms() const noexcept { return nonces_.clock_offset_ms(); }
  int64_t clock_offset_at_ns() const noexcept { return clock_offset_at_ns_; }

  // ---- REST on the venue thread (gm_rest.cpp) ----
  // A signed POST of the request on the REST channel; false without a channel (before
  // connect), without credentials, or when the channel refused it. on_reply runs on the
  // venue thread, and never once the venue is gone or disconnected since.
  bool rest_post(const RestRequest& request, RestReply on_reply);
  // Counts, logs and applies the error policy for a failed reply of operation.
  void report_rest_failure(const net::HttpResponse& response, std::string_view operation) noexcept;
  // What an error class does to the venue; code the HTTP status (or the caller's), text
  // the reason.
  void apply_error_class(ErrorClass cls, int32_t code, std::string_view text) noexcept;
  bool fatal() const noexcept { return fatal_ != 0; }
  bool rest_hard_stop() const noexcept { return rest_hard_stop_ != 0; }
  uint64_t rest_replies() const noexcept { return rest_replies_; }
  uint64_t rest_errors() const noexcept { return rest_errors_; }

  // ---- start-up (gm_reference.cpp) ----
  // The signed key check (POST /v1/orders, and /v1/positions for perpetuals); empty when
  // the key is accepted. A refusal of the key latches start_refused.
  std::string check_account(bool perpetuals);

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

  // ---- md connection and feed (gm_md.cpp) ----
  class MdHandler;
  struct Links;  // gm_links.hpp
  // (Re)builds the md connection for ws_url with "snapshot=-1" and starts it.
  void start_md_connection();
  // The md connection's reports, open step and frames (64 readable bytes follow every
  // frame); public so that tests drive them as the connection would.
  void on_md_state(uint8_t connection_state) noexcept;
  void on_md_open() noexcept;
  void on_md_text(std::string_view frame, int64_t recv_ns) noexcept;
  static void resubscribe_thunk(void* venue, uint32_t instrument) noexcept;
  void resubscribe_book(uint32_t instrument) noexcept;
  // The "time" request on the md connection, once per md session until answered.
  void request_server_time() noexcept;
  MdFeed* md_feed() noexcept { return feed_.get(); }
  // 0 Disconnected, 1 Connecting, 2 Live, 3 Stale.
  uint8_t md_link() const noexcept { return md_link_; }
  bool time_request_pending() const noexcept { return time_request_pending_ != 0; }
  uint64_t md_malformed() const noexcept { return md_malformed_; }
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
  struct MdFeedDelete {
    void operator()(MdFeed* p) const noexcept;
  };
  Links& links();
  void close_md_connection() noexcept;
  bool send_md(const char* data, std::size_t len) noexcept;
  void take_md_reply(const MdFrameResult& r) noexcept;
  void arm_tick() noexcept;
  void flush_recorders() noexcept;
  bool perpetual(uint32_t instrument) const noexcept;

  VenueId venue_id_;
  GeminiVenueConfig config_;
  ApiCredentials credentials_;
  GeminiHeartbeat heartbeat_;
  NonceClock nonces_;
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
  uint8_t connected_ = 0;
  uint8_t refused_ = 0;
  uint8_t fatal_ = 0;
  uint8_t rest_hard_stop_ = 0;
  uint8_t time_request_pending_ = 0;
  uint8_t md_link_ = 0;
  uint64_t generation_ = 0;
  uint64_t tick_timer_ = 0;
  int64_t ping_mark_ns_ = 0;  // connect, then each ping
  int64_t clock_offset_at_ns_ = 0;
  uint64_t md_frames_ = 0;
  uint64_t md_malformed_ = 0;
  uint64_t md_backoffs_ = 0;
  uint64_t rest_replies_ = 0;
  uint64_t rest_errors_ = 0;
  int64_t last_md_ns_ = 0;
  std::vector<std::string>* md_sends_ = nullptr;
  std::shared_ptr<int> alive_;
  LatencyStats latency_;
  VenueStatus status_{};
  VenueStatusBlock status_block_;
  VenueClocks clocks_;

  // The connections go before the feed: nothing they report may reach a feed gone.
  std::unique_ptr<MdFeed, MdFeedDelete> feed_;
  std::unique_ptr<Links, LinksDelete> links_;
};

// The registry's factory of kind gemini; throws std::invalid_argument for a table it
// cannot build, and for one that could trade until order entry exists.
std::unique_ptr<Venue> make_gemini_venue(VenueId id, const VenueConfig& config,
                                         const VenueFactoryContext& context);

// The kind's registry row, with its key table and make_gemini_venue.
const VenueKind& gemini_kind() noexcept;

}  // namespace quovix::venues::gemini
