// Transaction submission and replies: a signed transaction on the trade connection (its
// frame corked into the open batch, its Pending slot by request id) or POST /api/v1/sendTx,
// the sendtx replies of both roads as engine events and venue actions, the nonce query and
// the CancelAll of the trade link's loss. Venue thread only; the WebSocket road allocates
// nothing, the REST road is the fallback and does.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "lt_order_side.hpp"
#include "quovix/core/events.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/http_response.hpp"
#include "venues/lighter/refusal_class.hpp"
#include "venues/lighter/rest_replies.hpp"

namespace quovix::venues::lighter {
namespace {

constexpr int64_t kLxNsPerMs = 1'000'000;
constexpr int64_t kLxPenaltyHintNs = 1'000'000'000;
constexpr std::size_t kLxBodyPreview = 160;
constexpr uint32_t kLxNoInstrument = 0xffff'ffffu;

std::string_view lx_preview(std::string_view body) noexcept {
  return body.substr(0, body.size() < kLxBodyPreview ? body.size() : kLxBodyPreview);
}

// "{code} {message}" cut to what a log line and an event carry.
struct RefusalText {
  char data[192];
  std::size_t size = 0;
  RefusalText(int64_t code, std::string_view message) noexcept {
    const auto r = fmt::format_to_n(data, sizeof data, "{} {}", code, message);
    size = r.size < sizeof data ? r.size : sizeof data;
  }
  std::string_view view() const noexcept { return {data, size}; }
};

// Until the next reply says what is left, each create or modify on its way spends one; one
// that never left spends nothing.
void spend_quota(LighterVenue& v, const Entry& entry) noexcept {
  if (entry.uses_volume_quota != 0 && v.volume_quota() > 0)
    v.set_volume_quota(v.volume_quota() - 1);
}

}  // namespace

// ---- sending ----

Pending& LighterVenue::OrderSide::claim_pending(LighterVenue& v, uint64_t request_id) noexcept {
  Pending& slot = v.pending_slot(request_id);
  if (slot.request_id != 0 && slot.request_id != request_id) {
    QUOVIX_LOG_WARN("{}: transaction {} still unanswered when its slot was reused", v.config_.name,
                    slot.request_id);
    v.ask_reconcile();
  }
  slot = Pending{};
  slot.entry.instrument = kLxNoInstrument;
  slot.request_id = request_id;
  return slot;
}

bool LighterVenue::OrderSide::send_tx(LighterVenue& v, uint8_t tx_type, std::string_view tx_info,
                                      const Entry& entry) noexcept {
  OrderSide& side = v.order_side();
  const uint64_t id = v.take_request_id();
  const int64_t now = v.monotonic_ns();
  if (v.config_.ws_orders && v.trade_up() && v.trade_wire_ != nullptr) {
    const std::string_view frame = write_sendtx_frame(side.frame, id, tx_type, tx_info);
    if (!frame.empty() && v.send_trade(frame.data(), frame.size())) {
      Pending& slot = claim_pending(v, id);
      slot.sent_at = now;
      slot.entry = entry;
      if (side.in_batch && side.batch_count < kLtOrderBatch) {
        side.batch[side.batch_count++] = BatchRecord{entry, id};
      }
      spend_quota(v, entry);
      return true;
    }
    // Refused behind frames the batch already corked: the session broke under them.
    if (!frame.empty() && side.in_batch && side.batch_count > 0) side.send_broke = true;
    ++side.counters.frames_unwritten;
  }
  if (!v.has_rest_road()) return false;
  bool queued = false;
  try {
    auto pending = std::make_shared<Pending>();
    pending->request_id = id;
    pending->sent_at = now;
    pending->entry = entry;
    const std::string body = sendtx_form_body(tx_type, tx_info);
    queued = v.send_rest(
        "POST", kSendTxTarget, kFormContentType, body,
        [venue = &v, alive = std::weak_ptr<int>(v.alive_), pending](const net::HttpResponse& r) {
          if (alive.expired()) return;
          on_rest_reply(*venue, *pending, r);
        });
  } catch (const std::exception& e) {
    QUOVIX_LOG_ERROR("{}: sendTx request not queued: {}", v.config_.name, e.what());
    queued = false;
  }
  // Not lost with the trade connection: its loss must not answer this mark.
  if (!queued) return false;
  if (entry.kind != kEntryCancel) v.marks_.note_rest(entry.client_order_id);
  spend_quota(v, entry);
  return true;
}

// ---- replies ----

void LighterVenue::OrderSide::on_rest_reply(LighterVenue& v, const Pending& p,
                                            const net::HttpResponse& r) noexcept {
  ++v.rest_replies_;
  if (r.error != net::NetError::none) {
    ++v.rest_failures_;
    outcome_unknown(v, p.entry, r.error_text.empty() ? net_error_name(r.error) : r.error_text);
    return;
  }
  SendTxReply reply;
  ReplyErrorText error;
  if (!parse_sendtx_reply(*v.order_side().reader, r.body, reply, error)) {
    ++v.rest_failures_;
    outcome_unknown(v, p.entry, error.view());
    return;
  }
  // A server failure whose body names no refusal of the venue's: the transaction may have
  // been taken before it failed.
  if (r.status >= 500 && (reply.error == 0 || reply.code == 0)) {
    ++v.rest_failures_;
    char why[16];
    const auto n = fmt::format_to_n(why, sizeof why, "HTTP {}", r.status);
    outcome_unknown(v, p.entry, std::string_view(why, n.size < sizeof why ? n.size : sizeof why));
    return;
  }
  on_tx_reply(v, p, reply);
}

void LighterVenue::OrderSide::outcome_unknown(LighterVenue& v, const Entry& entry,
                                              std::string_view why) noexcept {
  if (entry.kind != kEntryCancel) v.marks_.answer(entry.client_order_id);
  ++v.trade_counters_.unknown_outcomes;
  // The id as the venue knows it (its ClientOrderIndex), so the line matches its records.
  const std::string_view what = entry.kind == kEntryCancel    ? "cancel of order"
                                : entry.kind == kEntryReplace ? "modify of order"
                                                              : "order";
  QUOVIX_LOG_WARN("{}: {} {} outcome unknown ({}); asking the venue to reconcile", v.config_.name,
                  what, entry.client_order_id, why);
  v.ask_reconcile();
}

void LighterVenue::OrderSide::on_tx_reply(LighterVenue& v, const Pending& p,
                                          const SendTxReply& reply) noexcept {
  OrderSide& side = v.order_side();
  const int64_t now = v.monotonic_ns();
  if (side.round_trips_ms.size() < kLtRoundTrips) {
    side.round_trips_ms.push_back((now - p.sent_at) / kLxNsPerMs);
  }
  if (reply.volume_quota_remaining >= 0) v.volume_quota_ = reply.volume_quota_remaining;
  const Entry& e = p.entry;
  if (reply.error == 0) {
    switch (e.kind) {
      case kEntryNew: {
        OrderShadow* s = v.shadows_.find(e.client_order_id);
        if (s == nullptr) return;
        s->accepted_at = now;
        if (v.config_.emit_ack_from_response && s->acked == 0)
          v.ack_shadow(e.client_order_id, *s, 0);
        return;
      }
      case kEntryReplace: {
        OrderShadow* s = v.shadows_.find(e.client_order_id);
        if (s == nullptr) return;
        s->accepted_at = now;
        s->acked = 1;
        s->ack_silences = 1;
        if (const OrderShadow* old = v.shadows_.find(e.replaced_client_order_id)) {
          // Fills booked on the replaced order while the modify was in flight belong to the
          // same venue order: the copy taken at build time has not seen them.
          s->booked_fills = old->booked_fills;
          if (s->venue_order_index == 0) s->venue_order_index = old->venue_order_index;
          if (old->seen != 0) s->seen = 1;
        }
        const uint32_t instrument = s->instrument;
        const int64_t venue_index = s->venue_order_index;
        if (s->client_order_index != static_cast<int64_t>(e.client_order_id)) {
          AliasSlot a;
          a.key = static_cast<uint64_t>(s->client_order_index);
          a.client_order_id = e.client_order_id;
          (void)v.aliases_.put(a);  // an existing entry is overwritten; a full map refuses
        }
        // The venue names the order by the new id now; the old shadow's alias stays (it
        // points at the new id above).
        (void)v.shadows_.erase(e.replaced_client_order_id);
        post_ack(v, instrument, e.client_order_id, venue_index, true, 0);
        return;
      }
      default: {
        // The account stream reports the end while it is up.
        if (v.private_link_ == 2 || v.private_link_ == 3) return;
        OrderShadow* s = v.shadows_.find(e.client_order_id);
        if (s == nullptr) return;
        if (s->end_state == kEndLive) {
          s->end_state = kEndCanceled;
          s->venue_filled_at_end = s->booked_fills;
          s->end_seen_at = now;
        }
        v.finish_order(e.client_order_id, *s);
        return;
      }
    }
  }

  // An empty message takes the venue's text of its code.
  const LtDocumentedError* listed = find_documented_error(reply.code);
  const RefusalText text(reply.code, reply.message.empty() && listed != nullptr
                                         ? listed->text
                                         : std::string_view(reply.message));
  // The venue's own failure, not a refusal: its codes are 2xxxx (its internal errors 29500
  // and 29501 among them, which the classes hold), so a 5xx code in the reply is an HTTP
  // one. Taken or not, only a round tells.
  if (reply.code >= 500 && reply.code <= 599) {
    outcome_unknown(v, e, text.view());
    return;
  }
  const RefusalClass rc = classify_refusal(reply.code, reply.message);
  if (rc.known == 0) {
    // Neither a code nor a text the venue documents: no proof the transaction was refused.
    outcome_unknown(v, e, text.view());
    return;
  }
  QUOVIX_LOG_WARN("{}: transaction {} (nonce {}) refused: {}", v.config_.name, p.request_id,
                  e.nonce, text.view());
  if (e.kind == kEntryCancel) {
    // The order may still rest: its shadow stays.
    // Not found, not active: canceled or filled, which the order's executions tell.
    post_refusal(v, true, e.instrument, e.client_order_id,
                 rc.unknown_order != 0 ? RejectReason::VenueUnknownOrder : rc.reason, reply.code,
                 text.view(), rc.unknown_order != 0 ? kRejectOutcomeOpen : uint8_t{0});
    if (rc.unknown_order != 0) v.ask_reconcile();
  } else {
    const OrderShadow* s = v.shadows_.find(e.client_order_id);
    if (s == nullptr || s->ack_silences == 0) {
      post_refusal(v, false, e.instrument, e.client_order_id, rc.reason, reply.code, text.view());
    } else {
      v.marks_.answer(e.client_order_id);
    }
    if (e.kind == kEntryNew) {
      v.erase_shadow(e.client_order_id);
    } else {
      (void)v.shadows_.erase(e.client_order_id);
    }
  }
  if (rc.refresh_nonce != 0) v.refresh_nonce();
  if (rc.penalize != 0) {
    (void)v.rate_.penalize(kLxPenaltyHintNs, now);
    ++side.counters.rate_refusals;
  }
  if (rc.fatal != 0) v.fatal_venue_error(text.view());
}

// ---- the nonce ----

void LighterVenue::refresh_nonce() noexcept {
  OrderSide& side = order_side();
  if (side.nonce_in_flight || config_.dry_run || !signer_.has_key() || config_.account_index < 0 ||
      config_.api_key_index < 0) {
    return;
  }
  side.nonce_in_flight = true;
  bool queued = false;
  const int64_t asked_at = next_nonce();
  try {
    queued = get(next_nonce_target(config_.account_index, config_.api_key_index), false,
                 [this, asked_at](bool ok, std::string_view body) {
                   order_side().nonce_in_flight = false;
                   int64_t nonce = -1;
                   if (!ok || !read_next_nonce(body, nonce).empty()) return;
                   const int64_t was = next_nonce();
                   install_nonce(nonce, asked_at);
                   const int64_t now = next_nonce();
                   if (now != was) {
                     QUOVIX_LOG_INFO("{}: next nonce {} (was {})", config_.name, now, was);
                   }
                 });
  } catch (const std::exception& e) {
    QUOVIX_LOG_ERROR("{}: nextNonce request not queued: {}", config_.name, e.what());
  }
  if (!queued) side.nonce_in_flight = false;
}

// ---- CancelAll ----

std::string_view LighterVenue::OrderSide::build_cancel_all(LighterVenue& v, uint8_t time_in_force,
                                                           int64_t time_ms, bool fresh, char* out,
                                                           std::size_t capacity) noexcept {
  const LighterVenueConfig& c = v.config_;
  if (c.dry_run || !v.signer_.has_key() || c.account_index < 0 || c.api_key_index < 0 ||
      v.next_nonce() < 0) {
    return {};
  }
  TxHeader h;
  if (!v.make_tx_header(h)) return {};
  CancelAllOrdersTx t;
  t.time_in_force = time_in_force;
  t.time = time_ms;
  const Poseidon2Digest m = tx_message(tx_digest(c.chain_id, h, t), h);
  LighterSignature sig;
  // The kill switch's thread must not touch the venue thread's pool.
  const bool signed_ok =
      fresh ? v.signer().schnorr_sign_fresh(m, sig) : v.signer_mut().schnorr_sign(m, sig);
  if (!signed_ok) return {};
  return write_tx_info(std::span<char>(out, capacity), h, t, sig);
}

std::string LighterVenue::make_cancel_all_tx(uint8_t time_in_force, int64_t time_ms, bool fresh) {
  char buffer[kTxInfoCapacity];
  return std::string(
      OrderSide::build_cancel_all(*this, time_in_force, time_ms, fresh, buffer, sizeof buffer));
}

void LighterVenue::cancel_all_async() noexcept {
  try {
    const std::string tx = make_cancel_all_tx(0, 0, false);
    if (tx.empty()) return;
    const bool queued = send_rest(
        "POST", kSendTxTarget, kFormContentType, sendtx_form_body(kTxCancelAllOrders, tx),
        [this, alive = std::weak_ptr<int>(alive_)](const net::HttpResponse& r) {
          if (alive.expired()) return;
          ++rest_replies_;
          SendTxReply reply;
          ReplyErrorText error;
          if (r.error == net::NetError::none &&
              parse_sendtx_reply(*order_side().reader, r.body, reply, error) && reply.error == 0) {
            return;
          }
          if (r.error != net::NetError::none) ++rest_failures_;
          QUOVIX_LOG_ERROR("{}: cancel-all failed: {}", config_.name,
                           r.error != net::NetError::none ? r.error_text : lx_preview(r.body));
        });
    if (!queued) QUOVIX_LOG_ERROR("{}: cancel-all failed: {}", config_.name, "not queued");
  } catch (const std::exception& e) {
    QUOVIX_LOG_ERROR("{}: cancel-all failed: {}", config_.name, e.what());
  }
}

}  // namespace quovix::venues::lighter
