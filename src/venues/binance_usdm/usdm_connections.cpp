// The venue's life on its network thread: connect, disconnect, the REST channel, the wire
// recorders, the link-state events and the one-second tick timer.

#include <memory>
#include <stdexcept>
#include <utility>

#include "quovix/log/logger.hpp"
#include "quovix/venues/keys/venue_networks.hpp"
#include "usdm_links.hpp"
#include "venues/binance_common/link_state_report.hpp"

namespace quovix::venues::binance_usdm {
namespace {

constexpr int64_t kTickNs = 1'000'000'000;
constexpr std::string_view kRoleNames[4] = {"md", "trades", "user", "order"};

}  // namespace

void BinanceUsdmVenue::LinksDelete::operator()(Links* p) const noexcept { delete p; }

BinanceUsdmVenue::Links& BinanceUsdmVenue::links() {
  if (!links_) links_.reset(new Links(*this));
  return *links_;
}

RestChannel* BinanceUsdmVenue::rest_channel() noexcept { return links_ ? links_->rest.get() : nullptr; }

WireRecorder& BinanceUsdmVenue::recorder(uint8_t role) noexcept {
  return links().recorders[role < 4 ? role : kRoleOrder];
}

void BinanceUsdmVenue::flush_recorders() noexcept {
  if (!links_) return;
  for (WireRecorder& r : links_->recorders) {
    if (r.is_open()) r.flush();
  }
}

void BinanceUsdmVenue::set_link_state(uint8_t role, uint8_t state) noexcept {
  const std::string_view text = role == kRoleMd ? "md" : role == kRoleUser ? "user" : "order";
  (void)binance::report_link_state(md_writer_, event_writer_, venue_id_, config_.name,
                                   role == kRoleMd, text, state);
}

void BinanceUsdmVenue::arm_tick() noexcept {
  arm_venue_timer(reactor_, tick_timer_, alive_, config_.name, kTickNs,
                  [this](int64_t now) { tick(now); });
}

void BinanceUsdmVenue::connect(net::Reactor& reactor) {
  if (connected_) return;
  if (md_feed_ == nullptr) throw std::logic_error("BinanceUsdmVenue::connect before attach");
  reactor_ = &reactor;
  connected_ = true;
  Links& l = links();
  if (!config_.record_dir.empty()) {
    for (uint8_t role = 0; role < 4; ++role) {
      (void)l.recorders[role].open(config_.record_dir, config_.name, kRoleNames[role]);
    }
  }
  // The old channel goes once the new one is in place; its queued callbacks run then.
  std::unique_ptr<RestChannel> old = std::exchange(
      l.rest, std::make_unique<RestChannel>(
                  reactor, RestChannel::venue_options(
                               config_.rest_url, config_.ca_file, config_.insecure_tls,
                               static_cast<int32_t>(config_.rest_timeout_ms),
                               net::SourceAddress{config_.source_ip, config_.source_interface},
                               subscribed_.size())));
  old.reset();
  request_server_time();
  const bool member = config_.owner_venue != kNoOwnerVenue;
  if (!member) {
    open_md_channel();
    open_trades_channel();
    open_ticker_channels();
  }
  // A venue that sends no orders has no private channel and nothing to replay.
  if (!config_.no_orders) {
    connect_replays();
    connect_orders();
    connect_user();
  }
  arm_tick();
  const bool credentials = signer_.holds_key() && !config_.api_key.empty();
  QUOVIX_LOG_INFO(
      "{}: connecting (dry_run={}, ws_orders={}, user_stream={}, pool_member={}), {}", config_.name,
      config_.no_orders, config_.order_api, !config_.no_orders && credentials, member,
      network_label(config_.testnet, config_.order_api ? config_.ws_api_url : config_.rest_url));
}

void BinanceUsdmVenue::disconnect() {
  if (!connected_) return;
  disconnect_countdown();
  disconnect_orders();
  disconnect_user();
  connected_ = false;
  if (tick_timer_ != 0 && reactor_ != nullptr) reactor_->cancel_timer(tick_timer_);
  tick_timer_ = 0;
  // The user and order connections come with order entry.
  stop_md_channels();
  if (links_) {
    // Pending requests fail now, with the venue already disconnected.
    std::unique_ptr<RestChannel> rest = std::move(links_->rest);
    rest.reset();
  }
  // A request that went with the channel must not hold the next connect's back.
  time_in_flight_ = false;
  depth_md_lost();
  disconnect_replays();
  flush_recorders();
  publish_status();
}

void BinanceUsdmVenue::teardown_connections() noexcept {
  if (tick_timer_ != 0 && reactor_ != nullptr) reactor_->cancel_timer(tick_timer_);
  tick_timer_ = 0;
  // Every callback still queued somewhere holds a weak reference: it does nothing now.
  alive_.reset();
  links_.reset();
}

BinanceUsdmVenue::ChannelView BinanceUsdmVenue::channel(uint8_t role, uint32_t slot) const {
  ChannelView v;
  if (!links_) return v;
  const auto view = [&v](const auto& link) {
    v.exists = link.exists();
    v.tls = static_cast<bool>(link.tls);
    v.state = link.state();
    v.url = link.url;
  };
  if (role == kRoleMd) {
    view(links_->md);
  } else if (role == kRoleTrades) {
    view(links_->trades);
  } else if (role == kRoleTicker && slot < static_cast<uint32_t>(kMaxTickerConns)) {
    view(links_->ticker[slot]);
  }
  return v;
}

uint32_t BinanceUsdmVenue::ticker_connections() const noexcept {
  uint32_t n = 0;
  if (!links_) return 0;
  for (const auto& t : links_->ticker) n += t.exists() ? 1 : 0;
  return n;
}

}  // namespace quovix::venues::binance_usdm
