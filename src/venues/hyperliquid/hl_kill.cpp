// Every open order of the account cancelled, dex by dex: the kill switch (blocking, on the
// session's thread while the venue thread may still run) and the cancel-all the trade
// link's loss starts (venue thread, over the REST channel, not waiting for the answers).
// Both cancel by (asset, venue order id), at most 40 orders per signed action.
//
// Only the orders of coins this venue trades are cancelled: the account may carry other
// systems' orders too.

#include <algorithm>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hl_guard_side.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/venues/rest/blocking_http.hpp"
#include "venues/hyperliquid/info.hpp"

namespace quovix::venues::hyperliquid {
namespace {

constexpr std::string_view kHkJson = "Content-Type: application/json\r\n";
constexpr std::string_view kHkOpenOrders = "frontendOpenOrders";
constexpr int64_t kHkNsPerMs = 1'000'000;
constexpr std::size_t kHkFailurePreview = 160;

bool hk_2xx(int32_t status) noexcept { return status >= 200 && status <= 299; }

}  // namespace

bool HyperliquidVenue::GuardSide::asset_of_coin(const HyperliquidVenue& v, std::string_view coin,
                                                int32_t& asset) noexcept {
  if (coin.empty()) return false;
  for (uint32_t i = 0; i < kHlInstruments; ++i) {
    if (v.assets_[i].known && v.coins_[i] == coin) {
      asset = v.assets_[i].asset_id;
      return true;
    }
  }
  return false;
}

void HyperliquidVenue::GuardSide::collect_pairs(const HyperliquidVenue& v,
                                                const std::vector<OpenOrderRow>& rows,
                                                GuardPairs& out) {
  for (const OpenOrderRow& row : rows) {
    int32_t asset = 0;
    if (asset_of_coin(v, row.coin, asset)) out.push_back(CancelById{asset, row.venue_order_id});
  }
}

// ---- the kill switch (any thread, blocking) ----

bool HyperliquidVenue::cancel_all() {
  // A dry run trades on the paper venue; without a key or before attach no order of this
  // venue can rest at the venue.
  if (config_.dry_run || key_ == nullptr || symbols_ == nullptr) return true;
  try {
    GuardSide& g = *guard_side_;
    const BlockingHttp http(config_.rest_url, hyperliquid_blocking_options(config_));
    const std::vector<std::string> dexes = dexes_;
    bool result = true;
    std::vector<OpenOrderRow> rows;
    GuardPairs pairs;
    for (const std::string& dex : dexes) {
      const HttpReply orders =
          http.perform("POST", "/info", kHkJson, info_body(kHkOpenOrders, config_.api_key, dex));
      rows.clear();
      if (!orders.error.empty() || !hk_2xx(orders.status) ||
          !parse_open_orders(orders.body, rows).empty()) {
        QUOVIX_LOG_ERROR("{}: kill-switch cancel-all: open orders of dex '{}' unreadable (HTTP {})",
                         config_.name, dex, orders.status);
        result = false;
        continue;
      }
      pairs.clear();
      GuardSide::collect_pairs(*this, rows, pairs);
      for (std::size_t at = 0; at < pairs.size(); at += kMaxActionEntries) {
        const std::size_t n = std::min<std::size_t>(kMaxActionEntries, pairs.size() - at);
        const std::span<const CancelById> batch(pairs.data() + at, n);
        // Orders that stay at the venue are a failed kill, whatever the reason.
        if (!encode_cancel_action(g.kill_action, batch)) {
          QUOVIX_LOG_ERROR("{}: kill-switch cancel of {} order(s) could not be built", config_.name,
                           n);
          result = false;
          continue;
        }
        const uint64_t nonce = next_nonce(signer_, wall_ms() * kHkNsPerMs);
        const std::size_t len =
            sign_action(signer_, g.kill_action, nonce, g.kill_body, sizeof g.kill_body);
        if (len == 0) {
          result = false;
          continue;
        }
        const HttpReply r =
            http.perform("POST", "/exchange", kHkJson, std::string_view(g.kill_body, len));
        ActionReply answer;
        const bool accepted = r.error.empty() && hk_2xx(r.status) &&
                              parse_rest_action_reply(r.body, g.kill_reply, answer) && answer.ok;
        if (!accepted) {
          const std::string_view detail =
              r.error.empty() ? std::string_view(r.body).substr(0, kHkFailurePreview)
                              : std::string_view(r.error);
          QUOVIX_LOG_ERROR("{}: kill-switch cancel of {} order(s) failed: HTTP {} {}", config_.name,
                           n, r.status, detail);
          result = false;
        }
      }
      QUOVIX_LOG_INFO("{}: kill-switch cancel-all: {} order(s) on dex '{}'", config_.name,
                      pairs.size(), dex);
    }
    return result;
  } catch (const std::exception& e) {
    QUOVIX_LOG_ERROR("{}: kill-switch cancel-all failed: {}", config_.name, e.what());
    return false;
  }
}

// ---- the trade link's loss (venue thread) ----

void HyperliquidVenue::cancel_all_async() noexcept {
  if (config_.dry_run || key_ == nullptr) return;
  for (const std::string& dex : dexes_) {
    bool queued = false;
    try {
      queued = info(info_body(kHkOpenOrders, config_.api_key, dex),
                    [this](bool ok, std::string_view body) {
                      GuardSide::on_async_open_orders(*this, ok, body);
                    });
    } catch (const std::exception&) {
      queued = false;
    }
    if (!queued) {
      QUOVIX_LOG_ERROR("{}: cancel-all could not ask the open orders of dex '{}'", config_.name,
                       dex);
    }
  }
}

void HyperliquidVenue::GuardSide::on_async_open_orders(HyperliquidVenue& v, bool ok,
                                                       std::string_view body) noexcept {
  GuardSide& g = *v.guard_side_;
  ++g.counters.async_sweeps;
  try {
    std::vector<OpenOrderRow> rows;
    if (!ok || !parse_open_orders(body, rows).empty()) {
      QUOVIX_LOG_ERROR("{}: cancel-all could not read the open orders", v.config_.name);
      return;
    }
    GuardPairs pairs;
    collect_pairs(v, rows, pairs);
    std::size_t lost = 0;
    for (std::size_t at = 0; at < pairs.size(); at += kMaxActionEntries) {
      const std::size_t n = std::min<std::size_t>(kMaxActionEntries, pairs.size() - at);
      if (!encode_cancel_action(g.action, std::span<const CancelById>(pairs.data() + at, n))) {
        lost += n;
        continue;
      }
      const uint64_t nonce = next_nonce(v.signer_, v.wall_ms() * kHkNsPerMs);
      const std::size_t len = sign_action(v.signer_, g.action, nonce, g.body, sizeof g.body);
      // The answers are not waited for: the reconcile after the link's return settles them.
      if (len == 0 || !v.send_rest("POST", "/exchange", kHkJson, std::string_view(g.body, len),
                                   [](const net::HttpResponse&) {})) {
        lost += n;
        continue;
      }
      g.counters.async_cancels_sent += n;
      if (v.budget_.known) ++v.budget_.used;
    }
    g.counters.async_cancels_lost += lost;
    if (lost != 0) {
      QUOVIX_LOG_ERROR("{}: cancel-all could not send the cancel of {} of {} order(s)",
                       v.config_.name, lost, pairs.size());
    }
  } catch (const std::exception& e) {
    QUOVIX_LOG_ERROR("{}: cancel-all failed: {}", v.config_.name, e.what());
  }
}

}  // namespace quovix::venues::hyperliquid
