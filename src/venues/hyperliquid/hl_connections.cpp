// connect and disconnect on the venue's network thread: the REST channel, the md, private
// and trade connections with their recorders, the trade link's state and corked batches,
// and the one-second tick.

#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "hl_links.hpp"
#include "quovix/core/events.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/keys/venue_networks.hpp"
#include "quovix/venues/links/link_recorders.hpp"
#include "quovix/venues/links/link_settings.hpp"
#include "quovix/venues/links/links_connect.hpp"
#include "quovix/venues/links/order_wire.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "venues/hyperliquid/hl_md_feed.hpp"
#include "venues/hyperliquid/hyperliquid_venue.hpp"

namespace quovix::venues::hyperliquid {
namespace {

constexpr std::string_view kHcJson = "Content-Type: application/json\r\n";

}  // namespace

void HyperliquidVenue::connect(net::Reactor& reactor) {
  if (!connect_wanted(md_ != nullptr, "HyperliquidVenue")) return;
  // Built before anything changes: what it refuses leaves the venue as it was.
  auto rest = venue_rest_channel(reactor, config_, config_.request_timeout_ms, subscribed_.size());
  const bool trading = may_trade();
  connect_whole(
      reactor, rest_, std::move(rest),
      [&] {
        reconcile_.set_enabled(trading && event_writer_ != nullptr);
        replay_.set_default_start(wall_ms());
        replay_.set_armed(trading);
        open_link_recorders(config_.record_raw, config_.name, trading, config_.order_api_ws,
                            links());
      },
      [&] {
        open_md_connection();
        if (trading) open_account_connections();
      },
      [&] { drop_links(links(), trade_wire_); });
  start_links(links());
  const int64_t now = monotonic_ns();
  last_ping_ns_ = now;
  last_budget_ns_ = now;
  last_latency_ns_ = now;
  arm_tick();
  QUOVIX_LOG_INFO(
      "{}: connecting ({}, account {}, signer {}, dry_run={}, ws_orders={}), {}", config_.name,
      config_.mainnet ? "mainnet" : "testnet",
      config_.api_key.empty() ? std::string_view("?") : std::string_view(config_.api_key),
      key_ != nullptr ? std::string_view(signer_address_) : std::string_view("none"),
      config_.dry_run, config_.order_api_ws,
      network_label(!config_.mainnet, config_.order_api_ws ? config_.ws_url : config_.rest_url));
}

void HyperliquidVenue::disconnect() {
  if (connected_ == 0) return;
  connected_ = 0;
  reconcile_.reset();
  replay_.restart();
  cancel_tick();
  stop_scheduled_cancel();
  close_md_connection();
  close_account_connections();
  // Pending requests fail now, with the venue already disconnected.
  drop_rest_channel(rest_);
  if (md_ != nullptr) md_->books().stop_all();
  flush_recorders();
  publish_status();
}

// Through send_rest, so that a test's sender sees the queries too.
bool HyperliquidVenue::info(std::string_view body, InfoReply on_reply) {
  return send_rest("POST", "/info", kHcJson, body,
                   [this, alive = std::weak_ptr<int>(alive_),
                    on_reply = std::move(on_reply)](const net::HttpResponse& r) {
                     if (alive.expired()) return;
                     ++rest_replies_;
                     const bool ok =
                         r.error == net::NetError::none && r.status >= 200 && r.status <= 299;
                     if (!ok) ++rest_failures_;
                     on_reply(ok, r.body);
                   });
}

void HyperliquidVenue::flush_recorders() noexcept { flush_link_recorders(links_.get()); }

// ---- the account's connections ----

// Built, not started: connect starts them once everything it builds stands.
void HyperliquidVenue::open_account_connections() {
  if (reactor_ == nullptr) return;
  private_link_ = kLinkDown;
  trade_link_ = kLinkDown;
  build_account_links(
      *reactor_, links(), config_.order_api_ws,
      [this](bool priv) { return hyperliquid_connection_options(config_, priv); }, trade_wire_);
}

// Without the trade link's cancel-all: connected is already clear.
void HyperliquidVenue::close_account_connections() noexcept { stop_account_links(links_.get()); }

void HyperliquidVenue::on_trade_state(uint8_t connection_state) noexcept {
  const uint8_t before = trade_link_;
  const uint8_t mapped = link_of_connection(connection_state);
  status_.order_state = mapped == kLinkStale ? kLinkLive : mapped;
  if (mapped == before) return;
  trade_link_ = mapped;
  if (mapped == kLinkStale) return;
  if (mapped == kLinkLive) {
    if (before != kLinkStale) {
      report_order_link(event_writer_, venue_id_, config_.name, true);
    }
    drain_commands();
    if (before != kLinkStale) {
      if (trade_ever_live_ != 0 && !config_.dry_run) ask_reconcile();
      trade_ever_live_ = 1;
    }
    return;
  }
  // Requests sent on the lost session get no reply there; REST ones still may.
  marks_.answer_all_but_rest();
  if (before != kLinkLive && before != kLinkStale) return;
  const uint32_t unanswered = free_posts();
  if (event_writer_ != nullptr) {
    (void)publish_link_state_for(*event_writer_, venue_id_, LinkClass::Private,
                                 LinkState::Disconnected);
  }
  QUOVIX_LOG_WARN("{}: trade channel lost ({} post(s) unanswered)", config_.name, unanswered);
  // The venue's own stop (disconnect clears connected first) cancels nothing.
  if (config_.cancel_on_order_channel_loss && !config_.dry_run && connected_ != 0 &&
      rest_ != nullptr && key_ != nullptr) {
    cancel_all_async();
  }
}

void HyperliquidVenue::cork_trade() noexcept {
  if (trade_wire_ != nullptr) trade_wire_->cork();
}

uint8_t HyperliquidVenue::uncork_trade() noexcept {
  return trade_wire_ != nullptr ? trade_wire_->uncork() : kBatchWritten;
}

bool HyperliquidVenue::send_trade(const char* data, std::size_t len) noexcept {
  if (trade_wire_ == nullptr) return false;
  if (trade_wire_->send_text(data, len)) return true;
  if (links_ != nullptr) ++links_->trade_send_failures;
  return false;
}

bool HyperliquidVenue::trade_postable() const noexcept {
  return trade_wire_ != nullptr && (trade_link_ == kLinkLive || trade_link_ == kLinkStale);
}

}  // namespace quovix::venues::hyperliquid
