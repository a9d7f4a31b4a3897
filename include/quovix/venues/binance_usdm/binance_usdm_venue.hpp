#pragma once
// The Binance USD-M futures venue: one futures account's connector. Construction opens
// nothing; load_reference_data runs the blocking start-up on the session thread (the
// exchange's rules, funding intervals and clock, then the account checks). Channels,
// subscriptions, order entry and the user stream come with the venue's next steps: until
// then their slots answer the framework's "not supported" values, and the factory builds
// only a venue that sends no orders.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quovix/config/venue_kinds.hpp"
#include "quovix/venues/binance_usdm/account_readers.hpp"
#include "quovix/venues/binance_usdm/request_params.hpp"
#include "quovix/venues/binance_usdm/usdm_config.hpp"
#include "quovix/venues/blocking_http.hpp"
#include "quovix/venues/shared_rate.hpp"
#include "quovix/venues/venue.hpp"

namespace quovix {
struct Instrument;
}

namespace quovix::venues::binance_usdm {

inline constexpr int64_t kHourNs = 3'600'000'000'000;

// One symbol's funding interval from /fapi/v1/fundingInfo.
struct FundingInterval {
  uint32_t instrument = 0;
  int64_t interval_ns = 0;
};

class BinanceUsdmVenue final : public Venue, public ReconcileHooks {
 public:
  // The admission wait's clocks: monotonic ns, and the sleep between two checks.
  using Clock = std::function<int64_t()>;
  using Sleep = std::function<void(int64_t ms)>;

  static constexpr int32_t kAdmissionSleepMs = 100;
  static constexpr int32_t kAdmissionSleeps = 650;

  BinanceUsdmVenue(VenueId id, BinanceUsdmVenueConfig config);
  ~BinanceUsdmVenue() override;

  static void* operator new(std::size_t size) { return ::operator new(size, std::align_val_t{64}); }
  static void operator delete(void* p) noexcept { ::operator delete(p, std::align_val_t{64}); }

  // Venue.
  VenueId id() const noexcept override { return venue_id_; }
  std::string_view name() const noexcept override { return config_.name; }
  VenueReadiness readiness() const noexcept override;
  VenueOutcome<Nothing> load_reference_data(InstrumentTable& instruments) override;
  bool start_refused() const noexcept override { return start_refused_; }
  void attach(const InstrumentIndex* symbols, InstrumentTable* instruments,
              RingWriter* market_data, RingWriter* order_events, MsgRing* orders) override;
  void connect(net::Reactor& reactor) override;
  void disconnect() override;
  void subscribe(const uint32_t* instruments, std::size_t count) override;
  void tick(int64_t now) override;
  void drain_commands() override;
  void send_commands(const OrderCommand* const* commands, uint32_t count) override;
  void resync_books() override;
  void request_reconcile() override;
  bool supports_fill_audit() const noexcept override { return true; }
  TransferResult submit_transfer(const TransferRequest& request) override;
  TransferResult query_transfer(const TransferRequest& request) override;
  std::string transfer_account() const override;
  bool cancel_all() override;
  VenueStatus read_status() const noexcept override;

  // ReconcileHooks: the reconcile step's.
  bool fetch_snapshot(uint64_t round) override;
  bool fetch_balances(uint64_t round) override;
  bool audit_fills() override;
  void list_shadows(std::vector<ShadowRef>& out) override;
  void drop_shadow(uint64_t client_order_id) override;

  // One exchangeInfo reply applied to this venue's instruments; a failure's text begins
  // with the venue name.
  VenueOutcome<Nothing> load_exchange_info(const HttpReply& reply,
                                           const std::vector<Instrument*>& own);
  // Empty: the venue may start; else the reason.
  std::string check_account(const std::vector<Instrument*>& own);
  std::string switch_to_one_way();
  // A signed GET of recvWindow, symbol (none when empty) and timestamp; an unencodable
  // query sends nothing and answers status 0.
  HttpReply signed_get(std::string_view path, std::string_view symbol, int32_t weight);
  // Waits for room in the request-weight windows, sends path?query with the API-key
  // header and books the weight.
  HttpReply blocking_signed_request(std::string_view method, std::string_view path,
                                    std::string_view query, int32_t weight);

  // (venue clock, local wall clock), ms.
  std::pair<int64_t, int64_t> venue_time_ms() const noexcept;
  int64_t clock_offset_ms() const noexcept {
    return clock_offset_ms_.load(std::memory_order_acquire);
  }
  int64_t clock_offset_at_ns() const noexcept { return clock_offset_at_ns_; }
  // "X-MBX-APIKEY: <key>\r\n" when the venue can sign, else empty.
  std::string api_key_header() const;
  bool transfers_possible() const noexcept;

  const BinanceUsdmVenueConfig& config() const noexcept { return config_; }
  uint8_t instrument_venue() const noexcept { return instrument_venue_; }
  SharedRate& rate() noexcept { return rate_; }
  const std::shared_ptr<SharedRate>& pool_limiter() const noexcept { return rate_.parent; }
  const std::vector<FundingInterval>& funding_intervals() const noexcept {
    return funding_intervals_;
  }
  bool multi_assets() const noexcept { return multi_assets_; }
  // The countdownCancelAll refresh period, ns (0: off).
  int64_t countdown_refresh_ns() const noexcept { return countdown_refresh_ns_; }
  const InstrumentTable* attached_instruments() const noexcept { return instruments_; }

  // Tests: the admission wait's clock and sleep, and the wall clock (ms) of the signed
  // start-up requests' timestamps. An empty function keeps the system's.
  void set_startup_clocks_for_test(Clock monotonic_ns, Sleep sleep, Clock wall_ms);

 private:
  BlockingHttp rest_http() const;
  int64_t signing_ms() const;
  void read_funding_info(const std::vector<Instrument*>& own);
  void read_server_time();
  void install_rate_limits(std::string_view type, std::string_view interval, int64_t interval_num,
                           int64_t limit) noexcept;
  std::string check_position_mode(const BinanceUsdmVenueConfig& c);
  std::string check_symbol(const Instrument& instrument);
  void check_balance(const std::vector<Instrument*>& own);

  VenueId venue_id_;
  BinanceUsdmVenueConfig config_;
  uint8_t instrument_venue_ = 0;
  Signer signer_;
  const InstrumentIndex* symbols_ = nullptr;
  InstrumentTable* instruments_ = nullptr;
  RingWriter* md_writer_ = nullptr;
  RingWriter* event_writer_ = nullptr;
  MsgRing* order_ring_ = nullptr;
  SharedRate rate_;
  int64_t countdown_window_ms_ = 0;
  int64_t countdown_refresh_ns_ = 0;
  std::vector<FundingInterval> funding_intervals_;
  // Venue time minus local realtime: written by the session thread at start-up and by
  // the venue thread later, read by whoever signs.
  std::atomic<int64_t> clock_offset_ms_{0};
  int64_t clock_offset_at_ns_ = 0;
  bool start_refused_ = false;
  bool multi_assets_ = false;
  std::shared_ptr<int> alive_;
  Clock mono_clock_;
  Sleep sleep_;
  Clock wall_clock_;
};

// The registry's factory of kind binance_usdm; throws std::invalid_argument for a table it
// cannot build, and for a venue that may send orders.
std::unique_ptr<Venue> make_binance_usdm_venue(VenueId id, const VenueConfig& config,
                                               const VenueFactoryContext& context);

}  // namespace quovix::venues::binance_usdm
