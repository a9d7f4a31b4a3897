// The account's user data stream: the WebSocket API subscription (with its logon for an
// Ed25519 key) or the listen-key stream and its keep-alive, and the user frames that
// become order, fill and balance events on the order-event ring. Venue thread only; the
// frame path allocates nothing, locks nothing and throws nothing.

#include <cstring>
#include <exception>
#include <string>

#include "quovix/config/instrument_table.hpp"
#include "quovix/core/clock.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/fill_event.hpp"
#include "quovix/core/msg_ring.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/venues/binance/binance_venue.hpp"
#include "quovix/venues/binance_common/signed_query.hpp"
#include "quovix/venues/binance_common/ws_api_request.hpp"
#include "quovix/venues/links/session_wire.hpp"
#include "quovix/venues/rest/rest_channel.hpp"
#include "reply_state.hpp"
#include "venues/binance_common/link_state_report.hpp"
#include "venues/binance_common/small_replies.hpp"

namespace quovix::venues::binance {
namespace {

// A key unconfirmed for 30 minutes is kept alive (the venue drops it after 60).
constexpr int64_t kUserKeyKeepAliveNs = 1'799'999'999'999;
constexpr uint8_t kUserBalanceType = 28;
constexpr uint8_t kUserPositionType = 11;

// Keeps a stream of bad frames from flooding the log: counts 1 to 5 are logged, then 100, 200 and
// so on.
bool user_worth_logging(uint64_t count) noexcept { return count <= 5 || count % 100 == 0; }

// memcpy reads the field without asking for alignment or breaking the aliasing rules that a
// pointer cast would; the same holds for the 64-bit twin.
uint32_t user_load32(const uint8_t* p) noexcept {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

uint64_t user_load64(const uint8_t* p) noexcept {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The transport error is tested as well, since a status alone does not show that the exchange
// completed.
bool user_status_ok(const net::HttpResponse& r) noexcept {
  return r.error == net::NetError::none && r.status >= 200 && r.status < 300;
}

}  // namespace

void BinanceVenue::user_on_open() noexcept {
  ReplyState* state = reply_state();
  (void)state;
  // A listen-key stream is live at its upgrade and needs no request.
  if (config_.user_stream != kUserStreamWsApi) return;
  bool sent = false;
  // An Ed25519 key logs on first; other keys send one signed subscription request, which needs the
  // symbol table. Without that table nothing is sent and the error below is logged.
  if (config_.key_type == kKeyEd25519) {
    sent = send_logon(kRoleUser);
  } else if (symbols_ != nullptr) {
    const WsApiContext ctx{signer_, *symbols_, config_.recv_window_ms, false};
    sent = send_user_request(build_user_stream_subscribe(ctx, "uds", venue_time(), true,
                                                         request_text_, sizeof request_text_));
  }
  if (!sent) QUOVIX_LOG_ERROR("{}: could not send the user-stream subscription request", config_.name);
}

// Each frame goes to the user-event parser first. Frames it does not handle are tried as replies
// of the WebSocket API, and malformed ones are only counted and sometimes logged, so a bad frame
// does not close the stream.
void BinanceVenue::user_on_text(std::string_view frame, int64_t) noexcept {
  ReplyState* state = reply_state();
  if (state == nullptr) return;
  if (!state->user_events && symbols_ != nullptr && instruments_ != nullptr) {
    // Once per venue, on its first user frame after attach.
    try {
      collect_assets(state->assets, *instruments_, instrument_venue_);
      state->user_events = std::make_unique<UserEventParser>(
          *state->reader, *symbols_, *instruments_, venue_id_.get(), instrument_venue_,
          &state->assets, config_.name);
    } catch (const std::exception&) {
      // The parser stays null after a failure, so the next frame tries to build it again.
      state->user_events.reset();
    }
  }
  // Taken before decoding, so the ticks written into each event cover decoding as well as
  // publishing.
  const uint64_t start = TscClock::tsc_source();
  UserEventResult result;
  auto* buffer = static_cast<uint8_t*>(user_event_block_.ptr);
  if (state->user_events) {
    result = state->user_events->dispatch_user_event(frame.data(), frame.size(), wall_clock_ns(),
                                                     start, buffer);
  }
  switch (result.status) {
    case UserEventStatus::Events:
      publish_user_events(buffer, result.count, start);
      return;
    case UserEventStatus::NotHandled: {
      // The WebSocket API's own replies (logon, subscription) share this connection.
      WsApiReply reply;
      if (parse_ws_api_reply(*state->reader, frame.data(), frame.size(), reply) == kWsApiReplyOk) {
        on_ws_api_reply(reply, frame);
      }
      return;
    }
    case UserEventStatus::Malformed:
      ++status_.malformed;
      if (user_worth_logging(++malformed_user_frames_)) {
        QUOVIX_LOG_WARN("{}: malformed user-stream frame ({} so far)", config_.name,
                        malformed_user_frames_);
      }
      return;
    case UserEventStatus::UnknownSymbol:
      return;  // counted by the decoder
  }
}

// Walks the records laid end to end in the buffer; each starts with its own length in 32 bits.
// Every record is stamped, updates the venue's order state and is then pushed to the ring.
void BinanceVenue::publish_user_events(uint8_t* events, uint32_t count,
                                       uint64_t start_tsc) noexcept {
  std::size_t at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* ev = events + at;
    const uint32_t len = user_load32(ev);
    // A length too short for an event or running past the buffer ends the walk, because the start
    // of the next record would then be unknown. Records before it have already been published.
    if (len < kEventBytes || at + len > kUserEventBufferBytes) return;
    // Moved on before the skip below, so a position event that is left out does not stall the
    // walk.
    at += len;
    const uint32_t ticks = static_cast<uint32_t>(TscClock::tsc_source() - start_tsc);
    std::memcpy(ev + 56, &ticks, sizeof ticks);
    const uint8_t type = ev[4];
    if (type == kUserPositionType && config_.position_from_balance == 0) continue;
    if (type != kUserPositionType) {
      const uint32_t instrument = user_load32(ev + 8);
      // The bound check lets events whose instrument number is outside the table pass without
      // touching it.
      if (instrument < last_command_ns_.size()) last_command_ns_[instrument] = mono_clock_ns();
    }
    const uint64_t client_order_id = user_load64(ev + 64);
    if (type == static_cast<uint8_t>(EventType::Fill)) {
      int64_t remaining;
      std::memcpy(&remaining, ev + offsetof(FillEvent, remaining), sizeof remaining);
      // Only a fill that leaves nothing open drops the shadow; after a partial fill the order
      // lives on. An id of 0 has no shadow to drop.
      if (remaining <= 0 && client_order_id != 0) erase_shadow(client_order_id);
    } else if (type == 6 || type == 7 || type == 10) {
      // These types drop the shadow whatever quantity is left.
      if (client_order_id != 0) erase_shadow(client_order_id);
    }
    if (type != kUserBalanceType && type != kUserPositionType) marks_.settle(ev);
    ++user_events_published_;
    ++status_.order_events;
    if (event_writer_ != nullptr) (void)event_writer_->push(ev);
  }
}

// ---- listen key ------------------------------------------------------------------------

void BinanceVenue::reopen_user_connection() noexcept {
  // The rebuilt connection subscribes afresh.
  user_subscribed_ = false;
  // The function is noexcept, so an exception from opening must be turned into a log line here.
  try {
    open_user_connection();
  } catch (const std::exception& e) {
    QUOVIX_LOG_ERROR("{}: user connection not opened: {}", config_.name, e.what());
  }
}

void BinanceVenue::request_listen_key() {
  // Each key rebuilds the user connection: stacked requests would cut the stream twice.
  if (listen_key_in_flight_) return;
  RestChannel* rest = rest_channel();
  if (rest == nullptr || !can_sign()) return;
  // The reply can come after the venue is gone. The callback holds a weak pointer and tests it
  // before touching this, so alive_ must live exactly as long as the venue.
  const std::weak_ptr<int> alive = alive_;
  const bool queued = rest->request(
      "POST", "/api/v3/userDataStream",
      [this, alive](const net::HttpResponse& response) {
        if (alive.expired()) return;
        on_listen_key_reply(response);
      },
      api_key_header());
  // If the request could not be queued no reply will clear the flag, so it must stay false for the
  // next tick to try again.
  listen_key_in_flight_ = queued;
}

// Ends in one of three ways: a 410 moves the venue to the WebSocket API for good, a usable key
// rebuilds the connection, and anything else leaves the key empty.
void BinanceVenue::on_listen_key_reply(const net::HttpResponse& response) {
  listen_key_in_flight_ = false;
  ++status_.rest_replies;
  if (response.error == net::NetError::none && response.status == 410) {
    QUOVIX_LOG_WARN("{}: listenKey user streams are gone (HTTP 410); switching to the WebSocket "
                    "API user stream",
                    config_.name);
    // Set before reopening, so user_on_open subscribes over the WebSocket API. It also makes
    // user_stream_tick return early, so no more listen keys are asked for.
    config_.user_stream = kUserStreamWsApi;
    listen_key_.clear();
    reopen_user_connection();
    return;
  }
  if (user_status_ok(response)) {
    std::string key;
    // A 2xx reply without a readable key falls through and is handled as a failure.
    if (parse_listen_key(response.body, key).empty() && !key.empty()) {
      listen_key_ = std::move(key);
      listen_key_ns_ = mono_clock_ns();
      reopen_user_connection();
      return;
    }
  }
  ++status_.rest_errors;
  QUOVIX_LOG_WARN("{}: listenKey request failed (status {}); retrying on the next timer",
                  config_.name, response.status);
  // The empty key is what makes the next user_stream_tick ask again.
  listen_key_.clear();
}

void BinanceVenue::keepalive_listen_key() {
  RestChannel* rest = rest_channel();
  if (rest == nullptr || listen_key_.empty()) return;
  QueryBuffer query;
  query.append("listenKey", listen_key_);
  // The query buffer reports through ok when the key could not be added; no request is sent with
  // an incomplete query.
  if (!query.ok) return;
  const std::string path = "/api/v3/userDataStream?" + std::string(query.view());
  const std::weak_ptr<int> alive = alive_;
  (void)rest->request(
      "PUT", path,
      [this, alive, key = listen_key_](const net::HttpResponse& response) {
        if (alive.expired()) return;
        // The answer for a key replaced meanwhile says nothing about the current one.
        if (key != listen_key_) return;
        on_keepalive_reply(response);
      },
      api_key_header());
}

void BinanceVenue::on_keepalive_reply(const net::HttpResponse& response) {
  ++status_.rest_replies;
  if (user_status_ok(response)) {
    // The age restarts only on a confirmed keep-alive, not when the request is sent.
    listen_key_ns_ = mono_clock_ns();
    return;
  }
  ++status_.rest_errors;
  QUOVIX_LOG_WARN("{}: listenKey keepalive failed (status {}); requesting a new key", config_.name,
                  response.status);
  // The old key is dropped and its connection stopped before a new key is asked for. If that
  // request cannot be queued, the empty key lets the next tick repeat it.
  listen_key_.clear();
  stop_user_connection();
  request_listen_key();
}

// Timer step of the listen-key stream: it gets a key when there is none and otherwise keeps the
// current one alive. It does nothing for the WebSocket API stream, with orders off or while
// private_deferred_ is set.
void BinanceVenue::user_stream_tick(int64_t now) {
  if (config_.user_stream != kUserStreamListenKey || config_.orders_off != 0 || private_deferred_) {
    return;
  }
  if (listen_key_.empty()) {
    request_listen_key();
    return;
  }
  // now must come from the same monotonic clock as listen_key_ns_. The limit is one nanosecond
  // under 30 minutes and the test is strict, so the keep-alive starts at exactly 1,800,000,000,000
  // ns.
  if (now - listen_key_ns_ > kUserKeyKeepAliveNs && rest_channel() != nullptr) keepalive_listen_key();
}

}  // namespace quovix::venues::binance
