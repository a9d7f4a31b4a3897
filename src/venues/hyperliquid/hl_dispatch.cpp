// Action dispatch: one encoded action admitted by the weight window, given a nonce and a
// post id, signed and posted on the trade connection as a WebSocket "post" (built in place
// in the request buffer, the signed body right behind the envelope), or over POST
// /exchange when that connection cannot carry it. Venue thread only; the WebSocket road
// allocates nothing.

#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "hl_order_side.hpp"
#include "quovix/core/clock.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/http_response.hpp"
#include "quovix/venues/orders/order_text.hpp"
#include "quovix/venues/rest/rest_channel.hpp"

namespace quovix::venues::hyperliquid {
namespace {

constexpr int64_t kDpNsPerMs = 1'000'000;
constexpr std::string_view kDpJsonHeader = "Content-Type: application/json\r\n";
constexpr std::string_view kDpExchange = "/exchange";

uint64_t dispatch_tsc() noexcept { return TscClock::tsc_serialising_source(); }

// A venue name for a log line: at most 64 characters, a longer one cut to 61 and "...".
struct LogName {
  char text[64];
  std::size_t length;
  explicit LogName(std::string_view name) noexcept {
    if (name.size() <= sizeof text) {
      length = name.size();
      std::memcpy(text, name.data(), length);
    } else {
      std::memcpy(text, name.data(), 61);
      std::memcpy(text + 61, "...", 3);
      length = 64;
    }
  }
  std::string_view view() const noexcept { return {text, length}; }
};

// {"method":"post","id":N,"request":{"type":"action","payload":<signed body>}} in out; its
// length, 0 when the body does not fit behind the envelope.
std::size_t write_post(const ActionSigner& signer, const ActionBuffer& action, uint64_t nonce,
                       uint64_t post_id, char* out, std::size_t capacity) noexcept {
  constexpr std::string_view kOpen = R"({"method":"post","id":)";
  constexpr std::string_view kRequest = R"(,"request":{"type":"action","payload":)";
  const std::size_t head = kOpen.size() + order_text_detail::digit_count(post_id) + kRequest.size();
  if (capacity < head + 2) return 0;
  OrderTextCursor c{out};
  c.put(kOpen);
  c.uint(post_id);
  c.put(kRequest);
  const std::size_t body = sign_action(signer, action, nonce, out + head, capacity - head - 2);
  if (body == 0) return 0;
  out[head + body] = '}';
  out[head + body + 1] = '}';
  return head + body + 2;
}

void fill_pending(HyperliquidVenue::Pending& p, uint64_t post_id, ActionKind kind,
                  std::span<const HyperliquidVenue::Entry> entries, int64_t now) noexcept {
  p = HyperliquidVenue::Pending{};
  p.post_id = post_id;
  p.kind = kind;
  p.count = static_cast<uint32_t>(entries.size());
  p.sent_ns = now;
  for (std::size_t i = 0; i < entries.size(); ++i) p.entries[i] = entries[i];
}

}  // namespace

void HyperliquidVenue::OrderSide::count_sent(HyperliquidVenue& v, std::span<const Entry> entries,
                                             int delta) noexcept {
  Counters& c = v.order_side().counters;
  for (const Entry& e : entries) {
    uint64_t& n = e.kind == kEntryOrder    ? c.orders_sent
                  : e.kind == kEntryCancel ? c.cancels_sent
                                           : c.modifies_sent;
    if (delta > 0) {
      ++n;
    } else if (n > 0) {
      --n;
    }
  }
}

void HyperliquidVenue::OrderSide::send_action(HyperliquidVenue& v, ActionKind kind,
                                              std::span<const Entry> entries) noexcept {
  OrderSide& side = v.order_side();
  if (entries.empty() || entries.size() > kMaxActionEntries) return;
  const int64_t now = v.monotonic_ns();
  const RateAdmission admitted = v.rate_.admit(1, now, false, 1.0);
  if (admitted.status != 0) {
    side.counters.rate_refused.add(admitted.status, admitted.interval);
    const std::string_view text = rate_refusal_text(admitted.status, admitted.interval);
    v.reject_entries(entries, RejectReason::VenueRateLimit,
                     text.empty() ? "local rate limit" : text);
    return;
  }
  int64_t orders = 0;
  for (const Entry& e : entries) orders += e.kind != kEntryCancel ? 1 : 0;
  const uint64_t nonce = next_nonce(v.signer_, v.wall_ms() * kDpNsPerMs);
  const uint64_t post_id = take_post_id(v);
  const uint64_t start = dispatch_tsc();

  bool posted = false;
  if (v.config_.order_api_ws && v.trade_postable()) {
    const std::size_t len =
        write_post(v.signer_, side.action, nonce, post_id, side.request, sizeof side.request);
    const uint64_t signed_at = dispatch_tsc();
    if (len != 0 && v.send_trade(side.request, len)) {
      Pending& slot = v.post_slot(post_id);
      if (slot.post_id != 0) {
        QUOVIX_LOG_WARN("{}: post {} still unanswered when its slot was reused",
                        LogName(v.name()).view(), slot.post_id);
        v.ask_reconcile();
      }
      fill_pending(slot, post_id, kind, entries, now);
      for (const Entry& e : entries) {
        if (side.written_count < kOrderBatch) side.written[side.written_count++] = e;
      }
      if (side.post_count < kOrderBatch) side.post_ids[side.post_count++] = post_id;
      v.latency_.note(0, start, signed_at, dispatch_tsc());
      posted = true;
    } else {
      // Refused behind frames the batch already corked: the session broke under them.
      if (len != 0 && side.in_batch && side.post_count > 0) side.send_broke = true;
      ++side.counters.failed_sends;
    }
  }

  if (!posted) {
    const std::size_t len =
        sign_action(v.signer_, side.action, nonce, side.request, sizeof side.request);
    if (len == 0 || !v.has_rest_road()) {
      ++side.counters.failed_sends;
      v.reject_entries(entries, RejectReason::VenueReject, "no order channel");
      return;
    }
    bool queued = false;
    try {
      auto pending = std::make_shared<Pending>();
      fill_pending(*pending, post_id, kind, entries, now);
      // Only a request handed to the connection may leave its orders working on a failure;
      // the test road takes the request as written (and may answer at once).
      const bool test_road = static_cast<bool>(v.rest_sender_);
      HyperliquidVenue* venue = &v;
      auto reply = [venue, alive = std::weak_ptr<int>(v.alive_token()), pending,
                    test_road](const net::HttpResponse& response) {
        if (alive.expired()) return;
        venue->on_exchange_reply(*pending, response, test_road || response.written);
      };
      const std::string_view body(side.request, len);
      if (v.rest_ != nullptr && !test_road) {
        static_assert(RestChannel::Reply::fits_inline<decltype(reply)>);
        queued = v.rest_->request("POST", kDpExchange, RestChannel::Reply(std::move(reply)),
                                  kDpJsonHeader, body);
      } else {
        queued = v.send_rest("POST", kDpExchange, kDpJsonHeader, body, std::move(reply));
      }
    } catch (const std::exception& e) {
      QUOVIX_LOG_ERROR("{}: exchange request not queued: {}", v.name(), e.what());
      queued = false;
    }
    if (!queued) {
      ++side.counters.failed_sends;
      v.reject_entries(entries, RejectReason::TransportFull, "rest queue full");
      return;
    }
    // Not lost with the trade connection: its loss must not answer these marks.
    for (const Entry& e : entries) {
      if (e.kind != kEntryCancel) v.marks_.note_rest(e.client_order_id);
    }
  }

  v.rate_.record(1, now, false);
  if (v.budget_.known) v.budget_.used += orders;
  count_sent(v, entries, 1);
}

}  // namespace quovix::venues::hyperliquid
