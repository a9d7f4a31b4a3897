// connect and disconnect on the venue's network thread: the REST channel, the md and user
// connections and their recorders, the first clock request, the reconcile driver, the fill
// replay and the one-second tick.

#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "adv_links.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/coinbase/advanced_md_feed.hpp"
#include "quovix/venues/coinbase/advanced_venue.hpp"
#include "quovix/venues/rest_channel.hpp"
#include "quovix/venues/venue_link_settings.hpp"

namespace quovix::venues::coinbase {

void CoinbaseAdvancedVenue::connect(net::Reactor& reactor) {
  if (connected_ != 0) return;
  if (feed_ == nullptr) throw std::logic_error("CoinbaseAdvancedVenue::connect before attach");
  // Built before anything changes: what it refuses leaves the venue as it was.
  auto rest =
      venue_rest_channel(reactor, config_, config_.request_timeout_ms, instrument_ids_.size());
  net::Reactor* const previous_reactor = reactor_;
  reactor_ = &reactor;
  connected_ = 1;
  Links& l = links();
  // The user channel comes with order entry: a key that signs, not a dry run.
  const bool user = may_trade();
  l.open_recorders(config_.record_raw, config_.name, user);
  std::unique_ptr<RestChannel> old = std::exchange(rest_, std::move(rest));
  old.reset();
  try {
    make_md_connection();
    if (user) open_user_connection();
  } catch (...) {
    connected_ = 0;
    reactor_ = previous_reactor;
    l.drop_all();
    rest_.reset();
    throw;
  }
  request_server_time();
  // Both run only for a venue that may trade; the reference data named the currencies.
  start_reconcile();
  start_fills_replay();
  arm_tick();
  QUOVIX_LOG_INFO("{}: connecting (dry_run={}, user={})", config_.name, config_.dry_run, user);
}

void CoinbaseAdvancedVenue::disconnect() {
  if (connected_ == 0) return;
  connected_ = 0;
  if (tick_timer_ != 0 && reactor_ != nullptr) reactor_->cancel_timer(tick_timer_);
  tick_timer_ = 0;
  close_md_connection();
  close_user_connection();
  // Replies still to come belong to the period that ended here.
  ++generation_;
  time_request_pending_ = 0;
  stop_reconcile();
  stop_fills_replay();
  // Pending requests fail now, with the venue already disconnected; connect builds anew.
  std::unique_ptr<RestChannel> rest = std::move(rest_);
  rest.reset();
  if (feed_ != nullptr) feed_->stop_all();
  flush_recorders();
  publish_status();
}

void CoinbaseAdvancedVenue::flush_recorders() noexcept {
  if (links_) links_->flush_recorders();
}

}  // namespace quovix::venues::coinbase
