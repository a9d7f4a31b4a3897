// The venue's life on its network thread: connect, disconnect, the md connection with its
// login and how its states become link states, the REST channel, the wire recorders and
// the tick timer.

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "okx_links.hpp"
#include "quovix/core/events.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/net/ws_codec.hpp"
#include "quovix/venues/keys/venue_networks.hpp"
#include "quovix/venues/links/link_recorders.hpp"
#include "quovix/venues/links/link_settings.hpp"
#include "quovix/venues/okx/okx_md_feed.hpp"
#include "quovix/venues/rest/rest_channel.hpp"

namespace quovix::venues::okx {
namespace {

constexpr int64_t kConnTickNs = 1'000'000'000;

}  // namespace

void OkxVenue::LinksDelete::operator()(Links* p) const noexcept { delete p; }

OkxVenue::Links& OkxVenue::links() { return built_on_first_use(links_, *this); }

void OkxVenue::flush_recorders() noexcept {
  if (links_) flush_open_recorders(links_->recorders);
}

void OkxVenue::arm_tick() noexcept {
  // The venue's own clock, so that a test's clock drives the tick as it drives the rest.
  arm_venue_timer(reactor_, tick_timer_, alive_, config_.name, kConnTickNs,
                  [this](int64_t) { tick(monotonic_ns()); });
}

void OkxVenue::connect(net::Reactor& reactor) {
  if (!connect_wanted(md_ != nullptr, "OkxVenue")) return;
  enter_connected(reactor);
  Links& l = links();
  // The trade recorder too with order entry over REST.
  open_link_recorders(config_.record_raw, config_.name, !config_.dry_run, true,
                      l.recorders[kOkxRoleMd], l.recorders[kOkxRolePrivate],
                      l.recorders[kOkxRoleTrade]);
  install_rest_channel(
      rest_, venue_rest_channel(reactor, config_, config_.rest_timeout_ms, subscribed_.size()));
  request_server_time();
  open_md_connection();
  if (trades_account()) connect_account();
  last_ping_ns_ = monotonic_ns();
  arm_tick();
  QUOVIX_LOG_INFO(
      "{}: connecting (dry_run={}, private={}, ws_orders={}, demo={}, depth={}, rest={}, "
      "ws={}), {}",
      config_.name, config_.dry_run, trades_account(), config_.ws_orders, config_.testnet,
      depth_channel_name(config_.depth_channel), config_.rest_url, config_.ws_url,
      network_label(config_.testnet, config_.ws_orders ? config_.ws_trade_url : config_.rest_url));
}

void OkxVenue::disconnect() {
  if (connected_ == 0) return;
  // The countdown is disarmed (blocking) while the venue still counts as connected.
  disconnect_account();
  connected_ = 0;
  cancel_tick();
  close_md_connection();
  close_private_connection();
  close_trade_connection();
  // Replies to requests sent before now answer nothing asked any more.
  ++rest_generation_;
  time_request_in_flight_ = 0;
  // Pending requests fail now, with the venue already disconnected.
  drop_rest_channel(rest_);
  if (md_ != nullptr) md_->disarm_all();
  flush_recorders();
  publish_status();
}

void OkxVenue::open_md_connection() {
  if (reactor_ == nullptr) return;
  Links& l = links();
  rebuild_link(l.md, *reactor_, connection_options(config_.ws_url, md_logs_in(), false),
               l.md_handler);
  l.md.start();
}

void OkxVenue::close_md_connection() noexcept {
  // Connection::stop reports Closing, sends the close frame on an open session, cancels
  // the timers, buries the sessions and reports Idle.
  if (links_) links_->md.stop();
}

void OkxVenue::send_login(bool on_md) noexcept {
  const std::size_t len = write_login_frame(frame_, sizeof frame_);
  const bool sent = len != 0 && on_md && send_md_text(frame_, len);
  if (!sent) QUOVIX_LOG_ERROR("{}: could not send the login request", config_.name);
}

void OkxVenue::on_md_candidate_upgraded() noexcept {
  if (md_logs_in()) send_login(true);
}

void OkxVenue::on_md_state(uint8_t connection_state) noexcept {
  // The login goes out on every upgrade, before any subscription.
  if (connection_state == static_cast<uint8_t>(net::ConnectionState::Upgraded) && md_logs_in()) {
    send_login(true);
  }
  md_books_link_report(md_link_, status_.md_state, md_reconnects_, connection_state,
                       MdLinkReporter{md_writer_, venue_id_, config_.name},
                       md_ != nullptr ? &md_->books() : nullptr, monotonic_ns());
  status_.reconnects = static_cast<int64_t>(md_reconnects_);
}

void OkxVenue::resync_books() {
  if (md_ == nullptr || md_link_ != kLinkLive) return;
  md_->books().resync_all(monotonic_ns());
}

bool OkxVenue::send_md_text(const char* data, std::size_t len) noexcept {
  if (!links_) return false;
  const uint64_t before = links_->md_send_failures;
  const bool sent = links_->md.send_text(data, len, links_->md_send_failures);
  status_.send_failures += static_cast<int64_t>(links_->md_send_failures - before);
  return sent;
}

OkxVenue::ChannelView OkxVenue::md_channel() const {
  ChannelView v;
  if (!links_) return v;
  const WsLink<MdHandler>& md = links_->md;
  v.exists = md.exists();
  v.tls = static_cast<bool>(md.tls);
  v.state = md.state();
  v.send_failures = links_->md_send_failures;
  v.url = md.url;
  return v;
}

}  // namespace quovix::venues::okx
