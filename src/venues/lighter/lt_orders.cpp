// Order entry: the order ring (or the engine's batch) taken in corked batches of 64, each
// command admitted locally, mirrored in the order table, turned into the market's integers,
// signed as a create, modify or cancel transaction and handed to send_tx; every local
// refusal one engine event. The shadow steps the replies and the account stream share.
// Venue thread only; nothing here allocates.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "lt_links.hpp"
#include "lt_order_side.hpp"
#include "quovix/core/clock.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/events.hpp"
#include "quovix/venues/events/event_bytes.hpp"
#include "quovix/venues/links/order_wire.hpp"
#include "quovix/venues/orders/order_batch_steps.hpp"
#include "quovix/venues/orders/order_command.hpp"
#include "quovix/venues/orders/order_command_view.hpp"
#include "quovix/venues/orders/order_drain.hpp"

namespace quovix::venues::lighter {
namespace {

constexpr int64_t kLoNsPerMs = 1'000'000;
constexpr int64_t kLoMsPerS = 1000;
// These four are the engine's own numbers. Market and IOC are both 1 but belong to different
// fields: kLoPostOnly and kLoMarket are compared with Command::order_type, kLoIoc and kLoFok with
// Command::time_in_force.
constexpr uint8_t kLoPostOnly = 2;
constexpr uint8_t kLoMarket = 1;
constexpr uint8_t kLoIoc = 1;
constexpr uint8_t kLoFok = 2;
// The venue's TimeInForce: 0 immediate or cancel, 1 good till OrderExpiry, 2 post-only.
constexpr uint8_t kLoVenueIoc = 0;
// The engine's 1 means IOC while the venue's 1 means good till expiry, so new_order maps the value
// and must not copy it across.
constexpr uint8_t kLoVenueGtt = 1;
constexpr uint8_t kLoVenuePostOnly = 2;

uint64_t order_tsc() noexcept { return order_stamp_tsc(); }

// The venue order index as the events carry it: empty while unknown (0).
struct IndexText {
  // The longest int64 text is 20 characters with its sign, so to_chars cannot run out of room and
  // its error code is not looked at. Only the first size bytes are ever written; there is no
  // terminator.
  char data[24];
  std::size_t size = 0;
  explicit IndexText(int64_t index) noexcept {
    if (index == 0) return;
    size = static_cast<std::size_t>(std::to_chars(data, data + sizeof data, index).ptr - data);
  }
  std::string_view view() const noexcept { return {data, size}; }
};

// Fills only the header. The bytes are copied in because e may be a plain byte array with no
// alignment promised; the time fields are left to lo_stamp.
void lo_header(uint8_t* e, EventType type, uint8_t venue, uint32_t instrument) noexcept {
  const EventHeader h{kEventBytes, type, kEventVersion, venue, 0, instrument};
  std::memcpy(e, &h, sizeof h);
}

// Called as the last step before post_event, so both clocks tell when the event was posted and not
// when its cause arrived.
void lo_stamp(uint8_t* e) noexcept {
  event_store<int64_t>(e, offsetof(Event, wall_ns), wall_clock_ns());
  event_store<uint64_t>(e, offsetof(Event, tsc), order_tsc());
}

}  // namespace

// Allocates up front what order entry uses later: the reader, and room for kLtRoundTrips samples,
// so that round_trips_ms can grow to that size without reallocating on the order path.
void LighterVenue::OrderSide::on_construct(LighterVenue& v) {
  OrderSide& side = v.order_side();
  side.reader = std::make_unique<MessageReader>(v.config_.account_index, kTradeReaderBytes);
  side.round_trips_ms.reserve(kLtRoundTrips);
}

void LighterVenue::OrderSide::stage_status(LighterVenue& v) noexcept {
  const OrderSide& side = v.order_side();
  const Counters& c = side.counters;
  v.status_.orders = static_cast<int64_t>(c.creates_sent);
  v.status_.cancels = static_cast<int64_t>(c.cancels_sent);
  v.status_.replaces = static_cast<int64_t>(c.modifies_sent);
  // The sum is of running totals and is added to send_failures, while the neighbouring fields are
  // overwritten. The staged field must therefore start afresh before each call, or the same
  // failures would be counted again.
  uint64_t failures = c.frames_unwritten;
  if (v.links_) failures += v.links_->trade_send_failures;
  v.status_.send_failures += static_cast<int64_t>(failures);
  v.status_.refused = static_cast<int64_t>(side.table_latch.refused);
  // 2 while the trade connection can take orders, 1 while trade_link_ is 1 without being up, 0
  // otherwise.
  v.status_.order_state = v.trade_up() ? 2 : v.trade_link_ == 1 ? 1 : 0;
  c.rate_refused.copy_to(v.status_);
}

// ---- batches ----

void LighterVenue::drain_commands() {
  // The limit handed over is also the length of OrderSide::batch. Each command sends at most one
  // transaction, so the records of one batch fit the array; a larger limit here would need a
  // larger array.
  drain_side_orders(*this, order_side(), order_ring_, config_.name, kLtOrderBatch);
}

void LighterVenue::send_commands(const OrderCommand* const* commands, uint32_t count) {
  send_side_orders(*this, order_side(), commands, count, kLtOrderBatch);
}

// Clearing the count and send_broke first keeps a failure in this batch from rolling back records
// of the one before.
void LighterVenue::OrderSide::begin_batch(LighterVenue& v) noexcept {
  OrderSide& side = v.order_side();
  side.batch_count = 0;
  side.send_broke = false;
  side.in_batch = true;
  open_order_batch(v.trade_wire_, v.latency_);
}

// Turns one ring record into a Command and enters it at once. The Command borrows the text of
// venue_order_id, so it must be used up before this function returns and must not be stored.
void LighterVenue::OrderSide::take_message(LighterVenue& v, const uint8_t* message) noexcept {
  OrderCommandView view;
  switch (read_ring_command(message, v.config_.name, view)) {
    case RingCommand::Reconcile:
      v.ask_reconcile();
      return;
    case RingCommand::Skip:
      ++v.order_side().counters.skipped;
      return;
    case RingCommand::Order:
      break;
  }
  Command cmd;
  cmd.kind = view.kind;
  cmd.instrument = view.instrument;
  cmd.client_order_id = view.client_order_id;
  cmd.replaced_client_order_id = view.kind == kEntryReplace ? view.orig_client_order_id : 0;
  cmd.venue_order_id = view.venue_order_id;
  cmd.side = view.side;
  cmd.order_type = view.order_type;
  cmd.time_in_force = view.time_in_force;
  cmd.reduce_only = view.reduce_only != 0 ? 1 : 0;
  cmd.price = view.price;
  cmd.quantity = view.qty;
  cmd.engine_stamp = reinterpret_cast<const CommandHead*>(message)->origin_stamp;
  // The mark is set before the command is entered: a refusal inside enter_order settles it, and
  // new_order and replace copy marks_.last_sequence into the shadow they store. Cancels carry no
  // mark.
  if (cmd.kind != kEntryCancel) v.marks_.note_sent(cmd.client_order_id, v.monotonic_ns());
  enter_order(v, cmd);
}

// Closes the corked write and, if it failed, undoes what each recorded transaction left behind:
// its pending slot, its sent count, and then either a refusal or an open outcome. Transactions
// that went over REST are not in the records and are untouched.
void LighterVenue::OrderSide::end_batch(LighterVenue& v) noexcept {
  OrderSide& side = v.order_side();
  uint8_t outcome = kBatchWritten;
  if (side.batch_count == 0) {
    // Nothing went on the trade connection: the batch's REST sends keep their stamps.
    if (v.trade_wire_ != nullptr) (void)v.trade_wire_->uncork();
    v.latency_.book_batch(order_tsc());
  } else {
    outcome = close_order_batch(v.trade_wire_, side.send_broke, v.latency_, order_tsc);
  }
  side.in_batch = false;
  if (outcome == kBatchWritten) {
    side.batch_count = 0;
    return;
  }
  ++side.counters.failed_batches;
  ++side.counters.frames_unwritten;
  // The count is taken aside and cleared before the loop, so the steps called from it already see
  // an empty batch.
  const uint32_t n = side.batch_count;
  side.batch_count = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const BatchRecord& r = side.batch[i];
    Pending& slot = v.pending_slot(r.request_id);
    // A slot is found from the request id but may by now hold another request; it is cleared only
    // while it still belongs to this one.
    if (slot.request_id == r.request_id) slot = Pending{};
    // The command was counted as sent when its frame was accepted into the batch, before the
    // flush. A failed batch of two creates and one cancel takes creates_sent down by 2 and
    // cancels_sent by 1. The test for zero keeps the unsigned counter from wrapping.
    uint64_t& sent = r.entry.kind == kEntryNew      ? side.counters.creates_sent
                     : r.entry.kind == kEntryCancel ? side.counters.cancels_sent
                                                    : side.counters.modifies_sent;
    if (sent > 0) --sent;
    // Cut while flushing, the venue may hold what went out, a cancel too: a reconcile
    // tells, not a reject.
    if (outcome == kBatchCutInFlush) {
      outcome_unknown(v, r.entry, "order batch cut in its flush");
    } else {
      v.fail_unsent(r.entry, "order batch not written");
    }
  }
}

// ---- one command ----

const MarketSlot* LighterVenue::OrderSide::market_of(const LighterVenue& v,
                                                     uint32_t instrument) noexcept {
  // market() wraps at 256: an id past the table must not read another instrument's market.
  if (instrument >= kLtInstruments) return nullptr;
  const MarketSlot& m = v.market(instrument);
  return m.known != 0 ? &m : nullptr;
}

// Runs the checks that need no table or signature first; each failing one posts a single refusal
// and returns. Cancels are let through a fatal venue and a spent volume quota so that resting
// orders can still be pulled, but dry-run, a missing key, an unknown nonce and the rate limit stop
// them too.
void LighterVenue::OrderSide::enter_order(LighterVenue& v, const Command& cmd) noexcept {
  OrderSide& side = v.order_side();
  const bool is_cancel = cmd.kind == kEntryCancel;
  // Counted before any check, so refused commands are included.
  if (!is_cancel) ++side.counters.commands;
  const LighterVenueConfig& c = v.config_;
  if (c.dry_run) {
    refuse_command(v, cmd, RejectReason::VenueKilled, "dry-run: orders disabled");
    return;
  }
  if (v.fatal_ != 0 && !is_cancel) {
    refuse_command(v, cmd, RejectReason::VenueKilled, "venue fatal");
    return;
  }
  if (!v.signer_.has_key() || c.account_index < 0 || c.api_key_index < 0) {
    refuse_command(v, cmd, RejectReason::VenueReject, "no API key");
    return;
  }
  // A negative nonce means unknown. Asking here refuses the command before a shadow is stored;
  // make_tx_header can still fail later, and its callers handle that again.
  if (v.next_nonce() < 0) {
    refuse_command(v, cmd, RejectReason::VenueReject, "the API key's nonce is unknown");
    return;
  }
  // Only a new order is tested: replace never reads the command's time in force, since the
  // replacement keeps the one in the original's shadow.
  if (cmd.kind == kEntryNew && cmd.time_in_force == kLoFok) {
    refuse_command(v, cmd, RejectReason::VenueReject, "FOK is not supported (use IOC)");
    return;
  }
  if (cmd.kind == kEntryReplace && !c.supports_replace) {
    refuse_command(v, cmd, RejectReason::VenueReject, "replace not enabled (supports_replace)");
    return;
  }
  const int64_t now = v.monotonic_ns();
  // This asks for room only for the decision; the transaction is recorded by rate_.record with the
  // same now, after send_tx has taken it.
  const RateAdmission admitted = v.rate_.admit(1, now, !is_cancel, 1.0);
  if (admitted.status != 0) {
    side.counters.rate_refused.add(admitted.status, admitted.interval);
    ++side.counters.rate_refusals;
    const std::string_view text = rate_refusal_text(admitted.status, admitted.interval);
    refuse_command(v, cmd, RejectReason::VenueRateLimit, text.empty() ? "local rate limit" : text);
    return;
  }
  // A negative quota skips the check. The reserve itself is already out of bounds: with
  // quota_reserve 10, a quota of 10 is refused and 11 passes.
  if (!is_cancel && v.volume_quota_ >= 0 && v.volume_quota_ <= c.quota_reserve) {
    ++side.counters.quota_refused;
    refuse_command(v, cmd, RejectReason::VenueRateLimit, "local rate limit: volume quota");
    return;
  }
  if (cmd.kind == kEntryNew) {
    new_order(v, cmd, now);
  } else if (cmd.kind == kEntryReplace) {
    replace(v, cmd, now);
  } else {
    cancel(v, cmd, now);
  }
}

// For refusals made before anything was sent, hence venue code 0 and no flags: the outcome is not
// in doubt.
void LighterVenue::OrderSide::refuse_command(LighterVenue& v, const Command& cmd,
                                             RejectReason reason, std::string_view text) noexcept {
  // A cancel has no mark; a reject settles the command's own.
  post_refusal(v, cmd.kind == kEntryCancel, cmd.instrument, cmd.client_order_id, reason, 0, text);
}

// Stores the shadow before signing and sending, so that an answer finds the order in the table.
// From the put onwards every failing path has to remove it again, either through erase_shadow here
// or through fail_unsent.
void LighterVenue::OrderSide::new_order(LighterVenue& v, const Command& cmd, int64_t now) noexcept {
  OrderSide& side = v.order_side();
  const MarketSlot* m = market_of(v, cmd.instrument);
  if (m == nullptr) {
    refuse_command(v, cmd, RejectReason::InvalidLot, "no market for the instrument");
    return;
  }
  // Zero is refused along with ids above 2^48 - 1, under the same text. The limit also makes the
  // cast to int64_t below lossless.
  if (cmd.client_order_id == 0 || cmd.client_order_id > kLtMaxClientOrderIndex) {
    refuse_command(v, cmd, RejectReason::VenueReject, "client order id beyond 48 bits");
    return;
  }
  const bool is_ask = cmd.side == 1;
  MarketAmounts amounts;
  if (!to_market_amounts(cmd.price, cmd.quantity, is_ask, m->size_decimals, m->price_decimals,
                         amounts)) {
    refuse_command(v, cmd, RejectReason::InvalidLot, "no price or size for the venue");
    return;
  }
  const int64_t wall_ms = v.wall_ms();
  CreateOrderTx t;
  t.market_index = static_cast<int16_t>(m->market_index);
  t.client_order_index = static_cast<int64_t>(cmd.client_order_id);
  t.base_amount = amounts.base_amount;
  t.price = amounts.price;
  t.is_ask = is_ask ? 1 : 0;
  t.type = 0;  // a market command is a limit at its price, immediate or cancel
  t.reduce_only = cmd.reduce_only;
  t.trigger_price = 0;
  // The order of the tests decides: post-only wins even if the command also says IOC, and a market
  // command becomes immediate or cancel whatever its time in force. What remains rests until its
  // expiry; with order_expiry_s at 3600 that is wall_ms + 3,600,000.
  if (cmd.order_type == kLoPostOnly) {
    t.time_in_force = kLoVenuePostOnly;
    t.order_expiry = wall_ms + v.config_.order_expiry_s * kLoMsPerS;
  } else if (cmd.order_type == kLoMarket || cmd.time_in_force == kLoIoc) {
    t.time_in_force = kLoVenueIoc;
    t.order_expiry = 0;
  } else {
    t.time_in_force = kLoVenueGtt;
    t.order_expiry = wall_ms + v.config_.order_expiry_s * kLoMsPerS;
  }
  OrderShadow s;
  s.key = cmd.client_order_id;
  s.instrument = cmd.instrument;
  s.is_ask = t.is_ask;
  s.order_type = cmd.order_type;
  s.time_in_force = cmd.time_in_force;
  s.client_order_index = t.client_order_index;
  s.send_seq = v.marks_.last_sequence;
  s.sent_at = wall_ms * kLoNsPerMs;
  // The converted quantity is mirrored, not cmd.quantity, so the shadow matches what the
  // transaction carries.
  s.quantity = amounts.quantity;
  // A null result means the table is full. The put comes before signing, so such an order costs no
  // signature.
  if (v.shadows_.put(s) == nullptr) {
    warn_order_table_full(side.table_latch, v.config_.name, v.shadows_.size());
    refuse_command(v, cmd, RejectReason::OrderTableFull, "order table full");
    return;
  }
  const uint64_t start = order_tsc();
  TxHeader h;
  if (!v.make_tx_header(h)) {
    v.erase_shadow(cmd.client_order_id);
    refuse_command(v, cmd, RejectReason::VenueReject, "the API key's nonce is unknown");
    return;
  }
  LighterSignature sig;
  // The signature covers the chain id, the header and the transaction. Neither h nor t may change
  // between here and write_tx_info, or the text sent would not match what was signed.
  if (!v.signer_.schnorr_sign(tx_message(tx_digest(v.config_.chain_id, h, t), h), sig)) {
    v.erase_shadow(cmd.client_order_id);
    refuse_command(v, cmd, RejectReason::VenueReject, "signing failed");
    return;
  }
  const std::string_view info = write_tx_info(side.tx_info, h, t, sig);
  const uint64_t built = order_tsc();
  const Entry entry{kEntryNew, cmd.instrument, cmd.client_order_id, 0, h.nonce, 1};
  // info lies in the one tx_info buffer that the next transaction overwrites. Empty text means it
  // could not be written and is treated like a failed send.
  if (info.empty() || !send_tx(v, kTxCreateOrder, info, entry)) {
    v.fail_unsent(entry, "not sent");
    return;
  }
  v.latency_.note(cmd.engine_stamp, start, built, order_tsc());
  v.rate_.record(1, now, true);
  ++side.counters.creates_sent;
}

// Sends a modify and stores a second shadow under the new id, while the original's stays. The
// instrument and side come from the original, not from the command.
void LighterVenue::OrderSide::replace(LighterVenue& v, const Command& cmd, int64_t now) noexcept {
  OrderSide& side = v.order_side();
  const OrderShadow* found = v.shadows_.find(cmd.replaced_client_order_id);
  if (found == nullptr) {
    refuse_command(v, cmd, RejectReason::UnknownOrder, "modify: original unknown");
    return;
  }
  // A copy: the insert below may move the original's slot.
  const OrderShadow old = *found;
  const MarketSlot* m = market_of(v, old.instrument);
  if (m == nullptr) {
    refuse_command(v, cmd, RejectReason::InvalidLot, "no market for the instrument");
    return;
  }
  MarketAmounts amounts;
  if (!to_market_amounts(cmd.price, cmd.quantity, old.is_ask != 0, m->size_decimals,
                         m->price_decimals, amounts)) {
    refuse_command(v, cmd, RejectReason::InvalidLot, "no price or size for the venue");
    return;
  }
  ModifyOrderTx t;
  t.market_index = static_cast<int16_t>(m->market_index);
  // The index stays that of the first order through a chain of replaces: 100 replaced by 101 and
  // then by 102 gives shadows 101 and 102 that both hold index 100, and both modifies name 100.
  t.index = old.client_order_index;  // the venue still names the order so
  t.base_amount = amounts.base_amount;
  t.price = amounts.price;
  t.trigger_price = 0;
  OrderShadow s = old;
  s.key = cmd.client_order_id;
  s.send_seq = v.marks_.last_sequence;
  s.sent_at = v.wall_ms() * kLoNsPerMs;
  s.quantity = amounts.quantity;
  // The copied acknowledgement belongs to the old id; the new one must earn its own.
  s.acked = 0;
  s.ack_silences = 0;
  if (v.shadows_.put(s) == nullptr) {
    warn_order_table_full(side.table_latch, v.config_.name, v.shadows_.size());
    refuse_command(v, cmd, RejectReason::OrderTableFull, "order table full");
    return;
  }
  const uint64_t start = order_tsc();
  TxHeader h;
  LighterSignature sig;
  // A failure here removes just the new id with a plain erase. erase_shadow would also drop the
  // alias of client_order_index, which the original order still relies on.
  if (!v.make_tx_header(h)) {
    (void)v.shadows_.erase(cmd.client_order_id);
    refuse_command(v, cmd, RejectReason::VenueReject, "the API key's nonce is unknown");
    return;
  }
  if (!v.signer_.schnorr_sign(tx_message(tx_digest(v.config_.chain_id, h, t), h), sig)) {
    (void)v.shadows_.erase(cmd.client_order_id);
    refuse_command(v, cmd, RejectReason::VenueReject, "signing failed");
    return;
  }
  const std::string_view info = write_tx_info(side.tx_info, h, t, sig);
  const uint64_t built = order_tsc();
  const Entry entry{
      kEntryReplace, old.instrument, cmd.client_order_id, cmd.replaced_client_order_id, h.nonce, 1};
  if (info.empty() || !send_tx(v, kTxModifyOrder, info, entry)) {
    v.fail_unsent(entry, "not sent");
    return;
  }
  v.latency_.note(cmd.engine_stamp, start, built, order_tsc());
  v.rate_.record(1, now, true);
  ++side.counters.modifies_sent;
}

// Works with or without a shadow and never changes one: a cancel that fails says nothing about the
// order, which may still rest.
void LighterVenue::OrderSide::cancel(LighterVenue& v, const Command& cmd, int64_t now) noexcept {
  OrderSide& side = v.order_side();
  const OrderShadow* shadow = v.shadows_.find(cmd.client_order_id);
  const uint32_t instrument = shadow != nullptr ? shadow->instrument : cmd.instrument;
  const MarketSlot* m = market_of(v, instrument);
  if (m == nullptr) {
    refuse_command(v, cmd, RejectReason::UnknownOrder, "cancel: no market for the instrument");
    return;
  }
  CancelOrderTx t;
  t.market_index = static_cast<int16_t>(m->market_index);
  if (shadow != nullptr) {
    t.index = shadow->client_order_index;
  } else {
    // Without a shadow the engine's venue order id is used if it parses, as "5512" gives 5512;
    // otherwise the client order id serves as the index.
    const DecimalResult parsed = parse_int(cmd.venue_order_id);
    t.index = parsed ? parsed.value() : static_cast<int64_t>(cmd.client_order_id);
  }
  TxHeader h;
  LighterSignature sig;
  if (!v.make_tx_header(h)) {
    refuse_command(v, cmd, RejectReason::VenueReject, "the API key's nonce is unknown");
    return;
  }
  if (!v.signer_.schnorr_sign(tx_message(tx_digest(v.config_.chain_id, h, t), h), sig)) {
    refuse_command(v, cmd, RejectReason::VenueReject, "signing failed");
    return;
  }
  const std::string_view info = write_tx_info(side.tx_info, h, t, sig);
  // Carries the instrument resolved above, so a later reject names the shadow's instrument even if
  // the command gave another.
  const Entry entry{kEntryCancel, instrument, cmd.client_order_id, 0, h.nonce, 0};
  if (info.empty() || !send_tx(v, kTxCancelOrder, info, entry)) {
    v.fail_unsent(entry, "not sent");
    return;
  }
  v.rate_.record(1, now, false);
  ++side.counters.cancels_sent;
}

// ---- events ----

void LighterVenue::OrderSide::post_refusal(LighterVenue& v, bool is_cancel, uint32_t instrument,
                                           uint64_t client_order_id, RejectReason reason,
                                           int64_t code, std::string_view text,
                                           uint8_t flags) noexcept {
  RejectEvent e{};
  auto* p = reinterpret_cast<uint8_t*>(&e);
  lo_header(p, is_cancel ? EventType::CancelReject : EventType::OrderReject, v.venue_id_.get(),
            instrument);
  e.client_order_id = client_order_id;
  e.reason = reason;
  e.flags = flags;
  e.venue_code = static_cast<int32_t>(code);
  // Longer text is cut to the event's field; text_len gives the length.
  const std::size_t n = text.size() < kRejectTextMax ? text.size() : kRejectTextMax;
  std::memcpy(e.text, text.data(), n);
  e.text_len = static_cast<uint8_t>(n);
  lo_stamp(p);
  (void)v.post_event(p, sizeof e);
}

void LighterVenue::OrderSide::post_ack(LighterVenue& v, uint32_t instrument,
                                       uint64_t client_order_id, int64_t venue_order_index,
                                       bool amend, int64_t venue_ns) noexcept {
  uint8_t e[kEventBytes] = {};
  lo_header(e, EventType::OrderAck, v.venue_id_.get(), instrument);
  event_store<uint64_t>(e, kAckClientIdAt, client_order_id);
  const IndexText text(venue_order_index);
  std::memcpy(e + kAckVenueIdAt, text.data, text.size);
  e[kAckVenueIdLenAt] = static_cast<uint8_t>(text.size);
  e[kAckAmendAt] = amend ? 1 : 0;
  event_store<int64_t>(e, kVenueTimeAt, venue_ns);
  lo_stamp(e);
  (void)v.post_event(e, sizeof e);
}

// Both end types share the acknowledgement's offsets for the ids. An index of 0 leaves the venue
// id empty with length 0, and filled is the venue's total for the order.
void LighterVenue::OrderSide::post_end(LighterVenue& v, uint8_t type, uint32_t instrument,
                                       uint64_t client_order_id, int64_t venue_order_index,
                                       int64_t filled, int64_t venue_ns) noexcept {
  uint8_t e[kEventBytes] = {};
  lo_header(e, static_cast<EventType>(type), v.venue_id_.get(), instrument);
  event_store<uint64_t>(e, kAckClientIdAt, client_order_id);
  const IndexText text(venue_order_index);
  std::memcpy(e + kAckVenueIdAt, text.data, text.size);
  e[kAckVenueIdLenAt] = static_cast<uint8_t>(text.size);
  event_store<int64_t>(e, kCanceledLateQtyAt, filled);
  event_store<int64_t>(e, kVenueTimeAt, venue_ns);
  lo_stamp(e);
  (void)v.post_event(e, sizeof e);
}

// ---- the shadow steps ----

void LighterVenue::ack_shadow(uint64_t client_order_id, OrderShadow& shadow,
                              int64_t venue_time_ns) noexcept {
  // The shadow's venue_order_index must be set before this call, because the event copies it.
  shadow.acked = 1;
  shadow.ack_silences = 1;
  // The event settles the command's mark.
  OrderSide::post_ack(*this, shadow.instrument, client_order_id, shadow.venue_order_index, false,
                      venue_time_ns);
}

// Does nothing while the order is live. Otherwise it posts one closing event and erases the
// shadow, so the reference passed in must not be used after the call.
void LighterVenue::finish_order(uint64_t client_order_id, OrderShadow& shadow) noexcept {
  if (shadow.end_state == kEndLive) return;
  // Microseconds to nanoseconds: 1,500,000 becomes 1,500,000,000. An unknown time stays 0.
  const int64_t end_ns = shadow.venue_end_time_us > 0 ? shadow.venue_end_time_us * 1000 : 0;
  switch (shadow.end_state) {
    case kEndCanceled:
      OrderSide::post_end(*this, static_cast<uint8_t>(EventType::OrderCanceled), shadow.instrument,
                          client_order_id, shadow.venue_order_index, shadow.venue_filled_at_end,
                          end_ns);
      break;
    case kEndByVenue:
      OrderSide::post_end(*this, static_cast<uint8_t>(EventType::OrderStatus), shadow.instrument,
                          client_order_id, shadow.venue_order_index, shadow.venue_filled_at_end,
                          end_ns);
      break;
    // Every other end state is reported as a reject with the reason kept in the shadow.
    default:
      OrderSide::post_refusal(*this, false, shadow.instrument, client_order_id,
                              static_cast<RejectReason>(shadow.end_reason), 0,
                              "ended by the venue");
      break;
  }
  // The event settled the order's mark.
  erase_shadow(client_order_id);
}

void LighterVenue::erase_shadow(uint64_t client_order_id) noexcept {
  const OrderShadow* s = shadows_.find(client_order_id);
  if (s == nullptr) return;
  // A key that differs from the index marks an order born of a replace, such as key 101 with index
  // 100, whose alias goes too. This has to come before the erase, since s points into the table.
  if (s->client_order_index != static_cast<int64_t>(client_order_id)) {
    (void)aliases_.erase(static_cast<uint64_t>(s->client_order_index));
  }
  (void)shadows_.erase(client_order_id);
}

// For a transaction that did not go out. A cancel only gets its reject and the order's shadow
// stays; a new order loses its shadow after the event.
void LighterVenue::fail_unsent(const Entry& entry, std::string_view text) noexcept {
  if (entry.kind == kEntryCancel) {
    OrderSide::post_refusal(*this, true, entry.instrument, entry.client_order_id,
                            RejectReason::TransportFull, 0, text);
    return;
  }
  OrderSide::post_refusal(*this, false, entry.instrument, entry.client_order_id,
                          RejectReason::TransportFull, 0, text);
  if (entry.kind == kEntryNew) {
    erase_shadow(entry.client_order_id);
  } else {
    // The replaced order's shadow (and its alias) stays: it still rests at the venue.
    (void)shadows_.erase(entry.client_order_id);
  }
}

}  // namespace quovix::venues::lighter
