// The scheduleCancel dead-man switch: the venue cancels every open order of the account
// at the time of the latest scheduleCancel unless a later one moved it. The tick keeps it
// a window ahead, refreshed at a third of the window; a window without a confirmed refresh
// means the venue has cancelled the orders, so the engine is asked to kill the venue. At
// disconnect a scheduleCancel without a time removes it (blocking). Only POST /exchange
// carries it, never the trade connection.

#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "hl_guard_side.hpp"
#include "quovix/core/json_writer.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/net/net_error.hpp"
#include "quovix/venues/blocking_control.hpp"
#include "quovix/venues/orders/dead_man_guard.hpp"
#include "quovix/venues/rest/blocking_http.hpp"
#include "venues/hyperliquid/errors.hpp"

namespace quovix::venues::hyperliquid {
namespace {

constexpr std::string_view kHsJson = "Content-Type: application/json\r\n";
constexpr std::string_view kHsRemoval = "removing the scheduled cancel";
constexpr int64_t kHsNsPerMs = 1'000'000;
// Three retries of a throttled removal, 400 ms apart without a Retry-After, 10 s in all.
constexpr BlockingLimits kHsRemovalLimits{3, 400, 10'000, nullptr};
constexpr std::size_t kHsRefusalPreview = 400;
constexpr std::size_t kHsFailurePreview = 160;
constexpr std::size_t kHsRemovalPreview = 120;

bool hs_2xx(int32_t status) noexcept { return status >= 200 && status <= 299; }

std::string_view hs_cut(std::string_view text, std::size_t n) noexcept { return text.substr(0, n); }

}  // namespace

void HyperliquidVenue::GuardSide::on_construct(HyperliquidVenue& v) {
  GuardSide& g = *v.guard_side_;
  g.round_trips.reserve(kGuardMaxSamples);
  g.open_lags.reserve(kGuardMaxSamples);
}

bool HyperliquidVenue::GuardSide::encode_schedule_cancel(ActionBuffer& buffer,
                                                         int64_t time_ms) noexcept {
  buffer.msgpack_length = 0;
  buffer.json_length = 0;
  buffer.kind = ActionKind::ScheduleCancel;
  MsgpackWriter mp(buffer.msgpack, ActionBuffer::kMsgpackCapacity);
  JsonWriter js(buffer.json, ActionBuffer::kJsonCapacity);
  const bool timed = time_ms > 0;
  mp.map(timed ? 2 : 1).string("type").string("scheduleCancel");
  js.begin_object().key("type").string_value("scheduleCancel");
  if (timed) {
    mp.string("time").uint_value(static_cast<uint64_t>(time_ms));
    js.key("time").int_value(time_ms);
  }
  js.end_object();
  if (!mp.ok() || !js.ok()) return false;
  buffer.msgpack_length = mp.size();
  buffer.json_length = js.size();
  return true;
}

void HyperliquidVenue::GuardSide::tick_schedule(HyperliquidVenue& v, int64_t now) noexcept {
  GuardSide& g = *v.guard_side_;
  Schedule& s = g.schedule;
  const int64_t window_ms = v.dms_window_ms_;
  if (window_ms <= 0 || v.config_.dry_run || v.key_ == nullptr) return;
  // The orders are gone at the venue once the window lapses, or were never guarded: nothing
  // new goes out until the engine decides. A refused switch is as absent as one never
  // answered.
  const bool due = s.last_sent_ns == 0 || now - s.last_sent_ns >= v.dms_refresh_ns_;
  if (due && s.first_try_ns == 0) s.first_try_ns = now != 0 ? now : 1;
  // Refused before this connection, the switch is not sent again: unanswered from the start.
  const int64_t first_sent = s.refused && s.first_sent_ns == 0 ? s.first_try_ns : s.first_sent_ns;
  if (lapse_dead_man_guard(
          {v.fatal_report_, v.event_writer_, v.venue_id_, v.config_.name}, "scheduleCancel",
          s.expired, s.first_try_ns, first_sent, s.last_confirmed_ns, window_ms, now, v.fatal_,
          [&v, window_ms] {
            QUOVIX_LOG_ERROR(
                "{}: scheduleCancel not refreshed within {} ms; the venue has cancelled the "
                "account's orders: killing this venue",
                v.config_.name, window_ms);
          })) {
    return;
  }
  if (due && !s.refused) send_schedule_cancel(v, v.wall_ms() + window_ms);
}

void HyperliquidVenue::GuardSide::send_schedule_cancel(HyperliquidVenue& v,
                                                       int64_t time_ms) noexcept {
  if (!v.has_rest_road() || v.key_ == nullptr || v.config_.dry_run) return;
  GuardSide& g = *v.guard_side_;
  if (!encode_schedule_cancel(g.action, time_ms)) return;
  const uint64_t nonce = next_nonce(v.signer_, v.wall_ms() * kHsNsPerMs);
  const std::size_t len = sign_action(v.signer_, g.action, nonce, g.body, sizeof g.body);
  if (len == 0) return;
  Schedule& s = g.schedule;
  int64_t send_ns = v.monotonic_ns();
  if (send_ns == 0) send_ns = 1;
  const uint32_t generation = ++s.generation;
  s.expected = 1;
  s.seen = 0;
  s.send_ns = send_ns;
  bool queued = false;
  try {
    queued = v.send_rest(
        "POST", "/exchange", kHsJson, std::string_view(g.body, len),
        [&v, alive = std::weak_ptr<int>(v.alive_), generation](const net::HttpResponse& r) {
          if (alive.expired()) return;
          on_schedule_reply(v, generation, r);
        });
  } catch (const std::exception&) {
    queued = false;  // no memory for the request: the next tick tries again
  }
  if (!queued) return;
  ++g.counters.schedule_sends;
  s.armed = true;
  s.last_sent_ns = send_ns;
  if (s.first_sent_ns == 0) s.first_sent_ns = send_ns;
  if (v.budget_.known) ++v.budget_.used;
}

void HyperliquidVenue::GuardSide::on_schedule_reply(HyperliquidVenue& v, uint32_t generation,
                                                    const net::HttpResponse& r) noexcept {
  if (r.error == net::NetError::canceled) return;  // dropped by the channel
  ++v.rest_replies_;
  GuardSide& g = *v.guard_side_;
  Schedule& s = g.schedule;
  const bool answered = r.error == net::NetError::none && hs_2xx(r.status);
  ActionReply reply;
  const bool readable = answered && parse_rest_action_reply(r.body, g.reply, reply);
  if (readable && reply.ok) {
    ++g.counters.schedule_confirms;
    // A reply of an earlier send (or of one before a disconnect) proves nothing about the
    // latest one.
    if (generation != s.generation || s.expired || s.seen >= s.expected) return;
    if (++s.seen < s.expected) return;
    if (s.last_confirmed_ns == 0) {
      QUOVIX_LOG_INFO("{}: scheduleCancel armed, {} ms ahead", v.config_.name, v.dms_window_ms_);
    }
    s.last_confirmed_ns = s.send_ns != 0 ? s.send_ns : 1;
    return;
  }
  ++v.rest_failures_;
  ++g.counters.schedule_failures;
  const VenueErrorClass cls =
      readable ? venue_error_class(classify_venue_error(reply.error_text)) : VenueErrorClass{};
  if (readable && cls != VenueErrorClass::RateLimited && cls != VenueErrorClass::Nonce) {
    // The venue's own no (too little volume traded, say): not sent again, and the account
    // is unguarded from this answer on, not a window from now.
    s.refused = true;
    refuse_dead_man_guard({v.fatal_report_, v.event_writer_, v.venue_id_, v.config_.name},
                          "scheduleCancel", s.expired,
                          reply.error_text.empty() ? hs_cut(r.body, kHsRefusalPreview)
                                                   : reply.error_text,
                          v.fatal_);
    return;
  }
  // A transport failure, another status, a body that is no reply, or a rate limit or nonce
  // the venue names: the next refresh is due a refresh period after this send.
  const std::string_view detail =
      r.error != net::NetError::none ? net_error_name(r.error) : hs_cut(r.body, kHsFailurePreview);
  QUOVIX_LOG_ERROR("{}: scheduleCancel failed: HTTP {} {}", v.config_.name, r.status, detail);
}

// ---- the removal at disconnect (blocking, venue thread) ----

void HyperliquidVenue::stop_scheduled_cancel() noexcept {
  GuardSide& g = *guard_side_;
  GuardSide::Schedule& s = g.schedule;
  if (dms_window_ms_ > 0 && s.armed && key_ != nullptr && !s.refused) {
    try {
      BlockingControl control(config_.name, config_.rest_url, hyperliquid_blocking_options(config_),
                              kHsRemovalLimits, g.sleep);
      // Each attempt is signed afresh: a nonce goes to the venue once.
      const HttpReply reply = control.run(kHsRemoval, [this, &g](BlockingRequest& req) {
        if (!GuardSide::encode_schedule_cancel(g.action, 0)) return false;
        const uint64_t nonce = next_nonce(signer_, wall_ms() * kHsNsPerMs);
        const std::size_t len = sign_action(signer_, g.action, nonce, g.body, sizeof g.body);
        if (len == 0) return false;
        req.method = "POST";
        req.target = "/exchange";
        req.headers = std::string(kHsJson);
        req.body.assign(g.body, len);
        return true;
      });
      // A 2xx with the venue's "err" removed nothing.
      ActionReply answer;
      const bool ok = reply.error.empty() && hs_2xx(reply.status) &&
                      parse_rest_action_reply(reply.body, g.reply, answer) && answer.ok;
      control.log_result(kHsRemoval, reply, ok, hs_cut(reply.body, kHsRemovalPreview));
    } catch (const std::exception& e) {
      QUOVIX_LOG_ERROR("{}: {} could not run: {}", config_.name, kHsRemoval, e.what());
    }
  }
  // A refusal outlives the reset: the venue would refuse the next one too.
  ++s.generation;
  s.expired = false;
  s.armed = false;
  s.expected = 0;
  s.seen = 0;
  s.first_try_ns = 0;
  s.first_sent_ns = 0;
  s.last_sent_ns = 0;
  s.last_confirmed_ns = 0;
}

}  // namespace quovix::venues::hyperliquid
