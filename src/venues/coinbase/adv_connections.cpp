// connect and disconnect on the venue's network thread: the REST channel, the md
// connection and its recorder, the first clock request and the one-second tick.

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
namespace {

constexpr std::string_view kAcRoleMd = "md";

}  // namespace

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
  if (!config_.record_raw.empty()) {
    (void)l.md_recorder.open(config_.record_raw, config_.name, kAcRoleMd);
  }
  std::unique_ptr<RestChannel> old = std::exchange(rest_, std::move(rest));
  old.reset();
  try {
    start_md_connection();
  } catch (...) {
    connected_ = 0;
    reactor_ = previous_reactor;
    l.md.destroy();
    l.md_recorder.close();
    rest_.reset();
    throw;
  }
  request_server_time();
  arm_tick();
  // The user channel comes with order entry: no venue built so far opens one.
  QUOVIX_LOG_INFO("{}: connecting (dry_run={}, user={})", config_.name, config_.dry_run, false);
}

void CoinbaseAdvancedVenue::disconnect() {
  if (connected_ == 0) return;
  connected_ = 0;
  if (tick_timer_ != 0 && reactor_ != nullptr) reactor_->cancel_timer(tick_timer_);
  tick_timer_ = 0;
  close_md_connection();
  // Replies still to come belong to the period that ended here.
  ++generation_;
  time_request_pending_ = 0;
  // Pending requests fail now, with the venue already disconnected; connect builds anew.
  std::unique_ptr<RestChannel> rest = std::move(rest_);
  rest.reset();
  if (feed_ != nullptr) feed_->stop_all();
  flush_recorders();
  publish_status();
}

void CoinbaseAdvancedVenue::flush_recorders() noexcept {
  if (links_ && links_->md_recorder.is_open()) links_->md_recorder.flush();
}

}  // namespace quovix::venues::coinbase
