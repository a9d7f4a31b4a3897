// connect and disconnect on the venue's network thread: the REST channel, the md and user
// connections and their recorders, the first clock request, the reconcile driver, the fill
// replay and the one-second tick.

#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "cbx_links.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/keys/venue_networks.hpp"
#include "quovix/venues/links/link_settings.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "venues/coinbase/exchange_md_feed.hpp"

namespace quovix::venues::coinbase {
namespace {

std::string_view ccn_depth_name(uint8_t depth_channel) noexcept {
  return depth_channel == kExchangeDepthLevel2 ? "level2" : "level2_batch";
}

}  // namespace

void CoinbaseExchangeVenue::connect(net::Reactor& reactor) {
  if (!connect_wanted(feed_ != nullptr, "CoinbaseExchangeVenue")) return;
  // Built before anything changes: what it refuses leaves the venue as it was.
  auto rest = venue_rest_channel(reactor, config_, static_cast<int32_t>(config_.rest_timeout_ms),
                                 instrument_ids_.size());
  const bool user = may_trade();
  connect_whole(
      reactor, rest_, std::move(rest),
      [&] { links().open_recorders(config_.record_dir, config_.name, user); },
      [&] {
        open_md_connection();
        // The user channel comes with order entry: keys that sign, not a dry run.
        if (user) open_user_connection();
      },
      [&] { links().drop_all(); });
  request_server_time();
  // Both run only for a venue that may trade; the reference data named the assets.
  start_reconcile();
  start_fills_replay();
  arm_tick();
  QUOVIX_LOG_INFO("{}: connecting (dry_run={}, user={}, sandbox={}, depth={}), {}", config_.name,
                  config_.dry_run, user, config_.testnet, ccn_depth_name(config_.depth_channel),
                  network_label(config_.testnet, config_.rest_url));
}

void CoinbaseExchangeVenue::disconnect() {
  if (connected_ == 0) return;
  connected_ = 0;
  cancel_tick();
  close_md_connection();
  // connected_ is clear already: the loss this reports cancels nothing.
  close_user_connection();
  // Replies still to come belong to the period that ended here.
  ++generation_;
  time_in_flight_ = 0;
  stop_reconcile();
  stop_fills_replay();
  // Pending requests fail now, with the venue already disconnected; connect builds anew.
  drop_rest_channel(rest_);
  if (feed_ != nullptr) feed_->stop_all();
  flush_recorders();
  publish_status();
}

void CoinbaseExchangeVenue::flush_recorders() noexcept {
  if (links_) links_->flush_recorders();
}

}  // namespace quovix::venues::coinbase
