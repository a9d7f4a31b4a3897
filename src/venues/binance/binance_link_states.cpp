// How the connections' states become link states, status bytes and each channel's
// reaction to coming up, going stale and being lost.

#include "quovix/log/logger.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/binance/binance_venue.hpp"
#include "quovix/venues/links/ws_link.hpp"
#include "venues/binance_common/link_state_report.hpp"

namespace quovix::venues::binance {
namespace {

constexpr uint8_t kDown = kLinkDown;
constexpr uint8_t kConnecting = kLinkConnecting;
constexpr uint8_t kLive = kLinkLive;
constexpr uint8_t kStale = kLinkStale;

uint8_t link_of(uint8_t connection_state) noexcept { return link_of_connection(connection_state); }

bool is_down_state(uint8_t connection_state) noexcept {
  return connection_state < 1 || connection_state > 8;
}

}  // namespace

void BinanceVenue::set_link_state(uint8_t role, uint8_t state) noexcept {
  (void)report_link_state(md_writer_, event_writer_, venue_id_, config_.name, role, state);
}

void BinanceVenue::on_md_state(uint8_t connection_state) {
  LinkBytes& md = links_[kRoleMd];
  md_link_report(
      md.link, md.status, md_reconnects_, connection_state,
      [this](uint8_t state) { set_link_state(kRoleMd, state); },
      [this] { depth_md_stale(net::Reactor::monotonic_ns()); }, [this] { depth_md_lost(); });
}

void BinanceVenue::on_user_state(uint8_t connection_state) {
  LinkBytes& user = links_[kRoleUser];
  switch (user_link_step(user.link, user.status, connection_state)) {
    case UserLinkChange::Lost:
      user_subscribed_ = false;
      set_link_state(kRoleUser, kDown);
      replay_.owe();  // fills may pass unseen until the round after its return replays them
      return;
    case UserLinkChange::Live:
      set_link_state(kRoleUser, kLive);
      // Events may have been missed while the stream was down.
      if (user.has_been_live != 0) {
        replay_.link_back();
        request_link_reconcile(2);
      } else if (startup_sweep_waiting_) {
        startup_sweep_waiting_ = false;
        request_link_reconcile(1);
      }
      user.has_been_live = 1;
      return;
    case UserLinkChange::None:
      return;
  }
}

void BinanceVenue::on_order_state(uint8_t connection_state) {
  LinkBytes& order = links_[kRoleOrder];
  const uint8_t previous = order.link;
  if (is_down_state(connection_state)) {
    order.status = kDown;
    if (previous == kDown) return;
    order.link = kDown;
    order_channel_lost(previous);
    return;
  }
  const uint8_t link = link_of(connection_state);
  if (link == kStale) {
    order.status = kLive;
    order.link = kStale;
    return;
  }
  order.status = link;
  if (link == previous) return;
  order.link = link;
  if (link == kConnecting) {
    order_channel_lost(previous);
  } else {
    order_channel_up(previous);
  }
}

void BinanceVenue::order_channel_lost(uint8_t previous) {
  // Requests sent over this connection will get no answer on it; REST ones still may.
  marks_.answer_all_but_rest();
  if (previous != kLive && previous != kStale) return;
  order_logged_on_ = false;
  ws_api_logged_on_ = false;
  set_link_state(kRoleOrder, kDown);
  replay_.owe();
  drop_ws_reconcile_requests();
  if (config_.cancel_on_order_channel_loss != 0 && config_.orders_off == 0 && connected_) {
    cancel_all_async();
  }
}

void BinanceVenue::order_channel_up(uint8_t previous) {
  LinkBytes& order = links_[kRoleOrder];
  if (order.has_been_live == 0) {
    order.has_been_live = 1;
    set_link_state(kRoleOrder, kLive);
    drain_commands();
    if (reconcile_.enabled()) startup_sweep_when_streaming();
    return;
  }
  if (previous == kStale) {
    drain_commands();
    return;
  }
  set_link_state(kRoleOrder, kLive);
  drain_commands();
  replay_.link_back();
  request_link_reconcile(2);
}

// The start-up sweep lets the engine send orders; until the user data stream is live the
// session would not see their fills (a refused subscription is retried only when its
// connection times out), so it waits for the stream's first live state.
void BinanceVenue::startup_sweep_when_streaming() {
  const bool has_stream =
      config_.user_stream == kUserStreamWsApi || config_.user_stream == kUserStreamListenKey;
  if (has_stream && links_[kRoleUser].has_been_live == 0) {
    if (!startup_sweep_waiting_) {
      QUOVIX_LOG_INFO("{}: the start-up sweep waits for the user data stream", config_.name);
    }
    startup_sweep_waiting_ = true;
    return;
  }
  request_link_reconcile(1);
}

void BinanceVenue::request_link_reconcile(uint8_t reason) {
  ++link_reconcile_requests_[reason];
  reconcile_.request(reason);
}

}  // namespace quovix::venues::binance
