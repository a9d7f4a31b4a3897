#pragma once
// The Advanced Trade REST messages of the cancels, the open-order pages, the venue time and
// the product rules: request bodies and targets built as plain texts the caller signs and
// sends, and the readers of their replies (reply_helpers.hpp's convention: a fresh padded
// parse per reply, an error text that is empty on success). Stateless; start-up,
// reconcile, replay and cancel-all paths, not the order path.
//
// The appending readers (batch cancel, orders page) do not clear the caller's vector and
// keep what they appended before a failure: check the text before using the vector.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quovix/venues/orders/order_command_view.hpp"
#include "venues/coinbase/reply_helpers.hpp"

namespace simdjson::dom {
class element;
}

namespace quovix::venues::coinbase {

inline constexpr std::string_view kAdvRestPrefix = "/api/v3/brokerage";
inline constexpr std::size_t kAdvOpenOrdersPageLimit = 250;
// The public venue-time request.
inline constexpr std::string_view kAdvTimeTarget = "/api/v3/brokerage/time";

// The public rules of one product: the prefix, "/market/products/" and the id verbatim.
std::string adv_product_target(std::string_view product_id);

// One entry of a batch-cancel reply.
struct AdvCancelResult {
  bool success = false;
  std::string order_id;
  std::string failure_reason;  // as the venue sent it; empty when it sent none
};

// One order of an order or orders-page reply; amounts in 1e-8 units.
struct AdvOrderRow {
  std::string order_id;
  std::string client_order_id;
  std::string product_id;
  std::string side;
  std::string status;
  int64_t limit_price = 0;
  int64_t base_size = 0;
  int64_t filled_size = 0;
};

// The POST orders body of a new order: {"client_order_id":..,"product_id":..,"side":..,
// "order_configuration":{<one>:{"base_size":..[,"limit_price":..][,"post_only":true]}}}.
// A market order is market_market_ioc with base_size alone; post-only is limit_limit_gtc
// with post_only; otherwise the time in force picks sor_limit_ioc, limit_limit_fok or
// limit_limit_gtc. Its length, or 0 when it does not fit capacity.
std::size_t write_adv_order_body(const OrderCommandView& cmd, std::string_view product, char* out,
                                 std::size_t capacity) noexcept;

// The same body in one pass: per instrument, side, type and time in force (under one
// product) the text around the figures is kept and the client order id, size and price
// are written into it. Always write_adv_order_body's bytes; 0 when not covered (a product
// that needs escaping or is longer than kProductMax, room below kBodyBound). Nothing
// allocates; one thread writes.
class AdvOrderBodyWriter {
 public:
  static constexpr std::size_t kBodyBound = 384;
  static constexpr std::size_t kProductMax = 32;
  static constexpr std::size_t kTemplates = 16;

  std::size_t write(const OrderCommandView& cmd, std::string_view product, char* out,
                    std::size_t capacity) noexcept;

 private:
  struct Template {
    static constexpr std::size_t kPieceBytes = 160;
    uint64_t key = 0;  // instrument, side, type, time in force; 0: unused
    bool priced = false;
    uint8_t name_len = 0;
    uint8_t after_id_len = 0;
    uint8_t tail_len = 0;
    char name[kProductMax] = {};
    // ","product_id":"<p>","side":"..","order_configuration":{"<c>":{"base_size":"
    char after_id[kPieceBytes + 32] = {};
    // "[,"post_only":true]}}}
    char tail[32 + 32] = {};
  };

  const Template* covered(const OrderCommandView& cmd, std::string_view product) noexcept;

  Template templates_[kTemplates];
};

// {"order_ids":["<id>",...]} without blanks, each id as a JSON string.
std::string batch_cancel_body(const std::string* order_ids, std::size_t count);
// batch_cancel_body of one id, written into out without allocating: its length, 0 when
// it does not fit capacity (which kAdvCancelBodyBytes is for any id up to
// kAdvCancelIdMax bytes).
inline constexpr std::size_t kAdvCancelIdMax = 64;
// The head, the id's quotes and the tail, and at most 6 characters per escaped byte.
inline constexpr std::size_t kAdvCancelBodyBytes = 18 + 6 * kAdvCancelIdMax;
std::size_t write_cancel_body(std::string_view order_id, char* out, std::size_t capacity) noexcept;

// Appends "?product_ids=<id>" for the first product when target has no '?' yet, else
// "&product_ids=<id>", and "&product_ids=<id>" for each further one; ids verbatim.
void append_product_ids(std::string& target, const std::string* product_ids, std::size_t count);

// The GET target of one page of open orders of the products, at most 250 orders; a
// non-empty cursor (from the previous page) is appended last, percent-encoded.
std::string adv_open_orders_target(const std::string* product_ids, std::size_t count,
                                   std::string_view cursor);

// {"results":[{"success":bool,"order_id":..,"failure_reason":..},..]}: one entry per result
// appended. "batch_cancel: invalid JSON", reply_error_text(root, "batch_cancel") without a
// "results" array, "batch_cancel: result without success".
std::string parse_batch_cancel_reply(std::string_view body, std::vector<AdvCancelResult>& out);

// One order object: the texts replace row's, the amounts are written only when readable.
// "order without order_id" (then only row.order_id has been written, emptied).
std::string parse_adv_order(const simdjson::dom::element& order, AdvOrderRow& row);

// {"orders":[..],"cursor":..,"has_next":bool}: one row per order appended; cursor and
// has_next are set only on success. "orders: invalid JSON", reply_error_text(root,
// "orders") without an "orders" array, "orders: " + the order's error.
std::string parse_adv_orders_page(std::string_view body, std::vector<AdvOrderRow>& out,
                                  std::string& cursor, bool& has_next);

// One element of a fills reply; amounts in 1e-8 units.
struct AdvFillRow {
  std::string trade_id;
  std::string order_id;
  std::string product_id;
  std::string side;
  std::string liquidity_indicator;
  int64_t price = 0;
  int64_t size = 0;
  int64_t commission = 0;  // sign kept
  int64_t trade_time_ms = 0;  // 0 when absent or unreadable
};

// {"fills":[..],"cursor":..}: one row per fill appended, cursor set on success.
// "fills: invalid JSON", reply_error_text(root, "fills") without a "fills" array,
// "fills: row without trade_id", "fills: bad price or size in trade <id>",
// "fills: bad commission in trade <id>".
std::string parse_adv_fills_page(std::string_view body, std::vector<AdvFillRow>& out,
                                 std::string& cursor);

// {"epochMillis":"<ms>"}: the venue's Unix time in ms into epoch_ms (only on success).
// "time: invalid JSON", reply_error_text(root, "time").
std::string parse_adv_time_reply(std::string_view body, int64_t& epoch_ms);

// The trading rules of one product reply; amounts in 1e-8 units.
struct AdvProduct {
  ProductRecord record;
  std::string product_type;     // empty or "SPOT"
  int64_t quote_increment = 0;  // the tick, above 0
  int64_t base_increment = 0;   // the lot, above 0
  int64_t base_min_size = 0;    // 0 when absent or unreadable
  int64_t quote_min_size = 0;   // 0 when absent or unreadable
  bool disabled = false;        // trading_disabled, is_disabled or view_only
  bool cancel_only = false;
  bool limit_only = false;
  bool post_only = false;

  // Online, not disabled and not cancel-only.
  bool tradable() const noexcept { return record.status == "online" && !disabled && !cancel_only; }
};

// GET /api/v3/brokerage/market/products/<id>. out is written only on success.
// "products: invalid JSON", reply_error_text(root, "products") without a product_id,
// "products: bad quote_increment for <id>", "products: bad base_increment for <id>",
// "products: <id> is a <type> product; only SPOT is supported".
std::string parse_adv_product_reply(std::string_view body, AdvProduct& out);

inline constexpr std::size_t kAdvAccountsPageLimit = 250;

// One account of an accounts page; amounts in 1e-8 units.
struct AdvAccountRow {
  std::string currency;
  int64_t available = 0;
  int64_t hold = 0;
};

// The GET target of one page of accounts, at most 250; a non-empty cursor (from the
// previous page) is appended last, percent-encoded.
std::string adv_accounts_target(std::string_view cursor);

// {"accounts":[..],"cursor":..,"has_next":bool}: one row per account that holds spot
// balances appended, in order (accounts of the INTX and CFM consumer platforms, vaults and
// perpetual-futures accounts are skipped); a missing "hold" is 0. cursor and has_next are
// set only on success. "accounts: invalid JSON", reply_error_text(root, "accounts")
// without an "accounts" array, "accounts: account without currency", "accounts: bad
// available_balance or hold for <currency>".
std::string parse_adv_accounts_page(std::string_view body, std::vector<AdvAccountRow>& out,
                                    std::string& cursor, bool& has_next);

// ---- the fill replay's page and its order look-up ----

inline constexpr std::size_t kAdvFillsPageLimit = 100;

// The GET target of one page of the account's fills of the products, at most 100: the
// product ids as append_product_ids writes them, "limit=100", then each window bound above
// 0 (venue ms) as "&start_sequence_timestamp=" / "&end_sequence_timestamp=" in
// format_utc_timestamp_ms's form, then a non-empty cursor last, percent-encoded.
std::string adv_fills_target(const std::string* product_ids, std::size_t count, int64_t start_ms,
                             int64_t end_ms, std::string_view cursor);

// The GET target of one order: the prefix, "/orders/historical/" and the id percent-encoded
// (a UUID goes as it is).
std::string adv_order_target(std::string_view order_id);

// {"order":{..}} read with parse_adv_order. "order: invalid JSON", reply_error_text(root,
// "order") without an "order" member, "order: " + the order's error.
std::string parse_adv_order_reply(std::string_view body, AdvOrderRow& row);


// ---- the reply of an order's creation ----

// What a POST orders reply said. On a refusal, failure_reason is the order failure's name,
// else the error's, else the preview's, each only when it says more than its "unknown"
// name (else empty); message is error_details, else message.
struct AdvCreateOrderReply {
  bool success = false;
  std::string order_id;
  std::string failure_reason;
  std::string message;
};

// {"success":bool,"success_response":{"order_id":..},"error_response":{..}}: out is reset,
// then filled; use it only on success. A refusal ("success":false) reads as success, with
// out.success false. "orders: invalid JSON", reply_error_text(root, "orders") without a
// boolean "success", "orders: success without success_response", "orders: success without
// order_id".
std::string parse_adv_create_order_reply(std::string_view body, AdvCreateOrderReply& out);

}  // namespace quovix::venues::coinbase
