/*
 * Turns orders, cancels and queries into request targets and JSON bodies for the venue's REST
 * interface, and turns its replies into rows. Target builders append to a common prefix; body
 * writers fill a caller's buffer and return its length, with 0 for a body that could not be
 * written. Each reply parser owns a simdjson parser for the length of one call and returns an
 * error text, empty on success. List parsers append rows as they go, so after an error the rows
 * read before the bad one are still in the caller's vector, and the cursor is not yet set.
 */
#include "venues/coinbase/advanced_rest.hpp"

#include <simdjson.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cb_common_product.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/core/ids.hpp"
#include "quovix/core/json_fields.hpp"
#include "quovix/core/json_writer.hpp"
#include "quovix/core/utc_time.hpp"
#include "quovix/venues/orders/order_text.hpp"

namespace quovix::venues::coinbase {
namespace {

namespace dom = simdjson::dom;
using simdjson::SUCCESS;

// False both when element is no object and when the key is absent, so callers can probe a value of
// unknown kind without testing it first.
bool ar_member(const dom::element& element, const char* key, dom::element& out) noexcept {
  dom::object object;
  return element.get_object().get(object) == SUCCESS && object.at_key(key).get(out) == SUCCESS;
}

// The member key of root when it is an array.
bool ar_array(const dom::element& root, const char* key, dom::array& out) noexcept {
  // A missing member and one of another kind, null included, give the same false; callers then
  // look in the reply for the venue's own error.
  dom::element e;
  return ar_member(root, key, e) && e.get_array().get(out) == SUCCESS;
}

// A cursor comes from the venue: any byte that could end the query, split it or break the
// request line is percent-encoded, so the venue reads back exactly what it sent.
void ar_append_query_value(std::string& target, std::string_view value) {
  // The digits are indexed by half bytes: '=' is 0x3D, so 3 and 13 give "%3D". A '%' is encoded
  // too, as "%25", so a cursor that already holds an escape comes back from the venue's decoding
  // unchanged.
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : value) {
    // The byte must be unsigned before the shift: where char is signed, a byte of 0x80 or more
    // would be negative and index kHex out of range.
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

// The product id enters the path as it stands, without encoding, so it must already be fit for a
// URL.
std::string adv_product_target(std::string_view product_id) {
  std::string target(kAdvRestPrefix);
  target += "/market/products/";
  target += product_id;
  return target;
}

namespace {

// The first two are values of order_type, the other two of time_in_force. The numbers overlap, so
// each may be compared only with its own field.
constexpr uint8_t kArMarket = 1;
constexpr uint8_t kArPostOnly = 2;
constexpr uint8_t kArIoc = 1;
constexpr uint8_t kArFok = 2;

// The defaults are the plain resting limit order, which is also what an order type or time in
// force not named above ends up as. The name views string literals, so it stays valid after the
// command is gone.
struct ArConfiguration {
  std::string_view name = "limit_limit_gtc";
  bool priced = true;
  bool post_only = false;
};

// The time in force only picks the configuration of a plain limit order. A market order
// here is a sell: its base_size is what the venue takes.
ArConfiguration ar_configuration(const OrderCommandView& cmd) noexcept {
  // The order type is tested before the time in force, so a post-only order marked IOC still
  // becomes "limit_limit_gtc" with post_only set, and a market order marked FOK is still
  // "market_market_ioc".
  ArConfiguration c;
  if (cmd.order_type == kArMarket) {
    c.name = "market_market_ioc";
    c.priced = false;
  } else if (cmd.order_type == kArPostOnly) {
    c.post_only = true;
  } else if (cmd.time_in_force == kArIoc) {
    c.name = "sor_limit_ioc";
  } else if (cmd.time_in_force == kArFok) {
    c.name = "limit_limit_fok";
  }
  return c;
}

}  // namespace

// The general writer: JsonWriter does the escaping and the bounds checks, so any product text and
// any capacity may be passed. A post-only buy ends in
// "order_configuration":{"limit_limit_gtc":{"base_size":"...","limit_price":"...","post_only":true}}}.
// AdvOrderBodyWriter::write lays out the same members in the same order, so a change to the body
// belongs in both.
std::size_t write_adv_order_body(const OrderCommandView& cmd, std::string_view product, char* out,
                                 std::size_t capacity) noexcept {
  const ArConfiguration config = ar_configuration(cmd);
  // One buffer serves both decimals, so the quantity must be written out before the price is
  // formatted over it.
  char number[kDecimal8MaxChars];
  JsonWriter w(out, capacity);
  w.begin_object();
  w.key("client_order_id")
      .string_value(format_client_order_id(ClientOrderId{cmd.client_order_id}).view());
  w.key("product_id").string_value(product);
  w.key("side").string_value(cmd.side == 0 ? "BUY" : "SELL");
  w.key("order_configuration").begin_object().key(config.name).begin_object();
  w.key("base_size").string_value({number, format_decimal8(cmd.qty, number)});
  if (config.priced) {
    w.key("limit_price").string_value({number, format_decimal8(cmd.price, number)});
  }
  if (config.post_only) w.key("post_only").bool_value(true);
  w.end_object().end_object().end_object();
  // A body that did not fit is reported as 0 and never as a shortened length, since cut JSON must
  // not be sent.
  return w.ok() ? w.size() : 0;
}

// Finds or builds the fixed text of an order's body, everything but the id and the decimals. The
// table is direct mapped: each key has one slot, and two keys that share it simply replace each
// other. The returned pointer is therefore good only until the next call, which may refill that
// slot.
const AdvOrderBodyWriter::Template* AdvOrderBodyWriter::covered(const OrderCommandView& cmd,
                                                                std::string_view product) noexcept {
  if (product.empty()) return nullptr;
  // Each field has its own bits, and the side is folded to 0 or 1 just as the body folds it to BUY
  // or SELL. Instrument 7, side 1, order type 2 and time in force 0 give 0x020100000008. Adding 1
  // to the instrument keeps the key from being zero for instrument 0.
  const uint64_t key = (uint64_t{cmd.instrument} + 1) | uint64_t{cmd.side != 0} << 32 |
                       uint64_t{cmd.order_type} << 40 | uint64_t{cmd.time_in_force} << 48;
  // The shift by 60 leaves the top four bits of the product, an index of 0 to 15, so the table
  // size and the shift must change together.
  static_assert(kTemplates == 16);
  Template& t = templates_[(key * 0x9E3779B97F4A7C15ull) >> 60];
  // The product is compared too: the index may be refilled between two sessions.
  if (t.key == key && t.name_len == product.size() &&
      std::memcmp(t.name, product.data(), product.size()) == 0) {
    return &t;
  }
  // Tested before the slot is touched, so a refused product leaves the template already there
  // usable. The length bounds the copy into the name, and the text test is needed because these
  // pieces are joined without JsonWriter.
  if (product.size() > kProductMax || !plain_order_text(product)) return nullptr;
  const ArConfiguration config = ar_configuration(cmd);
  // Nothing can fail from here on, so a slot with a new key always gets its pieces as well. A
  // failure exit added below would leave a matching key over old text.
  t.key = key;
  t.name_len = static_cast<uint8_t>(product.size());
  std::memcpy(t.name, product.data(), product.size());
  t.priced = config.priced;

  // This piece starts with the quote that closes the client order id and ends with the one that
  // opens the size. Its fixed text is at most 89 bytes, for a market sell, so with the product it
  // fits the one-byte length up to a product of 166 characters.
  OrderTextCursor a{t.after_id};
  a.lit(R"(","product_id":")");
  a.put(product);
  a.lit(R"(","side":")");
  a.put(cmd.side == 0 ? std::string_view("BUY") : std::string_view("SELL"));
  a.lit(R"(","order_configuration":{")");
  a.put(config.name);
  a.lit(R"(":{"base_size":")");
  t.after_id_len = static_cast<uint8_t>(a.p - t.after_id);

  // The opening quote closes whichever decimal came last, the price or, for a market order, the
  // size. The three braces close the named configuration, order_configuration and the body.
  OrderTextCursor e{t.tail};
  e.lit("\"");
  if (config.post_only) e.lit(R"(,"post_only":true)");
  e.lit("}}}");
  t.tail_len = static_cast<uint8_t>(e.p - t.tail);
  return &t;
}

// The fast writer, joining a cached template with the id and the decimals. A 0 means that nothing
// was written, and covers a null buffer, a short one and a product no template can hold.
std::size_t AdvOrderBodyWriter::write(const OrderCommandView& cmd, std::string_view product,
                                      char* out, std::size_t capacity) noexcept {
  // Capacity is checked once, against the bound of the longest body and not the length of this
  // one, because the steps below do no check of their own. Bytes past the returned length may be
  // overwritten, as blocks are copied with an overrun.
  if (out == nullptr || capacity < kBodyBound) return 0;
  const Template* t = covered(cmd, product);
  if (t == nullptr) return 0;
  // The longest body and the last block's overrun: the opening and the id, the pieces at
  // their bounds, two decimals of 21 characters and the key between them.
  static_assert(20 + 14 + Template::kPieceBytes + 32 + 21 + 17 + 21 + 32 + 32 <= kBodyBound);
  OrderTextCursor c{out};
  c.lit(R"({"client_order_id":")");
  c.order_id(cmd.client_order_id);
  c.block(t->after_id, t->after_id_len);
  c.decimal8(cmd.qty);
  if (t->priced) {
    // Closes the size's string and opens the price's. Without a price this is left out and the
    // tail closes the size.
    c.lit(R"(","limit_price":")");
    c.decimal8(cmd.price);
  }
  c.block(t->tail, t->tail_len);
  return static_cast<std::size_t>(c.p - out);
}

// Sizes the string for the worst case, writes into it, then cuts it to what was used. Two ids of
// 36 characters reserve 14 + 2 + 2 * (216 + 3) = 454 bytes. With count 0 the 16 bytes are exactly
// {"order_ids":[]}.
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

// The same body as batch_cancel_body makes for one id, but in the caller's buffer; 0 when it does
// not fit.
std::size_t write_cancel_body(std::string_view order_id, char* out, std::size_t capacity) noexcept {
  JsonWriter writer(out, capacity);
  writer.begin_object().key("order_ids").begin_array();
  writer.string_value(order_id);
  writer.end_array().end_object();
  return writer.ok() ? writer.size() : 0;
}

void append_product_ids(std::string& target, const std::string* product_ids, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    // The target itself tells whether a query has begun, so this works after a bare path and after
    // one with parameters: two products on a bare path give "?product_ids=A&product_ids=B". The
    // ids are not encoded.
    target += target.find('?') == std::string::npos ? '?' : '&';
    target += "product_ids=";
    target += product_ids[i];
  }
}

std::string adv_open_orders_target(const std::string* product_ids, std::size_t count,
                                   std::string_view cursor) {
  std::string target(kAdvRestPrefix);
  // The status opens the query here, so the later parts can join with '&' even when there are no
  // products. An empty cursor asks for the first page.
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

// An empty return means only that the reply was read: a cancel the venue refused is still a row,
// with success false and its failure_reason. Callers must look at each row.
std::string parse_batch_cancel_reply(std::string_view body, std::vector<AdvCancelResult>& out) {
  dom::parser parser;
  dom::element root;
  if (!parse_reply(parser, body, root)) return "batch_cancel: invalid JSON";
  dom::array results;
  if (!ar_array(root, "results", results)) return reply_error_text(root, "batch_cancel");
  for (const dom::element result : results) {
    dom::element success_e;
    bool success = false;
    // A missing or non-boolean flag fails the whole reply, because it must not pass for either
    // outcome of a cancel.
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

// Only order_id is required. The results of the price and size readers are ignored, so a market
// order without limit_price is still a good row.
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
    // Stops after the first member that is an object, so the names ar_configuration uses need not
    // be known here, and a new order type is read without a change.
    for (const dom::key_value_pair member : configuration) {
      if (!member.value.is_object()) continue;
      json_price_field(member.value, "limit_price", row.limit_price);
      json_qty_field(member.value, "base_size", row.base_size);
      break;
    }
  }
  return {};
}

// One bad order fails the page, leaving cursor and has_next as the caller passed them; use them
// only after an empty return.
std::string parse_adv_orders_page(std::string_view body, std::vector<AdvOrderRow>& out,
                                  std::string& cursor, bool& has_next) {
  dom::parser parser;
  dom::element root;
  if (!parse_reply(parser, body, root)) return "orders: invalid JSON";
  dom::array orders;
  if (!ar_array(root, "orders", orders)) return reply_error_text(root, "orders");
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

// This page reports no has_next, only the cursor. As with orders, one bad row fails the page, so a
// fill is not silently dropped.
std::string parse_adv_fills_page(std::string_view body, std::vector<AdvFillRow>& out,
                                 std::string& cursor) {
  dom::parser parser;
  dom::element root;
  if (!parse_reply(parser, body, root)) return "fills: invalid JSON";
  dom::array fills;
  if (!ar_array(root, "fills", fills)) return reply_error_text(root, "fills");
  for (const dom::element fill : fills) {
    AdvFillRow row;
    row.trade_id = json_string_field(fill, "trade_id");
    if (row.trade_id.empty()) return "fills: row without trade_id";
    row.order_id = json_string_field(fill, "order_id");
    row.product_id = json_string_field(fill, "product_id");
    row.side = json_string_field(fill, "side");
    row.liquidity_indicator = json_string_field(fill, "liquidity_indicator");
    // A trade of nothing, or at no price, would book a fill that never happened.
    if (!json_price_field(fill, "price", row.price) || !json_qty_field(fill, "size", row.size) ||
        row.price <= 0 || row.size <= 0) {
      return "fills: bad price or size in trade " + row.trade_id;
    }
    const std::optional<std::string_view> commission =
        json_string_view_field(fill, "commission");
    const DecimalResult fee =
        commission && !commission->empty() ? parse_decimal(*commission) : DecimalResult{};
    if (!fee) return "fills: bad commission in trade " + row.trade_id;
    row.commission = fee.value();
    const std::optional<std::string_view> time = json_string_view_field(fill, "trade_time");
    const int64_t ns = time ? parse_utc_timestamp_ns(*time) : 0;
    // A missing time, or one that does not come out above zero, becomes 0 and does not fail the
    // fill. Otherwise the nanoseconds are cut, not rounded: 1'700'000'000'123'456'789 becomes
    // 1'700'000'000'123.
    row.trade_time_ms = ns > 0 ? ns / 1'000'000 : 0;
    out.push_back(std::move(row));
  }
  cursor = json_string_field(root, "cursor");
  return {};
}

std::string parse_adv_time_reply(std::string_view body, int64_t& epoch_ms) {
  dom::parser parser;
  dom::element root;
  if (!parse_reply(parser, body, root)) return "time: invalid JSON";
  // The milliseconds are expected as a JSON string holding an integer. When that is absent or does
  // not parse, epoch_ms is left untouched.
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
  // Filled in a local and moved out at the end, so a refused product leaves the caller's value as
  // it was.
  AdvProduct p;
  const std::string error =
      read_product_terms(root, {"product_id", "base_currency_id", "quote_currency_id"}, p);
  if (!error.empty()) return error;
  json_decimal_field(root, "quote_min_size", p.quote_min_size);
  // Any one of the three flags is enough to mark the product as disabled; that is recorded, not
  // treated as an error.
  p.disabled = json_field_is_true(root, "trading_disabled") ||
               json_field_is_true(root, "is_disabled") || json_field_is_true(root, "view_only");
  p.product_type = json_string_field(root, "product_type");
  // A reply without a product type is accepted; only a type that is given and differs from SPOT is
  // refused.
  if (!p.product_type.empty() && p.product_type != "SPOT") {
    return "products: " + p.record.product_id + " is a " + p.product_type +
           " product; only SPOT is supported";
  }
  out = std::move(p);
  return {};
}

std::string adv_accounts_target(std::string_view cursor) {
  std::string target(kAdvRestPrefix);
  target += "/accounts?limit=";
  target += std::to_string(kAdvAccountsPageLimit);
  if (!cursor.empty()) {
    target += "&cursor=";
    ar_append_query_value(target, cursor);
  }
  return target;
}

namespace {

// Balances held elsewhere than in the spot wallets: the international exchange, futures,
// vaults.
bool ar_account_counts(const dom::element& account) noexcept {
  // An absent field compares unequal to every name, so an account that states neither platform nor
  // type is counted.
  const std::optional<std::string_view> platform = json_string_view_field(account, "platform");
  if (platform == "ACCOUNT_PLATFORM_INTX" || platform == "ACCOUNT_PLATFORM_CFM_CONSUMER") {
    return false;
  }
  const std::optional<std::string_view> type = json_string_view_field(account, "type");
  return type != "ACCOUNT_TYPE_VAULT" && type != "ACCOUNT_TYPE_PERP_FUTURES";
}

}  // namespace

std::string parse_adv_accounts_page(std::string_view body, std::vector<AdvAccountRow>& out,
                                    std::string& cursor, bool& has_next) {
  dom::parser parser;
  dom::element root;
  if (!parse_reply(parser, body, root)) return "accounts: invalid JSON";
  dom::element accounts_e;
  dom::array accounts;
  if (!ar_member(root, "accounts", accounts_e) ||
      accounts_e.get_array().get(accounts) != SUCCESS) {
    return reply_error_text(root, "accounts");
  }
  for (const dom::element account : accounts) {
    // Skipped before anything else is read, so a bad balance in an account that does not count
    // cannot fail the page.
    if (!ar_account_counts(account)) continue;
    AdvAccountRow row;
    row.currency = json_string_field(account, "currency");
    if (row.currency.empty()) return "accounts: account without currency";
    dom::element hold_e;
    // An absent hold is accepted and leaves the row's initial value, while one that is present but
    // unreadable fails the page.
    const bool has_hold = ar_member(account, "hold", hold_e);
    if (!json_amount_field(account, "available_balance", row.available) ||
        (has_hold && !json_amount_field(account, "hold", row.hold))) {
      return "accounts: bad available_balance or hold for " + row.currency;
    }
    out.push_back(std::move(row));
  }
  cursor = json_string_field(root, "cursor");
  has_next = json_field_is_true(root, "has_next");
  return {};
}

// ---- the fill replay's page and its order look-up ----

std::string adv_fills_target(const std::string* product_ids, std::size_t count, int64_t start_ms,
                             int64_t end_ms, std::string_view cursor) {
  std::string target(kAdvRestPrefix);
  target += "/orders/historical/fills";
  append_product_ids(target, product_ids, count);
  // With no products the path still has no query at this point, so the limit may have to open it.
  target += target.find('?') == std::string::npos ? '?' : '&';
  target += "limit=";
  target += std::to_string(kAdvFillsPageLimit);
  // A bound of 0 or less is left out, which leaves that end of the time range open.
  if (start_ms > 0) {
    target += "&start_sequence_timestamp=";
    const auto text = format_utc_timestamp_ms(start_ms);
    target.append(text.data(), text.size());
  }
  if (end_ms > 0) {
    target += "&end_sequence_timestamp=";
    const auto text = format_utc_timestamp_ms(end_ms);
    target.append(text.data(), text.size());
  }
  if (!cursor.empty()) {
    target += "&cursor=";
    ar_append_query_value(target, cursor);
  }
  return target;
}

std::string adv_order_target(std::string_view order_id) {
  std::string target(kAdvRestPrefix);
  target += "/orders/historical/";
  // The id comes from a fills reply: a '/' or '?' in it must not name another resource.
  ar_append_query_value(target, order_id);
  return target;
}

// Expects the order under "order", not at the root, and reads it with the same code as a row of
// the orders page, so both give the same fields.
std::string parse_adv_order_reply(std::string_view body, AdvOrderRow& row) {
  dom::parser parser;
  dom::element root;
  if (!parse_reply(parser, body, root)) return "order: invalid JSON";
  dom::element order;
  if (!ar_member(root, "order", order)) return reply_error_text(root, "order");
  std::string error = parse_adv_order(order, row);
  if (!error.empty()) return "order: " + error;
  return {};
}


// ---- the reply of an order's creation ----

namespace {

// The venue's words for "no reason given". The preview has a spelling of its own, so each
// candidate is compared with its own placeholder.
constexpr std::string_view kArUnknownReason = "UNKNOWN_FAILURE_REASON";
constexpr std::string_view kArUnknownPreview = "UNKNOWN_PREVIEW_FAILURE_REASON";

// Empty for a missing key and for a value that is not a string. The view points into the simdjson
// parser's memory and ends with that parser or its next parse.
std::string_view ar_string(const dom::element& object, const char* key) noexcept {
  std::string_view out;
  if (object[key].get_string().get(out) != SUCCESS) return {};
  return out;
}

// The venue's reason of a refusal: the order failure's name, else the error's, else the
// preview's, each only when it says more than "unknown".
void ar_read_error_response(const dom::element& e, AdvCreateOrderReply& out) {
  // With UNKNOWN_FAILURE_REASON here and "INSUFFICIENT_FUND" in error, the latter is the result
  // and the preview is not used. When neither alternative says more, the first value stays, be it
  // the placeholder or empty.
  std::string_view reason = ar_string(e, "new_order_failure_reason");
  if (reason.empty() || reason == kArUnknownReason) {
    const std::string_view error = ar_string(e, "error");
    const std::string_view preview = ar_string(e, "preview_failure_reason");
    if (!error.empty() && error != kArUnknownReason) {
      reason = error;
    } else if (!preview.empty() && preview != kArUnknownPreview) {
      reason = preview;
    }
  }
  out.failure_reason = reason;
  const std::string_view details = ar_string(e, "error_details");
  out.message = details.empty() ? ar_string(e, "message") : details;
}

}  // namespace

// A refusal by the venue is a reply read well: the return is empty, out.success is false and the
// reason is in out. An error text means that the reply itself did not make sense, so callers need
// to check both.
std::string parse_adv_create_order_reply(std::string_view body, AdvCreateOrderReply& out) {
  // Cleared first, so that a reply object used again keeps no id or reason of an earlier order.
  out = AdvCreateOrderReply{};
  dom::parser parser;
  dom::element root;
  if (!parse_reply(parser, body, root)) return "orders: invalid JSON";
  bool success = false;
  if (!root.is_object() || root["success"].get_bool().get(success) != SUCCESS) {
    return reply_error_text(root, "orders");
  }
  out.success = success;
  dom::element part;
  if (root["error_response"].get(part) == SUCCESS && part.is_object()) {
    ar_read_error_response(part, out);
  }
  if (!success) return {};
  // out.success is already true here, so an error from this point on comes with the venue's
  // acceptance: the order may exist although its id is not known.
  if (root["success_response"].get(part) != SUCCESS || !part.is_object()) {
    return "orders: success without success_response";
  }
  out.order_id = ar_string(part, "order_id");
  if (out.order_id.empty()) return "orders: success without order_id";
  return {};
}

}  // namespace quovix::venues::coinbase
