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
#include "quovix/venues/keys/venue_networks.hpp"
#include "quovix/venues/links/link_recorders.hpp"
#include "quovix/venues/links/link_settings.hpp"
#include "quovix/venues/links/links_connect.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "venues/lighter/lighter_md_feed.hpp"
#include "venues/lighter/lighter_venue.hpp"

namespace quovix::venues::lighter {
namespace {

constexpr std::size_t kLcPoolAtConnect = 256;

}  // namespace

void LighterVenue::connect(net::Reactor& reactor) {
  if (!connect_wanted(md_ != nullptr, "LighterVenue")) return;
  // Built before anything changes: what it refuses leaves the venue as it was.
  auto rest = venue_rest_channel(reactor, config_, static_cast<int32_t>(config_.rest_timeout_ms),
                                 subscribed_.size());
  connect_whole(
      reactor, rest_, std::move(rest),
      [&] {
        reconcile_.set_enabled(private_side_ && event_writer_ != nullptr);
        Links& l = links();
        if (private_side_) {
          try {
            (void)signer_.refill_nonce_pool(kLcPoolAtConnect);
          } catch (const std::exception&) {
            // no memory for the pool: signatures draw their nonce inline, the tick tries again
          }
        }
        open_link_recorders(config_.record_raw, config_.name, private_side_, config_.ws_orders, l);
        md_->set_recorder(&l.md_recorder);
      },
      [&] {
        open_md_connection();
        if (private_side_) open_account_connections();
      },
      [&] { drop_links(links(), trade_wire_); });
  start_links(links());
  const int64_t now = monotonic_ns();
  last_ping_ns_ = now;
  private_started_ns_ = now;
  arm_tick();
  QUOVIX_LOG_INFO(
      "{}: connecting (chain {}, account {}, API key {}, dry_run={}, ws_orders={}), "
      "{}",
      config_.name, config_.chain_id, config_.account_index, config_.api_key_index, config_.dry_run,
      config_.ws_orders,
      network_label(config_.chain_id != kMainnetChainId,
                    config_.ws_orders ? config_.ws_url : config_.rest_url));
}

void LighterVenue::disconnect() {
  if (connected_ == 0) return;
  connected_ = 0;
  reconcile_.reset();
  cancel_tick();
  stop_scheduled_cancel();
  close_md_connection();
  close_account_connections();
  // The channel has no call that drops only its clients: it goes whole, its queued requests
  // ending as canceled.
  drop_rest_channel(rest_);
  if (md_ != nullptr) md_->stop_books();
  flush_recorders();
  publish_status();
}

void LighterVenue::flush_recorders() noexcept { flush_link_recorders(links_.get()); }

// Built, not started: connect starts them once everything it builds stands.
void LighterVenue::open_account_connections() {
  if (reactor_ == nullptr) return;
  private_link_ = kLinkDown;
  trade_link_ = kLinkDown;
  build_account_links(
      *reactor_, links(), config_.ws_orders,
      [this](bool priv) { return lighter_connection_options(config_, priv); }, trade_wire_);
}

// Connected is already clear, so no cancel-all goes out.
void LighterVenue::close_account_connections() noexcept { stop_account_links(links_.get()); }

}  // namespace quovix::venues::lighter
