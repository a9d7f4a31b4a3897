// The venue's life on its network thread: connect, disconnect, the md connection and how
// its states become link states, the REST channel, the wire recorders and the tick timer.

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "bybit_links.hpp"
#include "quovix/core/events.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/net/ws_codec.hpp"
#include "quovix/venues/keys/venue_networks.hpp"
#include "quovix/venues/links/link_recorders.hpp"
#include "quovix/venues/links/link_settings.hpp"
#include "quovix/venues/rest/rest_channel.hpp"

namespace quovix::venues::bybit {
namespace {

constexpr int64_t kConnTickNs = 1'000'000'000;
constexpr int32_t kConnRestTimeoutMs = 5000;

}  // namespace

void BybitVenue::LinksDelete::operator()(Links* p) const noexcept { delete p; }

BybitVenue::Links& BybitVenue::links() { return built_on_first_use(links_, *this); }

void BybitVenue::flush_recorders() noexcept {
  if (links_) flush_open_recorders(links_->recorders);
}

void BybitVenue::arm_tick() noexcept {
  // The venue's own clock, so that a test's clock drives the tick as it drives the rest.
  arm_venue_timer(reactor_, tick_timer_, alive_, config_.name, kConnTickNs,
                  [this](int64_t) { tick(monotonic_ns()); });
}

void BybitVenue::connect(net::Reactor& reactor) {
  if (!connect_wanted(md_ != nullptr, "BybitVenue")) return;
  enter_connected(reactor);
  private_channels_ = !config_.dry_run && keys_.complete() ? 1 : 0;
  Links& l = links();
  // The trade recorder too with order entry over REST.
  open_link_recorders(config_.record_dir, config_.name, !config_.dry_run, true,
                      l.recorders[kSlotMd], l.recorders[kSlotPrivate], l.recorders[kSlotTrade]);
  install_rest_channel(
      rest_, venue_rest_channel(reactor, config_, kConnRestTimeoutMs, subscribed_.size()));
  request_server_time();
  if (private_channels_ != 0) {
    connect_account();
    open_private_connection();
  }
  open_md_connection();
  open_trade_connection();
  last_ping_ns_ = monotonic_ns();
  arm_tick();
  QUOVIX_LOG_INFO(
      "{}: connecting (dry_run={}, private={}, ws_orders={}), {}", config_.name, config_.dry_run,
      private_channels_ != 0, config_.ws_orders,
      network_label(config_.testnet, config_.ws_orders ? config_.ws_api_url : config_.rest_url));
}

void BybitVenue::disconnect() {
  if (connected_ == 0) return;
  connected_ = 0;
  cancel_tick();
  close_md_connection();
  close_trade_connection();
  close_private_connection();
  disconnect_account();
  // Pending requests fail now, with the venue already disconnected.
  drop_rest_channel(rest_);
  stop_books();
  flush_recorders();
  publish_status();
}

void BybitVenue::open_md_connection() {
  if (reactor_ == nullptr) return;
  Links& l = links();
  net::ConnectionOptions options = connection_options(config_.ws_url, false, false);
  l.md.destroy();
  const bool secure = tls_url(options.url);
  l.md.build(*reactor_, std::move(options), l.md_handler, secure);
  l.md.start();
}

void BybitVenue::close_md_connection() noexcept {
  // Connection::stop reports Closing, sends the close frame on an open session, cancels
  // the timers, buries the sessions and reports Idle.
  if (links_) links_->md.stop();
}

void BybitVenue::on_md_state(uint8_t connection_state) noexcept {
  const auto publish = [this](uint8_t state) {
    if (md_writer_ != nullptr) {
      (void)publish_link_state_for(*md_writer_, venue_id_, LinkClass::MarketData,
                                   static_cast<LinkState>(state));
    }
  };
  md_link_report(
      md_link_, status_.md_state, md_reconnects_, connection_state,
      [&](uint8_t state) {
        publish(state);
        if (state == kLinkLive) {
          QUOVIX_LOG_INFO("{}: md channel -> Live", config_.name);
        } else if (state == kLinkDown) {
          QUOVIX_LOG_WARN("{}: md channel lost", config_.name);
        }
      },
      [this] { resync_active_books(monotonic_ns()); }, [this] { stop_books(); });
  status_.reconnects = static_cast<int64_t>(md_reconnects_);
}

void BybitVenue::resync_active_books(int64_t now) noexcept {
  if (md_ == nullptr) return;
  for (const uint32_t id : subscribed_) {
    BybitBookSync* b = md_->book(id);
    if (b != nullptr && b->active()) b->force_resync(ResyncReason::Explicit, now);
  }
}

void BybitVenue::stop_books() noexcept {
  if (md_ == nullptr) return;
  for (auto& b : md_->books) b->stop();
}

void BybitVenue::resync_books() {
  if (md_ == nullptr || md_link_ != kLinkLive) return;
  resync_active_books(monotonic_ns());
}

bool BybitVenue::send_md_frame(const char* data, std::size_t len) noexcept {
  if (!links_) return false;
  uint64_t& failures = links_->send_failures[kSlotMd];
  const uint64_t before = failures;
  const bool sent = links_->md.send_text(data, len, failures);
  status_.send_failures += static_cast<int64_t>(failures - before);
  return sent;
}

BybitVenue::ChannelView BybitVenue::channel(uint8_t slot) const {
  ChannelView v;
  if (!links_ || slot != kSlotMd) return v;
  const WsLink<MdHandler>& md = links_->md;
  v.exists = md.exists();
  v.tls = static_cast<bool>(md.tls);
  v.state = md.state();
  v.send_failures = links_->send_failures[slot];
  v.url = md.url;
  return v;
}

}  // namespace quovix::venues::bybit
