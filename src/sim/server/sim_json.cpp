#include "sim/server/sim_json.hpp"

namespace quovix::sim::server {

void json_uint(std::string& out, uint64_t v) {
  char buf[20];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) out.push_back(buf[--n]);
}

void json_int(std::string& out, int64_t v) {
  // The magnitude as unsigned, so INT64_MIN is written right.
  if (v < 0) {
    out.push_back('-');
    json_uint(out, uint64_t{0} - static_cast<uint64_t>(v));
  } else {
    json_uint(out, static_cast<uint64_t>(v));
  }
}

void json_decimal8(std::string& out, int64_t units) {
  uint64_t mag = static_cast<uint64_t>(units);
  if (units < 0) {
    out.push_back('-');
    mag = uint64_t{0} - mag;
  }
  json_uint(out, mag / 100'000'000);
  out.push_back('.');
  uint64_t frac = mag % 100'000'000;
  char digits[8];
  for (int i = 7; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  out.append(digits, 8);
}

void json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

JsonObject& JsonObject::key(std::string_view name) {
  if (!first) out.push_back(',');
  first = false;
  out.push_back('"');
  out.append(name);
  out += "\":";
  return *this;
}
JsonObject& JsonObject::field(std::string_view name, int64_t v) {
  key(name);
  json_int(out, v);
  return *this;
}
JsonObject& JsonObject::field_u(std::string_view name, uint64_t v) {
  key(name);
  json_uint(out, v);
  return *this;
}
JsonObject& JsonObject::field_str(std::string_view name, std::string_view v) {
  key(name);
  json_string(out, v);
  return *this;
}
JsonObject& JsonObject::field_dec(std::string_view name, int64_t units) {
  key(name);
  out.push_back('"');
  json_decimal8(out, units);
  out.push_back('"');
  return *this;
}
JsonObject& JsonObject::field_bool(std::string_view name, bool v) {
  key(name);
  out += v ? "true" : "false";
  return *this;
}

std::string json_error_body(int64_t code, std::string_view msg) {
  std::string out;
  JsonObject o(out);
  o.field("code", code).field_str("msg", msg).close();
  return out;
}

std::string_view order_status_name(int code) noexcept {
  switch (code) {
    case 1: return "PARTIALLY_FILLED";
    case 2: return "FILLED";
    case 3: return "CANCELED";
    case 4: return "REJECTED";
    case 5: return "EXPIRED";
    case 6: return "EXPIRED_IN_MATCH";
    default: return "NEW";
  }
}
std::string_view time_in_force_name(int code) noexcept { return code == 1 ? "IOC" : code == 2 ? "FOK" : "GTC"; }
std::string_view order_type_name(int code) noexcept {
  return code == 1 ? "LIMIT_MAKER" : code == 2 ? "MARKET" : "LIMIT";
}
std::string_view side_name(int code) noexcept { return code == 1 ? "SELL" : "BUY"; }

void json_price_levels(std::string& out, std::span<const std::pair<int64_t, int64_t>> levels) {
  out.push_back('[');
  bool first = true;
  for (const auto& [price, qty] : levels) {
    if (!first) out.push_back(',');
    first = false;
    out += "[\"";
    json_decimal8(out, price);
    out += "\",\"";
    json_decimal8(out, qty);
    out += "\"]";
  }
  out.push_back(']');
}

namespace {

void opening_and_prices(JsonObject& j, const OrderView& o, const int64_t* transact_time) {
  j.field_str("symbol", o.symbol).field("orderId", o.order_id).field("orderListId", -1);
  j.field_str("clientOrderId", o.client_order_id);
  if (transact_time != nullptr) j.field("transactTime", *transact_time);
  j.field_dec("price", o.type == 2 ? 0 : o.price).field_dec("origQty", o.orig_qty).field_dec("executedQty",
                                                                                              o.executed_qty);
}

void kind_fields(JsonObject& j, const OrderView& o) {
  j.field_str("status", order_status_name(o.status))
      .field_str("timeInForce", time_in_force_name(o.time_in_force))
      .field_str("type", order_type_name(o.type))
      .field_str("side", side_name(o.side));
}

}  // namespace

void json_order_query(std::string& out, const OrderView& o) {
  JsonObject j(out);
  opening_and_prices(j, o, nullptr);
  j.field_dec("cummulativeQuoteQty", o.cumulative_quote_qty);
  kind_fields(j, o);
  j.field_dec("stopPrice", 0).field_dec("icebergQty", 0);
  j.field("time", o.time).field("updateTime", o.update_time).field_bool("isWorking", true);
  j.field("workingTime", o.time).field_dec("origQuoteOrderQty", 0).field_str("selfTradePreventionMode", "NONE");
  j.close();
}

void json_order_placement(std::string& out, const OrderView& o, int64_t transact_time,
                          const std::span<const FillView>* fills) {
  JsonObject j(out);
  opening_and_prices(j, o, &transact_time);
  j.field_dec("origQuoteOrderQty", 0).field_dec("cummulativeQuoteQty", o.cumulative_quote_qty);
  kind_fields(j, o);
  j.field("workingTime", transact_time).field_str("selfTradePreventionMode", "NONE");
  if (fills != nullptr) {
    j.key("fills");
    out.push_back('[');
    bool first = true;
    for (const FillView& f : *fills) {
      if (!first) out.push_back(',');
      first = false;
      JsonObject fo(out);
      fo.field_dec("price", f.price).field_dec("qty", f.qty).field_dec("commission", f.commission);
      fo.field_str("commissionAsset", f.commission_asset).field_u("tradeId", f.trade_id).close();
    }
    out.push_back(']');
  }
  j.close();
}

void json_rate_limits(std::string& out, std::span<const RateLimitView> rows) {
  out.push_back('[');
  bool first = true;
  for (const RateLimitView& r : rows) {
    if (!first) out.push_back(',');
    first = false;
    JsonObject o(out);
    o.field_str("rateLimitType", r.type).field_str("interval", r.interval).field("intervalNum", r.interval_num);
    o.field("limit", r.limit);
    if (r.count >= 0) o.field("count", r.count);
    o.close();
  }
  out.push_back(']');
}

}  // namespace quovix::sim::server
