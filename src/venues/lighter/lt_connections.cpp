// connect and disconnect on the venue's network thread: the REST channel, the md connection
// with its recorder, and the one-second tick.

#include <exception>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "lt_links.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/lighter/lighter_md_feed.hpp"
#include "quovix/venues/lighter/lighter_venue.hpp"
#include "quovix/venues/rest_channel.hpp"
#include "quovix/venues/venue_link_settings.hpp"

namespace quovix::venues::lighter {
namespace {

constexpr std::string_view kLcRoleMd = "md";
constexpr std::string_view kLcRolePrivate = "private";
constexpr std::string_view kLcRoleTrade = "trade";
constexpr std::size_t kLcPoolAtConnect = 256;

}  // namespace

void LighterVenue::connect(net::Reactor& reactor) {
  if (connected_ != 0) return;
  if (md_ == nullptr) throw std::logic_error("LighterVenue::connect before attach");
  // Built before anything changes: what it refuses leaves the venue as it was.
  auto rest = venue_rest_channel(reactor, config_, static_cast<int32_t>(config_.rest_timeout_ms),
                                 subscribed_.size());
  net::Reactor* const previous_reactor = reactor_;
  reactor_ = &reactor;
  connected_ = 1;
  reconcile_.set_enabled(private_side_ && event_writer_ != nullptr);
  Links& l = links();
  if (private_side_) {
    try {
      (void)signer_.refill_nonce_pool(kLcPoolAtConnect);
    } catch (const std::exception&) {
      // no memory for the pool: signatures draw their nonce inline, the tick tries again
    }
  }
  if (!config_.record_raw.empty()) {
    (void)l.md_recorder.open(config_.record_raw, config_.name, kLcRoleMd);
    if (private_side_) {
      (void)l.private_recorder.open(config_.record_raw, config_.name, kLcRolePrivate);
      if (config_.ws_orders) {
        (void)l.trade_recorder.open(config_.record_raw, config_.name, kLcRoleTrade);
      }
    }
  }
  md_->set_recorder(&l.md_recorder);
  std::unique_ptr<RestChannel> old = std::exchange(rest_, std::move(rest));
  old.reset();
  try {
    open_md_connection();
    if (private_side_) open_account_connections();
  } catch (...) {
    connected_ = 0;
    reactor_ = previous_reactor;
    l.md.destroy();
    l.priv.destroy();
    l.trade.destroy();
    trade_wire_ = nullptr;
    l.md_recorder.close();
    l.private_recorder.close();
    l.trade_recorder.close();
    rest_.reset();
    throw;
  }
  l.md.start();
  l.priv.start();
  l.trade.start();
  const int64_t now = monotonic_ns();
  last_ping_ns_ = now;
  private_started_ns_ = now;
  arm_tick();
  QUOVIX_LOG_INFO("{}: connecting (chain {}, account {}, API key {}, dry_run={}, ws_orders={})",
                  config_.name, config_.chain_id, config_.account_index, config_.api_key_index,
                  config_.dry_run, config_.ws_orders);
}

void LighterVenue::disconnect() {
  if (connected_ == 0) return;
  connected_ = 0;
  reconcile_.reset();
  if (tick_timer_ != 0 && reactor_ != nullptr) reactor_->cancel_timer(tick_timer_);
  tick_timer_ = 0;
  stop_scheduled_cancel();
  close_md_connection();
  close_account_connections();
  // The channel has no call that drops only its clients: it goes whole, its queued requests
  // ending as canceled.
  std::unique_ptr<RestChannel> rest = std::move(rest_);
  rest.reset();
  if (md_ != nullptr) md_->stop_books();
  flush_recorders();
  publish_status();
}

void LighterVenue::flush_recorders() noexcept {
  if (!links_) return;
  for (WireRecorder* r :
       {&links_->md_recorder, &links_->private_recorder, &links_->trade_recorder}) {
    if (r->is_open()) r->flush();
  }
}

// Built, not started: connect starts them once everything it builds stands.
void LighterVenue::open_account_connections() {
  if (reactor_ == nullptr) return;
  Links& l = links();
  private_link_ = kLinkDown;
  trade_link_ = kLinkDown;
  rebuild_link(l.priv, *reactor_, lighter_connection_options(config_, true), l.private_handler);
  trade_wire_ = nullptr;
  if (config_.ws_orders) {
    rebuild_link(l.trade, *reactor_, lighter_connection_options(config_, false), l.trade_handler);
    trade_wire_ = l.trade.order_wire();
  }
}

// Each stop reports Stopped then Idle: a link that was up takes its loss path (connected is
// already clear, so no cancel-all goes out).
void LighterVenue::close_account_connections() noexcept {
  if (!links_) return;
  links_->priv.stop();
  links_->trade.stop();
}

}  // namespace quovix::venues::lighter
