#pragma once
// The part of a product reply both Coinbase venues send alike. Private to their REST
// reply readers.

#include <simdjson.h>

#include <string>

#include "quovix/core/json_fields.hpp"
#include "venues/coinbase/reply_helpers.hpp"

namespace quovix::venues::coinbase {

// The member names a venue gives the product's id and its two currencies.
struct ProductKeys {
  const char* id;
  const char* base_currency;
  const char* quote_currency;
};

// Into p: the record's four texts, the tick and the lot (each above 0), base_min_size (0
// when absent or unreadable) and the cancel-only, limit-only and post-only flags. Empty on
// success, else reply_error_text(root, "products") without an id, "products: bad
// quote_increment for <id>" or "products: bad base_increment for <id>".
template <class Product>
std::string read_product_terms(const simdjson::dom::element& root, const ProductKeys& keys,
                               Product& p) {
  p.record.product_id = json_string_field(root, keys.id);
  if (p.record.product_id.empty()) return reply_error_text(root, "products");
  p.record.base_currency = json_string_field(root, keys.base_currency);
  p.record.quote_currency = json_string_field(root, keys.quote_currency);
  p.record.status = json_string_field(root, "status");
  if (!json_price_field(root, "quote_increment", p.quote_increment) || p.quote_increment <= 0) {
    return "products: bad quote_increment for " + p.record.product_id;
  }
  if (!json_qty_field(root, "base_increment", p.base_increment) || p.base_increment <= 0) {
    return "products: bad base_increment for " + p.record.product_id;
  }
  (void)json_qty_field(root, "base_min_size", p.base_min_size);
  p.cancel_only = json_field_is_true(root, "cancel_only");
  p.limit_only = json_field_is_true(root, "limit_only");
  p.post_only = json_field_is_true(root, "post_only");
  return {};
}

}  // namespace quovix::venues::coinbase
