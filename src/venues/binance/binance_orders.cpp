// The sending half of the order path: the order ring drained in batches, each command
// admitted locally and written on the corked order session (or sent over REST), and
// every command that cannot be sent answered at once. Venue thread only. Neither path
// allocates once warm: the REST request goes into the channel's kept slot.

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

#include "quovix/core/clock.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/net/reactor.hpp"
#include "quovix/venues/binance/binance_venue.hpp"
#include "quovix/venues/links/order_wire.hpp"
#include "quovix/venues/orders/order_drain.hpp"
#include "quovix/venues/rest/rest_channel.hpp"

namespace quovix::venues::binance {
namespace {

using OrderShadowHash = HashSlots<13>;
// find_shadow takes kSlots as the answer for an absent id, and upsert_shadow uses it as the limit
// of its walk. The array and the hash must therefore agree on the number of entries, or an index
// could run past the table; a size changed on one side alone stops the build here.
static_assert(OrderShadowHash::kSlots == BinanceVenue::kOrderTableEntries);

// The kinds as the commands carry them. A replace is kind 2: check_command tests for that number,
// while order_form, count_sent and fail_unsent_batch treat whatever is neither new nor cancel as a
// replace.
constexpr uint8_t kOrderKindNew = 0;
constexpr uint8_t kOrderKindCancel = 1;

uint64_t order_tsc() noexcept { return order_stamp_tsc(); }

// What one request is to the venue and to the rate limiter. The REST path uses all four fields;
// the WebSocket path needs just the weight and the order flag, to book the request once it is
// accepted.
struct OrderForm {
  std::string_view method;
  std::string_view path;
  uint32_t weight;
  bool counts_order;
};

// The amend flag matters only for a replace, since new and cancel return first. An amend costs
// weight 4 and no order count, a cancelReplace weight 1 and one order. check_command admits with
// the same figures before the send, so a change here must be made there too.
OrderForm order_form(uint8_t kind, bool amend) noexcept {
  if (kind == kOrderKindNew) return {"POST", "/api/v3/order", 1, true};
  if (kind == kOrderKindCancel) return {"DELETE", "/api/v3/order", 1, false};
  if (amend) return {"PUT", "/api/v3/order/amend/keepPriority", 4, false};
  return {"POST", "/api/v3/order/cancelReplace", 1, true};
}

}  // namespace

// ---- order table ----

OrderShadow* BinanceVenue::find_shadow(uint64_t client_order_id) noexcept {
  const std::size_t at = OrderShadowHash::find(shadows_, client_order_id);
  // The pointer is into the table itself and lasts until the next erase, so callers copy what they
  // need for longer.
  return at == OrderShadowHash::kSlots ? nullptr : &shadows_[at];
}

// Inserts or overwrites by key. The walk starts at the key's home slot and stops at the same key,
// at a free slot, or after visiting every slot. An overwrite leaves order_count_ as it was,
// because the entry was already counted.
bool BinanceVenue::upsert_shadow(const OrderShadow& shadow) noexcept {
  std::size_t i = OrderShadowHash::home(shadow.key);
  for (std::size_t n = 0; n < OrderShadowHash::kSlots && shadows_[i].used != 0; ++n) {
    if (shadows_[i].key == shadow.key) {
      shadows_[i] = shadow;
      shadows_[i].used = 1;
      return true;
    }
    i = OrderShadowHash::next(i);
  }
  // Tested after the walk, so an id that already has an entry can still be updated with the table
  // at its ceiling. The used test covers a walk that went all the way round without meeting a free
  // slot; writing there would destroy another order's entry.
  if (order_count_ >= kOrderShadowCeiling || shadows_[i].used != 0) return false;
  shadows_[i] = shadow;
  shadows_[i].used = 1;
  ++order_count_;
  status_.shadows = static_cast<int64_t>(order_count_);
  return true;
}

bool BinanceVenue::erase_shadow(uint64_t client_order_id) noexcept {
  // An id without an entry changes nothing, so callers may erase without looking first. The count
  // must drop only on a real removal, or the ceiling in upsert_shadow would be measured against a
  // wrong figure.
  if (!OrderShadowHash::erase(shadows_, client_order_id)) return false;
  --order_count_;
  status_.shadows = static_cast<int64_t>(order_count_);
  return true;
}

// ---- events ----

void BinanceVenue::order_reconcile() noexcept {
  ++order_counters_.reconcile_requests;
  // This function is noexcept, so an exception leaving request() would end the process.
  try {
    reconcile_.request(2);
  } catch (...) {
    // Out of memory for the round: the driver's next tick asks again.
  }
}

void BinanceVenue::mark_order_answered(uint64_t client_order_id) noexcept {
  marks_.answer(client_order_id);
}

void BinanceVenue::reject_order(uint32_t instrument, uint64_t client_order_id, uint8_t reason,
                                int32_t venue_code, std::string_view text) noexcept {
  // The id is marked answered and both counters move even when no event writer is set; the writer
  // decides only whether an event goes out. The shadow is not touched here: callers that made one
  // erase it themselves.
  mark_order_answered(client_order_id);
  if (event_writer_ != nullptr) {
    (void)emit_order_reject(*event_writer_, venue_id_, InstrumentId{instrument},
                            ClientOrderId{client_order_id}, static_cast<RejectReason>(reason),
                            venue_code, text);
  }
  ++order_counters_.events;
  ++status_.order_events;
}

void BinanceVenue::cancel_failure(uint32_t instrument, uint64_t client_order_id, uint8_t reason,
                                  std::string_view text) noexcept {
  // Unlike reject_order, this leaves the answer marks alone. A failed cancel says nothing about
  // the end of the order it was aimed at, which may still be working.
  if (event_writer_ != nullptr) {
    (void)publish_order_failure(*event_writer_, venue_id_, InstrumentId{instrument},
                                ClientOrderId{client_order_id}, static_cast<RejectReason>(reason),
                                text);
  }
  ++order_counters_.events;
  ++status_.order_events;
}

void BinanceVenue::order_outcome_unknown(uint32_t, uint64_t client_order_id,
                                         std::string_view why) noexcept {
  // No reject is published and the shadow stays, because the order may be live at the venue. The
  // reconcile round asked for at the end is what settles it.
  mark_order_answered(client_order_id);
  const ClientOrderIdText id = format_client_order_id(ClientOrderId{client_order_id});
  QUOVIX_LOG_WARN("{}: order {} outcome unknown ({}); asking the venue to reconcile", name(),
                  id.view(), why);
  ++order_counters_.send_failures;
  ++status_.send_failures;
  order_reconcile();
}

// Every refusal of this side: a cancel gets a cancel-reject, a new order or replace a
// reject, and the shadow it upserted (if any) goes.
void BinanceVenue::local_refusal(const OrderCommandView& cmd, uint8_t reason,
                                 std::string_view text) noexcept {
  // A cancel leaves before the erase below: its refusal must not remove an entry for an order that
  // is still open.
  if (cmd.kind == kOrderKindCancel) {
    cancel_failure(cmd.instrument, cmd.client_order_id, reason, text);
    return;
  }
  reject_order(cmd.instrument, cmd.client_order_id, reason, 0, text);
  (void)erase_shadow(cmd.client_order_id);
}

// ---- draining ----

void BinanceVenue::drain_commands() {
  // Takes the commands from the ring. send_commands does the same work for commands handed over as
  // pointers, and both run the three steps of batch_steps, so admission and failure handling are
  // the same either way.
  drain_venue_orders(this, orders_, latency_.in_batch, name(), kOrderBatch, batch_steps());
}

void BinanceVenue::send_commands(const OrderCommand* const* commands, uint32_t count) {
  send_venue_orders(this, commands, count, latency_.in_batch, kOrderBatch, batch_steps());
}

OrderBatchSteps<BinanceVenue> BinanceVenue::batch_steps() noexcept {
  return {&BinanceVenue::begin_order_batch, &BinanceVenue::order_message, &BinanceVenue::end_order_batch};
}

void BinanceVenue::order_message(const uint8_t* message) noexcept {
  // The shadow slot of the command's id (offset 64 in every order command), fetched while
  // the command is read and admitted: the table outgrows what the caches keep between
  // two batches, and its miss would otherwise stall the request's build.
  if (reinterpret_cast<const CommandHead*>(message)->length >= kNewOrderBytes) {
    uint64_t id;
    // Copied out bytewise, so the read does not depend on how the message is aligned or typed.
    std::memcpy(&id, message + offsetof(NewOrderCommand, client_id), sizeof id);
    const OrderShadow* slot = &shadows_[OrderShadowHash::home(id)];
    __builtin_prefetch(slot, 1);
    // An entry may straddle two cache lines, so its last byte is fetched as well as its first.
    // Both are fetched for writing, since a new order or replace will fill the entry. An id that
    // has probed past its home slot gains nothing from this, but loses nothing either.
    __builtin_prefetch(reinterpret_cast<const char*>(slot) + sizeof(OrderShadow) - 1, 1);
  }
  take_ring_command_at(
      message, name(), marks_, order_counters_.skipped, batch_now_ns_, [this] { order_reconcile(); },
      [this](const OrderCommandView& cmd, const CommandHead& head, int64_t now) {
        check_command(cmd, head, now);
      });
}

void BinanceVenue::begin_order_batch() noexcept {
  ++order_counters_.batches;
  // The list of sent requests and the broken flag belong to one batch. Left over from the last
  // one, they would make end_order_batch answer orders that were already dealt with.
  sent_count_ = 0;
  batch_send_broke_ = false;
  // One monotonic reading serves the whole batch, for admission and for booking alike. The wall
  // clock is merely marked unread here and is read when a WebSocket request first needs it.
  batch_now_ns_ = net::Reactor::monotonic_ns();
  batch_wall_read_ = false;
  open_order_batch(order_wire_, latency_);
}

int64_t BinanceVenue::batch_venue_time() noexcept {
  // Outside a batch the time is read afresh on each call. Inside one, the first call reads it and
  // the rest reuse it: three WebSocket orders in a batch carry one timestamp, and a batch that
  // goes wholly over REST does not read it here at all.
  if (!latency_.in_batch) return venue_time();
  if (!batch_wall_read_) {
    batch_wall_ms_ = venue_time();
    batch_wall_read_ = true;
  }
  return batch_wall_ms_;
}

void BinanceVenue::end_order_batch() noexcept {
  const uint8_t outcome = close_order_batch(order_wire_, batch_send_broke_, latency_, order_tsc);
  // Any outcome but written means the requests in sent_ got no proper send. The flag separates a
  // flush that broke midway, after which the venue may hold some of them, from a batch that was
  // not written.
  if (outcome != kBatchWritten) fail_unsent_batch(outcome == kBatchCutInFlush);
  sent_count_ = 0;
}

void BinanceVenue::note_stamp(uint64_t engine, uint64_t build_start, uint64_t build_end,
                              uint64_t send_end) noexcept {
  latency_.note(engine, build_start, build_end, send_end);
}

void BinanceVenue::count_sent(uint8_t kind, bool amend) noexcept {
  // fail_unsent_batch undoes these increments one for one, so a counter added here needs its
  // decrement there. An amend counts twice, as a replace and as an amend.
  if (kind == kOrderKindNew) {
    ++order_counters_.new_sent;
    ++status_.orders;
  } else if (kind == kOrderKindCancel) {
    ++order_counters_.cancels_sent;
    ++status_.cancels;
  } else {
    ++order_counters_.replaces_sent;
    ++status_.replaces;
    if (amend) ++order_counters_.amends_sent;
  }
}

// ---- admission ----

void BinanceVenue::check_command(const OrderCommandView& cmd, const CommandHead& head,
                                 int64_t now) noexcept {
  if (cmd.kind != kOrderKindCancel) ++order_counters_.submitted;
  // Stamped before any refusal, so a refused command moves the time as well. The bound check keeps
  // an instrument number beyond the array from being written.
  if (cmd.instrument < last_command_ns_.size()) last_command_ns_[cmd.instrument] = now;

  // Comes first and refuses cancels too. The halt test after it lets cancels through, so that open
  // orders can still be pulled from a halted venue.
  if (config_.orders_off != 0) {
    local_refusal(cmd, static_cast<uint8_t>(RejectReason::VenueKilled), "dry-run: orders disabled");
    return;
  }
  if (venue_halted_ && cmd.kind != kOrderKindCancel) {
    local_refusal(cmd, static_cast<uint8_t>(RejectReason::VenueKilled), "venue fatal");
    return;
  }

  const uint8_t link = links_[2].link;
  const bool ws_path =
      config_.order_api == kOrderApiWs && order_wire_ != nullptr && (link == 2 || link == 3);
  // A cancel is let past even with REST stopped, because send_command_rest still sends cancels
  // then. If there is no channel at all, that function gives the cancel its refusal.
  if (!ws_path && cmd.kind != kOrderKindCancel && (rest_stopped_ || order_rest() == nullptr)) {
    // No way to the venue: refused before the limiter books it or a shadow is made (after
    // an IP ban the limiter itself would answer "paused").
    ++order_counters_.send_failures;
    ++status_.send_failures;
    local_refusal(cmd, static_cast<uint8_t>(RejectReason::VenueReject), "no order channel");
    return;
  }

  // The request's timestamp is the batch's: one wall clock read for all its orders.
  const int64_t wall_ms = ws_path ? batch_venue_time() : 0;
  OrderShadow replaced{};
  bool has_replaced = false;
  bool amend = false;
  // A cancel skips this whole block: the limiter cannot hold it back and it gets no shadow, though
  // its weight is booked once it is sent.
  if (cmd.kind == kOrderKindNew || cmd.kind == 2) {
    OrderShadow next{};
    next.key = cmd.client_order_id;
    uint32_t weight = 1;
    bool counts_order = true;
    if (cmd.kind == kOrderKindNew) {
      next.side = cmd.side;
      next.order_type = cmd.order_type;
      next.time_in_force = cmd.time_in_force;
      next.instrument = cmd.instrument;
    } else {
      const OrderShadow* old = find_shadow(cmd.orig_client_order_id);
      // The original must be known because the new entry inherits its side, order type, time in
      // force and instrument, which are not taken from the replace command.
      if (old == nullptr) {
        reject_order(cmd.instrument, cmd.client_order_id,
                     static_cast<uint8_t>(RejectReason::UnknownOrder), 0,
                     "replace: original unknown");
        return;
      }
      // A copy: erasing a shadow later may shift this one to another slot.
      replaced = *old;
      has_replaced = true;
      // Only a pure reduction of size can be amended in place. At an unchanged price, 5 down to 3
      // is an amend, while 5 up to 7, or 5 to 5, goes out as a cancelReplace, as does any change
      // of price.
      amend = config_.amend_keep_priority != 0 && cmd.price == replaced.price &&
              replaced.qty >= 1 && cmd.qty >= 1 && cmd.qty < replaced.qty &&
              replaced.amends < config_.max_order_amends;
      weight = amend ? 4 : 1;
      counts_order = !amend;
      next.side = replaced.side;
      next.order_type = replaced.order_type;
      next.time_in_force = replaced.time_in_force;
      next.instrument = replaced.instrument;
      // Carries the number of amends along the chain of replaces. With a limit of 3, an order
      // amended twice may be amended once more and then holds 3; the next reduction goes out as a
      // cancelReplace, whose entry starts again at 0.
      next.amends = amend ? replaced.amends + 1 : 0;
    }
    const RateAdmission a = rate_.admit(weight, now, counts_order, 1.0);
    if (a.status != 0) {
      rate_refusals_.add(a.status, a.interval);
      rate_refusals_.copy_to(status_);
      const char* text = rate_refusal_text(a.status, a.interval);
      // Plain reject_order rather than local_refusal: this command has made no shadow yet, and
      // erasing by its id could only hit an entry that was there before it.
      reject_order(cmd.instrument, cmd.client_order_id,
                   static_cast<uint8_t>(RejectReason::VenueRateLimit), 0,
                   text != nullptr && text[0] != '\0' ? text : "local rate limit");
      return;
    }
    next.price = cmd.price;
    next.qty = cmd.qty;
    // list_shadows hands this sequence out together with the key, so the reconcile side can tell
    // which command the entry came from.
    next.sequence = marks_.last_sequence;
    // The entry is made before the send, so every failure after this point has to remove it again.
    // For a replace, the original's entry is left in place beside the new one.
    if (!upsert_shadow(next)) {
      warn_order_table_full(order_latch_, name(), order_count_);
      reject_order(cmd.instrument, cmd.client_order_id,
                   static_cast<uint8_t>(RejectReason::OrderTableFull), 0, "order table full");
      return;
    }
    count_order_sent();
  }

  // Points to a copy on this stack frame, so the transports may read it during the call but must
  // not keep it.
  const OrderShadow* prior = has_replaced ? &replaced : nullptr;
  if (ws_path) {
    send_order_ws(cmd, prior, amend, head, now, wall_ms);
  } else {
    send_command_rest(cmd, prior, amend, head, now);
  }
}

// ---- transports ----

bool BinanceVenue::send_on_order_channel(const char* text, std::size_t len) noexcept {
  if (order_wire_ != nullptr && order_wire_->send_text(text, len)) return true;
  ++order_unsent_frames_;
  // Behind frames already buffered in this batch, a failed send means its flush broke.
  if (latency_.in_batch && sent_count_ > 0) batch_send_broke_ = true;
  return false;
}

void BinanceVenue::send_order_ws(const OrderCommandView& cmd, const OrderShadow* replaced,
                                 bool amend, const CommandHead& head, int64_t now,
                                 int64_t wall_ms) noexcept {
  const uint64_t build_start = order_tsc();
  std::size_t len = 0;
  if (symbols_ != nullptr) {
    const WsApiContext ctx{signer_, *symbols_, config_.recv_window_ms, ws_api_logged_on_};
    len = order_writer_.write(ctx, cmd, replaced, wall_ms, order_request_,
                              sizeof order_request_, amend);
  }
  const uint64_t build_end = order_tsc();
  // A request that could not be built and one that the wire refused both fall back to REST.
  // Nothing has been booked or listed at this point, so the REST path can count the order without
  // counting it twice. The failure counters move even if REST then succeeds.
  if (len == 0 || !send_on_order_channel(order_request_, len)) {
    ++order_counters_.send_failures;
    ++status_.send_failures;
    send_command_rest(cmd, replaced, amend, head, now);
    return;
  }
  // A batch keeps its orders' stamps and books them at its flush: no send stamp to read.
  note_stamp(head.origin_stamp, build_start, build_end,
             latency_.keeps_next() ? build_end : order_tsc());
  if (sent_count_ < kOrderBatch) {
    // Remembered so that fail_unsent_batch can answer each request if the flush fails later. The
    // fields are copied because the command view is gone by then.
    sent_[sent_count_++] = {cmd.kind, amend, cmd.instrument, cmd.client_order_id,
                            cmd.orig_client_order_id};
  }
  const OrderForm form = order_form(cmd.kind, amend);
  rate_.record(form.weight, now, form.counts_order);
  count_sent(cmd.kind, amend);
}

RestChannel* BinanceVenue::order_rest() noexcept {
  return order_rest_override_ != nullptr ? order_rest_override_ : rest_channel();
}

void BinanceVenue::send_command_rest(const OrderCommandView& cmd, const OrderShadow* replaced,
                                     bool amend, const CommandHead& head, int64_t now) noexcept {
  RestChannel* rest = order_rest();
  // Stopped REST refuses new orders and replaces but still carries cancels; a missing channel
  // refuses everything.
  if (rest == nullptr || (rest_stopped_ && cmd.kind != kOrderKindCancel)) {
    ++order_counters_.send_failures;
    ++status_.send_failures;
    local_refusal(cmd, static_cast<uint8_t>(RejectReason::VenueReject), "no order channel");
    return;
  }
  const uint64_t build_start = order_tsc();
  RestRequest request{};
  request.query.reset();
  bool built = false;
  if (cmd.instrument < InstrumentIndex::kMaxInstruments && symbols_ != nullptr) {
    const std::string_view symbol = symbols_->upper(cmd.instrument);
    QueryParams params;
    params.reset();
    // The steps run in order and the first that fails ends the chain, so an instrument without a
    // symbol is not signed. The timestamp is read now instead of being taken from the batch,
    // because a request that fell back from the WebSocket gets a signature of its own.
    built = !symbol.empty() &&
            order_params(params, cmd, replaced, symbol, venue_time(), config_.recv_window_ms,
                         signer_, true, amend) &&
            params.ok && params.encode_signed(signer_, request.query);
  }
  if (!built) {
    local_refusal(cmd, static_cast<uint8_t>(RejectReason::VenueReject), "encode failed");
    return;
  }
  const OrderForm form = order_form(cmd.kind, amend);
  request.path = form.path;
  bool queued = false;
  try {
    // The reply arrives long after cmd has gone, so it carries its own copy of the ids. The weak
    // pointer lets it notice that the venue has been destroyed, and it must be tested before
    // anything is reached through this.
    const RestOrderCapture capture{cmd.kind, cmd.instrument, cmd.client_order_id,
                                   cmd.orig_client_order_id, amend};
    auto reply = [this, alive = std::weak_ptr<int>(alive_),
                  capture](const net::HttpResponse& response) {
      if (alive.expired()) return;
      if (rest_reply_sink_) {
        rest_reply_sink_(capture, response);
      } else {
        wrap_rest_reply(capture, response);
      }
    };
    // Keeps the callback within the reply's inline storage, and so off the heap. A field added to
    // the capture that no longer fits stops the build.
    static_assert(RestChannel::Reply::fits_inline<decltype(reply)>);
    queued = request_signed(*rest, form.method, &signer_, this, request, order_key_header(),
                            std::move(reply));
  } catch (...) {
    queued = false;  // out of memory for the request: the same answer as a full queue
  }
  const uint64_t build_end = order_tsc();
  if (!queued) {
    ++order_counters_.send_failures;
    ++status_.send_failures;
    // For a new order or replace this also removes the shadow made in check_command; a cancel just
    // gets its failure event.
    local_refusal(cmd, static_cast<uint8_t>(RejectReason::TransportFull), "rest queue full");
    return;
  }
  note_stamp(head.origin_stamp, build_start, build_end, order_tsc());
  if (cmd.kind != kOrderKindCancel) marks_.note_rest(cmd.client_order_id);
  rate_.record(form.weight, now, form.counts_order);
  count_sent(cmd.kind, amend);
}

// ---- lost batch ----

void BinanceVenue::fail_unsent_batch(bool cut_in_flush) noexcept {
  for (uint32_t i = 0; i < sent_count_; ++i) {
    const SentRequest& s = sent_[i];
    // Take back what the send counted.
    if (s.kind == kOrderKindNew) {
      --order_counters_.new_sent;
      --status_.orders;
    } else if (s.kind == kOrderKindCancel) {
      --order_counters_.cancels_sent;
      --status_.cancels;
    } else {
      --order_counters_.replaces_sent;
      --status_.replaces;
      if (s.amend != 0) --order_counters_.amends_sent;
    }
    if (cut_in_flush) {
      // Part of the flush may have reached the venue: only it knows, whatever the kind.
      if (s.kind == kOrderKindCancel) {
        cancel_outcome_unknown(s.client_order_id, "order batch cut in its flush");
      } else {
        order_outcome_unknown(s.instrument, s.client_order_id, "order batch cut in its flush");
      }
      continue;
    }
    // Reached only when the batch was not written, so a definite failure can be reported. After a
    // cut flush the loop has already moved on, and order_outcome_unknown has counted the order's
    // failure itself.
    ++order_counters_.send_failures;
    ++status_.send_failures;
    if (s.kind == kOrderKindCancel) {
      // The order behind the cancel is still open, so no entry is erased, unlike the branch below.
      cancel_failure(s.instrument, s.client_order_id,
                     static_cast<uint8_t>(RejectReason::TransportFull), "order batch not written");
    } else {
      reject_order(s.instrument, s.client_order_id,
                   static_cast<uint8_t>(RejectReason::TransportFull), 0, "order batch not written");
      (void)erase_shadow(s.client_order_id);
    }
  }
  // Asked after the loop as well, so that a cut batch holding nothing but cancels also leads to a
  // round.
  if (cut_in_flush && sent_count_ > 0) order_reconcile();
  sent_count_ = 0;
}

}  // namespace quovix::venues::binance
