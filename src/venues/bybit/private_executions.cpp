/*
 * Turns Bybit executions into fill and funding events in the frame's batch. Two paths lead there:
 * read_trade_execution and read_funding_execution take a simdjson item, while read_execution_frame
 * scans a whole frame's text into an ExecutionFrame whose items read_execution_item then books one
 * at a time. Both paths end in item_trade_fill or item_funding, so an execution gives the same
 * event whichever way it was read. The scan itself writes no event, so a frame it refuses leaves
 * the batch as it was. An event belongs to the batch only once item_commit has run, after its
 * bytes are written.
 */
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "private_item_fields.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/fill_event.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/text.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "quovix/venues/text/json_flat.hpp"
#include "quovix/venues/text/json_read.hpp"
#include "venues/bybit/exec_types.hpp"
#include "venues/bybit/private_items.hpp"

namespace quovix::venues::bybit {
namespace {

namespace exec_json = venues::json;
namespace od = simdjson::ondemand;
using exec_json::Got;
using item_detail::item_ms_to_ns;
using item_detail::item_optional_text;
using item_detail::item_venue_ms;

// Which asset a non-zero fee is in. Without a fee currency a linear fee is in the quote
// (settle) asset; a spot fee is in what the order receives, which a maker's rebate
// turns round.
FeeAsset exec_fee_asset(const PrivateFrameContext& ctx, const Instrument& ins,
                        std::string_view currency, std::string_view rate, bool maker,
                        bool sell) noexcept {
  if (!currency.empty()) {
    if (iequals(currency, ins.quote_view())) return FeeAsset::Quote;
    if (iequals(currency, ins.base_view())) return FeeAsset::Base;
    return FeeAsset::Other;
  }
  if (ctx.category == BybitCategory::Linear) return FeeAsset::Quote;
  // A plain buy receives base, so its fee is in base. A maker buy with the rate "-0.0001" is a
  // rebate: receives_base becomes sell, which is false, and the fee is in quote.
  const bool rebate = maker && !rate.empty() && rate[0] == '-';
  const bool receives_base = rebate ? sell : !sell;
  return receives_base ? FeeAsset::Base : FeeAsset::Quote;
}

// Assigns out whether or not the text parses, so out means something only when the result is true.
bool exec_qty(std::string_view text, int64_t& out) noexcept {
  const DecimalResult r = parse_decimal(text);
  out = r.value();
  return r.has_value;
}

}  // namespace

// Gathers the item's texts and leaves the numbers to item_trade_fill. Each Malformed here comes
// before room is reserved, so a refused item leaves no trace in the batch. The optional texts fail
// only for a broken document; the others must be present as strings.
ItemStatus read_trade_execution(PrivateFrameContext& ctx, od::object& item,
                                const StreamOrderRef& ref, bool venue_made) noexcept {
  item_detail::TradeTexts t;
  if (!item_optional_text(item, "execFee", t.fee) ||
      !item_optional_text(item, "feeCurrency", t.currency) ||
      !item_optional_text(item, "feeRate", t.rate) ||
      exec_json::text(item, "execId", t.exec_id) != Got::Yes ||
      exec_json::text(item, "execPrice", t.price) != Got::Yes ||
      exec_json::text(item, "execQty", t.qty) != Got::Yes ||
      !item_venue_ms(ctx, item, "execTime", t.venue_ms)) {
    return ItemStatus::Malformed;
  }
  const Got m = exec_json::boolean(item, "isMaker", t.maker);
  if (!exec_json::optional(m)) return ItemStatus::Malformed;
  // Without a readable isMaker the fill is booked as taker.
  if (m != Got::Yes) t.maker = false;
  // Only a venue-made execution may come without its order's size; for the engine's own orders a
  // missing size refuses the item.
  if (venue_made) {
    if (!item_optional_text(item, "orderQty", t.order_qty) ||
        !item_optional_text(item, "leavesQty", t.leaves)) {
      return ItemStatus::Malformed;
    }
  } else if (exec_json::text(item, "orderQty", t.order_qty) != Got::Yes ||
             exec_json::text(item, "leavesQty", t.leaves) != Got::Yes) {
    return ItemStatus::Malformed;
  }
  item_detail::whole_when_unsized(t);
  return item_detail::item_trade_fill(ctx, ref, t);
}

namespace item_detail {

// An execution of "0.5" with neither size gets order_qty "0.5" and leaves "0", which
// item_trade_fill books as cumulative 0.5 and remaining 0. With just one of the two missing
// nothing is filled in, and both texts have to parse as they came.
void whole_when_unsized(TradeTexts& t) noexcept {
  // A venue-made execution without its order's size: the execution is all of it.
  if (t.order_qty.empty() && t.leaves.empty()) {
    t.order_qty = t.qty;
    t.leaves = "0";
  }
}

// Needs a ref already resolved to an instrument, since ref.instrument indexes the instrument table
// without a check here. All quantities are parsed before room is reserved, so Malformed never
// leaves a half-written event.
ItemStatus item_trade_fill(PrivateFrameContext& ctx, const StreamOrderRef& ref,
                           const TradeTexts& t) noexcept {
  const std::string_view fee_text = t.fee, currency = t.currency, rate = t.rate,
                         exec_id = t.exec_id;
  const int64_t venue_ms = t.venue_ms;
  const bool maker = t.maker;
  // The cumulative quantity is derived: an orderQty of 10 with a leavesQty of 4 gives 6, including
  // earlier fills and whatever this execution's own quantity is.
  int64_t price = 0, qty = 0, order_qty = 0, remaining = 0, cumulative = 0;
  // A quantity read as 0 would book the order as done and drop a working order.
  if (!exec_qty(t.price, price) || !exec_qty(t.qty, qty) || !exec_qty(t.order_qty, order_qty) ||
      !exec_qty(t.leaves, remaining) || __builtin_sub_overflow(order_qty, remaining, &cumulative)) {
    return ItemStatus::Malformed;
  }
  // Reserving only hands out the address; ctx.used moves in item_commit, so the two calls must use
  // the same size.
  uint8_t* out = item_detail::item_reserve(ctx, kFillEventBytes);
  if (out == nullptr) return ItemStatus::BatchFull;

  FillFields fill;
  fill.client_order_id = ClientOrderId{ref.client_order_id};
  fill.venue_order_id = ref.venue_order_id;
  fill.trade_id = exec_id;
  fill.price = price;
  fill.qty = qty;
  fill.cumulative = cumulative;
  fill.remaining = remaining;
  // A fee finer than 1e-8 rounds to the nearest unit rather than booking as no fee; an
  // unreadable one books 0 so that the fill itself is never lost.
  const DecimalResult fee = fee_text.empty() ? DecimalResult::of(0) : parse_decimal_rounded(fee_text);
  fill.fee = fee ? fee.value() : 0;
  fill.side = ref.sell;
  fill.liquidity = maker ? FillLiquidity::Maker : FillLiquidity::Taker;
  // A zero fee, whether absent, unreadable or truly 0, has no asset to work out, and fee_asset
  // keeps its default.
  if (fill.fee != 0) {
    const Instrument& ins = ctx.instruments.instruments[ref.instrument];
    fill.fee_asset = exec_fee_asset(ctx, ins, currency, rate, maker, ref.sell != 0);
  }
  const StreamStamp at{ctx.venue, ref.instrument, item_ms_to_ns(venue_ms), ctx.receive_ns,
                       ctx.receive_tsc};
  write_fill_event(out, at, fill);
  item_detail::item_commit(ctx, kFillEventBytes);
  ++ctx.counters.fills;
  return ItemStatus::Consumed;
}

}  // namespace item_detail

// Unlike for a trade, execFee is required here, because it is the funding amount itself.
ItemStatus read_funding_execution(PrivateFrameContext& ctx, od::object& item) noexcept {
  std::string_view symbol, exec_id, fee_text, currency;
  int64_t venue_ms = 0;
  if (exec_json::text(item, "symbol", symbol) != Got::Yes ||
      exec_json::text(item, "execId", exec_id) != Got::Yes ||
      exec_json::text(item, "execFee", fee_text) != Got::Yes ||
      !item_optional_text(item, "feeCurrency", currency) ||
      !item_venue_ms(ctx, item, "execTime", venue_ms)) {
    return ItemStatus::Malformed;
  }
  return item_detail::item_funding(ctx, symbol, exec_id, fee_text, currency, venue_ms);
}

namespace item_detail {

// The symbol is looked up before the fee is parsed, so an item for an unknown symbol is counted
// and consumed even when its amount is unreadable.
ItemStatus item_funding(PrivateFrameContext& ctx, std::string_view symbol,
                        std::string_view exec_id, std::string_view fee_text,
                        std::string_view currency, int64_t venue_ms) noexcept {
  const int32_t found = ctx.symbols.find(ctx.venue, symbol);
  if (found < 0) {
    ++ctx.counters.unknown_symbol;
    return ItemStatus::Consumed;
  }
  int64_t fee = 0;
  // A trade's unreadable fee books 0 to save the fill, but here the amount is the whole event, so
  // the item is refused.
  if (!exec_qty(fee_text, fee)) return ItemStatus::Malformed;
  uint8_t* out = item_detail::item_reserve(ctx, kEventBytes);
  if (out == nullptr) return ItemStatus::BatchFull;
  const Instrument& ins = ctx.instruments.instruments[found];
  FundingFields funding;
  // An execFee of 0.25 books -0.25, and one of -0.1 books 0.1 received.
  funding.amount = -fee;  // execFee is what the account paid
  funding.funding_id = exec_id;
  // The currency the item names wins; without one, inverse instruments settle in base and the
  // others in quote.
  funding.asset = !currency.empty() ? currency : ins.inverse() ? ins.base_view() : ins.quote_view();
  funding.time_ms = venue_ms;
  write_funding_event(out, VenueId{ctx.venue}, InstrumentId{static_cast<uint32_t>(found)}, funding,
                      false);
  // write_funding_event is not given the receive stamps, so they are put in by offset afterwards.
  // The offsets 40 and 48 must stay in step with the event's layout.
  std::memcpy(out + 40, &ctx.receive_ns, sizeof ctx.receive_ns);
  std::memcpy(out + 48, &ctx.receive_tsc, sizeof ctx.receive_tsc);
  item_detail::item_commit(ctx, kEventBytes);
  ++ctx.counters.fundings;
  return ItemStatus::Consumed;
}

}  // namespace item_detail

}  // namespace quovix::venues::bybit

namespace quovix::venues::bybit {
namespace {

namespace flat = venues::flat;

// Up to 8 bytes of a literal as a little-endian word, for compares with the key's bytes.
constexpr uint64_t exec_word(const char* s, std::size_t n) noexcept {
  // "side" gives 0x65646973: 's' (0x73) lands in the lowest byte, as a little-endian load of the
  // key puts it. Bytes past n stay 0, which is what exec_field_of's mask leaves in a short key.
  uint64_t v = 0;
  for (std::size_t i = 0; i < n && i < 8; ++i) v |= uint64_t{static_cast<uint8_t>(s[i])} << (8 * i);
  return v;
}
template <std::size_t N>
constexpr uint64_t exec_head(const char (&lit)[N]) noexcept {
  // N counts the literal's closing zero, hence N - 1.
  return exec_word(lit, N - 1);
}
template <std::size_t N>
constexpr uint64_t exec_tail(const char (&lit)[N]) noexcept {
  // Between 8 and 16 characters, the first eight and the last eight together cover the whole name.
  // For "execPrice" the tail is "xecPrice", overlapping the head by seven.
  static_assert(N - 1 >= 8 && N - 1 <= 16);
  return exec_word(lit + N - 1 - 8, 8);
}

// The field a key names, or kExecFields for one no reader takes. The key's first and last
// eight bytes are loaded once (the text's padding covers the loads) and compared as words.
[[gnu::always_inline]] inline ExecutionField exec_field_of(std::string_view k) noexcept {
  const std::size_t n = k.size();
  // Names outside these lengths match no field, so they leave before any load.
  if (n < 4 || n > 11) return kExecFields;
  uint64_t head = 0;
  std::memcpy(&head, k.data(), 8);
  // For n = 4 the mask keeps the low 32 bits and drops what follows the key in the text. At n = 8
  // the shift would be by 64, which is undefined, and no mask is needed.
  if (n < 8) head &= (uint64_t{1} << (8 * n)) - 1;
  uint64_t tail = 0;
  if (n >= 8) std::memcpy(&tail, k.data() + n - 8, 8);
  switch (n) {
    case 4:
      return head == exec_head("side") ? kExecSide : kExecFields;
    case 6:
      if (head == exec_head("symbol")) return kExecSymbol;
      return head == exec_head("execId") ? kExecId : kExecFields;
    case 7:
      if (head == exec_head("execFee")) return kExecFee;
      if (head == exec_head("execQty")) return kExecQty;
      if (head == exec_head("orderId")) return kExecOrderId;
      if (head == exec_head("feeRate")) return kExecFeeRate;
      return head == exec_head("isMaker") ? kExecIsMaker : kExecFields;
    // Up to eight characters the head is the whole key; the longer names below need the tail as
    // well.
    case 8:
      if (head == exec_head("category")) return kExecCategory;
      if (head == exec_head("execType")) return kExecType;
      if (head == exec_head("execTime")) return kExecTime;
      return head == exec_head("orderQty") ? kExecOrderQty : kExecFields;
    case 9:
      if (head == exec_head("execPrice") && tail == exec_tail("execPrice")) return kExecPrice;
      return head == exec_head("leavesQty") && tail == exec_tail("leavesQty") ? kExecLeavesQty
                                                                                : kExecFields;
    case 11:
      if (head == exec_head("orderLinkId") && tail == exec_tail("orderLinkId")) {
        return kExecOrderLinkId;
      }
      return head == exec_head("feeCurrency") && tail == exec_tail("feeCurrency")
                 ? kExecFeeCurrency
                 : kExecFields;
    default:
      return kExecFields;
  }
}

// Uses each field's value as a bit position, the same way exec_item fills item.present, so a set
// of fields can be tested with one mask.
constexpr uint32_t exec_bits(std::initializer_list<ExecutionField> fields) noexcept {
  uint32_t bits = 0;
  for (const ExecutionField f : fields) bits |= 1u << f;
  return bits;
}

// The members read_private_item looks up without a default, on the way the item takes.
bool exec_item_complete(const ExecutionItem& item, BybitCategory category) noexcept {
  constexpr uint32_t kFunding = exec_bits({kExecSymbol, kExecId, kExecFee});
  constexpr uint32_t kTrade =
      exec_bits({kExecSymbol, kExecOrderId, kExecOrderLinkId, kExecSide, kExecId, kExecPrice,
                 kExecQty, kExecOrderQty, kExecLeavesQty});
  constexpr uint32_t kVenueMade = exec_bits(
      {kExecSymbol, kExecOrderId, kExecOrderLinkId, kExecSide, kExecId, kExecPrice, kExecQty});
  if (!item.has(kExecCategory)) return false;
  // read_execution_item ignores an item of another category, so what else it lacks does not
  // matter.
  if (item.text(kExecCategory) != category_text(category)) return true;
  if (!item.has(kExecType)) return false;
  const std::string_view type = item.text(kExecType);
  if (type == "Funding" && category == BybitCategory::Linear) {
    return (item.present & kFunding) == kFunding;
  }
  if (type == "Trade") return (item.present & kTrade) == kTrade;
  // Types that are neither funding nor fills are ignored later and pass as they are. Fills other
  // than "Trade" may lack orderQty and leavesQty, which whole_when_unsized makes up.
  return !fill_exec_type(type) || (item.present & kVenueMade) == kVenueMade;
}

// One item from its opening brace: the position after its closing brace, or null.
const char* exec_item(const char* p, const char* end, ExecutionItem& item) noexcept {
  if (*p != '{') return nullptr;
  ++p;
  // Only the bits are cleared: at, len and maker may still hold an earlier item's values, so a
  // field counts only while its bit is set.
  item.present = 0;
  for (;;) {
    std::string_view k;
    p = flat::key(p, end, k);
    if (p == nullptr) return nullptr;
    const ExecutionField f = exec_field_of(k);
    if (f == kExecFields) {
      p = flat::skipped(p, end);
    } else {
      // Two copies of a key: which one the venue meant cannot be told.
      if (item.has(f)) return nullptr;
      item.present |= 1u << f;
      if (f == kExecIsMaker) {
        p = flat::boolean(p, item.maker);
      } else {
        std::string_view v;
        p = flat::text(p, end, v);
        // Just the pointer and length are kept, so the text they point into must outlive the item.
        item.at[f] = v.data();
        item.len[f] = static_cast<uint32_t>(v.size());
      }
    }
    bool at_end = false;
    // The value readers above are not checked one by one; a null from them has to come back from
    // flat::next as null.
    p = flat::next(p, end, at_end);
    if (p == nullptr || at_end) return p;
  }
}

// The "data" array from its opening bracket.
const char* exec_items(const char* p, const char* end, BybitCategory category,
                       ExecutionFrame& out) noexcept {
  if (*p != '[') return nullptr;
  ++p;
  out.count = 0;
  if (p < end && *p == ']') return p + 1;
  for (;;) {
    // A frame with more items than fit is refused whole, not cut short, so no execution is
    // silently dropped.
    if (out.count == kExecutionFrameItems) return nullptr;
    ExecutionItem& item = out.items[out.count];
    p = exec_item(p, end, item);
    // One broken or incomplete item refuses the whole frame. The count rises only after this test,
    // so it never includes a refused item.
    if (p == nullptr || p >= end || !exec_item_complete(item, category)) return nullptr;
    ++out.count;
    if (*p == ']') return p + 1;
    if (*p != ',') return nullptr;
    // After a comma exec_item insists on another '{', so a trailing comma before the bracket is
    // refused.
    ++p;
  }
}

}  // namespace

// Takes the members in any order in one pass, with a flag for each known one so that a second copy
// refuses the frame. On false, out may be partly filled and is not to be used.
bool read_execution_frame(const char* text, std::size_t len, BybitCategory category,
                          ExecutionFrame& out) noexcept {
  const char* end = text + len;
  if (len < 2 || *text != '{') return false;
  const char* p = text + 1;
  bool topic = false;
  bool created = false;
  bool data = false;
  // Stays 0 when the frame has no creationTime, which is not a reason to refuse it.
  out.creation_ms = 0;
  for (;;) {
    std::string_view k;
    p = flat::key(p, end, k);
    if (p == nullptr) return false;
    if (k == "topic") {
      std::string_view name;
      p = flat::text(p, end, name);
      if (topic || p == nullptr || (name != "execution" && name != "execution.spot")) return false;
      topic = true;
    } else if (k == "creationTime") {
      if (created) return false;
      p = flat::digits(p, out.creation_ms);
      created = true;
    } else if (k == "data") {
      if (data) return false;
      p = exec_items(p, end, category, out);
      data = true;
    } else {
      p = flat::skipped(p, end);
    }
    bool at_end = false;
    p = flat::next(p, end, at_end);
    if (p == nullptr) return false;
    // Both topic and data must have been seen, and the closing brace must be the text's last byte.
    if (at_end) return topic && data && p == end;
  }
}

// Expects an item that read_execution_frame accepted for this same category: exec_item_complete
// has tested there for the members this path needs, so they are used here without another check.
ItemStatus read_execution_item(PrivateFrameContext& ctx, const ExecutionItem& item) noexcept {
  if (item.text(kExecCategory) != category_text(ctx.category)) {
    ++ctx.counters.ignored;
    return ItemStatus::Consumed;
  }
  const std::string_view type = item.text(kExecType);
  // Funding is tested first because it has no order to resolve; outside linear it falls through to
  // the test for fill types.
  if (type == "Funding" && ctx.category == BybitCategory::Linear) {
    return item_detail::item_funding(ctx, item.text(kExecSymbol), item.text(kExecId),
                                     item.text(kExecFee), item.text(kExecFeeCurrency),
                                     item_detail::item_ms_of(ctx, item.text(kExecTime)));
  }
  if (!fill_exec_type(type)) {
    ++ctx.counters.ignored;
    return ItemStatus::Consumed;
  }
  StreamOrderRef ref;
  // When the order cannot be resolved the item ends here without an event, yet still counts as
  // consumed.
  if (!item_detail::item_order_ref(ctx, item.text(kExecSymbol), item.text(kExecOrderId),
                                   item.text(kExecOrderLinkId), item.text(kExecSide), ref)) {
    return ItemStatus::Consumed;
  }
  item_detail::TradeTexts t;
  t.fee = item.text(kExecFee);
  t.currency = item.text(kExecFeeCurrency);
  t.rate = item.text(kExecFeeRate);
  t.exec_id = item.text(kExecId);
  t.price = item.text(kExecPrice);
  t.qty = item.text(kExecQty);
  t.order_qty = item.text(kExecOrderQty);
  t.leaves = item.text(kExecLeavesQty);
  // A missing or unreadable execTime falls back on ctx.creation_ms, which is not set here, so the
  // caller must have filled it in before.
  t.venue_ms = item_detail::item_ms_of(ctx, item.text(kExecTime));
  // The bit is tested first because item.maker may be left over from an earlier item.
  t.maker = item.has(kExecIsMaker) && item.maker;
  item_detail::whole_when_unsized(t);
  return item_detail::item_trade_fill(ctx, ref, t);
}

}  // namespace quovix::venues::bybit
