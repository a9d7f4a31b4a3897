// The kill switch and the cancels after a lost private channel: one GET
// /private/cancel_all_by_instrument per instrument over REST, each signed with the venue's
// deri-hmac-sha256 header when it is written, so that neither needs the private
// connection or its token and the secret never goes on the wire.

#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "deribit_account_side.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/net_error.hpp"
#include "quovix/net/url.hpp"
#include "quovix/venues/blocking_control.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "venues/deribit/replies.hpp"
#include "venues/deribit/requests.hpp"

namespace quovix::venues::deribit {
namespace {

constexpr std::string_view kKillLabel = "kill-switch cancel_all_by_instrument";
// Three retries of a throttled (418, 429) cancel, 400 ms without a Retry-After, 10 s for
// the whole sweep.
constexpr BlockingLimits kKillLimits{3, 400, 10'000, nullptr};
constexpr int32_t kKillSecondLimitMs = 5000;
constexpr uint64_t kKillReplyLimit = 16u << 20;

// The base URL's path, which the signed URI starts with ("/api/v2").
std::string kill_path_prefix(const std::string& rest_url) {
  const std::optional<net::Url> url = net::parse_url(rest_url);
  std::string_view path = url ? std::string_view(url->path) : std::string_view();
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

// Any "result" is a success, whatever the HTTP status says; else the error's code and text.
bool kill_reply_ok(std::string_view error, std::string_view body, RpcReplyStatus& status) noexcept {
  status = RpcReplyStatus{};
  if (!error.empty()) return false;
  if (!parse_error_reason(body.size(), body.data(), status)) {
    status = RpcReplyStatus{};
    return false;
  }
  return status.ok;
}

}  // namespace

void DeribitVenue::set_kill_sleep_for_test(std::function<void(int64_t ms)> sleep) {
  account_side_->kill_sleep = std::move(sleep);
}

// ---- the kill switch (the session's thread, blocking) ----

bool DeribitVenue::cancel_all() {
  // A dry run trades on the paper venue; without keys or before attach nothing of ours
  // can rest at the venue.
  if (config_.dry_run || config_.api_key.empty() || config_.api_secret.empty() ||
      symbols_ == nullptr) {
    return true;
  }
  BlockingHttpOptions options;
  options.ca_file = config_.ca_file;
  options.insecure_tls = config_.insecure_tls;
  options.timeout_ms = static_cast<int32_t>(config_.request_timeout_ms);
  options.slack_ms = kKillSecondLimitMs;
  options.max_response_bytes = kKillReplyLimit;
  options.source = net::SourceAddress{config_.source_ip, config_.source_interface};
  BlockingControl control(config_.name, config_.rest_url, std::move(options), kKillLimits,
                          account_side_->kill_sleep);
  const std::string prefix = kill_path_prefix(config_.rest_url);
  const InstrumentIndex& symbols = *symbols_;
  const auto symbol_of = [&symbols](uint32_t id) {
    return id < InstrumentIndex::kMaxInstruments ? symbols.upper(id) : std::string_view();
  };
  return control.per_target(
      kKillLabel, std::span<const uint32_t>(subscribed_),
      [&](uint32_t id) { return std::string(symbol_of(id)); },
      [&](uint32_t id, BlockingRequest& r) {
        // Each attempt signs afresh: its own timestamp and nonce.
        r.method = "GET";
        r.target = cancel_all_by_instrument_target(symbol_of(id));
        const std::string nonce = signature_nonce();
        if (nonce.empty()) return false;
        r.headers = hmac_auth_header(config_.api_key, config_.api_secret, venue_now_ms(), nonce,
                                     r.method, prefix + r.target, {});
        return !r.headers.empty();
      },
      [](const HttpReply& reply, std::string& detail) {
        RpcReplyStatus status;
        if (kill_reply_ok(reply.error, reply.body, status)) return true;
        detail = "code=" + std::to_string(status.code) + " " + status.message;
        return false;
      });
}

// ---- after the private channel was lost (venue thread) ----

void DeribitVenue::cancel_all_async() {
  if (config_.cancel_on_order_channel_loss == 0 || config_.dry_run || connected_ == 0 ||
      rest_ == nullptr || config_.api_key.empty() || config_.api_secret.empty() ||
      symbols_ == nullptr) {
    return;
  }
  for (const uint32_t id : subscribed_) {
    const std::string_view symbol =
        id < InstrumentIndex::kMaxInstruments ? symbols_->upper(id) : std::string_view();
    bool queued = false;
    try {
      auto reply = [this, alive = std::weak_ptr<int>(alive_),
                    name = std::string(symbol)](const net::HttpResponse& r) {
        if (alive.expired() || r.error == net::NetError::canceled) return;
        ++status_.rest_replies;
        const std::string_view error =
            r.error != net::NetError::none ? net::net_error_name(r.error) : std::string_view();
        RpcReplyStatus status;
        if (kill_reply_ok(error, r.body, status)) return;
        ++status_.rest_errors;
        QUOVIX_LOG_ERROR("{}: cancel_all_by_instrument {} failed: status={} code={} {}",
                         config_.name, name, r.status, status.code, status.message);
      };
      const std::string target = cancel_all_by_instrument_target(symbol);
      // Signed when written, over the target as sent: the timestamp is the moment it leaves.
      auto sign = [this](std::string& lines, const net::OutgoingHttpRequest& q) {
        const std::string nonce = signature_nonce();
        if (nonce.empty()) {
          QUOVIX_LOG_ERROR("{}: no random bytes to sign cancel_all_by_instrument", config_.name);
          return false;  // withdrawn
        }
        lines.append(hmac_auth_header(config_.api_key, config_.api_secret, venue_now_ms(), nonce,
                                      q.method, q.target, {}));
        return true;
      };
      queued = rest_->request("GET", target, RestChannel::HeaderWriter(std::move(sign)), {},
                              std::move(reply));
    } catch (const std::exception&) {
      queued = false;  // no memory for the request: as if the queue were full
    }
    if (!queued) {
      QUOVIX_LOG_ERROR("{}: could not queue cancel_all_by_instrument {}", config_.name, symbol);
    }
  }
}

}  // namespace quovix::venues::deribit
