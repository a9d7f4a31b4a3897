// The Deribit venue object: construction, readiness, connect and disconnect on the venue
// thread, the status block, the connection slots and the test clocks.

#include "venues/deribit/deribit_venue.hpp"

#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "deribit_account_side.hpp"
#include "deribit_links.hpp"
#include "deribit_order_side.hpp"
#include "deribit_private_side.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/deribit/deribit_md_feed.hpp"
#include "quovix/venues/keys/venue_networks.hpp"
#include "quovix/venues/rest/rest_channel.hpp"

namespace quovix::venues::deribit {
namespace {

constexpr std::string_view kVenRoleMd = "md";
constexpr std::string_view kVenRolePrivate = "private";

}  // namespace

DeribitVenue::DeribitVenue(VenueId id, DeribitVenueConfig config)
    : venue_id_(id), config_(std::move(config)), alive_(std::make_shared<int>(0)) {
  if (config_.ws_private_url.empty()) config_.ws_private_url = config_.ws_url;
  bucket_.setup(config_.matching_engine_burst, config_.matching_engine_rate);
  private_side_.reset(new PrivateSide(*this));
  order_side_.reset(new OrderSide(*this));
  account_side_.reset(new AccountSide(*this));
  watch_owed_replay(account_side_->replay);
  watch_settle_round(reconcile_);
}

// The tick timer and the liveness token go first, so that no callback reaches a venue
// being torn down; the connections then go before the feed (member order).
DeribitVenue::~DeribitVenue() {
  if (tick_timer_ != 0 && reactor_ != nullptr) reactor_->cancel_timer(tick_timer_);
  tick_timer_ = 0;
  alive_.reset();
}

void DeribitVenue::LinksDelete::operator()(Links* p) const noexcept { delete p; }

void DeribitVenue::MdFeedDelete::operator()(DeribitMdFeed* p) const noexcept { delete p; }

void DeribitVenue::SideDelete::operator()(PrivateSide* p) const noexcept { delete p; }
void DeribitVenue::SideDelete::operator()(OrderSide* p) const noexcept { delete p; }
void DeribitVenue::SideDelete::operator()(AccountSide* p) const noexcept { delete p; }

DeribitVenue::PrivateSide& DeribitVenue::private_side() noexcept { return *private_side_; }
DeribitVenue::OrderSide& DeribitVenue::order_side() noexcept { return *order_side_; }
DeribitVenue::AccountSide& DeribitVenue::account_side() noexcept { return *account_side_; }

DeribitVenue::Links& DeribitVenue::links() {
  if (!links_) links_.reset(new Links(*this));
  return *links_;
}

VenueReadiness DeribitVenue::readiness() const noexcept {
  VenueReadiness r;
  r.amends = config_.supports_replace ? 1 : 0;
  r.ready = 1;
  r.ws_orders = 1;
  r.private_stream = config_.trades_account() ? 1 : 0;
  return r;
}

void DeribitVenue::connect(net::Reactor& reactor) {
  if (connected_ != 0) return;
  if (md_ == nullptr) throw std::logic_error("DeribitVenue::connect before attach");
  // The channel is built before anything changes: what it refuses (a CA file it cannot
  // load) leaves the venue as it was.
  std::unique_ptr<RestChannel> rest;
  if (!config_.rest_url.empty()) {
    rest = std::make_unique<RestChannel>(
        reactor,
        RestChannel::venue_options(config_.rest_url, config_.ca_file, config_.insecure_tls,
                                   static_cast<int32_t>(config_.request_timeout_ms),
                                   net::SourceAddress{config_.source_ip, config_.source_interface},
                                   subscribed_.size()));
  }
  net::Reactor* const previous_reactor = reactor_;
  reactor_ = &reactor;
  connected_ = 1;
  reconcile_.set_enabled(config_.trades_account() && event_writer_ != nullptr);
  Links& l = links();
  if (!config_.record_raw.empty()) {
    (void)l.recorders[kDeribitRoleMd].open(config_.record_raw, config_.name, kVenRoleMd);
    if (config_.trades_account()) {
      (void)l.recorders[kDeribitRolePrivate].open(config_.record_raw, config_.name,
                                                  kVenRolePrivate);
    }
  }
  // The old channel and its clients go once the new one is in place.
  std::unique_ptr<RestChannel> old = std::exchange(rest_, std::move(rest));
  old.reset();
  try {
    open_md_connection();
    if (config_.trades_account()) open_private_channel();
  } catch (...) {
    // Nothing half-open stays behind: the venue is as before connect.
    connected_ = 0;
    reactor_ = previous_reactor;
    reconcile_.set_enabled(false);
    l.md.destroy();
    private_side_->wire = nullptr;
    l.priv.destroy();
    l.recorders[kDeribitRoleMd].close();
    l.recorders[kDeribitRolePrivate].close();
    rest_.reset();
    throw;
  }
  const bool private_opened = l.priv.exists();
  arm_tick();
  QUOVIX_LOG_INFO(
      "{}: connecting (dry_run={}, private={}), {}", config_.name, config_.dry_run, private_opened,
      network_label(config_.testnet,
                    config_.ws_private_url.empty() ? config_.ws_url : config_.ws_private_url));
}

void DeribitVenue::disconnect() {
  if (connected_ == 0) return;
  connected_ = 0;
  reconcile_.reset();
  if (tick_timer_ != 0 && reactor_ != nullptr) reactor_->cancel_timer(tick_timer_);
  tick_timer_ = 0;
  close_md_connection();
  // The loss runs (state 9 while Live) before the account side gives its rounds up.
  if (links_) links_->priv.stop();
  private_side_->clear_tokens();
  disconnect_account();
  // Pending requests fail now, with the venue already disconnected.
  std::unique_ptr<RestChannel> rest = std::move(rest_);
  rest.reset();
  if (md_ != nullptr) md_->books().stop_all();
  if (links_) {
    for (WireRecorder& r : links_->recorders) {
      if (r.is_open()) r.flush();
    }
  }
  publish_status();
}

void DeribitVenue::publish_status() noexcept {
  uint32_t synced = 0;
  int64_t resyncs = 0;
  int64_t dropped = 0;
  if (md_ != nullptr) {
    synced = md_->books().synced();
    resyncs = md_->books().resyncs();
    dropped = static_cast<int64_t>(md_->counters().events_dropped);
  }
  status_.books_synced = synced;
  status_.resyncs = resyncs;
  status_.dropped = dropped;
  status_.md_msgs = static_cast<int64_t>(md_frames_);
  status_.malformed = static_cast<int64_t>(md_malformed_);
  status_.reconnects = static_cast<int64_t>(md_backoffs_);
  status_.last_md_ns = last_md_ns_;
  status_.send_failures = links_ ? static_cast<int64_t>(links_->md_send_failures) : 0;
  status_.shadows = static_cast<int64_t>(orders_.count());
  status_.swept = static_cast<int64_t>(reconcile_.shadows_dropped());
  status_.refused = static_cast<int64_t>(refused_);
  status_.clock_offset_ms = clock_offset_ms();
  latency_.snapshot(clock(), monotonic_ns(), status_);
  status_block_.publish(status_);
}

DeribitVenue::ChannelView DeribitVenue::md_channel() const {
  ChannelView v;
  if (!links_) return v;
  v.exists = links_->md.exists();
  v.tls = links_->md.tls != nullptr;
  v.state = links_->md.state();
  v.send_failures = links_->md_send_failures;
  v.url = links_->md.url;
  return v;
}

void DeribitVenue::set_clocks_for_test(Clock wall_ms, Clock monotonic_ns) {
  clocks_.set(std::move(wall_ms), std::move(monotonic_ns));
}

}  // namespace quovix::venues::deribit
