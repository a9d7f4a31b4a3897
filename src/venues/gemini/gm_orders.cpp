// Order entry: the order ring (or the engine's batch) taken in corked batches of 64, each
// command checked locally, mirrored in the shadow table and written as order.place or
// order.cancel on the order socket; a cancel the socket cannot carry goes over REST, a
// cancel of an order not yet acknowledged waits for its venue order id. Every local
// refusal is one engine event. Venue thread only; nothing here allocates.

#include <cstdint>
#include <cstring>
#include <exception>
#include <string_view>

#include "gm_links.hpp"
#include "quovix/core/clock.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "venues/gemini/gemini_venue.hpp"
#include "venues/gemini/order_requests.hpp"

namespace quovix::venues::gemini {
namespace {

constexpr uint8_t kGoNew = 0;
constexpr uint8_t kGoCancel = 1;
constexpr uint8_t kGoReplace = 2;

uint64_t go_tsc() noexcept { return order_stamp_tsc(); }

}  // namespace

bool GeminiVenue::order_up() const noexcept {
  return order_link_ == kLinkLive || order_link_ == kLinkStale;
}

OrderWire* GeminiVenue::order_wire() noexcept {
  if (test_wire_ != nullptr) return test_wire_;
  return links_ ? links_->order.order_wire() : nullptr;
}

bool GeminiVenue::order_connection_exists() const noexcept {
  return links_ && links_->order.exists();
}

uint64_t GeminiVenue::order_send_failures() const noexcept {
  return links_ ? links_->order_send_failures : 0;
}

bool GeminiVenue::send_order_text(const char* text, std::size_t len) noexcept {
  OrderWire* wire = order_wire();
  if (wire == nullptr) return false;
  if (wire->send_text(text, len)) return true;
  // Before the upgrade there is no session to refuse anything.
  if (links_ && test_wire_ == nullptr) {
    const uint8_t s = links_->order.state();
    if (s >= static_cast<uint8_t>(net::ConnectionState::Upgraded) &&
        s <= static_cast<uint8_t>(net::ConnectionState::Stale)) {
      ++links_->order_send_failures;
    }
  }
  return false;
}

// ---- batches ----

void GeminiVenue::drain_commands() {
  drain_venue_orders(this, order_ring_, in_batch_ != 0, name(), kOrderBatch, batch_steps());
}

void GeminiVenue::send_commands(const OrderCommand* const* commands, uint32_t count) {
  send_venue_orders(this, commands, count, in_batch_ != 0, kOrderBatch, batch_steps());
}

OrderBatchSteps<GeminiVenue> GeminiVenue::batch_steps() noexcept {
  return {&GeminiVenue::begin_order_batch, &GeminiVenue::order_message,
          &GeminiVenue::end_order_batch};
}

void GeminiVenue::begin_order_batch() noexcept {
  journal_count_ = 0;
  send_broke_ = 0;
  in_batch_ = 1;
  open_order_batch(order_wire(), latency_);
}

void GeminiVenue::order_message(const uint8_t* message) noexcept {
  OrderCommandView cmd;
  switch (read_ring_command(message, name(), cmd)) {
    case RingCommand::Reconcile:
      ask_order_reconcile(kReconcileOrdinary);
      return;
    case RingCommand::Skip:
      ++order_counters_.skipped;
      return;
    case RingCommand::Order:
      break;
  }
  if (cmd.kind != kGoCancel) marks_.note_sent(cmd.client_order_id, monotonic_ns());
  send_command(cmd, reinterpret_cast<const CommandHead*>(message)->origin_stamp);
}

void GeminiVenue::end_order_batch() noexcept {
  const uint8_t outcome =
      close_order_batch(order_wire(), send_broke_ != 0, latency_, go_tsc);
  in_batch_ = 0;
  if (outcome != kBatchWritten) fail_sent_batch(outcome == kBatchCutInFlush);
  journal_count_ = 0;
}

// ---- one command ----

void GeminiVenue::send_command(const OrderCommandView& cmd, uint64_t engine_stamp) noexcept {
  const bool cancel = cmd.kind == kGoCancel;
  if (!cancel) ++order_counters_.commands;
  const int64_t now = monotonic_ns();
  if (config_.dry_run) {
    reject_command(cmd, RejectReason::VenueKilled, "dry-run: orders disabled");
    return;
  }
  if ((fatal_ != 0 || rest_hard_stop_ != 0) && !cancel) {
    reject_command(cmd, RejectReason::VenueKilled, "venue fatal");
    return;
  }
  if (cancel) {
    send_cancel_command(cmd);
    return;
  }
  if (cmd.kind == kGoReplace) {
    reject_command(cmd, RejectReason::VenueReject, "gemini has no amend");
    return;
  }
  if (!order_up() || order_wire() == nullptr) {
    reject_command(cmd, RejectReason::TransportFull, "no order channel");
    return;
  }
  if (rate_.admit(1, now, true, 1.0).status != 0) {
    ++order_counters_.rate_refused;
    reject_command(cmd, RejectReason::VenueRateLimit, "local rate limit");
    return;
  }
  if (shadows_.find(cmd.client_order_id) == nullptr &&
      shadows_.size() >= OrderShadowTable::kCeiling) {
    warn_order_table_full(table_latch_, name(), shadows_.size());
    reject_command(cmd, RejectReason::OrderTableFull, "order table full");
    return;
  }
  OrderShadow s;
  s.key = cmd.client_order_id;
  s.instrument = cmd.instrument;
  s.side = cmd.side;
  s.sequence = marks_.last_sequence;
  (void)shadows_.put(s);
  if (cmd.reduce_only != 0 && reduce_only_warned_ == 0) {
    // Only the engine's flatten sends it; the order goes without the flag.
    reduce_only_warned_ = 1;
    QUOVIX_LOG_WARN("{}: order.place has no reduce-only", config_.name);
  }
  char text[kRequestBytes];
  const uint64_t before = go_tsc();
  const std::size_t n =
      symbols_ != nullptr ? encode_order_request(*symbols_, cmd, {}, text, sizeof text) : 0;
  const uint64_t after = go_tsc();
  if (n == 0) {
    (void)shadows_.erase(cmd.client_order_id);
    ++order_counters_.encode_failures;
    reject_command(cmd, RejectReason::VenueReject, "cannot encode");
    return;
  }
  if (!send_order_text(text, n)) {
    (void)shadows_.erase(cmd.client_order_id);
    ++order_counters_.send_failures;
    // Behind frames already corked, a refused send means the session broke under them.
    if (in_batch_ != 0 && journal_count_ > 0) send_broke_ = 1;
    reject_command(cmd, RejectReason::TransportFull, "send failed");
    return;
  }
  latency_.note(engine_stamp, before, after, go_tsc());
  if (journal_count_ < kOrderBatch) {
    journal_[journal_count_++] = {cmd.kind, cmd.instrument, cmd.client_order_id,
                                  cmd.orig_client_order_id};
  }
  rate_.record(1, now, true);
  ++order_counters_.orders_sent;
}

void GeminiVenue::send_cancel_command(const OrderCommandView& cmd) noexcept {
  OrderShadow* s = shadows_.find(cmd.client_order_id);
  if (s == nullptr) {
    if (!cmd.venue_order_id.empty()) {
      (void)send_cancel(cmd, cmd.venue_order_id);
    } else {
      reject_command(cmd, RejectReason::UnknownOrder, "cancel: order unknown");
    }
    return;
  }
  OrderCommandView c = cmd;
  c.instrument = s->instrument;
  if (wait_for_session_cancel(*s)) return;
  if (!cmd.venue_order_id.empty()) {
    (void)send_cancel(c, cmd.venue_order_id);
    return;
  }
  if (s->venue_order_id_len != 0) {
    // A copy: the cancel's REST road may forget the shadow.
    char id[kShadowVenueIdMax];
    const std::size_t n = s->venue_order_id_len;
    std::memcpy(id, s->venue_order_id, n);
    (void)send_cancel(c, std::string_view(id, n));
    return;
  }
  // Not acknowledged yet: the cancel goes once the venue names the order.
  s->cancel_pending = 1;
  ++order_counters_.cancels_sent;
}

bool GeminiVenue::send_cancel(const OrderCommandView& cmd,
                              std::string_view venue_order_id) noexcept {
  if (order_up() && symbols_ != nullptr) {
    OrderCommandView c = cmd;
    c.kind = kGoCancel;
    char text[kRequestBytes];
    const std::size_t n = encode_order_request(*symbols_, c, venue_order_id, text, sizeof text);
    if (n != 0) {
      if (send_order_text(text, n)) {
        if (journal_count_ < kOrderBatch && in_batch_ != 0) {
          journal_[journal_count_++] = {kGoCancel, cmd.instrument, cmd.client_order_id, 0};
        }
        rate_.record(1, monotonic_ns(), false);
        ++order_counters_.cancels_sent;
        return true;
      }
      ++order_counters_.send_failures;
      if (in_batch_ != 0 && journal_count_ > 0) send_broke_ = 1;
    }
  }
  (void)send_cancel_rest(cmd, venue_order_id);
  return false;
}

// ---- refusals ----

void GeminiVenue::reject_command(const OrderCommandView& cmd, RejectReason reason,
                                 std::string_view text) noexcept {
  if (event_writer_ == nullptr) return;
  const VenueId venue = venue_id_;
  const InstrumentId instrument{cmd.instrument};
  const ClientOrderId id{cmd.client_order_id};
  bool pushed;
  if (cmd.kind == kGoCancel) {
    pushed = publish_order_failure(*event_writer_, venue, instrument, id, reason, text);
  } else {
    marks_.answer(cmd.client_order_id);
    pushed = emit_order_reject(*event_writer_, venue, instrument, id, reason, 0, text);
  }
  if (pushed) {
    ++order_counters_.events_posted;
    return;
  }
  ++order_counters_.events_refused;
  QUOVIX_LOG_ERROR("{}: refusal of order {} not published; asking a reconcile", config_.name,
                   format_client_order_id(id).view());
  ask_order_reconcile(kReconcileOrdinary);
}

void GeminiVenue::ask_order_reconcile(uint8_t reason) noexcept {
  ++order_counters_.reconcile_asks;
  ask_reconcile(reason);
}

void GeminiVenue::order_outcome_unknown(uint64_t client_order_id, std::string_view why) noexcept {
  marks_.answer(client_order_id);
  ++order_counters_.unknown_outcomes;
  QUOVIX_LOG_WARN("{}: order {} outcome unknown ({}); asking the venue to reconcile", config_.name,
                  format_client_order_id(ClientOrderId{client_order_id}).view(), why);
  ask_order_reconcile(kReconcileOrdinary);
}

void GeminiVenue::cancel_outcome_unknown(uint64_t client_order_id, std::string_view why) noexcept {
  ++order_counters_.unknown_outcomes;
  QUOVIX_LOG_WARN("{}: cancel of order {} outcome unknown ({}); asking the venue to reconcile",
                  config_.name, format_client_order_id(ClientOrderId{client_order_id}).view(), why);
}

// Frames that never left are answered one by one, new orders losing their shadows. A batch
// cut in its flush may have reached the venue: its new orders keep their shadows until a
// reconcile round tells, its cancels are answered as not written.
void GeminiVenue::fail_sent_batch(bool cut_in_flush) noexcept {
  if (journal_count_ == 0) return;
  ++order_counters_.failed_batches;
  for (uint32_t i = 0; i < journal_count_; ++i) {
    const SentRecord rec = journal_[i];
    ++order_counters_.send_failures;
    if (cut_in_flush && rec.kind == kGoNew) {
      order_outcome_unknown(rec.client_order_id, "order batch cut in its flush");
      continue;
    }
    uint64_t& sent =
        rec.kind == kGoCancel ? order_counters_.cancels_sent : order_counters_.orders_sent;
    if (sent > 0) --sent;
    OrderCommandView cmd;
    cmd.kind = rec.kind;
    cmd.instrument = rec.instrument;
    cmd.client_order_id = rec.client_order_id;
    cmd.orig_client_order_id = rec.second_id;
    reject_command(cmd, RejectReason::TransportFull, "order batch not written");
    if (rec.kind != kGoCancel) (void)shadows_.erase(rec.client_order_id);
  }
  journal_count_ = 0;
}

void GeminiVenue::stage_order_status() noexcept {
  const OrderCounters& c = order_counters_;
  status_.orders = static_cast<int64_t>(c.orders_sent);
  status_.cancels = static_cast<int64_t>(c.cancels_sent);
  status_.replaces = 0;
  status_.order_events = static_cast<int64_t>(c.events_posted);
  status_.send_failures =
      static_cast<int64_t>(md_send_failures() + order_send_failures() + c.send_failures);
}

}  // namespace quovix::venues::gemini
