#pragma once
// The Lighter REST queries: their targets and the readers of their replies (orderBookDetails,
// apikeys, nextNonce, account, accountActiveOrders). A reply is judged by its body alone:
// transport aside, the HTTP status says nothing, the root object's first "code" does. Each
// body is parsed whole with the document parser (which keeps its own padded copy); a member
// is looked up by exact name and the first occurrence wins.
//
// Every reader returns its failure as text, empty on success, and fills its output only when
// the whole reply reads: a failed reply leaves the caller's output as it was. Nothing here
// throws or logs. Start-up and reconcile paths: these allocate.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "quovix/core/instrument.hpp"
#include "quovix/venues/replay/reconcile_types.hpp"
#include "quovix/venues/text/row_sink.hpp"

namespace simdjson::dom {
class parser;
class object;
}  // namespace simdjson::dom

namespace quovix::venues::lighter {

struct OrderRow;  // account_rows.hpp

// Request targets under the REST URL.
inline constexpr std::string_view kOrderBookDetailsTarget = "/api/v1/orderBookDetails";
std::string api_keys_target(int64_t account_index, int64_t api_key_index);
std::string next_nonce_target(int64_t account_index, int64_t api_key_index);
std::string active_orders_target(int64_t account_index);
std::string account_target(int64_t account_index);

// A leading byte-order mark skipped, the body parsed into parser and its root object handed
// out. Failures: "unreadable reply: <first 160 bytes of the body>", "reply is not an
// object", and "code <code>: <message>" when the first "code" is an integer other than 0
// and 200 ("message" empty unless a string). A "code" of another type is no error.
std::string parse_reply_object(simdjson::dom::parser& parser, std::string_view body,
                               simdjson::dom::object& root);

// The first member key of o into out: a JSON integer within 64 bits signed, or a string that
// parse_int reads. False, out untouched, when absent, of another type or out of range (a
// 20-digit integer included).
bool read_int_member(const simdjson::dom::object& o, std::string_view key, int64_t& out) noexcept;
// The first member key of o into out: a JSON string read with parse_decimal_rounded (1e-8,
// a ninth fraction digit rounds half away from zero). False, out untouched, otherwise (a
// JSON number included).
bool read_decimal_member(const simdjson::dom::object& o, std::string_view key,
                         int64_t& out) noexcept;

// One market of an orderBookDetails reply. Amounts in 1e-8 units.
struct MarketDetails {
  int64_t market_id = 0;
  std::string symbol;
  std::string market_type;  // empty when absent or not a string
  bool active = false;      // "status" exactly "active"
  int32_t size_decimals = 0;
  int32_t price_decimals = 0;
  int64_t min_base_amount = 0;   // 0 when absent or unreadable
  int64_t min_quote_amount = 0;  // 0 when absent or unreadable

  friend bool operator==(const MarketDetails&, const MarketDetails&) = default;
};

// The markets in reply order into out (replaced). Failures beyond parse_reply_object's: "no
// order_book_details" (absent or not an array), "a market is not an object", "a market lacks
// market_id, symbol or its decimals" (market_id an integer member, symbol a string, each
// decimals an integer member within 32 bits).
std::string parse_order_book_details(std::string_view body, std::vector<MarketDetails>& out);

// The market may carry the instrument: symbols equal ignoring ASCII case, and a market_type
// that is empty or exactly "perp".
bool is_listed_perp(const Instrument& instrument, const MarketDetails& market) noexcept;

// One element of an apikeys reply.
struct ApiKeySlot {
  int64_t api_key_index = -1;  // -1 when absent or unreadable
  std::string public_key;      // as sent; empty when absent or not a string

  friend bool operator==(const ApiKeySlot&, const ApiKeySlot&) = default;
};

// The slots in reply order into out (replaced). Failures beyond parse_reply_object's: "no
// api_keys" (absent or not an array), "a key is not an object".
std::string parse_api_keys(std::string_view body, std::vector<ApiKeySlot>& out);

// The first slot of that index, or null.
const ApiKeySlot* find_api_key_slot(const std::vector<ApiKeySlot>& slots,
                                    int64_t api_key_index) noexcept;
// The registered key lower-cased, then a leading "0x" removed, equals own_key_hex (the
// signer's 80 lower-case digits) exactly.
bool same_public_key(std::string_view registered, std::string_view own_key_hex) noexcept;

// The account's next nonce into nonce. Failures beyond parse_reply_object's: "no nonce"
// (not an integer member, or negative: -1 is the venue's "unknown").
std::string read_next_nonce(std::string_view body, int64_t& nonce);

// One element of an account's "positions". Amounts in 1e-8 units.
struct PositionRow {
  int64_t market_id = 0;
  int64_t position = 0;         // negated when "sign" is negative
  int64_t avg_entry_price = 0;  // 0 unless a string of at most 8 significant decimals

  friend bool operator==(const PositionRow&, const PositionRow&) = default;
};

// The first account object of an account reply. Amounts in 1e-8 units (USDC).
struct AccountInfo {
  int64_t account_index = -1;  // "index" as read; -1 when absent
  int64_t collateral = 0;
  int64_t available_balance = 0;  // 0 when absent or unreadable
  int64_t total_asset_value = 0;  // 0 when absent or unreadable
  std::vector<PositionRow> positions;

  friend bool operator==(const AccountInfo&, const AccountInfo&) = default;
};

// Into out (replaced). Failures beyond parse_reply_object's: "no accounts" (absent or not an
// array), "account not found" (no object element), "no collateral", "a position is not an
// object", "a position lacks market_id or position". "positions" absent or not an array
// means none.
std::string parse_account_reply(std::string_view body, AccountInfo& out);

// The position of the last row of that market, (0, 0) when none: the venue may list a
// market twice and the later entry is current.
PositionRow last_position(const AccountInfo& account, int64_t market_id) noexcept;

// The account's USDC balance row: free = available balance, locked = collateral - available
// (0 when negative), total = collateral, equity = total asset value (the collateral when
// that is 0).
BalanceValues usdc_balance(const AccountInfo& account) noexcept;

// Reads one open-order element: text is the element as compact JSON with 64 zero bytes
// readable behind text.data() + text.size() (the incremental parser's padding). A borrowed
// callable, as RowSink; it must not throw.
class OrderTextReader {
 public:
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, OrderTextReader>>>
  OrderTextReader(F&& f) noexcept  // NOLINT(google-explicit-constructor)
      : ctx_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* ctx, std::string_view text) -> bool {
          return (*static_cast<std::remove_reference_t<F>*>(ctx))(text);
        }) {}
  bool operator()(std::string_view text) const { return call_(ctx_, text); }

 private:
  void* ctx_;
  bool (*call_)(void*, std::string_view);
};

inline constexpr std::size_t kOrderTextPadding = 64;

// The "orders" of an accountActiveOrders reply, each element handed to read in reply order.
// Failures beyond parse_reply_object's: "no orders" (absent or not an array), "unreadable
// row: <first 160 bytes of the element's text>" when read refuses one (reading stops there).
std::string parse_active_orders(std::string_view body, OrderTextReader read);

// The open orders read with read_order_object (account_rows.hpp), handed to sink in reply
// order once every element has read; a row's status view lives for the sink's call only.
// Failures as parse_active_orders.
std::string parse_active_order_rows(std::string_view body, RowSink<OrderRow> sink);

// parse_active_orders with read_row(text, row) filling one Row per element; the rows are
// appended to out only when every element reads. A row must not keep views into text.
template <class Row, class ReadRow>
std::string parse_active_orders(std::string_view body, std::vector<Row>& out, ReadRow&& read_row) {
  std::vector<Row> rows;
  auto one = [&](std::string_view text) {
    Row row{};
    if (!read_row(text, row)) return false;
    rows.push_back(std::move(row));
    return true;
  };
  std::string error = parse_active_orders(body, OrderTextReader(one));
  if (error.empty()) {
    for (Row& row : rows) out.push_back(std::move(row));
  }
  return error;
}

}  // namespace quovix::venues::lighter
