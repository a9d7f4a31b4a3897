#include "quovix/venues/coinbase/advanced_rest.hpp"

#include <simdjson.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quovix/core/decimal.hpp"
#include "quovix/core/json_fields.hpp"
#include "quovix/core/json_writer.hpp"

namespace quovix::venues::coinbase {
namespace {

namespace dom = simdjson::dom;
using simdjson::SUCCESS;

bool ar_member(const dom::element& element, const char* key, dom::element& out) noexcept {
  dom::object object;
  return element.get_object().get(object) == SUCCESS && object.at_key(key).get(out) == SUCCESS;
}

// A cursor comes from the venue: any byte that could end the query, split it or break the
// request line is percent-encoded, so the venue reads back exactly what it sent.
void ar_append_query_value(std::string& target, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      target.push_back(ch);
    } else {
      target.push_back('%');
      target.push_back(kHex[c >> 4]);
      target.push_back(kHex[c & 15]);
    }
  }
}

}  // namespace

std::string adv_product_target(std::string_view product_id) {
  std::string target(kAdvRestPrefix);
  target += "/market/products/";
  target += product_id;
  return target;
}

std::string batch_cancel_body(const std::string* order_ids, std::size_t count) {
  constexpr std::string_view kHead = "{\"order_ids\":[";
  // An escaped byte takes at most 6 characters ("\u001f"); each id adds its quotes and a ','.
  std::size_t capacity = kHead.size() + 2;
  for (std::size_t i = 0; i < count; ++i) capacity += 6 * order_ids[i].size() + 3;
  std::string body(capacity, '\0');
  JsonWriter writer(body.data(), body.size());
  writer.begin_object().key("order_ids").begin_array();
  for (std::size_t i = 0; i < count; ++i) writer.string_value(order_ids[i]);
  writer.end_array().end_object();
  body.resize(writer.size());
  return body;
}

void append_product_ids(std::string& target, const std::string* product_ids, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    target += target.find('?') == std::string::npos ? '?' : '&';
    target += "product_ids=";
    target += product_ids[i];
  }
}

std::string adv_open_orders_target(const std::string* product_ids, std::size_t count,
                                   std::string_view cursor) {
  std::string target(kAdvRestPrefix);
  target += "/orders/historical/batch?order_status=OPEN";
  append_product_ids(target, product_ids, count);
  target += "&limit=";
  target += std::to_string(kAdvOpenOrdersPageLimit);
  if (!cursor.empty()) {
    target += "&cursor=";
    ar_append_query_value(target, cursor);
  }
  return target;
}

std::string parse_batch_cancel_reply(std::string_view body, std::vector<AdvCancelResult>& out) {
  dom::parser parser;
  dom::element root;
  if (!parse_reply(parser, body, root)) return "batch_cancel: invalid JSON";
  dom::element results_e;
  dom::array results;
  if (!ar_member(root, "results", results_e) || results_e.get_array().get(results) != SUCCESS) {
    return reply_error_text(root, "batch_cancel");
  }
  for (const dom::element result : results) {
    dom::element success_e;
    bool success = false;
    if (!ar_member(result, "success", success_e) || success_e.get_bool().get(success) != SUCCESS) {
      return "batch_cancel: result without success";
    }
    AdvCancelResult entry;
    entry.success = success;
    entry.order_id = json_string_field(result, "order_id");
    entry.failure_reason = json_string_field(result, "failure_reason");
    out.push_back(std::move(entry));
  }
  return {};
}

std::string parse_adv_order(const dom::element& order, AdvOrderRow& row) {
  row.order_id = json_string_field(order, "order_id");
  if (row.order_id.empty()) return "order without order_id";
  row.client_order_id = json_string_field(order, "client_order_id");
  row.product_id = json_string_field(order, "product_id");
  row.side = json_string_field(order, "side");
  row.status = json_string_field(order, "status");
  json_qty_field(order, "filled_size", row.filled_size);
  // The configuration holds one member named after the order type; its object has the
  // price and size whatever the type is called.
  dom::element configuration_e;
  dom::object configuration;
  if (ar_member(order, "order_configuration", configuration_e) &&
      configuration_e.get_object().get(configuration) == SUCCESS) {
    for (const dom::key_value_pair member : configuration) {
      if (!member.value.is_object()) continue;
      json_price_field(member.value, "limit_price", row.limit_price);
      json_qty_field(member.value, "base_size", row.base_size);
      break;
    }
  }
  return {};
}

std::string parse_adv_orders_page(std::string_view body, std::vector<AdvOrderRow>& out,
                                  std::string& cursor, bool& has_next) {
  dom::parser parser;
  dom::element root;
  if (!parse_reply(parser, body, root)) return "orders: invalid JSON";
  dom::element orders_e;
  dom::array orders;
  if (!ar_member(root, "orders", orders_e) || orders_e.get_array().get(orders) != SUCCESS) {
    return reply_error_text(root, "orders");
  }
  for (const dom::element order : orders) {
    AdvOrderRow row;
    std::string error = parse_adv_order(order, row);
    if (!error.empty()) return "orders: " + error;
    out.push_back(std::move(row));
  }
  cursor = json_string_field(root, "cursor");
  has_next = json_field_is_true(root, "has_next");
  return {};
}

std::string parse_adv_time_reply(std::string_view body, int64_t& epoch_ms) {
  dom::parser parser;
  dom::element root;
  if (!parse_reply(parser, body, root)) return "time: invalid JSON";
  const std::optional<std::string_view> text = json_string_view_field(root, "epochMillis");
  if (!text) return reply_error_text(root, "time");
  const DecimalResult ms = parse_int(*text);
  if (!ms) return reply_error_text(root, "time");
  epoch_ms = ms.value();
  return {};
}

std::string parse_adv_product_reply(std::string_view body, AdvProduct& out) {
  dom::parser parser;
  dom::element root;
  if (!parse_reply(parser, body, root)) return "products: invalid JSON";
  AdvProduct p;
  p.record.product_id = json_string_field(root, "product_id");
  if (p.record.product_id.empty()) return reply_error_text(root, "products");
  p.record.base_currency = json_string_field(root, "base_currency_id");
  p.record.quote_currency = json_string_field(root, "quote_currency_id");
  p.record.status = json_string_field(root, "status");
  if (!json_price_field(root, "quote_increment", p.quote_increment) || p.quote_increment <= 0) {
    return "products: bad quote_increment for " + p.record.product_id;
  }
  if (!json_qty_field(root, "base_increment", p.base_increment) || p.base_increment <= 0) {
    return "products: bad base_increment for " + p.record.product_id;
  }
  json_qty_field(root, "base_min_size", p.base_min_size);
  json_decimal_field(root, "quote_min_size", p.quote_min_size);
  p.disabled = json_field_is_true(root, "trading_disabled") ||
               json_field_is_true(root, "is_disabled") || json_field_is_true(root, "view_only");
  p.cancel_only = json_field_is_true(root, "cancel_only");
  p.limit_only = json_field_is_true(root, "limit_only");
  p.post_only = json_field_is_true(root, "post_only");
  p.product_type = json_string_field(root, "product_type");
  if (!p.product_type.empty() && p.product_type != "SPOT") {
    return "products: " + p.record.product_id + " is a " + p.product_type +
           " product; only SPOT is supported";
  }
  out = std::move(p);
  return {};
}

}  // namespace quovix::venues::coinbase
