#include <cstring>
#include <string_view>

#include "../binance/json_read.hpp"
#include "private_item_fields.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/events.hpp"
#include "quovix/core/fill_event.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/text.hpp"
#include "quovix/venues/bybit/private_items.hpp"
#include "quovix/venues/venue_events.hpp"

namespace quovix::venues::bybit {
namespace {

namespace exec_json = binance::json;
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
  const bool rebate = maker && !rate.empty() && rate[0] == '-';
  const bool receives_base = rebate ? sell : !sell;
  return receives_base ? FeeAsset::Base : FeeAsset::Quote;
}

bool exec_qty(std::string_view text, int64_t& out) noexcept {
  const DecimalResult r = parse_decimal(text);
  out = r.value();
  return r.has_value;
}

}  // namespace

ItemStatus read_trade_execution(PrivateFrameContext& ctx, od::object& item,
                                const StreamOrderRef& ref) noexcept {
  std::string_view fee_text, currency, rate, exec_id, price_text, qty_text, order_qty_text,
      leaves_text;
  int64_t venue_ms = 0;
  bool maker = false;
  if (!item_optional_text(item, "execFee", fee_text) ||
      !item_optional_text(item, "feeCurrency", currency) ||
      !item_optional_text(item, "feeRate", rate) ||
      exec_json::text(item, "execId", exec_id) != Got::Yes ||
      exec_json::text(item, "execPrice", price_text) != Got::Yes ||
      exec_json::text(item, "execQty", qty_text) != Got::Yes ||
      !item_venue_ms(ctx, item, "execTime", venue_ms)) {
    return ItemStatus::Malformed;
  }
  const Got m = exec_json::boolean(item, "isMaker", maker);
  if (!exec_json::optional(m)) return ItemStatus::Malformed;
  if (m != Got::Yes) maker = false;
  if (exec_json::text(item, "orderQty", order_qty_text) != Got::Yes ||
      exec_json::text(item, "leavesQty", leaves_text) != Got::Yes) {
    return ItemStatus::Malformed;
  }
  int64_t price = 0, qty = 0, order_qty = 0, remaining = 0, cumulative = 0;
  // A quantity read as 0 would book the order as done and drop a working order.
  if (!exec_qty(price_text, price) || !exec_qty(qty_text, qty) ||
      !exec_qty(order_qty_text, order_qty) || !exec_qty(leaves_text, remaining) ||
      __builtin_sub_overflow(order_qty, remaining, &cumulative)) {
    return ItemStatus::Malformed;
  }
  uint8_t* out = item_detail::item_reserve(ctx, kFillEventBytes);
  if (out == nullptr) return ItemStatus::BatchFull;

  FillEvent fill{};
  fill.header =
      EventHeader{kFillEventBytes, EventType::Fill, kEventVersion, ctx.venue, 0, ref.instrument};
  fill.venue_ns = item_ms_to_ns(venue_ms);
  fill.wall_ns = ctx.receive_ns;
  fill.tsc = ctx.receive_tsc;
  fill.client_order_id = ref.client_order_id;
  item_detail::item_text40(fill.venue_order_id, fill.venue_order_id_len, ref.venue_order_id);
  item_detail::item_text40(fill.execution_id, fill.execution_id_len, exec_id);
  fill.price = price;
  fill.qty = qty;
  fill.cumulative = cumulative;
  fill.remaining = remaining;
  // A fee finer than 1e-8 rounds to the nearest unit rather than booking as no fee; an
  // unreadable one books 0 so that the fill itself is never lost.
  const DecimalResult fee = fee_text.empty() ? DecimalResult::of(0) : parse_decimal_rounded(fee_text);
  fill.fee = fee ? fee.value() : 0;
  fill.side = ref.sell;
  fill.liquidity = static_cast<uint8_t>(maker ? FillLiquidity::Maker : FillLiquidity::Taker);
  if (fill.fee != 0) {
    const Instrument& ins = ctx.instruments.instruments[ref.instrument];
    fill.fee_asset =
        static_cast<uint8_t>(exec_fee_asset(ctx, ins, currency, rate, maker, ref.sell != 0));
  }
  std::memcpy(out, &fill, sizeof fill);
  item_detail::item_commit(ctx, kFillEventBytes);
  ++ctx.counters.fills;
  return ItemStatus::Consumed;
}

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
  const int32_t found = ctx.symbols.find(ctx.venue, symbol);
  if (found < 0) {
    ++ctx.counters.unknown_symbol;
    return ItemStatus::Consumed;
  }
  int64_t fee = 0;
  if (!exec_qty(fee_text, fee)) return ItemStatus::Malformed;
  uint8_t* out = item_detail::item_reserve(ctx, kEventBytes);
  if (out == nullptr) return ItemStatus::BatchFull;
  const Instrument& ins = ctx.instruments.instruments[found];
  FundingFields funding;
  funding.amount = -fee;  // execFee is what the account paid
  funding.funding_id = exec_id;
  funding.asset = !currency.empty() ? currency : ins.inverse() ? ins.base_view() : ins.quote_view();
  funding.time_ms = venue_ms;
  write_funding_event(out, VenueId{ctx.venue}, InstrumentId{static_cast<uint32_t>(found)}, funding,
                      false);
  std::memcpy(out + 40, &ctx.receive_ns, sizeof ctx.receive_ns);
  std::memcpy(out + 48, &ctx.receive_tsc, sizeof ctx.receive_tsc);
  item_detail::item_commit(ctx, kEventBytes);
  ++ctx.counters.fundings;
  return ItemStatus::Consumed;
}

}  // namespace quovix::venues::bybit
