/*
 * Builds the request targets and turns reply bodies into rows, amounts or an error text. Each
 * reader passes the body through parse_reply_object first, then looks up members with the small
 * helpers, whose false result is either an error or a default left standing, as the caller
 * decides. Results gather in locals and reach the caller's output last. Elements and string views
 * point into the parser that made them, so text to be kept is copied into a std::string. Active
 * orders take a second pass: each element is turned back into text and handed to a row reader.
 */
#include "venues/lighter/rest_replies.hpp"

#include <simdjson.h>

#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quovix/core/decimal.hpp"
#include "quovix/core/text.hpp"
#include "venues/lighter/account_rows.hpp"

namespace quovix::venues::lighter {
namespace {

namespace dom = simdjson::dom;
using simdjson::SUCCESS;

// Enough of a reply or a row to tell what came back, short enough for one log line.
constexpr std::size_t kReplyQuoteBytes = 160;

bool reply_member(const dom::object& o, std::string_view key, dom::element& out) noexcept {
  return o.at_key(key).get(out) == SUCCESS;
}

// The view lies in the parser's memory and goes stale when that parser is destroyed or parses
// again.
bool reply_string(const dom::object& o, std::string_view key, std::string_view& out) noexcept {
  dom::element e;
  return reply_member(o, key, e) && e.get_string().get(out) == SUCCESS;
}

// Absent, of another type and truly empty all look alike here, so this suits optional members
// only.
std::string_view reply_string_or_empty(const dom::object& o, std::string_view key) noexcept {
  std::string_view s;
  return reply_string(o, key, s) ? s : std::string_view{};
}

// The member as an array; false when absent or of another type.
bool reply_array(const dom::object& o, std::string_view key, dom::array& out) noexcept {
  dom::element e;
  return reply_member(o, key, e) && e.get_array().get(out) == SUCCESS;
}

bool reply_int32(const dom::object& o, std::string_view key, int32_t& out) noexcept {
  int64_t v = 0;
  // The range is tested before the cast: 2147483648 is refused, where the cast alone would turn it
  // into a negative number.
  if (!read_int_member(o, key, v) || v < std::numeric_limits<int32_t>::min() ||
      v > std::numeric_limits<int32_t>::max()) {
    return false;
  }
  out = static_cast<int32_t>(v);
  return true;
}

std::string reply_target(std::string_view head, int64_t first, std::string_view middle,
                         int64_t second) {
  std::string t(head);
  t += std::to_string(first);
  // With an empty middle the second number is dropped, so account_target(7) ends in "value=7" and
  // the 0 it passes is never seen.
  if (!middle.empty()) {
    t += middle;
    t += std::to_string(second);
  }
  return t;
}

}  // namespace

std::string api_keys_target(int64_t account_index, int64_t api_key_index) {
  return reply_target("/api/v1/apikeys?account_index=", account_index,
                      "&api_key_index=", api_key_index);
}

std::string next_nonce_target(int64_t account_index, int64_t api_key_index) {
  return reply_target("/api/v1/nextNonce?account_index=", account_index,
                      "&api_key_index=", api_key_index);
}

std::string active_orders_target(int64_t account_index) {
  return reply_target("/api/v1/accountActiveOrders?account_index=", account_index, {}, 0);
}

std::string account_target(int64_t account_index) {
  return reply_target("/api/v1/account?by=index&value=", account_index, {}, 0);
}

std::string parse_reply_object(dom::parser& parser, std::string_view body, dom::object& root) {
  std::string_view text = body;
  // The size test comes first so that memcmp does not read past a body shorter than three bytes.
  if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) text.remove_prefix(3);
  dom::element element;
  // The true has the parser copy the text into its own padded buffer, as a string_view promises no
  // readable bytes beyond its end.
  if (parser.parse(text.data(), text.size(), true).get(element) != SUCCESS) {
    return "unreadable reply: " + std::string(body.substr(0, kReplyQuoteBytes));
  }
  if (element.get_object().get(root) != SUCCESS) return "reply is not an object";
  dom::element code;
  // A reply without a code passes here; what it lacks then shows up in the caller's own member
  // lookups.
  if (!reply_member(root, "code", code)) return {};
  std::string number;
  if (code.type() == dom::element_type::INT64) {
    const int64_t c = int64_t(code);
    if (c == 0 || c == 200) return {};
    number = std::to_string(c);
  } else if (code.type() == dom::element_type::UINT64) {
    // Typed unsigned only past 2^63: neither 0 nor 200.
    number = std::to_string(uint64_t(code));
  } else {
    // A string "500" or a 500.0 ends here as success, since neither is typed as an integer.
    return {};
  }
  return "code " + number + ": " + std::string(reply_string_or_empty(root, "message"));
}

bool read_int_member(const dom::object& o, std::string_view key, int64_t& out) noexcept {
  dom::element e;
  if (!reply_member(o, key, e)) return false;
  // The int64_t conversion can throw on another type, which would end the program in a noexcept
  // function; the type test rules that out.
  if (e.type() == dom::element_type::INT64) {
    out = int64_t(e);
    return true;
  }
  std::string_view s;
  // Doubles, booleans, null and integers typed unsigned all leave here, as none of them is a
  // string.
  if (e.get_string().get(s) != SUCCESS) return false;
  const DecimalResult r = parse_int(s);
  if (!r) return false;
  out = r.value();
  return true;
}

// The result is in 1e-8 units: "1.5" gives 150000000.
bool read_decimal_member(const dom::object& o, std::string_view key, int64_t& out) noexcept {
  std::string_view s;
  if (!reply_string(o, key, s)) return false;
  const DecimalResult r = parse_decimal_rounded(s);
  if (!r) return false;
  out = r.value();
  return true;
}

namespace {

// The objects of the root's array key, each read into a Row by read, which gives the text
// of what is wrong with it (empty when nothing is). out is written only when every row
// reads.
template <class Row, class Read>
std::string read_object_rows(std::string_view body, std::string_view key,
                             std::string_view not_an_object, std::vector<Row>& out, Read&& read) {
  // The parser dies with this call, so a Row must own its text and keep no views.
  dom::parser parser;
  dom::object root;
  std::string error = parse_reply_object(parser, body, root);
  if (!error.empty()) return error;
  dom::array list;
  if (!reply_array(root, key, list)) return "no " + std::string(key);
  std::vector<Row> rows;
  // Only a hint: simdjson caps the size it reports for very long arrays, and push_back grows past
  // it.
  rows.reserve(list.size());
  for (const dom::element element : list) {
    dom::object o;
    if (element.get_object().get(o) != SUCCESS) return std::string(not_an_object);
    Row row;
    // The text is returned as a view, so read must point it at something that outlives its own
    // call, such as a literal.
    const std::string_view wrong = read(o, row);
    if (!wrong.empty()) return std::string(wrong);
    rows.push_back(std::move(row));
  }
  out = std::move(rows);
  return {};
}

std::string_view read_market_row(const dom::object& m, MarketDetails& d) {
  std::string_view symbol;
  // Evaluation stops at the first member that fails, leaving d half filled; that does no harm
  // because read_object_rows drops the row.
  if (!read_int_member(m, "market_id", d.market_id) || !reply_string(m, "symbol", symbol) ||
      !reply_int32(m, "supported_size_decimals", d.size_decimals) ||
      !reply_int32(m, "supported_price_decimals", d.price_decimals)) {
    return "a market lacks market_id, symbol or its decimals";
  }
  d.symbol = std::string(symbol);
  d.market_type = std::string(reply_string_or_empty(m, "market_type"));
  d.active = reply_string_or_empty(m, "status") == "active";
  // The results are ignored on purpose of the defaults: a failed read leaves the 0 already in the
  // field.
  read_decimal_member(m, "min_base_amount", d.min_base_amount);
  read_decimal_member(m, "min_quote_amount", d.min_quote_amount);
  return {};
}

// Never reports an error, so a slot without a usable index still takes its place in the list with
// -1.
std::string_view read_api_key_row(const dom::object& k, ApiKeySlot& slot) {
  read_int_member(k, "api_key_index", slot.api_key_index);
  slot.public_key = std::string(reply_string_or_empty(k, "public_key"));
  return {};
}

}  // namespace

std::string parse_order_book_details(std::string_view body, std::vector<MarketDetails>& out) {
  return read_object_rows(body, "order_book_details", "a market is not an object", out,
                          read_market_row);
}

// market.active plays no part in the answer.
bool is_listed_perp(const Instrument& instrument, const MarketDetails& market) noexcept {
  return iequals(instrument.symbol_view(), market.symbol) &&
         (market.market_type.empty() || market.market_type == "perp");
}

std::string parse_api_keys(std::string_view body, std::vector<ApiKeySlot>& out) {
  return read_object_rows(body, "api_keys", "a key is not an object", out, read_api_key_row);
}

// The pointer refers into slots and is valid only while that vector lives and is not changed.
const ApiKeySlot* find_api_key_slot(const std::vector<ApiKeySlot>& slots,
                                    int64_t api_key_index) noexcept {
  for (const ApiKeySlot& slot : slots) {
    if (slot.api_key_index == api_key_index) return &slot;
  }
  return nullptr;
}

bool same_public_key(std::string_view registered, std::string_view own_key_hex) noexcept {
  // Lower-casing first lets "0X" go as "0x" does.
  if (registered.size() >= 2 && registered[0] == '0' && ascii_lower(registered[1]) == 'x') {
    registered.remove_prefix(2);
  }
  // Equal lengths are what make own_key_hex[i] valid in the loop below.
  if (registered.size() != own_key_hex.size()) return false;
  for (std::size_t i = 0; i < registered.size(); ++i) {
    // Only the registered side is lower-cased: "0XAB" matches "ab", but an own key written "AB"
    // matches nothing.
    if (ascii_lower(registered[i]) != own_key_hex[i]) return false;
  }
  return true;
}

std::string read_next_nonce(std::string_view body, int64_t& nonce) {
  dom::parser parser;
  dom::object root;
  std::string error = parse_reply_object(parser, body, root);
  if (!error.empty()) return error;
  int64_t v = -1;
  // Zero is a valid nonce; the caller's variable is written only after both tests pass.
  if (!read_int_member(root, "nonce", v) || v < 0) return "no nonce";
  nonce = v;
  return {};
}

std::string parse_account_reply(std::string_view body, AccountInfo& out) {
  dom::parser parser;
  dom::object root;
  std::string error = parse_reply_object(parser, body, root);
  if (!error.empty()) return error;
  dom::array accounts;
  if (!reply_array(root, "accounts", accounts)) return "no accounts";
  dom::object account;
  bool found = false;
  // Elements that are not objects are skipped until the first object; accounts after it are not
  // looked at.
  for (const dom::element element : accounts) {
    if (element.get_object().get(account) == SUCCESS) {
      found = true;
      break;
    }
  }
  if (!found) return "account not found";
  AccountInfo info;
  read_int_member(account, "index", info.account_index);
  // Collateral is the one balance that must be present, as usdc_balance takes the total from it
  // and falls back on it for equity.
  if (!read_decimal_member(account, "collateral", info.collateral)) return "no collateral";
  read_decimal_member(account, "available_balance", info.available_balance);
  read_decimal_member(account, "total_asset_value", info.total_asset_value);
  dom::array positions;
  if (reply_array(account, "positions", positions)) {
    info.positions.reserve(positions.size());
    for (const dom::element element : positions) {
      dom::object p;
      if (element.get_object().get(p) != SUCCESS) return "a position is not an object";
      PositionRow row;
      if (!read_int_member(p, "market_id", row.market_id) ||
          !read_decimal_member(p, "position", row.position)) {
        return "a position lacks market_id or position";
      }
      // Without a readable sign the position stays as read. A position of "2" with sign -1 becomes
      // -200000000.
      int64_t sign = 1;
      read_int_member(p, "sign", sign);
      // parse_decimal_rounded never gives INT64_MIN, so the negation stays in range.
      if (sign < 0) row.position = -row.position;
      std::string_view price;
      if (reply_string(p, "avg_entry_price", price)) {
        // An entry price that does not parse keeps its 0 and does not fail the reply, unlike
        // market_id and position.
        const DecimalResult r = parse_decimal(price);
        if (r) row.avg_entry_price = r.value();
      }
      info.positions.push_back(row);
    }
  }
  out = std::move(info);
  return {};
}

PositionRow last_position(const AccountInfo& account, int64_t market_id) noexcept {
  PositionRow found;
  found.market_id = market_id;
  for (const PositionRow& row : account.positions) {
    // No break: a later row overwrites an earlier one, even when the later position is 0.
    if (row.market_id == market_id) found = row;
  }
  return found;
}

BalanceValues usdc_balance(const AccountInfo& account) noexcept {
  BalanceValues v;
  v.free = account.available_balance;
  // Both sides lie within +-(2^63 - 1), so their difference fits 65 bits; saturate.
  const __int128 locked =
      static_cast<__int128>(account.collateral) - static_cast<__int128>(account.available_balance);
  // Collateral 100 and available 30 lock 70. Available 130 gives -30, hence 0, so free plus locked
  // need not add up to total.
  v.locked = locked <= 0                                    ? 0
             : locked > std::numeric_limits<int64_t>::max() ? std::numeric_limits<int64_t>::max()
                                                            : static_cast<int64_t>(locked);
  v.total = account.collateral;
  // A missing total also reads as 0, so it cannot be told from a real zero here; both fall back.
  v.equity = account.total_asset_value != 0 ? account.total_asset_value : account.collateral;
  return v;
}

std::string parse_active_orders(std::string_view body, OrderTextReader read) {
  dom::parser parser;
  dom::object root;
  std::string error = parse_reply_object(parser, body, root);
  if (!error.empty()) return error;
  dom::array orders;
  if (!reply_array(root, "orders", orders)) return "no orders";
  std::string text;
  for (const dom::element element : orders) {
    text = simdjson::to_string(element);
    // Taken before the padding goes on, so that the zero bytes stay outside the view given to
    // read.
    const std::size_t length = text.size();
    // The row reader's parser reads up to its padding past the text's end.
    text.append(kOrderTextPadding, '\0');
    // The next element overwrites text, so read must copy whatever it wants to keep.
    if (!read(std::string_view(text.data(), length))) {
      // text now includes the padding, so the quote is cut at length: a 20-byte element quotes 20
      // bytes, not 84.
      return "unreadable row: " +
             text.substr(0, length < kReplyQuoteBytes ? length : kReplyQuoteBytes);
    }
  }
  return {};
}

std::string parse_active_order_rows(std::string_view body, RowSink<OrderRow> sink) {
  simdjson::ondemand::parser row_parser;
  std::vector<OrderRow> rows;
  // The statuses outlive the parser's string buffer, which each element overwrites.
  std::vector<std::string> statuses;
  auto read = [&](std::string_view text) {
    simdjson::ondemand::document doc;
    simdjson::ondemand::value v;
    OrderRow row;
    // The last size is the readable capacity. iterate refuses one that leaves less than its
    // required padding, so it must count the zeros parse_active_orders appended.
    if (row_parser.iterate(text.data(), text.size(), text.size() + kOrderTextPadding).get(doc) !=
            SUCCESS ||
        doc.get_value().get(v) != SUCCESS || !read_order_object(v, row)) {
      return false;
    }
    // Pushed together with the row, so statuses[i] always belongs to rows[i].
    statuses.emplace_back(row.status);
    rows.push_back(row);
    return true;
  };
  // OrderTextReader keeps only the address of read, which as a local outlives the call.
  std::string error = parse_active_orders(body, OrderTextReader(read));
  if (!error.empty()) return error;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The views are set only now that statuses has stopped growing: a reallocation moves the
    // strings, and short ones carry their characters with them, which would leave earlier views
    // dangling.
    rows[i].status = statuses[i];
    sink(rows[i]);
  }
  return {};
}

}  // namespace quovix::venues::lighter
