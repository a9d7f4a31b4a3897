#include "venues/deribit/user_trades.hpp"

#include <atomic>
#include <cstring>

#include "private_json.hpp"
#include "quovix/config/instrument_table.hpp"
#include "quovix/core/fill_event.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/instrument.hpp"
#include "quovix/core/instrument_index.hpp"
#include "quovix/core/text.hpp"
#include "quovix/log/logger.hpp"
#include "quovix/venues/events/venue_events.hpp"
#include "quovix/venues/text/decimal8.hpp"
#include "user_updates.hpp"

namespace quovix::venues::deribit {
namespace {

namespace od = simdjson::ondemand;
using pj::pj_soft;
using simdjson::SUCCESS;

// False on a missing or unreadable required member, or a document unfit to read on.
bool ut_read(od::object& o, UserTradeMembers& t) noexcept {
  if (pj::pj_string(o, "trade_id", t.trade_id) != SUCCESS) return false;
  if (pj::pj_string(o, "direction", t.direction) != SUCCESS) return false;
  if (pj::pj_fixed8(o, "price", t.price) != SUCCESS) return false;
  if (pj::pj_fixed8(o, "amount", t.amount) != SUCCESS) return false;
  simdjson::error_code e = pj::pj_fixed8(o, "fee", t.fee);
  if (e != SUCCESS) t.fee = 0;
  if (!pj_soft(e)) return false;
  if (!pj_soft(pj::pj_string(o, "liquidity", t.liquidity))) return false;
  if (!pj_soft(pj::pj_string(o, "fee_currency", t.fee_currency))) return false;
  e = pj::pj_int64(o, "timestamp", t.timestamp);
  t.has_timestamp = e == SUCCESS;
  if (!t.has_timestamp) t.timestamp = 0;
  return pj_soft(e);
}

uint8_t ut_side(std::string_view direction) noexcept { return direction == "sell" ? 1 : 0; }
uint8_t ut_liquidity(std::string_view liquidity) noexcept {
  if (liquidity == "M") return static_cast<uint8_t>(FillLiquidity::Maker);
  if (liquidity == "T") return static_cast<uint8_t>(FillLiquidity::Taker);
  return static_cast<uint8_t>(FillLiquidity::Unknown);
}

}  // namespace

uint8_t classify_fee_asset(const Instrument& instrument, int64_t fee,
                           std::string_view fee_currency) noexcept {
  const std::string_view currency =
      fee_currency.empty() ? instrument.settlement_currency() : fee_currency;
  if (fee == 0) return static_cast<uint8_t>(FeeAsset::Quote);
  if (iequals(currency, instrument.quote_view())) return static_cast<uint8_t>(FeeAsset::Quote);
  // An inverse contract settles, and is charged, in its base coin: booked as such.
  if (iequals(currency, instrument.base_view())) return static_cast<uint8_t>(FeeAsset::Base);
  // A third currency is not booked; the first one is said once, so that it is seen.
  static std::atomic<bool> warned{false};
  if (!warned.exchange(true, std::memory_order_relaxed)) {
    QUOVIX_LOG_WARN("deribit: a fee in {} on {}/{} is neither its base nor its quote; such fees "
                    "are not booked",
                    currency, instrument.base_view(), instrument.quote_view());
  }
  return static_cast<uint8_t>(FeeAsset::Other);
}

bool read_trade_update(PrivateParseContext& ctx, od::object& trade,
                       const UserUpdateKey& key) noexcept {
  UserTradeMembers t;
  if (!ut_read(trade, t)) return false;
  stage_trade(ctx, key, t);
  return true;
}

void stage_trade(PrivateParseContext& ctx, const UserUpdateKey& key,
                 const UserTradeMembers& t) noexcept {
  RpcStats& stats = *ctx.stats;
  if (ctx.staging == nullptr ||
      ctx.staged_bytes + uint64_t{kFillEventBytes} > ctx.staging_capacity) {
    ++stats.staging_full;
    return;
  }
  const Instrument& instrument = ctx.instruments->instruments[key.instrument];
  int64_t venue_ns = 0;
  if (!md_time_ns(t.timestamp, venue_ns)) venue_ns = 0;
  FillFields e;
  e.client_order_id = ClientOrderId{key.client_order_id};
  e.venue_order_id = key.order_id;
  e.trade_id = t.trade_id;
  e.price = t.price;
  e.qty = rescale_to_e8(t.amount, key.contract_multiplier);
  e.fee = t.fee;
  e.side = ut_side(t.direction);
  e.liquidity = static_cast<FillLiquidity>(ut_liquidity(t.liquidity));
  e.fee_asset = static_cast<FeeAsset>(classify_fee_asset(instrument, t.fee, t.fee_currency));
  write_fill_event(ctx.staging + ctx.staged_bytes,
                   StreamStamp{ctx.venue, key.instrument, venue_ns, ctx.recv_ns, ctx.recv_tsc}, e);
  ctx.staged_bytes += kFillEventBytes;
  ++ctx.staged_events;
  ++stats.trades;
}

bool parse_user_trades(od::object& trade, const InstrumentIndex& symbols,
                       const InstrumentTable& instruments, uint8_t venue, UserTradeRecord& out,
                       bool& ours) noexcept {
  ours = false;
  if (pj::pj_string(trade, "order_id", out.order_id) != SUCCESS) return false;
  std::string_view name;
  if (pj::pj_string(trade, "instrument_name", name) != SUCCESS) return false;
  std::string_view label;
  if (!pj_soft(pj::pj_string(trade, "label", label))) return false;
  UserTradeMembers t;
  if (!ut_read(trade, t)) {
    out.trade_id = t.trade_id;
    return false;
  }
  if (!t.has_timestamp) return false;
  out.trade_id = t.trade_id;
  out.price = t.price;
  out.fee = t.fee;
  out.timestamp_ms = t.timestamp;

  const int32_t found = symbols.find(venue, name);
  // An index the table does not hold stays none: the row hook takes any other as ours.
  if (found < 0 || static_cast<uint32_t>(found) >= instruments.count) return true;
  out.instrument = static_cast<uint32_t>(found);
  ours = true;
  const Instrument& instrument = instruments.instruments[out.instrument];
  out.quantity = rescale_to_e8(t.amount, instrument.contract_multiplier);
  out.fee_asset = classify_fee_asset(instrument, t.fee, t.fee_currency);
  const ParsedClientOrderId id = parse_client_order_id(label);
  out.client_order_id = id.ok ? id.id.get() : 0;
  out.side = ut_side(t.direction);
  out.liquidity = ut_liquidity(t.liquidity);
  return true;
}

}  // namespace quovix::venues::deribit
