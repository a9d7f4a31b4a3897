// connect and disconnect on the venue's network thread: the REST channel, the md
// connection and its recorder, and the one-second tick.

#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "hl_links.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/hyperliquid/hl_md_feed.hpp"
#include "quovix/venues/hyperliquid/hyperliquid_venue.hpp"
#include "quovix/venues/rest_channel.hpp"
#include "quovix/venues/venue_link_settings.hpp"

namespace quovix::venues::hyperliquid {
namespace {

constexpr std::string_view kHcRoleMd = "md";
constexpr std::string_view kHcJson = "Content-Type: application/json\r\n";

}  // namespace

void HyperliquidVenue::connect(net::Reactor& reactor) {
  if (connected_ != 0) return;
  if (md_ == nullptr) throw std::logic_error("HyperliquidVenue::connect before attach");
  // Built before anything changes: what it refuses leaves the venue as it was.
  auto rest =
      venue_rest_channel(reactor, config_, config_.request_timeout_ms, subscribed_.size());
  net::Reactor* const previous_reactor = reactor_;
  reactor_ = &reactor;
  connected_ = 1;
  Links& l = links();
  if (!config_.record_raw.empty()) {
    (void)l.md_recorder.open(config_.record_raw, config_.name, kHcRoleMd);
  }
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
  const int64_t now = monotonic_ns();
  last_ping_ns_ = now;
  last_budget_ns_ = now;
  last_latency_ns_ = now;
  arm_tick();
  QUOVIX_LOG_INFO("{}: connecting ({}, account {}, signer {}, dry_run={}, ws_orders={})",
                  config_.name, config_.mainnet ? "mainnet" : "testnet",
                  config_.api_key.empty() ? std::string_view("?") : std::string_view(config_.api_key),
                  key_ != nullptr ? std::string_view(signer_address_) : std::string_view("none"),
                  config_.dry_run, config_.order_api_ws);
}

void HyperliquidVenue::disconnect() {
  if (connected_ == 0) return;
  connected_ = 0;
  if (tick_timer_ != 0 && reactor_ != nullptr) reactor_->cancel_timer(tick_timer_);
  tick_timer_ = 0;
  close_md_connection();
  // Pending requests fail now, with the venue already disconnected.
  std::unique_ptr<RestChannel> rest = std::move(rest_);
  rest.reset();
  if (md_ != nullptr) md_->books().stop_all();
  flush_recorders();
  publish_status();
}

bool HyperliquidVenue::info(std::string_view body, InfoReply on_reply) {
  if (rest_ == nullptr) return false;
  return rest_->request(
      "POST", "/info",
      [this, alive = std::weak_ptr<int>(alive_),
       on_reply = std::move(on_reply)](const net::HttpResponse& r) {
        if (alive.expired()) return;
        ++rest_replies_;
        const bool ok = r.error == net::NetError::none && r.status >= 200 && r.status <= 299;
        if (!ok) ++rest_failures_;
        on_reply(ok, r.body);
      },
      kHcJson, body);
}

void HyperliquidVenue::flush_recorders() noexcept {
  if (links_ && links_->md_recorder.is_open()) links_->md_recorder.flush();
}

}  // namespace quovix::venues::hyperliquid
