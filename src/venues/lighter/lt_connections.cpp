// connect and disconnect on the venue's network thread: the REST channel, the md connection
// with its recorder, and the one-second tick.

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
  reconcile_.set_enabled(false);
  Links& l = links();
  if (!config_.record_raw.empty()) {
    (void)l.md_recorder.open(config_.record_raw, config_.name, kLcRoleMd);
  }
  md_->set_recorder(&l.md_recorder);
  std::unique_ptr<RestChannel> old = std::exchange(rest_, std::move(rest));
  old.reset();
  try {
    open_md_connection();
  } catch (...) {
    connected_ = 0;
    reactor_ = previous_reactor;
    l.md.destroy();
    l.md_recorder.close();
    rest_.reset();
    throw;
  }
  l.md.start();
  last_ping_ns_ = monotonic_ns();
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
  close_md_connection();
  // The channel has no call that drops only its clients: it goes whole, its queued requests
  // ending as canceled.
  std::unique_ptr<RestChannel> rest = std::move(rest_);
  rest.reset();
  if (md_ != nullptr) md_->stop_books();
  flush_recorders();
  publish_status();
}

void LighterVenue::flush_recorders() noexcept {
  if (links_ && links_->md_recorder.is_open()) links_->md_recorder.flush();
}

}  // namespace quovix::venues::lighter
