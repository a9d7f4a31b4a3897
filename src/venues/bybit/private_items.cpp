/*
 * Turns one order or execution item into at most one event in the frame's batch, and reads the
 * replies to operations. Items enter at read_private_item, which filters by category and execution
 * type, resolves symbol and client order id into a StreamOrderRef, and hands item and reference to
 * the reader for the topic. The readers share the PrivateFrameContext: skipped items show up in
 * its counters, and read_order_update reserves room, builds the event locally, copies it in and
 * commits, in that order. Operation replies take a separate path through parse_private_op_reply
 * and write no event.
 */
#include "venues/bybit/private_items.hpp"

#include <cstring>
#include <string_view>

#include "private_item_fields.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/reasons.hpp"
#include "quovix/venues/events/user_event_layout.hpp"
#include "quovix/venues/text/json_read.hpp"
#include "venues/bybit/exec_types.hpp"
#include "venues/bybit/replies.hpp"

namespace quovix::venues::bybit {
namespace {

namespace od = simdjson::ondemand;
using json::Got;
using item_detail::item_commit;
using item_detail::item_ms_to_ns;
using item_detail::item_optional_text;
using item_detail::item_reserve;
using item_detail::item_text40;
using item_detail::item_venue_ms;

enum class ItemOrderEvent : uint8_t { None, Ack, Reject, Canceled, Status };

// By length first: one comparison per item.
ItemOrderEvent item_event_of(std::string_view s) noexcept {
  // Each case label must equal the length of its literal, or that status can never match:
  // "PartiallyFilledCanceled" is 9 + 6 + 8 = 23 characters. "Filled" has 6, lands in the default
  // and gives None.
  switch (s.size()) {
    case 3:
      return s == "New" ? ItemOrderEvent::Ack : ItemOrderEvent::None;
    case 8:
      return s == "Rejected" ? ItemOrderEvent::Reject : ItemOrderEvent::None;
    case 9:
      return s == "Cancelled" ? ItemOrderEvent::Canceled : ItemOrderEvent::None;
    case 11:
      return s == "Deactivated" ? ItemOrderEvent::Status : ItemOrderEvent::None;
    case 23:
      return s == "PartiallyFilledCanceled" ? ItemOrderEvent::Canceled : ItemOrderEvent::None;
    default:
      return ItemOrderEvent::None;
  }
}

struct ItemRejectRow {
  std::string_view text;
  RejectReason reason;
};
constexpr ItemRejectRow kItemRejects[] = {
    {"EC_PostOnlyWillTakeLiquidity", RejectReason::PostOnlyWouldCross},
    {"EC_InvalidSymbolStatus", RejectReason::InstrumentDisabled},
    {"EC_DuplicatedClOrdID", RejectReason::DuplicateId},
    {"EC_OrigClOrdIDDoesNotExist", RejectReason::VenueUnknownOrder},
    {"EC_OrderNotExist", RejectReason::VenueUnknownOrder},
    {"EC_BySelfMatch", RejectReason::SelfTradePrevention},
    {"EC_StopBySelfMatch", RejectReason::SelfTradePrevention},
    {"EC_QtyCannotBeZero", RejectReason::InvalidLot},
    {"EC_EcInvalidQty", RejectReason::InvalidLot},
    {"EC_LimitOrderInvalidPrice", RejectReason::InvalidTick},
    {"EC_InvalidPriceScale", RejectReason::InvalidTick},
    {"EC_ReachRiskPriceLimit", RejectReason::PriceCollar},
    {"EC_ReachMarketPriceLimit", RejectReason::PriceCollar},
};

RejectReason item_reject_reason(std::string_view text) noexcept {
  for (const ItemRejectRow& row : kItemRejects) {
    if (row.text == text) return row.reason;
  }
  // An unlisted text is no error: the event carries this general reason, and read_order_update
  // still passes the venue's own text along with it.
  return RejectReason::VenueReject;
}

}  // namespace

ItemStatus read_private_item(PrivateFrameContext& ctx, od::object& item, bool execution) noexcept {
  std::string_view category;
  if (json::text(item, "category", category) != Got::Yes) return ItemStatus::Malformed;
  // Tested before the symbol is looked up, because a name such as BTCUSDT can exist in both spot
  // and linear, and an item of the other category could then resolve to this venue's instrument.
  if (category != category_text(ctx.category)) {
    ++ctx.counters.ignored;
    return ItemStatus::Consumed;
  }
  bool venue_made = false;
  if (execution) {
    std::string_view exec_type;
    if (json::text(item, "execType", exec_type) != Got::Yes) return ItemStatus::Malformed;
    // Funding leaves before the order members below are required, so it needs no orderId or side
    // here. On a spot venue the same type goes on to the fill_exec_type test instead.
    if (exec_type == "Funding" && ctx.category == BybitCategory::Linear) {
      return read_funding_execution(ctx, item);
    }
    if (!fill_exec_type(exec_type)) {
      ++ctx.counters.ignored;
      return ItemStatus::Consumed;
    }
    venue_made = exec_type != "Trade";
  }
  std::string_view symbol, order_id, link_id, side;
  // orderLinkId must be present as a string, but it need not be one of ours: item_order_ref
  // accepts a foreign one.
  if (json::text(item, "symbol", symbol) != Got::Yes ||
      json::text(item, "orderId", order_id) != Got::Yes ||
      json::text(item, "orderLinkId", link_id) != Got::Yes ||
      json::text(item, "side", side) != Got::Yes) {
    return ItemStatus::Malformed;
  }
  StreamOrderRef ref;
  // The item was already counted under unknown_symbol, so it is consumed and the rest of the frame
  // can still be read.
  if (!item_detail::item_order_ref(ctx, symbol, order_id, link_id, side, ref)) {
    return ItemStatus::Consumed;
  }
  return execution ? read_trade_execution(ctx, item, ref, venue_made)
                   : read_order_update(ctx, item, ref);
}

namespace item_detail {

// False for a symbol the venue does not trade, counted.
bool item_order_ref(PrivateFrameContext& ctx, std::string_view symbol, std::string_view order_id,
                    std::string_view link_id, std::string_view side, StreamOrderRef& ref) noexcept {
  const int32_t found = ctx.symbols.find(ctx.venue, symbol);
  if (found < 0) {
    ++ctx.counters.unknown_symbol;
    return false;
  }
  // The cast is valid only after the negative test above: -1 would become instrument 4294967295.
  ref.instrument = static_cast<uint32_t>(found);
  ref.venue_order_id = order_id;
  const ParsedClientOrderId id = parse_client_order_id(link_id);
  // A foreign id keeps client_order_id at its default 0 and the function still returns true,
  // because an execution is reported even for such an order. read_order_update tests for that 0
  // and drops the item.
  if (id.ok) {
    ref.client_order_id = id.id.get();
  } else {
    ++ctx.counters.foreign_orders;
  }
  ref.sell = side == "Sell" ? 1 : 0;
  return true;
}

}  // namespace item_detail

ItemStatus read_order_update(PrivateFrameContext& ctx, od::object& item,
                             const StreamOrderRef& ref) noexcept {
  std::string_view status, cumulative_text, reason_text;
  if (json::text(item, "orderStatus", status) != Got::Yes) return ItemStatus::Malformed;
  if (!item_optional_text(item, "cumExecQty", cumulative_text) ||
      !item_optional_text(item, "rejectReason", reason_text)) {
    return ItemStatus::Malformed;
  }
  int64_t venue_ms = 0;
  if (!item_venue_ms(ctx, item, "updatedTime", venue_ms)) return ItemStatus::Malformed;
  // Raised once every member has been read, so a malformed item is not counted here. An update
  // such as "Filled" raises this counter and then ignored as well.
  ++ctx.counters.order_updates;
  const ItemOrderEvent kind = item_event_of(status);
  // Another client's order (or one placed by hand): the engine has no order to move, and
  // only its executions concern the account.
  if (kind == ItemOrderEvent::None || ref.client_order_id == 0) {
    // Fills come from the execution topic only.
    ++ctx.counters.ignored;
    return ItemStatus::Consumed;
  }
  // Room is claimed before anything is built, so a full batch returns with no event bytes written.
  // The item has by then been counted in order_updates.
  uint8_t* out = item_reserve(ctx, kEventBytes);
  if (out == nullptr) return ItemStatus::BatchFull;
  const int64_t venue_ns = item_ms_to_ns(venue_ms);
  if (kind == ItemOrderEvent::Reject) {
    // The empty braces matter: the whole struct is copied into the batch, and the layout asks for
    // zero in every byte that is not named.
    RejectEvent ev{};
    ev.header = EventHeader{kEventBytes, EventType::OrderReject, kEventVersion, ctx.venue, 0,
                            ref.instrument};
    // kVenueTimeAt counts from the start of the event, while fields starts behind the header, so
    // the header's size is taken off to land on the same byte.
    std::memcpy(ev.fields + (kVenueTimeAt - sizeof ev.header), &venue_ns, sizeof venue_ns);
    ev.wall_ns = ctx.receive_ns;
    ev.tsc = ctx.receive_tsc;
    ev.client_order_id = ref.client_order_id;
    ev.reason = item_reject_reason(reason_text);
    item_text40(ev.text, ev.text_len, reason_text);
    std::memcpy(out, &ev, sizeof ev);
  } else {
    OrderEvent ev{};
    // None and Reject are gone by this point, so the last branch stands for Status alone, which
    // only "Deactivated" produces.
    const EventType type = kind == ItemOrderEvent::Ack        ? EventType::OrderAck
                           : kind == ItemOrderEvent::Canceled ? EventType::OrderCanceled
                                                              : EventType::OrderStatus;
    ev.header = EventHeader{kEventBytes, type, kEventVersion, ctx.venue, 0, ref.instrument};
    ev.venue_ns = venue_ns;
    ev.wall_ns = ctx.receive_ns;
    ev.tsc = ctx.receive_tsc;
    ev.client_order_id = ref.client_order_id;
    item_text40(ev.venue_order_id, ev.venue_order_id_len, ref.venue_order_id);
    // An ack has no cumulative quantity in its layout and leaves it at the initial value. For an
    // order of 1 canceled after 0.4 was filled, the event has to report the 0.4.
    if (kind != ItemOrderEvent::Ack) ev.cumulative = Qty::parse_or_zero(cumulative_text);
    std::memcpy(out, &ev, sizeof ev);
  }
  item_commit(ctx, kEventBytes);
  return ItemStatus::Consumed;
}

PrivateParseResult parse_private_op_reply(PrivateStreamCounters& counters, od::object& root,
                                          PrivateParseResult tmpl) noexcept {
  PrivateParseResult r = tmpl;
  // A broken document leaves the reader unusable: nothing after it is looked up.
  auto broken = [&r]() {
    // ret_msg may already be set when a later lookup fails, so the reply fields are all reset
    // rather than left half filled.
    r.status = kPrivateMalformed;
    r.op_kind = 0;
    r.success = 0;
    r.ret_msg = {};
    r.req_id = {};
    return r;
  };
  std::string_view op;
  Got g = json::text(root, "op", op);
  if (g == Got::Broken) return broken();
  if (g != Got::Yes) {
    ++counters.ignored;
    r.status = kPrivateNothing;
    return r;
  }
  bool success = false;
  bool flag = false;
  // The boolean "success" decides when it is present. Otherwise retCode does, and a reply with
  // neither counts as not successful.
  g = json::boolean(root, "success", flag);
  if (g == Got::Broken) return broken();
  if (g == Got::Yes) {
    success = flag;
  } else {
    int64_t code = 0;
    g = json::int64(root, "retCode", code);
    if (g == Got::Broken) return broken();
    success = g == Got::Yes && code == 0;
  }
  std::string_view text;
  g = json::text(root, "ret_msg", text);
  if (g == Got::Broken) return broken();
  if (g != Got::Yes) {
    g = json::text(root, "retMsg", text);
    if (g == Got::Broken) return broken();
  }
  // g holds the outcome of whichever spelling was looked up last, so one test covers both ret_msg
  // and retMsg.
  r.ret_msg = g == Got::Yes ? text : std::string_view{};
  std::string_view req_id;
  g = json::text(root, "req_id", req_id);
  if (g == Got::Broken) return broken();
  r.req_id = g == Got::Yes ? req_id : std::string_view{};
  ++counters.op_replies;
  r.op_kind = static_cast<uint8_t>(classify_op(op));
  // A ping is accepted whatever its success fields say, since a pong may carry none. A failed
  // operation of another kind gives kPrivateRefused with success 0.
  const bool accepted = success || r.op_kind == static_cast<uint8_t>(OpKind::Ping);
  r.status = accepted ? kPrivateNothing : kPrivateRefused;
  r.success = accepted ? 1 : 0;
  return r;
}

}  // namespace quovix::venues::bybit
