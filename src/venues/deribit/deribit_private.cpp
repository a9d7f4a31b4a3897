// The private channel: login and token refresh, the session's set-up requests, the replies
// to them, the link states and what a loss clears. Venue thread only; nothing here locks,
// and the frame-driven paths neither throw nor allocate (the set-up's channel list aside,
// built once per session).

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "deribit_account_side.hpp"
#include "deribit_links.hpp"
#include "deribit_private_side.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/instrument.hpp"
#include "quovix/core/json_writer.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/connection_options.hpp"
#include "quovix/venues/deribit/deribit_config.hpp"
#include "quovix/venues/orders/dead_man_guard.hpp"
#include "venues/deribit/errors.hpp"
#include "venues/deribit/requests.hpp"

namespace quovix::venues::deribit {
namespace {

constexpr uint32_t kDpConnectTimeoutMs = 10'000;
constexpr int64_t kDpHeartbeatFloorS = 10;

// A refused login or subscription always stops something: an unknown code is fatal.
ErrorClass dp_session_class(ErrorClass cls) noexcept {
  return cls == ErrorClass::none ? ErrorClass::fatal : cls;
}

int32_t dp_code(int64_t code) noexcept {
  return static_cast<int32_t>(std::clamp<int64_t>(code, INT32_MIN, INT32_MAX));
}

}  // namespace

// ---- the connection ----

void DeribitVenue::open_private_channel() {
  if (reactor_ == nullptr) return;
  Links& l = links();
  net::ConnectionOptions options = deribit_connection_options(config_, config_.ws_private_url);
  // The session waits for the auth reply before its set-up, and for the subscription
  // reply before it is Live.
  options.defer_open = true;
  options.defer_live = true;
  options.connect_timeout_ms = kDpConnectTimeoutMs;
  PrivateSide& p = *private_side_;
  // A running connection reports its end (and the loss) before it goes.
  l.priv.stop();
  p.wire = nullptr;
  rebuild_link(l.priv, *reactor_, std::move(options), l.private_handler);
  p.wire = l.priv.order_wire();
  l.priv.start();
}

void DeribitVenue::on_private_state(uint8_t connection_state) noexcept {
  PrivateSide& p = *private_side_;
  p.connection_state = connection_state;
  uint8_t link = link_of_connection(connection_state);
  if (connection_state == static_cast<uint8_t>(net::ConnectionState::Upgraded)) {
    // Every attempt logs in again; the session waits for the answer.
    send_auth(kIdAuth);
    link = kLinkConnecting;
  }
  const uint8_t shown = link == kLinkStale ? kLinkLive : link;
  status_.user_state = shown;
  status_.order_state = shown;
  const uint8_t before = p.link;
  if (link == before) return;
  p.link = link;
  if (link == kLinkStale) return;
  if (link == kLinkLive) {
    // Back from a silence: nothing was lost, only the held commands go out.
    if (before != kLinkStale) {
      if (event_writer_ != nullptr) {
        (void)publish_link_state_for(*event_writer_, venue_id_, LinkClass::Private,
                                     LinkState::Live);
      }
      QUOVIX_LOG_INFO("{}: private channel -> Live", config_.name);
    }
    try {
      drain_commands();
    } catch (const std::exception& e) {
      QUOVIX_LOG_ERROR("{}: order ring not drained: {}", config_.name, e.what());
    }
    if (before == kLinkStale) return;
    // The first round sweeps every order the venue holds, whatever the marks say.
    const uint8_t reason = p.live_once != 0 ? kReconcileOrdinary : kReconcileStartupSweep;
    if (p.live_once != 0) account_side_->replay.link_back();
    p.live_once = 1;
    try {
      reconcile_.request(reason);
    } catch (const std::exception& e) {
      QUOVIX_LOG_ERROR("{}: reconcile round not asked: {}", config_.name, e.what());
    }
    return;
  }
  // Nothing sent before now holds a snapshot's window back: its answer may never come.
  for (uint64_t i = 0; i < marks_.count; ++i) marks_.at(i).answered = 1;
  // Nor does an edit's reply: the orders they edit stop waiting for it, and a round tells
  // which form the venue holds.
  for (std::size_t i = 0; i < kOrderTableSlots; ++i) {
    const OrderShadow& s = orders_.slot(i);
    if (s.used == 0 || s.edit_pending == 0) continue;
    if (OrderShadow* edited = orders_.find(s.key)) edited->edit_pending = 0;
  }
  if (before == kLinkLive || before == kLinkStale) {
    if (event_writer_ != nullptr) {
      (void)publish_link_state_for(*event_writer_, venue_id_, LinkClass::Private,
                                   LinkState::Disconnected);
    }
    QUOVIX_LOG_WARN("{}: private channel lost", config_.name);
    p.clear_tokens();
    p.all_channels_subscribed = 0;
    on_private_lost();
  }
}

void DeribitVenue::on_private_open() noexcept {
  PrivateSide& p = *private_side_;
  std::size_t len = write_set_heartbeat(std::max(config_.heartbeat_interval_s, kDpHeartbeatFloorS),
                                        request_);
  (void)send_request(len, request_, "public/set_heartbeat");
  JsonWriter w(request_, sizeof request_);
  if (config_.cancel_on_disconnect != 0) {
    // Scoped to this connection: each new one is unguarded until the venue confirms it.
    int64_t now = monotonic_ns();
    if (now == 0) now = 1;
    p.cod_confirmed = false;
    if (p.cod_first_try_ns == 0) p.cod_first_try_ns = now;
    begin_request(w, kIdCancelOnDisconnect, "private/enable_cancel_on_disconnect");
    w.key("scope").string_value("connection");
    len = write_access_token(w, p.access_token);
    if (send_request(len, request_, "private/enable_cancel_on_disconnect") &&
        p.cod_first_send_ns == 0) {
      p.cod_first_send_ns = now;
    }
  }
  std::vector<std::string> names;
  try {
    names = user_channel_names();
  } catch (const std::exception& e) {
    // Without the list the subscription cannot go: the connect time-out ends the attempt.
    QUOVIX_LOG_ERROR("{}: user channels not listed: {}", config_.name, e.what());
    return;
  }
  private_side_->channels_requested = static_cast<uint32_t>(names.size());
  begin_request(w, kIdSubscribeUser, "private/subscribe");
  w.key("channels").begin_array();
  for (const std::string& name : names) w.string_value(name);
  w.end_array();
  len = write_access_token(w, p.access_token);
  (void)send_request(len, request_, "private/subscribe");
}

bool DeribitVenue::send_private(const char* data, std::size_t len) noexcept {
  PrivateSide& p = *private_side_;
  OrderWire* wire = p.test_wire != nullptr ? p.test_wire : p.wire;
  if (wire == nullptr || len == 0) return false;
  if (wire->send_text(data, len)) return true;
  const uint8_t s = p.connection_state;
  if (s >= static_cast<uint8_t>(net::ConnectionState::Upgraded) &&
      s <= static_cast<uint8_t>(net::ConnectionState::Stale) && links_) {
    ++links_->private_send_failures;
  }
  return false;
}

bool DeribitVenue::send_request(std::size_t len, const char* text, std::string_view name) noexcept {
  if (len != 0 && send_private(text, len)) return true;
  QUOVIX_LOG_ERROR("{}: could not send {}", config_.name, name);
  return false;
}

void DeribitVenue::send_auth(int64_t id) noexcept {
  if (config_.api_key.empty() || config_.api_secret.empty()) return;
  PrivateSide& p = *private_side_;
  // The client_signature grant: an HMAC of the time and a fresh nonce stands in for the
  // secret, which never leaves the process (nor reaches a capture of the socket).
  const int64_t timestamp = venue_now_ms();
  std::string nonce;
  std::string signature;
  try {
    nonce = signature_nonce();
    if (!nonce.empty()) signature = client_signature(config_.api_secret, timestamp, nonce, {});
  } catch (const std::exception&) {
    signature.clear();
  }
  if (signature.empty()) {
    QUOVIX_LOG_ERROR("{}: could not sign public/auth", config_.name);
    return;
  }
  JsonWriter w(request_, sizeof request_);
  begin_request(w, id, "public/auth");
  w.key("grant_type").string_value("client_signature");
  w.key("client_id").string_value(config_.api_key);
  w.key("timestamp").int_value(timestamp);
  w.key("signature").string_value(signature);
  w.key("nonce").string_value(nonce);
  w.key("data").string_value("");
  const std::size_t len = write_access_token(w, {});
  p.auth_in_flight = 1;
  p.auth_sent_ns = monotonic_ns();
  const bool sent = len != 0 && send_private(request_, len);
  // The signed frame leaves the buffer whatever became of the send.
  std::memset(request_, 0, std::max(len, w.size()));
  if (!sent) {
    p.auth_in_flight = 0;
    QUOVIX_LOG_ERROR("{}: could not send public/auth", config_.name);
  }
}

std::vector<std::string> DeribitVenue::user_channel_names() const {
  std::vector<std::string_view> kinds;
  for (const uint32_t id : subscribed_) {
    if (instruments_ == nullptr || id >= instruments_->count) continue;
    std::string_view kind;
    switch (instruments_->instruments[id].asset_class) {
      case AssetClass::Spot:
        kind = "spot";
        break;
      case AssetClass::Perpetual:
      case AssetClass::Future:
        kind = "future";
        break;
      case AssetClass::Option:
        kind = "option";
        break;
      default:
        continue;
    }
    if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) kinds.push_back(kind);
  }
  if (kinds.empty()) kinds.push_back("future");
  std::vector<std::string> names;
  names.reserve(config_.currencies.size() * (2 * kinds.size() + 1));
  for (const std::string& currency : config_.currencies) {
    for (const std::string_view kind : kinds) {
      for (const std::string_view channel : {"user.orders.", "user.trades."}) {
        std::string name(channel);
        name.append(kind).append(".").append(currency).append(".raw");
        names.push_back(std::move(name));
      }
    }
    names.push_back("user.portfolio." + currency);
  }
  return names;
}

// ---- replies ----

void DeribitVenue::handle_control_reply(const PrivateFrameResult& reply) noexcept {
  PrivateSide& p = *private_side_;
  const RpcHeader& h = reply.header;
  const int32_t code = dp_code(h.error_code);
  const auto refused = [&](ErrorClass forced) {
    apply_error_class(forced, code, h.error_message);
  };
  const bool granted = !h.has_error && reply.auth.present && !reply.auth.access_token.empty();
  const auto keep_tokens = [&] {
    p.access_token.assign(reply.auth.access_token);
    p.refresh_token.assign(reply.auth.refresh_token);
    const int64_t lifetime = reply.auth.expires_in;
    p.refresh_deadline_ns =
        lifetime > 0 ? monotonic_ns() + static_cast<int64_t>(static_cast<double>(lifetime) *
                                                             config_.token_refresh_fraction * 1e9)
                     : 0;
  };
  switch (h.id) {
    case kIdAuth:
    case kIdReauth:
      p.auth_in_flight = 0;
      if (!granted) {
        QUOVIX_LOG_ERROR("{}: public/auth failed: {} {}", config_.name, code, h.error_message);
        refused(dp_session_class(classify_error(code, h.error_message).cls));
        return;
      }
      try {
        keep_tokens();
      } catch (const std::exception& e) {
        QUOVIX_LOG_ERROR("{}: token not kept: {}", config_.name, e.what());
        return;
      }
      QUOVIX_LOG_INFO("{}: authenticated (token lifetime {} s)", config_.name,
                      reply.auth.expires_in);
      if (h.id == kIdAuth && links_) {
        if (links_->priv.plain) links_->priv.plain->begin_subscribe();
        if (links_->priv.tls) links_->priv.tls->begin_subscribe();
      }
      return;
    case kIdRefresh:
      p.auth_in_flight = 0;
      if (granted) {
        try {
          keep_tokens();
          return;
        } catch (const std::exception& e) {
          QUOVIX_LOG_ERROR("{}: token not kept: {}", config_.name, e.what());
        }
      }
      // The old token stays in use until the new login answers.
      QUOVIX_LOG_WARN("{}: token refresh failed ({} {}); re-authenticating", config_.name, code,
                      h.error_message);
      send_auth(kIdReauth);
      return;
    case kIdCancelOnDisconnect:
      // Orders would outlive a lost connection: loud, and lost once its window ends.
      if (h.has_error) {
        QUOVIX_LOG_ERROR("{}: enable_cancel_on_disconnect failed: {} {}", config_.name, code,
                         h.error_message);
        return;
      }
      p.cod_confirmed = true;
      p.cod_first_try_ns = 0;
      p.cod_first_send_ns = 0;
      return;
    case kIdSubscribeUser: {
      if (h.has_error) {
        QUOVIX_LOG_ERROR("{}: private/subscribe failed: {} {}", config_.name, code,
                         h.error_message);
        refused(dp_session_class(classify_error(code, h.error_message).cls));
        return;
      }
      p.all_channels_subscribed = reply.result_count >= p.channels_requested ? 1 : 0;
      if (p.all_channels_subscribed == 0) {
        QUOVIX_LOG_WARN(
            "{}: only {} of {} user channels subscribed; cancels are acknowledged from request "
            "responses",
            config_.name, reply.result_count, p.channels_requested);
      }
      if (links_) {
        if (links_->priv.plain) links_->priv.plain->mark_live();
        if (links_->priv.tls) links_->priv.tls->mark_live();
      }
      return;
    }
    default:
      if (h.has_error) {
        QUOVIX_LOG_WARN("{}: request {} failed: {} {}", config_.name, h.id, code,
                        h.error_message);
      }
      return;
  }
}

// ---- state ----

bool DeribitVenue::private_ready() const noexcept {
  const PrivateSide& p = *private_side_;
  const bool up = p.connection_state == static_cast<uint8_t>(net::ConnectionState::Live) ||
                  p.connection_state == static_cast<uint8_t>(net::ConnectionState::Stale);
  return up && !p.access_token.empty();
}

uint8_t DeribitVenue::private_connection_state() const noexcept {
  return private_side_->connection_state;
}

std::string_view DeribitVenue::access_token() const noexcept {
  return private_side_->access_token;
}

simdjson::ondemand::parser& DeribitVenue::private_parser() noexcept {
  return private_side_->parser;
}

void DeribitVenue::set_private_session_for_test(OrderWire* wire, uint8_t connection_state,
                                                std::string token) {
  PrivateSide& p = *private_side_;
  p.test_wire = wire;
  p.connection_state = connection_state;
  p.access_token = std::move(token);
}

DeribitVenue::VenueClockMs DeribitVenue::venue_clock_ms() const noexcept {
  const int64_t local = wall_ms();
  return VenueClockMs{local + clock_offset_ms(), local};
}

// ---- the tick ----

void DeribitVenue::tick_private(int64_t now) noexcept {
  PrivateSide& p = *private_side_;
  if (config_.cancel_on_disconnect != 0 && !p.cod_confirmed) {
    (void)lapse_dead_man_guard({fatal_latch_, event_writer_, venue_id_, config_.name},
                               "enable_cancel_on_disconnect", p.cod_lost, p.cod_first_try_ns,
                               p.cod_first_send_ns, 0, kCancelOnDisconnectWindowMs, now,
                               venue_fatal_, [] {});
  }
  const bool up = p.connection_state == static_cast<uint8_t>(net::ConnectionState::Live) ||
                  p.connection_state == static_cast<uint8_t>(net::ConnectionState::Stale);
  // An unanswered login would hold every later refresh back while the token runs out.
  if (p.auth_in_flight != 0 && now - p.auth_sent_ns >= kAuthExpiryNs) {
    p.auth_in_flight = 0;
    QUOVIX_LOG_WARN("{}: public/auth unanswered for 10 s; re-authenticating", config_.name);
    // A session still setting up is ended by its connect time-out instead.
    if (up) send_auth(kIdReauth);
  }
  if (p.refresh_deadline_ns == 0 || now < p.refresh_deadline_ns || !up || p.auth_in_flight != 0 ||
      p.refresh_token.empty()) {
    return;
  }
  JsonWriter w(request_, sizeof request_);
  begin_request(w, kIdRefresh, "public/auth");
  w.key("grant_type").string_value("refresh_token");
  w.key("refresh_token").string_value(p.refresh_token);
  const std::size_t len = write_access_token(w, {});
  const bool sent = len != 0 && send_private(request_, len);
  std::memset(request_, 0, std::max(len, w.size()));
  if (sent) {
    p.refresh_deadline_ns = 0;
    p.auth_in_flight = 1;
    p.auth_sent_ns = now;
  } else if (len == 0) {
    // It will never fit: the token lives until it expires and the next login.
    p.refresh_deadline_ns = 0;
    QUOVIX_LOG_ERROR("{}: could not write the token refresh", config_.name);
  } else {
    QUOVIX_LOG_WARN("{}: could not send the token refresh; retrying at the next tick",
                    config_.name);
  }
}

}  // namespace quovix::venues::deribit
