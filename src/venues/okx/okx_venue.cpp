// The OKX venue object: construction, the engine bindings, readiness, the clocks, the
// connections' options, the signed headers, the status block, the kind's registry row and
// its factory.

#include "venues/okx/okx_venue.hpp"

#include <algorithm>

#include "quovix/config/config.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/okx/okx_md_feed.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "venues/okx/okx_signing.hpp"

namespace quovix::venues::okx {
namespace {

const VenueKind kOkxKind = make_venue_kind(kind_rows::kOkx, okx_keys(), &make_okx_venue);

constexpr int64_t kVenueSecondNs = 1'000'000'000;
constexpr int64_t kVenueRefreshFloorNs = 500'000'000;

}  // namespace

bool okx_is_swap(std::string_view symbol) noexcept {
  if (symbol.size() <= 5) return false;
  const std::string_view tail = symbol.substr(symbol.size() - 5);
  constexpr std::string_view kSwap = "-SWAP";
  if (tail[0] != '-') return false;
  for (std::size_t i = 1; i < 5; ++i) {
    if ((tail[i] & ~0x20) != kSwap[i]) return false;
  }
  return true;
}

OkxVenue::OkxVenue(VenueId id, OkxVenueConfig config, std::string_view api_key,
                   std::string_view api_secret, std::string_view api_passphrase)
    : venue_id_(id), config_(std::move(config)), credentials_(api_key, api_secret, api_passphrase) {
  inst_codes_.fill(-1);
  rate_.weight_share = config_.rate_share;
  rate_.order_share = config_.rate_share;
  if (config_.orders_per_second > 0) {
    (void)rate_.install_order_window(static_cast<uint32_t>(config_.orders_per_second),
                                     kVenueSecondNs);
  }
  if (config_.dead_mans_switch_s >= 1 && !config_.dry_run) {
    cancel_after_ms_ = int64_t{config_.dead_mans_switch_s} * 1000;
    cancel_after_refresh_ns_ = std::max(cancel_after_ms_ * 1'000'000 / 3, kVenueRefreshFloorNs);
  }
  inst_types_.emplace_back("SWAP");
  std::fill(std::begin(frame_), std::end(frame_), '\0');
  install_replays();
}

OkxVenue::~OkxVenue() { end_callbacks(); }

void OkxVenue::MdFeedDelete::operator()(OkxMdFeed* p) const noexcept { delete p; }

VenueReadiness OkxVenue::readiness() const noexcept {
  return venue_readiness(config_.supports_replace, config_.ws_orders,
                         !config_.dry_run && credentials_.complete());
}

void OkxVenue::attach(const InstrumentIndex* symbols, InstrumentTable* instruments,
                      RingWriter* market_data, RingWriter* order_events, MsgRing* orders) {
  bind_rings(symbols, instruments, market_data, order_events, orders);
  make_md_feed();
  order_args_ = OrderArgTables{};
  order_args_.symbols = symbols;
  order_args_.td_mode = config_.td_isolated ? 1 : 0;
  any_swap_ = any_spot_ = false;
  if (instruments != nullptr) {
    for (uint32_t i = 0; i < instruments->count && i < kMaxInstruments; ++i) {
      const Instrument& ins = instruments->instruments[i];
      if (ins.venue != venue_id_.get()) continue;
      const bool swap = okx_is_swap(ins.symbol_view());
      (swap ? any_swap_ : any_spot_) = true;
      if (i < kOkxInstruments) {
        inst_kinds_[i] = swap ? 0 : 1;
        order_args_.inst_id_code[i] = inst_codes_[i];
        order_args_.spot[i] = swap ? 0 : 1;
      }
    }
  }
  inst_types_.clear();
  if (any_swap_ || !any_spot_) inst_types_.emplace_back("SWAP");
  if (any_spot_) inst_types_.emplace_back("SPOT");
  // One fills stream per instrument type.
  fill_replay_.resize_streams(inst_types_.size());
  reconcile_.attach(config_.name, venue_id_.get(), event_writer_, instruments_);
}

uint32_t OkxVenue::find_instrument(std::string_view inst_id) const noexcept {
  if (symbols_ == nullptr) return kNoInstrument;
  const int32_t id = symbols_->find(venue_id_.get(), inst_id);
  if (id < 0) return kNoInstrument;
  const auto u = static_cast<uint32_t>(id);
  return std::find(subscribed_.begin(), subscribed_.end(), u) != subscribed_.end() ? u
                                                                                   : kNoInstrument;
}

net::ConnectionOptions OkxVenue::connection_options(std::string url, bool login_first,
                                                    bool confirm_subscriptions) const {
  return okx_connection_options(config_, std::move(url), login_first, confirm_subscriptions);
}

bool OkxVenue::md_logs_in() const noexcept {
  return depth_needs_login(config_.depth_channel) && credentials_.complete();
}

std::string OkxVenue::signed_headers(std::string_view method, std::string_view target,
                                     std::string_view body) const {
  return sign_headers(credentials_, venue_now_ms(), method, config_.testnet, target, body);
}

std::string_view OkxVenue::signed_order_headers(std::string_view method, std::string_view target,
                                                std::string_view body) {
  sign_headers(credentials_, venue_now_ms(), method, config_.testnet, target, body,
               order_prehash_, order_headers_);
  return order_headers_;
}

std::string_view OkxVenue::pending_inst_type() const noexcept {
  if (any_swap_ && any_spot_) return {};
  return any_spot_ ? "SPOT" : "SWAP";
}

bool OkxVenue::send_rest_request(std::string_view method, std::string_view target,
                                 std::string_view headers, std::string_view body,
                                 std::function<void(const net::HttpResponse&)> reply) {
  if (rest_body_sender_) return rest_body_sender_(method, target, headers, body, std::move(reply));
  if (body.empty() && rest_sender_) return rest_sender_(method, target, headers, std::move(reply));
  return rest_ != nullptr && rest_->request(method, target, std::move(reply), headers, body);
}

std::size_t OkxVenue::write_login_frame(char* out, std::size_t capacity) const noexcept {
  // Whole seconds of the venue clock.
  return write_login(credentials_, venue_now_ms() / 1000, out, capacity);
}

void OkxVenue::publish_status() noexcept {
  const int64_t now = monotonic_ns();
  uint32_t synced = 0;
  int64_t resyncs = 0;
  if (md_ != nullptr) {
    synced = md_->books().synced();
    resyncs = md_->books().resyncs();
    status_.books_subscribed = static_cast<uint32_t>(md_->books().size());
  }
  // Market-data and private events alike: whatever a full ring refused.
  status_.dropped = static_cast<int64_t>((md_ != nullptr ? md_->counters().events_dropped : 0) +
                                         order_counters_.refused_events);
  status_.books_synced = synced;
  status_.resyncs = resyncs;
  status_.md_msgs = static_cast<int64_t>(md_frames_);
  status_.last_md_ns = last_md_ns_;
  status_.reconnects = static_cast<int64_t>(md_reconnects_);
  status_.rate_pauses = static_cast<int64_t>(rate_.penalties);
  status_.clock_offset_ms = clock_offset_ms();
  latency_.snapshot(clock(), now, status_);
  status_block_.publish(status_);
  publish_rate_status(rate_.snapshot(now, orders_sent()));
}

void OkxVenue::set_clocks_for_test(Clock wall_ms, Clock monotonic_ns) {
  clocks_.set(std::move(wall_ms), std::move(monotonic_ns));
}

int64_t OkxVenue::wall_ms() const noexcept { return clocks_.wall_ms(); }

int64_t OkxVenue::monotonic_ns() const noexcept { return clocks_.monotonic_ns(); }

std::unique_ptr<Venue> make_okx_venue(VenueId id, const VenueConfig& config,
                                      const VenueFactoryContext& context) {
  return std::make_unique<OkxVenue>(id, parse_okx_config(config, context), config.api_key,
                                    config.api_secret, config.api_passphrase);
}

const VenueKind& okx_kind() noexcept { return kOkxKind; }

}  // namespace quovix::venues::okx
