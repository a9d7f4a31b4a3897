// connect and disconnect on the venue's network thread: the REST channel, the md
// connection, the order connection of a venue that trades, their recorders, and the
// one-second tick.

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "gm_links.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/keys/venue_networks.hpp"
#include "quovix/venues/links/link_recorders.hpp"
#include "quovix/venues/links/link_settings.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "venues/gemini/gemini_venue.hpp"
#include "venues/gemini/gm_md_feed.hpp"

namespace quovix::venues::gemini {
namespace {

constexpr std::string_view kGcRoleMd = "md";
constexpr std::string_view kGcRoleOrder = "order";
constexpr std::string_view kGcCancelOnDisconnect = "cancelOnDisconnect=true";

}  // namespace

void GeminiVenue::connect(net::Reactor& reactor) {
  if (!connect_wanted(feed_ != nullptr, "GeminiVenue")) return;
  // Built before anything changes: what it refuses leaves the venue as it was.
  auto rest = venue_rest_channel(reactor, config_, config_.http_timeout_ms, instrument_ids_.size());
  connect_whole(
      reactor, rest_, std::move(rest),
      [&] {
        Links& l = links();
        open_recorder(config_.record_raw, config_.name, l.md_recorder, kGcRoleMd);
        if (may_trade())
          open_recorder(config_.record_raw, config_.name, l.order_recorder, kGcRoleOrder);
        reset_nonce_gate();
      },
      [&] {
        // Rounds and replays armed before the order socket's first Live asks its sweep.
        start_account_side();
        start_md_connection();
        if (may_trade()) start_order_connection();
      },
      [&] {
        stop_account_side();
        Links& l = links();
        l.md.destroy();
        l.md_recorder.close();
        l.order.destroy();
        l.order_recorder.close();
      });
  // The first ping follows one interval after the connect.
  ping_mark_ns_ = monotonic_ns();
  arm_tick();
  QUOVIX_LOG_INFO(
      "{}: connecting (dry_run={}, orders={}, sandbox={}, cancelOnDisconnect={}, heartbeat={}), {}",
      config_.name, config_.dry_run, may_trade(), config_.testnet, config_.cancel_on_disconnect,
      heartbeat_.timeout_ms > 0, network_label(config_.testnet, config_.ws_api_url));
}

void GeminiVenue::disconnect() {
  if (connected_ == 0) return;
  connected_ = 0;
  cancel_tick();
  close_md_connection();
  // Its loss path runs with the venue already disconnected: no session cancel at shutdown.
  if (links_) links_->order.stop();
  order_hold_ = 0;
  // A round or replay under way is given up; the next connect starts them afresh.
  stop_account_side();
  // Replies still to come belong to the period that ended here.
  ++generation_;
  time_request_pending_ = 0;
  // Pending requests fail now, with the venue already disconnected; connect builds anew.
  drop_rest_channel(rest_);
  reset_nonce_gate();
  if (feed_ != nullptr) feed_->books().stop_all();
  flush_recorders();
  publish_status();
}

void GeminiVenue::flush_recorders() noexcept {
  if (links_ && links_->md_recorder.is_open()) links_->md_recorder.flush();
  if (links_ && links_->order_recorder.is_open()) links_->order_recorder.flush();
}

// The order socket: ws_api_url, with the venue's own cancel-on-disconnect when asked; every
// upgrade (each reconnect too) signs afresh with a new nonce, and a session goes Live only
// once orders@account is subscribed.
void GeminiVenue::start_order_connection() {
  if (reactor_ == nullptr) return;
  Links& l = links();
  const std::string url = config_.cancel_on_disconnect
                              ? append_query(config_.ws_api_url, kGcCancelOnDisconnect)
                              : config_.ws_api_url;
  net::ConnectionOptions o = gemini_connection_options(config_, url);
  o.defer_live = true;
  o.may_upgrade = [this] { return may_sign_upgrade(); };
  o.make_headers = [this] {
    // may_sign_upgrade saw room; should the kill switch have taken it since, the upgrade
    // takes the next nonce within the kill switch's bound rather than fail.
    int64_t nonce = next_nonce();
    if (nonce == 0) nonce = nonces_.next_nonce_at(nonces_.wall_now_ms(), NonceClock::kAheadS);
    return nonce == 0 ? std::string() : ws_auth_headers(credentials_, nonce);
  };
  rebuild_link(l.order, *reactor_, std::move(o), l.order_handler);
  l.order.start();
}

// The socket's own reconnect is stopped (posted: this runs inside its state report) and
// started again by the cancel's answer, or by the tick when none comes.
void GeminiVenue::hold_order_connection() noexcept {
  order_hold_ = 1;
  order_hold_since_ns_ = monotonic_ns();
  if (reactor_ == nullptr) return;
  reactor_->post([this, alive = std::weak_ptr<int>(alive_)] {
    if (alive.expired() || order_hold_ == 0 || !links_) return;
    links_->order.stop();
  });
}

void GeminiVenue::release_order_hold() noexcept {
  if (order_hold_ == 0) return;
  order_hold_ = 0;
  if (reactor_ == nullptr) return;
  reactor_->post([this, alive = std::weak_ptr<int>(alive_)] {
    if (alive.expired() || connected_ == 0 || order_hold_ != 0 || !links_) return;
    links_->order.start();  // an idle connection only: one still reconnecting goes on
  });
}

void GeminiVenue::tick_order_hold(int64_t now) noexcept {
  if (order_hold_ == 0) return;
  const int64_t limit = (static_cast<int64_t>(config_.http_timeout_ms) + 1000) * 1'000'000;
  if (now - order_hold_since_ns_ < limit) return;
  QUOVIX_LOG_WARN("{}: cancel/session unanswered after {} ms; reconnecting the order channel",
                  config_.name, (now - order_hold_since_ns_) / 1'000'000);
  release_order_hold();
  settle_session_cancel(false);
}

}  // namespace quovix::venues::gemini
