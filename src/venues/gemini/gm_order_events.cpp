// The order socket on the venue's network thread: its state reports (link events, the
// loss path with the session cancel, the reconcile on each Live), the account stream
// subscriptions of each session, and every frame: order updates kept in step with the
// shadows and published once, streamed balances, and the replies to the subscriptions
// and to order.place and order.cancel.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string_view>
#include <vector>

#include "gm_links.hpp"
#include "quovix/core/clock.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/text.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/events/event_bytes.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "quovix/venues/orders/client_order_id.hpp"
#include "venues/gemini/gemini_venue.hpp"
#include "venues/gemini/order_frames.hpp"
#include "venues/gemini/order_requests.hpp"

namespace quovix::venues::gemini {
namespace {

static_assert(kGmOrderWorkBytes == kOrderWorkBytes);

constexpr int32_t kGeOk = 200;
constexpr int32_t kGeTooMany = 429;
constexpr int32_t kGeServerError = 500;
constexpr uint32_t kGeNoInstrument = 0xFFFFFFFFu;
constexpr std::size_t kGeInstrumentAt = 8;
constexpr std::size_t kGeFillLeftAt = 184;

uint64_t ge_tsc() noexcept { return TscClock::tsc_serialising_source(); }

// How a refused request is classed: its message when the venue's reasons know it, else
// its code.
struct GeRefusal {
  RejectReason reason;
  ErrorClass cls;
};

// A message the venue's reasons do not know and a code that is not its own leave the
// request's fate open, as -1000 (its server's error) and "System" do.
GeRefusal ge_refusal(const OrderFrameResult& r) noexcept {
  const uint32_t packed = classify_reason(r.error_message);
  if (packed_recognised(packed)) return {packed_reason(packed), packed_class(packed)};
  switch (r.error_code) {
    case -1002:
      return {RejectReason::VenueReject, ErrorClass::Fatal};
    case -1003:
      return {RejectReason::VenueRateLimit, ErrorClass::RateLimited};
    default:
      return {RejectReason::VenueReject, ErrorClass::Unknown};
  }
}

}  // namespace

void GeminiVenue::OrderDecoderDelete::operator()(OrderDecoder* p) const noexcept { delete p; }

// ---- the connection's states ----

void GeminiVenue::publish_order_link(uint8_t link) noexcept {
  if (event_writer_ == nullptr) return;
  (void)publish_link_state_for(*event_writer_, venue_id_, LinkClass::Private,
                               static_cast<LinkState>(link));
}

void GeminiVenue::on_order_state(uint8_t connection_state) noexcept {
  // Past its upgrade, or the attempt is over: the venue has judged the upgrade's nonce.
  using S = net::ConnectionState;
  if (connection_state != static_cast<uint8_t>(S::Resolving) &&
      connection_state != static_cast<uint8_t>(S::Connecting) &&
      connection_state != static_cast<uint8_t>(S::TlsHandshake) &&
      connection_state != static_cast<uint8_t>(S::Upgrading)) {
    upgrade_answered();
  }
  const uint8_t now_link = link_of_connection(connection_state);
  const uint8_t previous = order_link_;
  const uint8_t shown = now_link == kLinkStale ? kLinkLive : now_link;
  status_.user_state = shown;
  status_.order_state = shown;
  if (now_link == kLinkStale) {
    order_link_ = kLinkStale;
    return;
  }
  if (now_link == previous) return;
  order_link_ = now_link;
  if (now_link == kLinkLive) {
    if (previous != kLinkStale) {
      publish_order_link(kLinkLive);
      QUOVIX_LOG_INFO("{}: order channel -> Live", config_.name);
      // Replies may have gone with an earlier session; the first Live sweeps at start-up.
      if (order_live_once_ != 0) trade_replay_.link_back();
      ask_order_reconcile(order_live_once_ != 0 ? kReconcileOrdinary : kReconcileStartupSweep);
    }
    order_live_once_ = 1;
    drain_commands();
    return;
  }
  // What was sent on the session gets no answer there.
  marks_.answer_all_but_rest();
  if (previous != kLinkLive && previous != kLinkStale) return;
  publish_order_link(kLinkDown);
  QUOVIX_LOG_WARN("{}: order channel lost", config_.name);
  trade_replay_.owe();  // fills may pass unseen until a run after its return
  balances_streamed_ = 0;
  if (config_.cancel_on_order_channel_loss && !config_.dry_run && connected_ != 0) {
    if (cancel_session_async()) hold_order_connection();
  }
}

void GeminiVenue::on_order_open() noexcept {
  char text[kRequestBytes];
  std::size_t n = write_subscribe_request(kOrdersRequestId, kOrdersStream, text, sizeof text);
  if (n == 0 || !send_order_text(text, n)) {
    QUOVIX_LOG_ERROR("{}: could not subscribe orders@account", config_.name);
  }
  n = write_subscribe_request(kBalancesRequestId, kBalancesStream, text, sizeof text);
  if (n == 0 || !send_order_text(text, n)) {
    QUOVIX_LOG_WARN("{}: could not subscribe balances@account", config_.name);
  }
}

// ---- frames ----

void GeminiVenue::on_order_text(std::string_view frame, int64_t recv_ns) noexcept {
  if (links_ && links_->order_recorder.is_open()) links_->order_recorder.write(recv_ns, frame);
  if (order_decoder_ == nullptr) return;
  const uint64_t start = ge_tsc();
  OrderFrameResult r;
  read_order_frame(r, *order_decoder_, frame.size(), frame.data(), wall_clock_ns(), start,
                   order_work_);
  if (r.kind == OrderFrameKind::Event) {
    if (r.balance_list_seen) {
      publish_balances(r);
    } else if (r.event_present != 0) {
      take_order_event(r, start);
    }
    return;
  }
  if (r.has_id) {
    take_order_reply(r);
    return;
  }
  if (r.kind == OrderFrameKind::Malformed) {
    QUOVIX_LOG_WARN("{}: malformed order frame", config_.name);
  }
}

void GeminiVenue::send_deferred_cancel(OrderShadow& s) noexcept {
  if (s.cancel_pending == 0 || s.venue_order_id_len == 0) return;
  s.cancel_pending = 0;
  // It was counted when it began to wait.
  if (order_counters_.cancels_sent > 0) --order_counters_.cancels_sent;
  OrderCommandView c;
  c.kind = 1;
  c.instrument = s.instrument;
  c.client_order_id = s.key;
  // A copy: the cancel's REST road may forget the shadow.
  char text[kShadowVenueIdMax];
  const std::size_t n = s.venue_order_id_len;
  std::memcpy(text, s.venue_order_id, n);
  (void)send_cancel(c, std::string_view(text, n));
}

bool GeminiVenue::post_order_event(const uint8_t* event) noexcept {
  marks_.settle(event);
  if (event_writer_ != nullptr && event_writer_->push(event)) {
    ++order_counters_.events_posted;
    return true;
  }
  ++order_counters_.events_refused;
  QUOVIX_LOG_ERROR("{}: order event of type {} not published; asking a reconcile", config_.name,
                   event[4]);
  ask_order_reconcile(kReconcileOrdinary);
  return false;
}

void GeminiVenue::take_order_event(const OrderFrameResult& r, uint64_t tsc_start) noexcept {
  (void)r;
  uint8_t* ev = order_work_;
  event_store<uint32_t>(ev, kOrderEventDecodeAt, static_cast<uint32_t>(ge_tsc() - tsc_start));
  const uint8_t type = ev[4];
  const uint64_t id = event_load<uint64_t>(ev, kOrderEventClientIdAt);
  OrderShadow* s = id != 0 ? shadows_.find(id) : nullptr;
  if (s != nullptr && event_load<uint32_t>(ev, kGeInstrumentAt) == kGeNoInstrument) {
    event_store<uint32_t>(ev, kGeInstrumentAt, s->instrument);
  }
  switch (static_cast<EventType>(type)) {
    case EventType::OrderAck: {
      if (s == nullptr) break;
      const std::string_view vid(reinterpret_cast<const char*>(ev + kOrderEventVenueIdAt),
                                 ev[kOrderEventVenueIdLenAt]);
      s->set_venue_id(vid);
      send_deferred_cancel(*s);
      break;
    }
    case EventType::OrderCanceled:
    case EventType::OrderStatus:
      if (s != nullptr) (void)shadows_.erase(id);
      break;
    case EventType::OrderReject:
      // A reject of an order this venue does not hold answers nothing the engine asked.
      if (s == nullptr) return;
      (void)shadows_.erase(id);
      break;
    case EventType::Fill: {
      if (s != nullptr) set_fill_side(ev, s->side);
      const uint32_t instrument = event_load<uint32_t>(ev, kGeInstrumentAt);
      // A perpetual's margin moves with every fill, which no stream reports.
      const bool streamed = !perpetual(instrument) && balances_streamed_ != 0;
      if (!streamed) {
        try {
          reconcile_.balance_tick();
        } catch (const std::exception& e) {
          QUOVIX_LOG_ERROR("{}: balance round not asked: {}", config_.name, e.what());
        }
      }
      if (s != nullptr && event_load<int64_t>(ev, kGeFillLeftAt) <= 0) (void)shadows_.erase(id);
      break;
    }
    default:
      break;
  }
  (void)post_order_event(ev);
}

void GeminiVenue::publish_balances(const OrderFrameResult& r) noexcept {
  int64_t ms = balance_time_ms(r.balance_time);
  if (ms <= 0) ms = wall_ms() + clock_offset_ms();
  const std::vector<AssetCode>& assets = reconcile_.assets();
  for (uint32_t i = 0; i < r.balance_count && event_writer_ != nullptr; ++i) {
    const BalanceEntry& entry = order_decoder_->balances[i];
    for (const AssetCode& a : assets) {
      if (!iequals(a.view(), entry.asset)) continue;
      BalanceRecord row;
      make_balance_row(row, venue_id_, a.view(), entry, ms, ge_tsc());
      if (event_writer_->push(&row)) ++order_counters_.events_posted;
      break;
    }
  }
  if (r.balance_list_incomplete) {
    try {
      reconcile_.balance_tick();
    } catch (const std::exception& e) {
      QUOVIX_LOG_ERROR("{}: balance round not asked: {}", config_.name, e.what());
    }
  }
}

// ---- replies ----

void GeminiVenue::take_order_reply(const OrderFrameResult& r) noexcept {
  if (r.id_text == kOrdersRequestId) {
    if (r.status == kGeOk) {
      QUOVIX_LOG_INFO("{}: orders@account subscribed", config_.name);
      if (links_) {
        if (links_->order.plain) links_->order.plain->mark_live();
        if (links_->order.tls) links_->order.tls->mark_live();
      }
      return;
    }
    QUOVIX_LOG_ERROR("{}: orders@account refused: {} {} {}", config_.name, r.status, r.error_code,
                     r.error_message);
    const ErrorClass cls = r.error_code == -1003   ? ErrorClass::RateLimited
                           : r.error_code == -1000 ? ErrorClass::Busy
                                                   : ErrorClass::Fatal;
    apply_error_class(cls, r.error_code, r.error_message);
    return;
  }
  if (r.id_text == kBalancesRequestId) {
    balances_streamed_ = r.status == kGeOk ? 1 : 0;
    if (r.status == kGeOk) {
      QUOVIX_LOG_INFO("{}: balances@account subscribed", config_.name);
    } else {
      QUOVIX_LOG_WARN("{}: balances@account refused: {} {} {}; balances are asked for after fills",
                      config_.name, r.status, r.error_code, r.error_message);
    }
    return;
  }
  if (r.id_text == kPingRequestId) return;
  const DecodedRequestId req = decode_client_order_id(r.id_text);
  if (!req.ok) {
    if (r.status != kGeOk) {
      QUOVIX_LOG_WARN("{}: request {} failed: {} {} {}", config_.name, r.id_text, r.status,
                      r.error_code, r.error_message);
    }
    return;
  }
  const uint64_t id = req.client_order_id;
  OrderShadow* s = shadows_.find(id);
  const InstrumentId instrument{s != nullptr ? s->instrument : kGeNoInstrument};
  GeRefusal how = ge_refusal(r);
  if (req.letter == 'n') {
    marks_.answer(id);
    if (r.status == kGeOk) {
      if (s != nullptr && !r.result_order_id.empty() && s->venue_order_id_len == 0) {
        s->set_venue_id(r.result_order_id);
        // A cancel that waited for this id goes now; the order update finds nothing pending.
        send_deferred_cancel(*s);
      }
      return;
    }
    if (r.status >= kGeServerError || (r.status != kGeTooMany && how.cls == ErrorClass::Unknown)) {
      // The venue may have taken the order: its shadow stays until a reconcile tells.
      char why[48];
      const int len = r.status >= kGeServerError
                          ? std::snprintf(why, sizeof why, "order.place answered %d", r.status)
                          : std::snprintf(why, sizeof why, "order.place answered %d, code %d",
                                          r.status, r.error_code);
      apply_error_class(ErrorClass::Unknown, r.error_code, r.error_message);
      order_outcome_unknown(id, std::string_view(why, len > 0 ? static_cast<std::size_t>(len) : 0));
      return;
    }
    if (s == nullptr) return;
    if (r.status == kGeTooMany) how = {RejectReason::VenueRateLimit, ErrorClass::RateLimited};
    (void)shadows_.erase(id);
    if (event_writer_ != nullptr &&
        emit_order_reject(*event_writer_, venue_id_, instrument, ClientOrderId{id}, how.reason,
                          r.error_code, r.error_message)) {
      ++order_counters_.events_posted;
    } else {
      ++order_counters_.events_refused;
      ask_order_reconcile(kReconcileOrdinary);
    }
    apply_error_class(how.cls, r.error_code, r.error_message);
    return;
  }
  if (req.letter == 'c') {
    if (r.status == kGeOk) return;
    if (r.status >= kGeServerError || (r.status != kGeTooMany && how.cls == ErrorClass::Unknown)) {
      // The venue may have cancelled it: no event, the shadow stays, a round tells.
      char why[48];
      const int len = r.status >= kGeServerError
                          ? std::snprintf(why, sizeof why, "order.cancel answered %d", r.status)
                          : std::snprintf(why, sizeof why, "order.cancel answered %d, code %d",
                                          r.status, r.error_code);
      apply_error_class(ErrorClass::Unknown, r.error_code, r.error_message);
      cancel_outcome_unknown(id,
                             std::string_view(why, len > 0 ? static_cast<std::size_t>(len) : 0));
      ask_order_reconcile(kReconcileOrdinary);
      return;
    }
    // Not found: canceled or filled, which only the order's executions tell.
    const uint8_t flags = how.reason == RejectReason::VenueUnknownOrder ? kRejectOutcomeOpen : 0;
    if (event_writer_ != nullptr &&
        emit_cancel_reject(*event_writer_, venue_id_, instrument, ClientOrderId{id}, how.reason,
                           r.error_code, r.error_message, flags)) {
      ++order_counters_.events_posted;
    } else {
      ++order_counters_.events_refused;
      ask_order_reconcile(kReconcileOrdinary);
    }
    apply_error_class(r.status == kGeTooMany ? ErrorClass::RateLimited : how.cls, r.error_code,
                      r.error_message);
    if (how.cls == ErrorClass::Reject || how.cls == ErrorClass::UnknownOrder) {
      ask_order_reconcile(kReconcileOrdinary);
    }
  }
}

}  // namespace quovix::venues::gemini
