// The Gate venue object: construction, readiness, attach, connect and disconnect on the
// venue thread and the test clocks.

#include "venues/gate/gate_usdt_venue.hpp"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "gate_links.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/keys/venue_networks.hpp"
#include "quovix/venues/links/link_recorders.hpp"
#include "quovix/venues/links/link_settings.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "venues/gate/gate_md_feed.hpp"

namespace quovix::venues::gate {
namespace {

constexpr int64_t kGvNsPerS = 1'000'000'000;
constexpr int64_t kGvNsPerMs = 1'000'000;
constexpr int64_t kGvTickNs = 1'000'000'000;
constexpr int64_t kGvRefreshFloorNs = 500'000'000;
constexpr std::string_view kGvRoleMd = "md";

}  // namespace

GateUsdtVenue::GateUsdtVenue(VenueId id, GateUsdtVenueConfig config)
    : venue_id_(id),
      config_(std::move(config)),
      trades_account_(config_.trades_account()),
      credentials_(config_.api_key, config_.api_secret) {
  rest_orders_path_.append(kFuturesPathPrefix).append(config_.settle).append("/orders");
  // The signer holds the key and the keyed state; nothing else keeps them. A short secret
  // moved out of config left its bytes in the inline buffer.
  config_.api_key.clear();
  wipe_secret(config.api_secret);
  share_venue_rate(rate_, config_.rate_threshold, config_.orders_per_second);
  (void)rate_.install_weight_window(0, kGvNsPerS);
  if (config_.dead_mans_switch_s > 0) {
    countdown_window_ms_ = config_.dead_mans_switch_s * 1000;
    countdown_refresh_ns_ = std::max(kGvRefreshFloorNs, countdown_window_ms_ * kGvNsPerMs / 3);
  }
  install_replay();
}

// Callbacks end first; the connections then go before the feed (member order).
GateUsdtVenue::~GateUsdtVenue() { end_callbacks(); }

void GateUsdtVenue::LinksDelete::operator()(Links* p) const noexcept { delete p; }
void GateUsdtVenue::MdFeedDelete::operator()(GateMdFeed* p) const noexcept { delete p; }

GateUsdtVenue::Links& GateUsdtVenue::links() { return built_on_first_use(links_, *this); }

VenueReadiness GateUsdtVenue::readiness() const noexcept {
  return venue_readiness(config_.supports_replace, config_.ws_orders, trades_account_);
}

void GateUsdtVenue::attach(const InstrumentIndex* symbols, InstrumentTable* instruments,
                           RingWriter* market_data, RingWriter* order_events, MsgRing* orders) {
  bind_rings(symbols, instruments, market_data, order_events, orders);
  reconcile_.attach(config_.name, venue_id_.get(), event_writer_, instruments_);
  // A second attach starts from a fresh feed: the old books belong to the old rings.
  md_.reset();
  md_.reset(new GateMdFeed(symbols, venue_id_.get(), config_.name, market_data, &resubscribe_thunk,
                           this, config_.book_level));
  for (uint32_t id = 0; id < kGateInstruments; ++id) {
    if (size_decimal_[id] != 0) md_->set_size_decimal(id, true);
  }
  for (const uint32_t id : subscribed_) {
    if (id >= kGateInstruments) continue;
    (void)md_->add_book(id);
    md_->funding().interval_ns[id] = funding_interval_ns_[id];
    md_->funding().next_ms[id] = funding_next_ms_[id];
  }
}

void GateUsdtVenue::connect(net::Reactor& reactor) {
  if (!connect_wanted(md_ != nullptr, "GateUsdtVenue")) return;
  // Built before anything changes: what it refuses leaves the venue as it was.
  auto rest = venue_rest_channel(reactor, config_, config_.rest_timeout_ms, subscribed_.size());
  connect_whole(
      reactor, rest_, std::move(rest),
      [&] {
        open_recorder(config_.record_dir, config_.name, links().md_recorder, kGvRoleMd);
        request_server_time();
      },
      [&] { open_md_connection(); },
      [&] {
        links().md.destroy();
        links().md_recorder.close();
        server_time_in_flight_ = 0;
      });
  if (trades_account_) connect_account();
  connected_ns_ = monotonic_ns();
  arm_tick();
  QUOVIX_LOG_INFO(
      "{}: connecting (dry_run={}, private={}, ws_orders={}, book obu.{}), {}", config_.name,
      config_.dry_run, trades_account_, config_.ws_orders, config_.book_level,
      network_label(config_.testnet, config_.ws_orders ? config_.ws_url : config_.rest_url));
}

void GateUsdtVenue::disconnect() {
  if (connected_ == 0) return;
  if (trades_account_) disconnect_account();
  connected_ = 0;
  cancel_tick();
  close_md_connection();
  // Pending requests fail now, with the venue already disconnected.
  drop_rest_channel(rest_);
  server_time_in_flight_ = 0;
  if (md_ != nullptr) md_->books().stop_all();
  flush_recorders();
  publish_status();
}

void GateUsdtVenue::arm_tick() noexcept {
  arm_venue_timer(reactor_, tick_timer_, alive_, config_.name, kGvTickNs,
                  [this](int64_t now) { tick(now); });
}

void GateUsdtVenue::send_pings(int64_t now) noexcept {
  if (now - last_ping_ns_ < static_cast<int64_t>(config_.ping_interval_ms) * kGvNsPerMs) return;
  last_ping_ns_ = now;
  if (!links_ || !links_->md.up()) return;
  const int n = std::snprintf(request_, sizeof request_,
                              R"({"time":%lld,"channel":"futures.ping"})",
                              static_cast<long long>(venue_now_ms() / 1000));
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof request_) return;
  if (md_sends_ != nullptr) md_sends_->emplace_back(request_, static_cast<std::size_t>(n));
  (void)links_->md.send_text(request_, static_cast<std::size_t>(n), links_->md_send_failures);
}

uint64_t GateUsdtVenue::md_send_failures() const noexcept {
  return links_ ? links_->md_send_failures : 0;
}

bool GateUsdtVenue::md_connection_exists() const noexcept { return links_ && links_->md.exists(); }

void GateUsdtVenue::set_clocks_for_test(Clock wall_ms, Clock monotonic_ns) {
  clocks_.set(std::move(wall_ms), std::move(monotonic_ns));
}

}  // namespace quovix::venues::gate
