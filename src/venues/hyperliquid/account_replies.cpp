#include "venues/hyperliquid/account_replies.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <simdjson.h>

#include "quovix/core/decimal.hpp"
#include "quovix/core/json_fields.hpp"
#include "quovix/core/json_writer.hpp"

namespace quovix::venues::hyperliquid {
namespace {

namespace dom = simdjson::dom;
using simdjson::SUCCESS;

// The parser keeps its own padded copy of the body.
bool ar_parse(dom::parser& parser, std::string_view body, dom::element& root) {
  return parser.parse(body.data(), body.size(), true).get(root) == SUCCESS;
}

// The first member named key of an object; false when absent or e is no object.
bool ar_member(const dom::element& e, const char* key, dom::element& out) {
  dom::object object;
  return e.get_object().get(object) == SUCCESS && object.at_key(key).get(out) == SUCCESS;
}

// A string member's text; empty when absent or not a string.
std::string_view ar_text(const dom::element& e, const char* key) {
  return json_string_view_field(e, key).value_or(std::string_view{});
}

// A string member through parse; out written only when it reads.
template <DecimalResult (*Parse)(std::string_view)>
bool ar_decimal(const dom::element& e, const char* key, int64_t& out) {
  const std::optional<std::string_view> text = json_string_view_field(e, key);
  if (!text) return false;
  const DecimalResult r = Parse(*text);
  if (!r) return false;
  out = r.value();
  return true;
}
constexpr auto ar_exact = ar_decimal<parse_decimal>;
constexpr auto ar_rounded = ar_decimal<parse_decimal_rounded>;

// An integer from 0 to 2^64 - 1: the parser types one below 2^63 as signed and reads it
// as unsigned only when it is not negative; a fraction or exponent makes it a double.
bool ar_uint(const dom::element& e, const char* key, uint64_t& out) {
  dom::element v;
  uint64_t n = 0;
  if (!ar_member(e, key, v) || v.get_uint64().get(n) != SUCCESS) return false;
  out = n;
  return true;
}

// "B" buys, "A" sells; anything else is no side.
bool ar_side(const dom::element& e, bool& is_buy) {
  const std::string_view side = ar_text(e, "side");
  if (side != "B" && side != "A") return false;
  is_buy = side == "B";
  return true;
}

// Each element through read (its failure text, empty when the row read); all or nothing:
// the rows land in out only once every element has read.
template <class Row, class Read>
std::string ar_rows(const dom::array& list, Read read, std::vector<Row>& out) {
  std::vector<Row> rows;
  rows.reserve(list.size());
  for (const dom::element element : list) {
    Row r;
    const std::string_view error = read(element, r);
    if (!error.empty()) return std::string(error);
    rows.push_back(std::move(r));
  }
  if (out.empty()) {
    out = std::move(rows);
  } else {
    out.reserve(out.size() + rows.size());
    for (Row& r : rows) out.push_back(std::move(r));
  }
  return {};
}

std::string_view ar_order(const dom::element& e, OpenOrderRow& r) {
  r.coin = std::string(ar_text(e, "coin"));
  if (r.coin.empty() || !ar_side(e, r.is_buy) || !ar_exact(e, "limitPx", r.limit_price) ||
      !ar_rounded(e, "sz", r.size) || !ar_uint(e, "oid", r.venue_order_id)) {
    return "openOrders: an order without coin, side, limitPx, sz or oid";
  }
  r.original_size = r.size;
  ar_rounded(e, "origSz", r.original_size);
  r.cloid = std::string(ar_text(e, "cloid"));
  return {};
}

std::string_view ar_position(const dom::element& e, PositionEntry& p) {
  dom::element position;
  if (!ar_member(e, "position", position) || !position.is_object()) {
    return "clearinghouseState: an entry without position";
  }
  p.coin = std::string(ar_text(position, "coin"));
  if (p.coin.empty() || !ar_rounded(position, "szi", p.size)) {
    return "clearinghouseState: a position without coin or szi";
  }
  ar_exact(position, "entryPx", p.entry_price);
  return {};
}

std::string_view ar_balance(const dom::element& e, SpotBalanceEntry& b) {
  b.coin = std::string(ar_text(e, "coin"));
  if (b.coin.empty() || !ar_rounded(e, "total", b.total)) {
    return "spotClearinghouseState: a balance without coin or total";
  }
  ar_rounded(e, "hold", b.hold);
  return {};
}

std::string_view ar_fill(const dom::element& e, FillRow& f) {
  f.coin = std::string(ar_text(e, "coin"));
  if (f.coin.empty() || !ar_side(e, f.is_buy) || !ar_exact(e, "px", f.price) ||
      !ar_rounded(e, "sz", f.size) || !ar_uint(e, "tid", f.trade_id) ||
      !ar_uint(e, "time", f.time)) {
    return "userFills: a fill without coin, side, px, sz, tid or time";
  }
  ar_uint(e, "oid", f.venue_order_id);
  dom::element crossed;
  bool b = false;
  f.crossed = ar_member(e, "crossed", crossed) && crossed.get_bool().get(b) == SUCCESS && b;
  ar_rounded(e, "fee", f.fee);
  f.fee_token = std::string(ar_text(e, "feeToken"));
  f.cloid = std::string(ar_text(e, "cloid"));
  return {};
}

// The member key of the root as an array; false when absent or not an array.
bool ar_member_array(const dom::element& root, const char* key, dom::array& list) {
  dom::element e;
  return ar_member(root, key, e) && e.get_array().get(list) == SUCCESS;
}

}  // namespace

std::string parse_open_orders(std::string_view body, std::vector<OpenOrderRow>& out) {
  dom::parser parser;
  dom::element root;
  if (!ar_parse(parser, body, root)) return "openOrders: unparseable JSON";
  dom::array list;
  if (root.get_array().get(list) != SUCCESS) return "openOrders: not an array";
  return ar_rows(list, ar_order, out);
}

std::string parse_clearinghouse_state(std::string_view body, std::vector<PositionEntry>& out) {
  dom::parser parser;
  dom::element root;
  if (!ar_parse(parser, body, root)) return "clearinghouseState: unparseable JSON";
  dom::element summary;
  if (!ar_member(root, "marginSummary", summary) || !summary.is_object()) {
    return "clearinghouseState: no marginSummary";
  }
  dom::array list;
  if (!ar_member_array(root, "assetPositions", list)) {
    return "clearinghouseState: no assetPositions";
  }
  return ar_rows(list, ar_position, out);
}

std::string parse_spot_clearinghouse_state(std::string_view body,
                                           std::vector<SpotBalanceEntry>& out) {
  dom::parser parser;
  dom::element root;
  if (!ar_parse(parser, body, root)) return "spotClearinghouseState: unparseable JSON";
  dom::array list;
  if (!ar_member_array(root, "balances", list)) return "spotClearinghouseState: no balances";
  return ar_rows(list, ar_balance, out);
}

std::string parse_user_fills(std::string_view body, std::vector<FillRow>& out) {
  dom::parser parser;
  dom::element root;
  if (!ar_parse(parser, body, root)) return "userFills: unparseable JSON";
  dom::array list;
  if (root.get_array().get(list) != SUCCESS) return "userFills: not an array";
  return ar_rows(list, ar_fill, out);
}

std::string fill_key(const FillRow& row) { return std::to_string(row.trade_id); }

std::string user_fills_body(std::string_view user, int64_t start_ms, int64_t end_ms) {
  // Room for the user escaped at its longest (\u00XX, six bytes per byte), the keys and
  // two 20-digit times.
  std::string body(160 + 6 * user.size(), '\0');
  JsonWriter w(body.data(), body.size());
  w.begin_object().key("type").string_value("userFillsByTime");
  w.key("user").string_value(user).key("startTime").int_value(start_ms);
  if (end_ms > 0) w.key("endTime").int_value(end_ms);
  w.key("aggregateByTime").bool_value(false).end_object();
  body.resize(w.size());
  return body;
}

}  // namespace quovix::venues::hyperliquid
