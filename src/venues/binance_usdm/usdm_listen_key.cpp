// The user data stream's listen key and connection: POST /fapi/v1/listenKey and its reply,
// which opens the user connection on the key, the keepalive PUT the tick sends every 30
// minutes, the renewals after a refused keepalive or an expiry, the connection's close and
// how its states become the user link state. Venue thread only.

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "quovix/log/logger.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/reactor.hpp"
#include "usdm_links.hpp"
#include "venues/binance_common/error_policy.hpp"
#include "venues/binance_common/small_replies.hpp"
#include "venues/binance_usdm/reject_class.hpp"

namespace quovix::venues::binance_usdm {
namespace {

constexpr std::string_view kListenKeyPath = "/fapi/v1/listenKey";
constexpr int64_t kListenKeyRetryNs = 5'000'000'000;
// The venue drops a key left 60 minutes without a keepalive.
constexpr int64_t kListenKeyKeepAliveNs = 1'800'000'000'000;
constexpr std::size_t kListenKeyBodyChars = 120;

bool key_reply_ok(const net::HttpResponse& r) noexcept {
  return r.error == net::NetError::none && r.status >= 200 && r.status <= 299;
}

std::string_view key_body_head(std::string_view body) noexcept {
  return body.substr(0, kListenKeyBodyChars);
}

// A refused key request: an IP ban, a rate limit or a venue error takes its policy.
void key_error_policy(BinanceUsdmVenue& venue, const net::HttpResponse& response) noexcept {
  binance::react_to_error_reply(
      response, &classify_reject,
      [](void* v, uint8_t cls, int32_t code, std::string_view msg, int64_t retry_ms) noexcept {
        static_cast<BinanceUsdmVenue*>(v)->on_error_reply(cls, code, msg, retry_ms);
      },
      &venue);
}

}  // namespace

bool BinanceUsdmVenue::user_rest(std::string_view method, std::string_view target,
                                 std::function<void(const net::HttpResponse&)> reply) {
  if (rest_sender_) return rest_sender_(method, target, std::move(reply));
  RestChannel* rest = rest_channel();
  return rest != nullptr && rest->request(method, target, std::move(reply), api_key_header());
}

bool BinanceUsdmVenue::can_request_listen_key() const noexcept {
  const bool road = rest_sender_ || (links_ && links_->rest);
  return road && !config_.api_key.empty() && signer_.holds_key() && !listen_key_in_flight_ &&
         !rest_stopped_;
}

void BinanceUsdmVenue::request_listen_key() noexcept {
  if (!can_request_listen_key()) return;
  listen_key_in_flight_ = true;
  bool queued = false;
  try {
    queued = user_rest("POST", kListenKeyPath,
                       [this, alive = std::weak_ptr<int>(alive_)](const net::HttpResponse& r) {
                         if (alive.expired()) return;
                         on_listen_key_reply(r);
                       });
  } catch (const std::exception&) {
    queued = false;  // no memory for the request: the tick asks again
  }
  if (queued) {
    rate_.record(1, net::Reactor::monotonic_ns(), false);
    return;
  }
  listen_key_in_flight_ = false;
  listen_key_retry_ns_ = user_now() + kListenKeyRetryNs;
}

void BinanceUsdmVenue::on_listen_key_reply(const net::HttpResponse& response) noexcept {
  ++status_.rest_replies;
  listen_key_in_flight_ = false;
  read_rate_headers(response);
  // A request cut by a disconnect: the next connect asks afresh.
  if (!connected_) return;
  const int64_t now = user_now();
  std::string key;
  bool read = false;
  if (key_reply_ok(response)) {
    try {
      read = binance::parse_listen_key(response.body, key).empty();
    } catch (const std::exception&) {
      read = false;
    }
  }
  if (read) {
    listen_key_ns_ = now;
    // The same key again: the open stream stays.
    if (key == listen_key_ && links_ && links_->user.exists()) return;
    listen_key_ = std::move(key);
    close_user_connection();
    try {
      open_user_connection();
      return;
    } catch (const std::exception& e) {
      QUOVIX_LOG_ERROR("{}: user connection not opened: {}", config_.name, e.what());
      listen_key_.clear();
    }
  } else {
    ++status_.rest_errors;
    key_error_policy(*this, response);
    QUOVIX_LOG_WARN("{}: listenKey request failed (status {} {}); retrying", config_.name,
                    response.status, key_body_head(response.body));
  }
  listen_key_retry_ns_ = now + kListenKeyRetryNs;
}

void BinanceUsdmVenue::keepalive_listen_key() noexcept {
  if (listen_key_.empty() || rest_stopped_) return;
  bool queued = false;
  try {
    queued = user_rest(
        "PUT", kListenKeyPath,
        [this, alive = std::weak_ptr<int>(alive_), key = listen_key_](const net::HttpResponse& r) {
          if (alive.expired()) return;
          // The answer for a key replaced meanwhile says nothing of this one.
          if (key != listen_key_) return;
          on_keepalive_reply(r);
        });
  } catch (const std::exception&) {
    queued = false;  // the next tick past the interval tries again
  }
  if (queued) rate_.record(1, net::Reactor::monotonic_ns(), false);
}

void BinanceUsdmVenue::on_keepalive_reply(const net::HttpResponse& response) noexcept {
  ++status_.rest_replies;
  read_rate_headers(response);
  if (key_reply_ok(response) || !connected_) return;
  ++status_.rest_errors;
  key_error_policy(*this, response);
  QUOVIX_LOG_WARN("{}: listenKey keepalive failed (status {} {}); requesting a new key",
                  config_.name, response.status, key_body_head(response.body));
  listen_key_.clear();
  close_user_connection();
  request_listen_key();
}

void BinanceUsdmVenue::renew_listen_key() noexcept {
  if (!connected_) return;
  listen_key_.clear();
  close_user_connection();
  request_listen_key();
}

std::string BinanceUsdmVenue::user_url(std::string_view key) const {
  return user_stream_url(config_, key);
}

void BinanceUsdmVenue::open_user_connection() {
  if (reactor_ == nullptr) return;
  Links& l = links();
  l.user.destroy();
  std::string url = user_url(listen_key_);
  const bool secure = tls_url(url);
  l.user.build(*reactor_, private_connection_options(config_, std::move(url)),
               l.user_handler, secure);
  if (l.user.state() == 0) l.user.start();
}

void BinanceUsdmVenue::close_user_connection() noexcept {
  if (links_) links_->user.stop();
}

BinanceUsdmVenue::ChannelView BinanceUsdmVenue::user_channel() const {
  ChannelView v;
  if (!links_) return v;
  v.exists = links_->user.exists();
  v.tls = static_cast<bool>(links_->user.tls);
  v.state = links_->user.state();
  v.url = links_->user.url;
  return v;
}

void BinanceUsdmVenue::on_user_state(uint8_t connection_state) noexcept {
  switch (user_link_step(user_link_, status_.user_state, connection_state)) {
    case UserLinkChange::Lost:
      set_link_state(kRoleUser, kLinkDown);
      trades_replay_.owe();  // fills may pass unseen until the round after its return
      return;
    case UserLinkChange::Live:
      set_link_state(kRoleUser, kLinkLive);
      if (user_ever_live_) trades_replay_.link_back();
      // The first stream finds what start-up left open; a later one what its gap hid.
      reconcile_.request(user_ever_live_ ? 2 : 1);
      user_ever_live_ = true;
      return;
    case UserLinkChange::None:
      return;
  }
}

void BinanceUsdmVenue::connect_user() {
  (void)user_parser();
  request_listen_key();
}

void BinanceUsdmVenue::disconnect_user() {
  close_user_connection();
  // The next connect opens a stream on a key of its own.
  listen_key_.clear();
  listen_key_in_flight_ = false;
  listen_key_retry_ns_ = 0;
}

void BinanceUsdmVenue::tick_user(int64_t now) {
  if (listen_key_.empty()) {
    if (!listen_key_in_flight_ && now >= listen_key_retry_ns_) request_listen_key();
    return;
  }
  if (now - listen_key_ns_ >= kListenKeyKeepAliveNs) {
    listen_key_ns_ = now;
    keepalive_listen_key();
  }
}

}  // namespace quovix::venues::binance_usdm
