// The trade connection: its link states (the batch that waited drains on Live; a loss
// answers what was sent on it and cancels everything over REST), its frames (sendtx replies
// matched to their Pending slot by request id) and the one place frames go out on it.
// Venue thread only.

#include <cstdint>
#include <string_view>

#include "lt_links.hpp"
#include "lt_order_side.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/log/logger.hpp"

namespace quovix::venues::lighter {
namespace {

constexpr uint8_t kTrDown = 0;
constexpr uint8_t kTrConnecting = 1;
constexpr uint8_t kTrLive = 2;
constexpr uint8_t kTrStale = 3;
constexpr std::size_t kTrFramePreview = 200;

uint8_t trade_link_of(uint8_t connection_state) noexcept {
  if (connection_state >= 1 && connection_state <= 6) return kTrConnecting;
  if (connection_state == 7) return kTrLive;
  if (connection_state == 8) return kTrStale;
  return kTrDown;
}

}  // namespace

bool LighterVenue::send_trade(const char* data, std::size_t len) noexcept {
  if (trade_wire_ != nullptr && trade_wire_->send_text(data, len)) return true;
  if (links_) ++links_->trade_send_failures;
  return false;
}

void LighterVenue::on_trade_state(uint8_t connection_state) noexcept {
  const uint8_t next = trade_link_of(connection_state);
  const uint8_t prev = trade_link_;
  if (next == prev) return;
  trade_link_ = next;
  if (next == kTrStale) return;
  if (next == kTrLive) {
    if (prev == kTrStale) {
      drain_commands();
      return;
    }
    QUOVIX_LOG_INFO("{}: trade channel -> Live", config_.name);
    const bool again = trade_ever_live_ != 0;
    trade_ever_live_ = 1;
    drain_commands();
    if (again && !config_.dry_run) {
      // Transactions lost with the old link may have taken nonces the venue never saw.
      refresh_nonce();
      ask_reconcile();
    }
    return;
  }
  // Connecting or Disconnected: what was sent on the link gets no answer there.
  marks_.answer_all_but_rest();
  if (prev != kTrLive && prev != kTrStale) return;
  const uint32_t freed = free_pending();
  QUOVIX_LOG_WARN("{}: trade channel lost ({} transaction(s) unanswered)", config_.name, freed);
  if (freed != 0) ask_reconcile();
  if (config_.cancel_on_order_channel_loss && !config_.dry_run && connected_ != 0 &&
      has_rest_road()) {
    cancel_all_async();
  }
}

void LighterVenue::on_trade_text(std::string_view frame, int64_t recv_ns) noexcept {
  if (links_ && links_->trade_recorder.is_open()) links_->trade_recorder.write(recv_ns, frame);
  OrderSide& side = order_side();
  const WsMessage m = parse_ws_message(*side.reader, frame.size(), frame.data());
  switch (m.kind) {
    case WsKind::Ignore:
      return;
    case WsKind::Reply:
    case WsKind::ErrorWithoutId: {
      const DecimalResult parsed = parse_int(m.reply.id);
      if (!m.has_id || !parsed || parsed.value() <= 0) {
        QUOVIX_LOG_ERROR("{}: the venue refused a request: {} {}", config_.name, m.reply.code,
                         m.reply.message);
        ask_reconcile();
        return;
      }
      const auto id = static_cast<uint64_t>(parsed.value());
      Pending& slot = pending_slot(id);
      // Already answered, or its slot went to a later request.
      if (slot.request_id != id) return;
      const Pending p = slot;
      slot = Pending{};
      if (p.scheduled_cancel != 0) {
        if (m.reply.volume_quota_remaining >= 0) volume_quota_ = m.reply.volume_quota_remaining;
        on_schedule_cancel_reply(p.schedule_generation, m.reply.error == 0, m.reply.code,
                                 m.reply.message);
      } else {
        OrderSide::on_tx_reply(*this, p, m.reply);
      }
      return;
    }
    default:
      QUOVIX_LOG_WARN(
          "{}: unreadable trade frame: {}", config_.name,
          frame.substr(0, frame.size() < kTrFramePreview ? frame.size() : kTrFramePreview));
      return;
  }
}

}  // namespace quovix::venues::lighter
