// The private connection: its link states and the rounds they ask for, the three user
// subscriptions of each session and Live on their third answer, and what its frames bring.
// Every staged event is held against the order shadows before it goes out, because the
// action replies answer for the same orders: an acknowledgement is told once, a reject only
// for an order not yet accepted, the cancel of a replaced order not at all, and each fill
// carries the order's cumulative and remaining size. Venue thread only; the frame path
// allocates nothing and never throws.

#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "hl_guard_side.hpp"
#include "hl_links.hpp"
#include "hl_private_side.hpp"
#include "quovix/core/clock.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/fill_event.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/events/event_bytes.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "quovix/venues/links/private_link_report.hpp"
#include "venues/hyperliquid/md_messages.hpp"

namespace quovix::venues::hyperliquid {
namespace {

constexpr int64_t kHpNsPerMs = 1'000'000;
constexpr uint8_t kHpAccountClass = 7;  // order entry stops and the venue is killed
constexpr std::string_view kHpChannels[] = {"orderUpdates", "userFills", "userFundings"};

// The decimal text of a venue order id; 0 when it is none.
uint64_t hp_order_id(const uint8_t* e) noexcept {
  const std::size_t n = e[staged::kVenueOrderIdLenAt];
  if (n == 0 || n > kIntMaxChars) return 0;
  uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const uint8_t c = e[staged::kVenueOrderIdAt + i];
    if (c < '0' || c > '9') return 0;
    const auto d = static_cast<uint64_t>(c - '0');
    if (v > (~uint64_t{0} - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

void HyperliquidVenue::PrivateSide::on_construct(HyperliquidVenue& v) {
  PrivateSide& side = *v.private_side_;
  side.decoder.lookup.venue = v.venue_id_.get();
  side.decoder.lookup.dex = v.config_.dex;
}

// ---- link states ----

void HyperliquidVenue::on_private_state(uint8_t connection_state) noexcept {
  take_private_link_report(
      private_link_, status_.user_state, private_ever_live_, connection_state, event_writer_,
      venue_id_, config_.name,
      [this](uint8_t reason) {
        if (reason == kReconcileOrdinary) replay_.link_back();
        ask_reconcile(reason);
      },
      [] {
        // Back from a silence: nothing was missed that the engine must hear about.
      },
      [this] {
        private_side_->answers = 0;
        replay_.owe();  // fills may pass unseen until a run after its return
      });
}

// ---- the subscriptions ----

void HyperliquidVenue::on_private_open() noexcept {
  private_side_->answers = 0;
  if (config_.api_key.empty()) {
    QUOVIX_LOG_ERROR("{}: no account address for the private channels", config_.name);
    on_venue_error(kHpAccountClass, "no account address");
    return;
  }
  subscribe_user_channels();
}

void HyperliquidVenue::subscribe_user_channels() noexcept {
  for (const std::string_view type : kHpChannels) {
    char text[256];
    const std::size_t len = write_subscription(true, type, "user", config_.api_key, text);
    bool sent = false;
    if (len != 0) {
      if (private_sends_ != nullptr) {
        try {
          private_sends_->emplace_back(text, len);
        } catch (const std::exception&) {
          // A test's sink only.
        }
      }
      sent = links_ && links_->priv.send_text(text, len, links_->private_send_failures);
    }
    // The other channels are still asked for; the session stays subscribing until the
    // connection starts again.
    if (!sent) QUOVIX_LOG_ERROR("{}: could not subscribe {}", config_.name, type);
  }
}

void HyperliquidVenue::PrivateSide::on_answer(HyperliquidVenue& v) noexcept {
  PrivateSide& side = *v.private_side_;
  if (++side.answers != kPrivateAnswersForLive) return;
  ++side.counters.live_asks;
  if (!v.links_) return;
  // mark_live takes the newest session (a rotation's candidate) if it still waits.
  if (v.links_->priv.plain) v.links_->priv.plain->mark_live();
  if (v.links_->priv.tls) v.links_->priv.tls->mark_live();
}

// ---- frames ----

bool HyperliquidVenue::PrivateSide::first_sighting(PrivateSide& side, uint64_t tid,
                                                   uint8_t fill_side) noexcept {
  const uint64_t key = tid ^ (static_cast<uint64_t>(fill_side) << 63);
  SeenTrade& slot = side.seen[(key * 0x9E3779B97F4A7C15ull) >> 52];
  static_assert(kPrivateSeenTrades == std::size_t{1} << 12);
  if (slot.tid == tid && slot.side == fill_side) return false;
  slot.tid = tid;
  slot.side = fill_side;
  return true;
}

void HyperliquidVenue::PrivateSide::on_ack(HyperliquidVenue& v, uint8_t* e, uint32_t len) noexcept {
  PrivateSide& side = *v.private_side_;
  OrderShadow* s = v.shadows_.find(event_load<uint64_t>(e, staged::kClientOrderIdAt));
  if (s == nullptr) {
    (void)v.post_event(e, len);
    return;
  }
  // The order a modify replaced: its replacement speaks for it now.
  if (s->replaced != 0) {
    ++side.counters.shadow_drops;
    return;
  }
  if (const uint64_t oid = hp_order_id(e); oid != 0) s->venue_order_id = oid;
  const int64_t venue_ns = event_load<int64_t>(e, staged::kVenueTimeAt);
  if (s->sent_ns > 0 && venue_ns > 0) v.guard_side().note_open_lag((venue_ns - s->sent_ns) / kHpNsPerMs);
  s->acked = 1;
  if (s->replaces != 0) {
    if (OrderShadow* old = v.shadows_.find(s->replaces)) old->replaced = 1;
  }
  // The action's reply told the engine first.
  if (s->ack_emitted != 0) {
    ++side.counters.shadow_drops;
    return;
  }
  // Only an acknowledgement the ring took holds the reply's back.
  if (v.post_event(e, len)) s->ack_emitted = 1;
}

void HyperliquidVenue::PrivateSide::on_fill(HyperliquidVenue& v, uint8_t* e,
                                            uint32_t len) noexcept {
  PrivateSide& side = *v.private_side_;
  // The engine books a trade id once, but the shadow would count it twice.
  if (!first_sighting(side, event_load<uint64_t>(e, staged::kTradeIdAt), e[staged::kFillSideAt])) {
    ++side.counters.repeated_fills;
    return;
  }
  const uint64_t id = event_load<uint64_t>(e, staged::kClientOrderIdAt);
  const int64_t qty = event_load<int64_t>(e, staged::kFillQtyAt);
  int64_t cumulative = qty;
  int64_t remaining = 0;
  if (OrderShadow* s = id != 0 ? v.shadows_.find(id) : nullptr) {
    s->filled += qty;
    cumulative = s->filled;
    if (s->filled < s->quantity) {
      remaining = s->quantity - s->filled;
    } else {
      (void)v.shadows_.erase(id);
    }
  }
  set_fill_quantities(e, cumulative, remaining);
  (void)v.post_event(e, len);
}

void HyperliquidVenue::PrivateSide::publish_one(HyperliquidVenue& v, uint8_t* e,
                                                uint32_t len) noexcept {
  PrivateSide& side = *v.private_side_;
  const uint64_t received = event_load<uint64_t>(e, staged::kReceiveTscAt);
  event_store<uint32_t>(e, staged::kDispatchStampAt,
                        static_cast<uint32_t>(TscClock::tsc_source() - received));
  const auto type = static_cast<EventType>(e[staged::kTypeAt]);
  if (type == EventType::Fill) {
    on_fill(v, e, len);
    return;
  }
  const bool order_event = type == EventType::OrderAck || type == EventType::OrderReject ||
                           type == EventType::OrderCanceled || type == EventType::OrderStatus;
  if (!order_event) {
    if (v.post_event(e, len) && type == EventType::Funding) ++v.status_.funding_events;
    return;
  }
  const uint64_t id = event_load<uint64_t>(e, staged::kClientOrderIdAt);
  // Orders placed by hand or by another system on the same account.
  if (id == 0) {
    ++side.counters.foreign;
    return;
  }
  if (type == EventType::OrderAck) {
    on_ack(v, e, len);
    return;
  }
  OrderShadow* s = v.shadows_.find(id);
  if (type == EventType::OrderReject) {
    // Without a shadow the reply's reject went out already; an accepted order stands.
    if (s == nullptr || s->acked != 0) {
      ++side.counters.shadow_drops;
      return;
    }
    (void)v.shadows_.erase(id);
    (void)v.post_event(e, len);
    return;
  }
  const bool replaced = s != nullptr && s->replaced != 0;
  if (s != nullptr) (void)v.shadows_.erase(id);
  if (replaced) {
    ++side.counters.shadow_drops;
    return;
  }
  (void)v.post_event(e, len);
}

void HyperliquidVenue::PrivateSide::publish_staged(HyperliquidVenue& v, uint32_t bytes,
                                                   uint32_t count) noexcept {
  uint8_t* area = v.private_side_->staging;
  uint32_t at = 0;
  for (uint32_t i = 0; i < count && bytes - at >= kEventBytes; ++i) {
    uint8_t* e = area + at;
    const uint32_t len = event_load<uint32_t>(e, staged::kLengthAt);
    if (len < kEventBytes || len > bytes - at) break;
    at += len;
    publish_one(v, e, len);
  }
}

void HyperliquidVenue::on_private_text(std::string_view frame, int64_t recv_ns) noexcept {
  if (links_ && links_->private_recorder.is_open()) links_->private_recorder.write(recv_ns, frame);
  PrivateSide& side = *private_side_;
  const uint64_t tsc = TscClock::tsc_source();
  side.decoder.lookup.instruments = symbols_;
  EventBatch batch = side.decoder.batch(wall_clock_ns(), tsc, side.staging);
  const PrivateFrameOutcome r =
      read_private_frame(side.decoder.parser, frame.size(), frame.data(), batch);
  switch (r.kind) {
    case PrivateFrameKind::Entries:
      PrivateSide::publish_staged(*this, r.bytes, r.count);
      if (r.overflow) {
        ++side.counters.overflow_frames;
        QUOVIX_LOG_WARN("{}: a private frame held more events than fit; reconciling", config_.name);
        ask_reconcile();
      }
      break;
    case PrivateFrameKind::Malformed:
      // What was read before the fault is the venue's word; the round finds the rest.
      PrivateSide::publish_staged(*this, r.bytes, r.count);
      ++side.counters.malformed_frames;
      QUOVIX_LOG_WARN("{}: malformed private frame; reconciling", config_.name);
      ask_reconcile();
      break;
    case PrivateFrameKind::SubscriptionResponse:
      PrivateSide::on_answer(*this);
      break;
    case PrivateFrameKind::VenueError:
      ++side.counters.venue_errors;
      QUOVIX_LOG_ERROR("{}: private stream error: {}", config_.name, r.error);
      break;
    case PrivateFrameKind::Snapshot:
    case PrivateFrameKind::Pong:
    case PrivateFrameKind::OtherChannel:
      break;
  }
}

}  // namespace quovix::venues::hyperliquid
