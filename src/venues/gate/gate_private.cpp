// The private connection: its link states, the four signed subscriptions once the login
// is answered, Live on the fourth confirmation, and what its frames bring: order events
// and fills under the engine's newest id beside the upkeep of the shadows, positions for
// the tick's check (never posted) and balance changes for the reconcile driver. Venue
// thread only; the frame path allocates nothing (past the first login's uid) and never
// throws.

#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "gate_links.hpp"
#include "gate_private_side.hpp"
#include "quovix/core/clock.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/fill_event.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/events/event_bytes.hpp"
#include "quovix/venues/events/venue_events.hpp"

namespace quovix::venues::gate {
namespace {

// Common header word: the TSC ticks from the frame's arrival to its event's turn.
constexpr std::size_t kPrvDecodeAt = 56;
constexpr std::size_t kPrvClientAt = 64;
// Ack, cancel and fill events keep the venue's order id at the same place.
constexpr std::size_t kPrvVenueIdAt = 72;
constexpr std::size_t kPrvVenueIdLenAt = 112;
constexpr std::size_t kPrvNoticeShown = 200;
constexpr uint32_t kPrvAcksForLive = 4;
constexpr std::string_view kPrvChannels[] = {"futures.orders", "futures.usertrades",
                                             "futures.positions", "futures.balances"};

// The event's venue order id into the shadow that has none yet.
void prv_copy_venue_id(const uint8_t* e, WorkingOrder& w) noexcept {
  if (w.venue_order_id_len != 0) return;
  std::size_t n = e[kPrvVenueIdLenAt];
  if (n == 0) return;
  if (n > sizeof w.venue_order_id) n = sizeof w.venue_order_id;
  std::memcpy(w.venue_order_id, e + kPrvVenueIdAt, n);
  w.venue_order_id_len = static_cast<uint8_t>(n);
}

}  // namespace

void GateUsdtVenue::PrivateSideDelete::operator()(PrivateSide* p) const noexcept { delete p; }

GateUsdtVenue::PrivateSide& GateUsdtVenue::private_side() {
  if (!private_) private_.reset(new PrivateSide());
  return *private_;
}

GateFeedStats GateUsdtVenue::private_stats() const noexcept {
  return private_ && private_->decoder ? private_->decoder->stats : GateFeedStats{};
}

// ---- helpers ----

PrivateFrameDecoder* GateUsdtVenue::PrivateSide::decoder_for(GateUsdtVenue& v) noexcept {
  try {
    PrivateSide& side = v.private_side();
    std::optional<PrivateFrameDecoder>& d = side.decoder;
    if (!d || d->instruments != v.symbols_ || d->instrument_table != v.instruments_ ||
        d->venue != v.venue_id_.get()) {
      d.reset();
      d.emplace(v.symbols_, v.instruments_, v.venue_id_.get());
    }
    return &*d;
  } catch (const std::exception& e) {
    QUOVIX_LOG_ERROR("{}: private frame dropped: {}", v.config_.name, e.what());
    return nullptr;
  }
}

void GateUsdtVenue::PrivateSide::publish_link(GateUsdtVenue& v, uint8_t state) noexcept {
  if (v.event_writer_ == nullptr) return;
  (void)publish_link_state_for(*v.event_writer_, v.venue_id_, LinkClass::Private,
                               static_cast<LinkState>(state));
}

void GateUsdtVenue::PrivateSide::request_round(GateUsdtVenue& v, uint8_t reason) noexcept {
  try {
    v.reconcile_.request(reason);
  } catch (const std::exception& e) {
    QUOVIX_LOG_ERROR("{}: reconcile round not asked: {}", v.config_.name, e.what());
  }
}

// ---- link states ----

void GateUsdtVenue::on_private_state(uint8_t connection_state) noexcept {
  const uint8_t before = private_link_;
  uint8_t mapped = link_of_connection(connection_state);
  if (connection_state == static_cast<uint8_t>(net::ConnectionState::Upgraded)) {
    // Every upgrade logs in again; the session opens once the venue answers.
    send_login(false);
    mapped = kLinkConnecting;
  }
  if (mapped == kLinkStale) {
    status_.user_state = kLinkLive;
    private_link_ = kLinkStale;
    return;
  }
  status_.user_state = mapped;
  if (mapped == kLinkLive) {
    if (before == kLinkLive) return;
    private_link_ = kLinkLive;
    // A channel back from a silence missed nothing the engine must hear about.
    if (before != kLinkStale) {
      PrivateSide::publish_link(*this, kLinkLive);
      QUOVIX_LOG_INFO("{}: private channel -> Live", config_.name);
    }
    if (private_ever_live_ == 0) {
      // The first round sweeps every order the venue holds, whatever the marks say.
      PrivateSide::request_round(*this, kReconcileStartupSweep);
    } else if (before != kLinkStale) {
      replay_.link_back();
      PrivateSide::request_round(*this, kReconcileOrdinary);
    }
    private_ever_live_ = 1;
    return;
  }
  if (mapped == before) return;
  private_link_ = mapped;
  if (before == kLinkLive || before == kLinkStale) {
    private_subscribe_acks_ = 0;
    PrivateSide::publish_link(*this, kLinkDown);
    QUOVIX_LOG_WARN("{}: private channel lost", config_.name);
    replay_.owe();  // fills may pass unseen until a run after its return
  }
}

// ---- the subscriptions ----

void GateUsdtVenue::on_private_open() noexcept {
  private_subscribe_acks_ = 0;
  if (account_user_.empty()) {
    QUOVIX_LOG_ERROR("{}: no user id for the private channels", config_.name);
    apply_error_class(ErrorClass::Fatal, "NO_USER_ID", "login reply named no uid", 0);
    return;
  }
  const int64_t time_s = venue_now_ms() / 1000;
  for (const std::string_view channel : kPrvChannels) {
    const std::size_t len = write_private_subscribe(credentials_, account_user_, channel, time_s,
                                                    request_, sizeof request_);
    bool sent = false;
    if (len != 0) {
      if (private_sends_ != nullptr) {
        try {
          private_sends_->emplace_back(request_, len);
        } catch (const std::exception&) {
          // A test sink only.
        }
      }
      sent = links_ && links_->priv.send_text(request_, len, links_->private_send_failures);
    }
    // The other channels are still tried; the session never reaches its four replies.
    if (!sent) QUOVIX_LOG_ERROR("{}: could not subscribe {}", config_.name, channel);
  }
}

// ---- frames ----

void GateUsdtVenue::PrivateSide::on_login_reply(GateUsdtVenue& v,
                                                const GateTradeChannelReply& reply) noexcept {
  const std::string_view name = v.config_.name;
  if (!reply.ok) {
    QUOVIX_LOG_ERROR("{}: private login failed: {} {}", name, reply.label, reply.message);
    v.apply_error_class(ErrorClass::Fatal, reply.label, reply.message, 0);
    return;
  }
  // The start-up's account check names the user first; a login reply only fills a gap.
  if (v.account_user_.empty() && !reply.uid.empty()) {
    try {
      v.account_user_.assign(reply.uid);
    } catch (const std::exception& e) {
      QUOVIX_LOG_ERROR("{}: login uid not kept: {}", name, e.what());
    }
  }
  QUOVIX_LOG_INFO("{}: private stream logged in (uid {})", name, reply.uid);
  // The session waiting for its login goes on to the subscriptions (on_private_open).
  if (v.links_) {
    if (v.links_->priv.plain) v.links_->priv.plain->begin_subscribe();
    if (v.links_->priv.tls) v.links_->priv.tls->begin_subscribe();
  }
}

void GateUsdtVenue::PrivateSide::on_subscribe_reply(GateUsdtVenue& v,
                                                    const GateDecodeResult& r) noexcept {
  if (r.status == kDecodeVenueError) {
    QUOVIX_LOG_ERROR("{}: private subscribe {} failed: {} {}", v.config_.name, r.channel,
                     r.error_code, r.error_message);
    v.apply_error_class(ErrorClass::Fatal, "SUBSCRIBE", r.error_message, 0);
    return;
  }
  ++v.private_subscribe_acks_;
  // Only the fourth confirmation opens the session: a later one finds it Live already.
  if (v.private_subscribe_acks_ != kPrvAcksForLive) return;
  ++v.private_live_asks_;
  if (v.links_) {
    if (v.links_->priv.plain) v.links_->priv.plain->mark_live();
    if (v.links_->priv.tls) v.links_->priv.tls->mark_live();
  }
}

void GateUsdtVenue::PrivateSide::process_events(GateUsdtVenue& v, uint8_t* events,
                                                const GateDecodeResult& r,
                                                uint64_t frame_tsc) noexcept {
  const auto ticks = static_cast<uint32_t>(TscClock::tsc_source() - frame_tsc);
  uint32_t at = 0;
  for (uint32_t i = 0; i < r.count && r.bytes - at >= kEventBytes; ++i) {
    uint8_t* e = events + at;
    const uint32_t len = event_load<uint32_t>(e, 0);
    if (len < kEventBytes || len > r.bytes - at) break;
    at += len;
    event_store<uint32_t>(e, kPrvDecodeAt, ticks);
    const uint32_t instrument = event_load<uint32_t>(e, 8);
    // The venue names an order by the id it was placed with; the engine by its newest.
    const auto mapped = [&]() noexcept {
      const uint64_t id = event_load<uint64_t>(e, kPrvClientAt);
      if (id == 0) return id;
      const uint64_t now_id = v.current_client_id(id);
      event_store<uint64_t>(e, kPrvClientAt, now_id);
      return now_id;
    };
    switch (static_cast<EventType>(e[4])) {
      case EventType::OrderAck: {
        const uint64_t id = mapped();
        WorkingOrder* w = id != 0 ? v.orders_.find(id) : nullptr;
        if (w == nullptr) {
          (void)v.post_event(e, len);
          break;
        }
        prv_copy_venue_id(e, *w);
        // The order reply's acknowledgement came first.
        if (w->ack_emitted != 0) break;
        // Only a committed ack holds the reply's back.
        if (v.post_event(e, len)) w->ack_emitted = 1;
        break;
      }
      case EventType::OrderCanceled:
      case EventType::OrderStatus: {
        const uint64_t id = mapped();
        if (id != 0) v.erase_shadow(id);
        (void)v.post_event(e, len);
        break;
      }
      case EventType::Fill: {
        const uint64_t id = mapped();
        const int64_t qty = event_load<int64_t>(e, offsetof(FillEvent, qty));
        int64_t cumulative = qty;
        int64_t remaining = 0;
        if (WorkingOrder* w = id != 0 ? v.orders_.find(id) : nullptr) {
          w->filled += qty;
          prv_copy_venue_id(e, *w);
          cumulative = w->filled;
          if (w->quantity > w->filled) {
            remaining = w->quantity - w->filled;
          } else {
            v.erase_shadow(id);
          }
        }
        set_fill_quantities(e, cumulative, remaining);
        // A fill the engine did not get is made good by the round the refusal asked for,
        // whose positions reply sets the watch again.
        if (!v.post_event(e, len)) break;
        if (PositionWatch* p = v.position_watch(instrument)) {
          p->fills_position += e[offsetof(FillEvent, side)] != 0 ? -qty : qty;
          p->changed_ns = v.monotonic_ns();
        }
        break;
      }
      case EventType::PositionReport: {
        // Only the tick compares the channel's figure; it is never posted as it comes.
        PositionWatch* p = v.config_.position_from_stream ? v.position_watch(instrument) : nullptr;
        if (p == nullptr) break;
        const int64_t size = event_load<int64_t>(e, kPositionReportQtyAt);
        if (p->pending == 0 || size != p->channel_position) p->changed_ns = v.monotonic_ns();
        p->channel_position = size;
        p->channel_entry_price = event_load<int64_t>(e, kPositionReportPriceAt);
        p->pending = 1;
        break;
      }
      default:
        (void)v.post_event(e, len);
        break;
    }
  }
}

void GateUsdtVenue::on_private_text(std::string_view frame, int64_t recv_ns) noexcept {
  if (links_ && links_->private_recorder.is_open()) links_->private_recorder.write(recv_ns, frame);
  PrivateFrameDecoder* decoder = PrivateSide::decoder_for(*this);
  if (decoder == nullptr) return;
  PrivateSide& side = *private_;
  const uint64_t malformed = decoder->stats.malformed;
  const uint64_t frame_tsc = TscClock::tsc_source();
  const GateDecodeResult r =
      parse_private_frame(*decoder, frame.size(), frame.data(), wall_clock_ns(),
                          static_cast<int64_t>(frame_tsc), side.events, sizeof side.events);
  if (r.envelope == EnvelopeKind::ApiReply) {
    GateTradeChannelReply& reply = side.reply;
    reply.rate_limit = -1;
    reply.rate_remaining = -1;
    reply.rate_reset_ms = -1;
    reply.size_positive = true;
    const int got = parse_trade_reply(side.login, frame.size(), frame.data(), reply);
    if (got == kTradeReplyMalformed) {
      QUOVIX_LOG_WARN("{}: malformed private frame", config_.name);
    } else if (got == kTradeReplyDecoded && !reply.ack && reply.request_id == kPrivateLoginId) {
      PrivateSide::on_login_reply(*this, reply);
    }
    return;
  }
  if (r.balances_changed) {
    try {
      reconcile_.balance_tick();
    } catch (const std::exception& e) {
      QUOVIX_LOG_ERROR("{}: balance refresh not asked: {}", config_.name, e.what());
    }
  }
  if (r.status == kDecodeEvents) {
    PrivateSide::process_events(*this, side.events, r, frame_tsc);
  } else if (r.envelope == EnvelopeKind::Subscribed) {
    PrivateSide::on_subscribe_reply(*this, r);
  } else if (r.envelope == EnvelopeKind::System) {
    QUOVIX_LOG_WARN("{}: system notice on the private stream: {}", config_.name,
                    frame.substr(0, kPrvNoticeShown));
  }
  if (decoder->stats.malformed != malformed) {
    QUOVIX_LOG_WARN("{}: malformed private frame", config_.name);
  }
  // Account rows lost (a malformed row, a full buffer) are made good by a round.
  if (r.reconcile_wanted) ask_reconcile();
  // Only single-mode positions are traded: any other mode stops the venue, once.
  if (decoder->stats.dual_mode_positions != 0 && venue_fatal_ == 0 && !side.dual_mode_reported) {
    side.dual_mode_reported = true;
    QUOVIX_LOG_ERROR("{}: the positions channel reports a dual-mode position", config_.name);
    apply_error_class(ErrorClass::Fatal, "POSITION_DUAL_MODE", "dual-mode position", 0);
  }
}

}  // namespace quovix::venues::gate
