// Every open order of the subscribed products cancelled with DELETE /orders?product_id=:
// the kill switch (blocking, on the thread that trips it while the venue thread may still
// run, product by product in rounds until a reply names no order) and the cancel-all the
// user channel's loss starts (venue thread, over the REST channel, waiting for nothing).
//
// A product is always named: DELETE /orders without one cancels every order of the
// profile, other systems' included, so an instrument without a symbol is skipped and the
// kill switch reports the failure.
//
// The kill switch signs on its own thread: the key is read-only after construction and the
// venue clock's offset is an atomic.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quovix/core/instrument_index.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/net_error.hpp"
#include "quovix/net/url.hpp"
#include "quovix/venues/blocking_control.hpp"
#include "quovix/venues/links/link_settings.hpp"
#include "quovix/venues/rest/blocking_http.hpp"
#include "venues/coinbase/coinbase_venue.hpp"
#include "venues/coinbase/exchange_replies.hpp"
#include "venues/coinbase/exchange_signing.hpp"

namespace quovix::venues::coinbase {
namespace {

constexpr std::string_view kCkTarget = "/orders?product_id=";
constexpr std::string_view kCkWhat = "kill-switch cancel-all ";

// Three retries of a throttled request (429 or 418), 400 ms without a Retry-After, 10 s for
// every request of one kill switch together.
constexpr BlockingLimits kCkLimits{3, 400, 10'000, nullptr};

bool ck_ok_status(int32_t status) noexcept { return status >= 200 && status <= 299; }

// The path of the base URL the venue sees before each target: the signature covers it.
std::string ck_path_prefix(const std::string& base_url) {
  const std::optional<net::Url> url = net::parse_url(base_url);
  if (!url) return {};
  std::string_view path = url->path;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

}  // namespace

std::vector<std::string> CoinbaseExchangeVenue::cancel_products() const {
  std::vector<std::string> out;
  out.reserve(instrument_ids_.size());
  for (const uint32_t id : instrument_ids_) {
    out.emplace_back(symbols_ != nullptr && id < kExInstruments ? symbols_->upper(id)
                                                                : std::string_view());
  }
  return out;
}

// ---- the kill switch (any thread, blocking) ----

bool CoinbaseExchangeVenue::cancel_all() {
  // A dry run trades on the paper venue; without usable keys or before attach no order of
  // this venue can rest at the venue.
  if (config_.dry_run || !keys_usable() || symbols_ == nullptr) return true;
  try {
    const std::vector<std::string> products = cancel_products();
    if (products.empty()) return true;
    BlockingControl control(
        config_.name, config_.rest_url,
        venue_blocking_options(config_, static_cast<int32_t>(config_.rest_timeout_ms)), kCkLimits);
    const std::string prefix = ck_path_prefix(config_.rest_url);
    const int32_t rounds = config_.cancel_all_rounds < 1 ? 1 : config_.cancel_all_rounds;
    bool all_ok = true;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < products.size(); ++i) {
      const std::string& product = products[i];
      if (product.empty()) {
        QUOVIX_LOG_ERROR("{}: kill-switch cancel-all skips instrument {}: it has no symbol",
                         config_.name, instrument_ids_[i]);
        all_ok = false;
        continue;
      }
      const std::string target = std::string(kCkTarget) + product;
      const std::string label = std::string(kCkWhat) + product;
      uint64_t total = 0;
      for (int32_t round = 1;; ++round) {
        // Signed again for every attempt: a retried request needs a fresh timestamp.
        const HttpReply reply = control.run(label, [&](BlockingRequest& r) {
          r.method = "DELETE";
          r.target = target;
          r.headers = sign_rest(signer_, venue_time_ms().first, "DELETE", prefix + target, {});
          r.body.clear();
          return true;
        });
        ids.clear();
        if (!reply.error.empty() || !ck_ok_status(reply.status) ||
            !parse_cancelled_ids(reply.body, ids).empty()) {
          QUOVIX_LOG_ERROR("{}: kill-switch cancel-all {} failed: {}", config_.name, product,
                           describe_http_error(reply));
          all_ok = false;
          break;
        }
        total += ids.size();
        if (ids.empty()) {
          QUOVIX_LOG_INFO("{}: kill-switch cancel-all {} ok ({} orders)", config_.name, product,
                          total);
          break;
        }
        // The last round's cancels are not asked about again: orders were still there.
        if (round >= rounds) {
          QUOVIX_LOG_ERROR("{}: kill-switch cancel-all {}: orders still open after {} rounds",
                           config_.name, product, rounds);
          all_ok = false;
          break;
        }
      }
    }
    return all_ok;
  } catch (const std::exception& e) {
    QUOVIX_LOG_ERROR("{}: kill-switch cancel-all failed: {}", config_.name, e.what());
    return false;
  }
}

// ---- the user channel's loss (venue thread) ----

void CoinbaseExchangeVenue::cancel_all_async() noexcept {
  // rest_fatal is not asked: taking the orders off the market comes first.
  if (!config_.cancel_on_order_channel_loss || !may_trade() || connected_ == 0 ||
      (rest_ == nullptr && !rest_sender_) || symbols_ == nullptr) {
    return;
  }
  try {
    const std::vector<std::string> products = cancel_products();
    for (std::size_t i = 0; i < products.size(); ++i) {
      const std::string& product = products[i];
      if (product.empty()) {
        QUOVIX_LOG_ERROR("{}: cancel-all skips instrument {}: it has no symbol", config_.name,
                         instrument_ids_[i]);
        continue;
      }
      // The replies only report: they count also after a disconnect, unless it abandoned
      // the request.
      RestReply reply = [this, alive = std::weak_ptr<int>(alive_),
                         product](const net::HttpResponse& r) {
        if (alive.expired() || r.error == net::NetError::canceled) return;
        on_cancel_all_reply(product, r);
      };
      // One the channel refuses is dropped: the reconcile after the reconnect shows it.
      (void)post_order_request("DELETE", std::string(kCkTarget) + product, {}, std::move(reply));
    }
  } catch (const std::exception& e) {
    QUOVIX_LOG_ERROR("{}: cancel-all failed: {}", config_.name, e.what());
  }
}

void CoinbaseExchangeVenue::on_cancel_all_reply(const std::string& product,
                                                const net::HttpResponse& r) noexcept {
  ++rest_replies_;
  try {
    std::vector<std::string> ids;
    if (r.error == net::NetError::none && ck_ok_status(r.status) &&
        parse_cancelled_ids(r.body, ids).empty()) {
      QUOVIX_LOG_INFO("{}: cancel-all {}: {} orders", config_.name, product, ids.size());
      return;
    }
    ++rest_errors_;
    QUOVIX_LOG_ERROR("{}: cancel-all {} failed: status={} {}", config_.name, product, r.status,
                     reply_message(r.body));
  } catch (const std::exception&) {
    ++rest_errors_;  // no memory to read the reply: not known to have cancelled
  }
}

}  // namespace quovix::venues::coinbase
