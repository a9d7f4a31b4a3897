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
#include "quovix/venues/keys/venue_networks.hpp"
#include "quovix/venues/links/link_settings.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "venues/coinbase/advanced_venue.hpp"

namespace quovix::venues::coinbase {

void CoinbaseAdvancedVenue::connect(net::Reactor& reactor) {
  if (!connect_wanted(feed_ != nullptr, "CoinbaseAdvancedVenue")) return;
  // Built before anything changes: what it refuses leaves the venue as it was.
  auto rest =
      venue_rest_channel(reactor, config_, config_.request_timeout_ms, instrument_ids_.size());
  // The user channel comes with order entry: a key that signs, not a dry run.
  const bool user = may_trade();
  connect_whole(
      reactor, rest_, std::move(rest),
      [&] { links().open_recorders(config_.record_raw, config_.name, user); },
      [&] {
        make_md_connection();
        if (user) open_user_connection();
      },
      [&] { links().drop_all(); });
  request_server_time();
  // Both run only for a venue that may trade; the reference data named the currencies.
  start_reconcile();
  start_fills_replay();
  arm_tick();
  QUOVIX_LOG_INFO("{}: connecting (dry_run={}, user={}), {}", config_.name, config_.dry_run, user,
                  network_label(false, config_.rest_url));
}

void CoinbaseAdvancedVenue::disconnect() {
  if (connected_ == 0) return;
  connected_ = 0;
  cancel_tick();
  close_md_connection();
  close_user_connection();
  // Replies still to come belong to the period that ended here.
  ++generation_;
  time_request_pending_ = 0;
  stop_reconcile();
  stop_fills_replay();
  // Pending requests fail now, with the venue already disconnected; connect builds anew.
  drop_rest_channel(rest_);
  if (feed_ != nullptr) feed_->stop_all();
  flush_recorders();
  publish_status();
}

void CoinbaseAdvancedVenue::flush_recorders() noexcept {
  if (links_) links_->flush_recorders();
}

}  // namespace quovix::venues::coinbase
