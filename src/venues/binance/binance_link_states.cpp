// How the connections' states become link states, status bytes and each channel's
// reaction to coming up, going stale and being lost.

#include "quovix/log/logger.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/binance/binance_venue.hpp"
#include "quovix/venues/binance/link_state_report.hpp"

namespace quovix::venues::binance {
namespace {

constexpr uint8_t kDown = 0;
constexpr uint8_t kConnecting = 1;
constexpr uint8_t kLive = 2;
constexpr uint8_t kStale = 3;
constexpr uint8_t kBackoffState = 10;

// Connection states 1..8 map to 1,1,1,1,1,1,2,3; anything else (0, 9, 10) is down.
constexpr uint8_t kLinkOf[8] = {1, 1, 1, 1, 1, 1, 2, 3};

uint8_t link_of(uint8_t connection_state) noexcept {
  return connection_state >= 1 && connection_state <= 8 ? kLinkOf[connection_state - 1] : kDown;
}

bool is_down_state(uint8_t connection_state) noexcept {
  return connection_state < 1 || connection_state > 8;
}

}  // namespace

void BinanceVenue::set_link_state(uint8_t role, uint8_t state) noexcept {
  (void)report_link_state(md_writer_, event_writer_, venue_id_, config_.name, role, state);
}

void BinanceVenue::on_md_state(uint8_t connection_state) {
  LinkBytes& md = links_[kRoleMd];
  const uint8_t previous = md.link;
  if (is_down_state(connection_state)) {
    md.status = kDown;
    if (connection_state == kBackoffState) ++md_reconnects_;
    if (previous == kDown) return;
    md.link = kDown;
    if (previous == kConnecting) return;
    depth_md_lost();
    set_link_state(kRoleMd, kDown);
    return;
  }
  const uint8_t link = link_of(connection_state);
  md.status = link;
  if (link == previous) return;
  md.link = link;
  if (link == kLive) {
    set_link_state(kRoleMd, kLive);
  } else if (link == kStale) {
    set_link_state(kRoleMd, kStale);
    // Silence may have hidden diffs: every book starts again from a snapshot.
    depth_md_stale(net::Reactor::monotonic_ns());
  } else if (previous == kLive || previous == kStale) {
    depth_md_lost();
    set_link_state(kRoleMd, kDown);
  }
}

void BinanceVenue::on_user_state(uint8_t connection_state) {
  LinkBytes& user = links_[kRoleUser];
  const uint8_t previous = user.link;
  if (is_down_state(connection_state)) {
    user.status = kDown;
    if (previous == kDown) return;
    user.link = kDown;
    if (previous == kConnecting) return;
    user_subscribed_ = false;
    set_link_state(kRoleUser, kDown);
    return;
  }
  const uint8_t link = link_of(connection_state);
  if (link == kStale) {
    // A stale private channel still shows as live and publishes nothing.
    user.status = kLive;
    user.link = kStale;
    return;
  }
  user.status = link;
  if (link == previous) return;
  user.link = link;
  if (link != kLive) return;
  if (previous != kStale) {
    set_link_state(kRoleUser, kLive);
    // Events may have been missed while the stream was down.
    if (user.has_been_live != 0) {
      request_link_reconcile(2);
    } else if (startup_sweep_waiting_) {
      startup_sweep_waiting_ = false;
      request_link_reconcile(1);
    }
  }
  user.has_been_live = 1;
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
  for (uint64_t i = 0; i < marks_.count; ++i) {
    OrderMark& mark = marks_.at(i);
    if (mark.sent_over_rest == 0) mark.answered = 1;
  }
  if (previous != kLive && previous != kStale) return;
  order_logged_on_ = false;
  ws_api_logged_on_ = false;
  set_link_state(kRoleOrder, kDown);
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
