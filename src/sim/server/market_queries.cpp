// Market and account queries: exchangeInfo, depth, bookTicker, account, and the cancel of
// every open order of a symbol.

#include <algorithm>
#include <span>
#include <string>

#include "sim/server/sim_exchange_impl.hpp"
#include "sim/server/sim_json.hpp"

namespace quovix::sim::server {
namespace {

ApiAnswer ok(std::string body) {
  ApiAnswer a;
  a.body = std::move(body);
  return a;
}

// Appends one symbol entry to the caller's buffer. All writers share that one string, so the order
// of calls is the order of the output: key() comes directly before the raw array text that forms
// its value, and each filter object is closed before the comma or bracket that follows it.
void symbol_object(std::string& out, const SimInstrument& in) {
  JsonObject o(out);
  o.field_str("symbol", in.symbol).field_str("status", "TRADING").field_str("baseAsset", in.base);
  o.field("baseAssetPrecision", 8).field_str("quoteAsset", in.quote).field("quotePrecision", 8);
  o.field("quoteAssetPrecision", 8).field("baseCommissionPrecision", 8).field("quoteCommissionPrecision", 8);
  o.key("orderTypes");
  out += R"(["LIMIT","LIMIT_MAKER","MARKET"])";
  o.field_bool("icebergAllowed", false).field_bool("ocoAllowed", false).field_bool("otoAllowed", false);
  o.field_bool("quoteOrderQtyMarketAllowed", false).field_bool("allowTrailingStop", false);
  o.field_bool("cancelReplaceAllowed", true).field_bool("amendAllowed", true);
  o.field_bool("isSpotTradingAllowed", true).field_bool("isMarginTradingAllowed", false);
  o.key("filters");
  out.push_back('[');
  {
    JsonObject f(out);
    // The tick serves as both the lowest price and the price step, so the lowest price offered is
    // one tick.
    f.field_str("filterType", "PRICE_FILTER").field_dec("minPrice", in.tick);
    f.field_dec("maxPrice", 100'000'000'000'000).field_dec("tickSize", in.tick).close();
  }
  out.push_back(',');
  {
    JsonObject f(out);
    f.field_str("filterType", "LOT_SIZE").field_dec("minQty", in.min_qty);
    // A configured maximum of zero or less counts as unset, and a fixed ceiling is sent in its
    // place. The notional maximum below follows the same rule.
    f.field_dec("maxQty", in.max_qty > 0 ? in.max_qty : 900'000'000'000).field_dec("stepSize", in.lot).close();
  }
  out.push_back(',');
  {
    JsonObject f(out);
    f.field_str("filterType", "NOTIONAL").field_dec("minNotional", in.min_notional);
    f.field_bool("applyMinToMarket", true);
    f.field_dec("maxNotional", in.max_notional > 0 ? in.max_notional : 900'000'000'000'000);
    f.field_bool("applyMaxToMarket", false).field("avgPriceMins", 5).close();
  }
  out.push_back(',');
  {
    JsonObject f(out);
    f.field_str("filterType", "MAX_NUM_ORDERS").field("maxNumOrders", 200).close();
  }
  out.push_back(']');
  o.key("permissions");
  out += "[]";
  o.key("permissionSets");
  out += R"([["SPOT"]])";
  o.field_str("defaultSelfTradePreventionMode", "EXPIRE_MAKER").key("allowedSelfTradePreventionModes");
  out += R"(["EXPIRE_MAKER"])";
  o.close();
}

}  // namespace

// A symbol parameter wins over symbols, and with neither the whole instrument list is chosen.
// Indices are gathered first and JSON is written only once every name has resolved, so a single
// unknown name turns the request into an error and no partial list is sent.
ApiAnswer SimExchangeServer::Impl::exchange_info(const RequestParams& params) {
  std::vector<std::size_t> chosen;
  if (const auto symbol = present_param(params, "symbol")) {
    const int64_t i = find_symbol(*symbol);
    if (i < 0) return error_answer(400, -1121, "Invalid symbol.");
    chosen.push_back(static_cast<std::size_t>(i));
  } else if (const auto symbols = present_param(params, "symbols")) {
    std::string_view v = trim_blanks(*symbols);
    auto take = [&](std::string_view name) {
      const int64_t i = find_symbol(name);
      if (i < 0) return false;
      chosen.push_back(static_cast<std::size_t>(i));
      return true;
    };
    // A value that does not open with a bracket is looked up whole as one name, so a bare symbol
    // works without list syntax.
    if (!v.empty() && v.front() != '[') {
      if (!take(v)) return error_answer(400, -1121, "Invalid symbol.");
    } else if (!v.empty()) {
      // For ["A", "B"] the brackets go first, the comma then splits the rest, and each piece loses
      // its blanks before its quotes, leaving A and B. The closing bracket and the quotes are
      // optional.
      v.remove_prefix(1);
      if (!v.empty() && v.back() == ']') v.remove_suffix(1);
      while (!v.empty()) {
        const std::size_t comma = v.find(',');
        std::string_view item = trim_blanks(v.substr(0, comma));
        // When no comma is left, v becomes empty and the loop ends after this item; the substr
        // above reads npos as "up to the end".
        v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
        if (item.size() >= 2 && item.front() == '"' && item.back() == '"') item = item.substr(1, item.size() - 2);
        // Empty items are passed over, so [] chooses nothing and yields an empty symbols array. A
        // name listed twice is kept twice.
        if (item.empty()) continue;
        if (!take(item)) return error_answer(400, -1121, "Invalid symbol.");
      }
    }
  } else {
    for (std::size_t i = 0; i < instruments.size(); ++i) chosen.push_back(i);
  }
  std::string out;
  JsonObject o(out);
  o.field_str("timezone", "UTC").field("serverTime", now_ms()).key("rateLimits");
  const RateLimitView limits[4] = {
      {"REQUEST_WEIGHT", "MINUTE", 1, settings.weight_per_minute, -1},
      {"ORDERS", "SECOND", 10, settings.orders_per_10s, -1},
      {"ORDERS", "DAY", 1, settings.orders_per_day, -1},
      {"RAW_REQUESTS", "MINUTE", 5, 61000, -1},
  };
  json_rate_limits(out, limits);
  o.key("exchangeFilters");
  out += "[]";
  o.key("symbols");
  out.push_back('[');
  for (std::size_t k = 0; k < chosen.size(); ++k) {
    if (k > 0) out.push_back(',');
    symbol_object(out, instruments[chosen[k]]);
  }
  out.push_back(']');
  o.close();
  return ok(std::move(out));
}

// Rebuilds the stored copy of one book that depth() serves when depth_snapshot_flushed is set.
// Levels and update id are taken together, so the id always describes the levels stored beside it,
// however far the live book has moved on since.
void SimExchangeServer::Impl::refresh_flushed_snapshot(uint32_t instrument) {
  const sim::InstrumentBook& book = engine->book(instrument);
  FlushedDepth& f = flushed[instrument];
  f.bids.clear();
  f.asks.clear();
  // The engine stores the best level last, so walking down from the end gives best first. The test
  // runs before the decrement: a count of 3 visits 2, 1, 0, and a count of 0 visits nothing
  // without wrapping the unsigned index.
  for (uint32_t i = book.bids.count; i-- > 0;) f.bids.emplace_back(book.bids.levels[i].price, book.bids.levels[i].total);
  for (uint32_t i = book.asks.count; i-- > 0;) f.asks.emplace_back(book.asks.levels[i].price, book.asks.levels[i].total);
  f.update_id = book.update_id;
}

// Answers from the flushed copy or the live book, depending on the setting. Both paths fill
// depth_levels with the bids first and the asks directly behind them, and bid_count marks the
// border: with limit 2, three bids and five asks, it holds four pairs and bid_count is 2.
ApiAnswer SimExchangeServer::Impl::depth(const RequestParams& params) {
  const auto symbol = present_param(params, "symbol");
  if (!symbol) return error_answer(400, -1102, mandatory_param_message("symbol"));
  const int64_t index = find_symbol(*symbol);
  if (index < 0) return error_answer(400, -1121, "Invalid symbol.");
  int64_t limit = 100;
  if (const auto l = present_param(params, "limit")) {
    if (!parse_int_param(*l, limit) || limit <= 0) {
      return error_answer(400, -1100, "Illegal characters found in parameter 'limit'.");
    }
    // A limit above 5000 is lowered without an error, whereas zero, negative or unparsable values
    // are refused above.
    limit = std::min<int64_t>(limit, 5000);
  }
  // Counted only after the parameters have passed, so refused requests do not show up in the
  // figure.
  ++live.snapshots;
  const auto i = static_cast<uint32_t>(index);
  // The scratch list outlives the call, so levels of the previous request must be dropped first.
  depth_levels.clear();
  std::size_t bid_count = 0;
  uint64_t update_id = 0;
  if (settings.depth_snapshot_flushed) {
    const FlushedDepth& f = flushed[i];
    // The copy is already best first, so its first entries are the ones wanted. Capping by its
    // size keeps the end iterator inside the list when the side is shorter than the limit.
    bid_count = std::min<std::size_t>(f.bids.size(), static_cast<std::size_t>(limit));
    depth_levels.insert(depth_levels.end(), f.bids.begin(), f.bids.begin() + static_cast<std::ptrdiff_t>(bid_count));
    const std::size_t asks = std::min<std::size_t>(f.asks.size(), static_cast<std::size_t>(limit));
    depth_levels.insert(depth_levels.end(), f.asks.begin(), f.asks.begin() + static_cast<std::ptrdiff_t>(asks));
    update_id = f.update_id;
  } else {
    const sim::InstrumentBook& book = engine->book(i);
    for (uint32_t k = book.bids.count; k-- > 0 && bid_count < static_cast<std::size_t>(limit); ++bid_count) {
      depth_levels.emplace_back(book.bids.levels[k].price, book.bids.levels[k].total);
    }
    std::size_t asks = 0;
    for (uint32_t k = book.asks.count; k-- > 0 && asks < static_cast<std::size_t>(limit); ++asks) {
      depth_levels.emplace_back(book.asks.levels[k].price, book.asks.levels[k].total);
    }
    update_id = book.update_id;
  }
  const std::span<const std::pair<int64_t, int64_t>> all(depth_levels);
  std::string out;
  // Only a size estimate to spare reallocations; the string still grows if the levels need more.
  out.reserve(48 + all.size() * 40);
  JsonObject o(out);
  o.field_u("lastUpdateId", update_id).key("bids");
  json_price_levels(out, all.subspan(0, bid_count));
  o.key("asks");
  json_price_levels(out, all.subspan(bid_count));
  o.close();
  return ok(std::move(out));
}

// Reads the live book whatever depth_snapshot_flushed says, so its prices can be newer than those
// depth() returns.
ApiAnswer SimExchangeServer::Impl::book_ticker(const RequestParams& params) {
  const auto symbol = present_param(params, "symbol");
  if (!symbol) return error_answer(400, -1102, mandatory_param_message("symbol"));
  const int64_t index = find_symbol(*symbol);
  if (index < 0) return error_answer(400, -1121, "Invalid symbol.");
  const SimInstrument& in = instruments[static_cast<std::size_t>(index)];
  const sim::InstrumentBook& book = engine->book(static_cast<uint32_t>(index));
  // The last level is the best one. An empty side gives a null pointer, which is written below as
  // price 0 and quantity 0 and not as an error.
  const sim::PriceLevel* bid = book.bids.count > 0 ? &book.bids.levels[book.bids.count - 1] : nullptr;
  const sim::PriceLevel* ask = book.asks.count > 0 ? &book.asks.levels[book.asks.count - 1] : nullptr;
  std::string out;
  JsonObject o(out);
  o.field_str("symbol", in.symbol).field_dec("bidPrice", bid ? bid->price : 0).field_dec("bidQty", bid ? bid->total : 0);
  o.field_dec("askPrice", ask ? ask->price : 0).field_dec("askQty", ask ? ask->total : 0).close();
  return ok(std::move(out));
}

ApiAnswer SimExchangeServer::Impl::account_info(const SimAccount& account, const RequestParams& params) {
  const auto omit = find_param(params, "omitZeroBalances");
  // Only the exact text "true" turns the filter on; "TRUE" or "1" leaves zero balances in the
  // answer.
  const bool omit_zero = omit && *omit == "true";
  std::string out;
  JsonObject o(out);
  o.field("makerCommission", maker_fee / 100).field("takerCommission", taker_fee / 100);
  o.field("buyerCommission", 0).field("sellerCommission", 0).field_bool("canTrade", true);
  o.field_bool("canWithdraw", false).field_bool("canDeposit", false).field_bool("brokered", false);
  o.field_bool("requireSelfTradePrevention", false).field_bool("preventSor", false);
  o.field("updateTime", now_ms()).field_str("accountType", "SPOT").key("balances");
  out.push_back('[');
  bool first = true;
  for (const auto& [asset, b] : account.balances) {
    if (omit_zero && b.free == 0 && b.locked == 0) continue;
    // A flag is needed because skipped balances mean the first one visited need not be the first
    // one written.
    if (!first) out.push_back(',');
    first = false;
    JsonObject e(out);
    e.field_str("asset", asset).field_dec("free", b.free).field_dec("locked", b.locked).close();
  }
  out.push_back(']');
  o.key("permissions");
  out += R"(["SPOT"])";
  o.field("uid", 1).close();
  return ok(std::move(out));
}

ApiAnswer SimExchangeServer::Impl::cancel_open_orders(SimAccount& account, const RequestParams& params) {
  const auto symbol = present_param(params, "symbol");
  if (!symbol) return error_answer(400, -1102, mandatory_param_message("symbol"));
  const int64_t index = find_symbol(*symbol);
  if (index < 0) return error_answer(400, -1121, "Invalid symbol.");
  ++live.cancel_all_requests;
  const auto instrument = static_cast<uint32_t>(index);
  std::vector<int64_t> ids;
  // The ids are copied out before any cancel runs, so the loop below does not depend on records or
  // a list of open orders that cancelling may change.
  for (const OrderRecord* o : orders.open_orders(account.auth.id, instrument)) ids.push_back(o->order_id);
  // Having nothing to cancel is an error here, not an empty array, though the request has already
  // been counted.
  if (ids.empty()) return error_answer(400, -2011, "Unknown order sent.");
  std::string out = "[";
  bool first = true;
  for (const int64_t id : ids) {
    // The string must outlive the view passed to cancel_order, hence a named local instead of a
    // temporary.
    const std::string text = std::to_string(id);
    CancelOutcome c = cancel_order(account, instrument, std::string_view(text), std::nullopt, std::nullopt);
    // An order that could not be cancelled is left out of the array and the rest still go ahead,
    // so the answer can hold fewer entries than there were ids, even none.
    if (!c.ok) continue;
    if (!first) out.push_back(',');
    first = false;
    out += c.body;
  }
  out.push_back(']');
  return ok(std::move(out));
}

}  // namespace quovix::sim::server
