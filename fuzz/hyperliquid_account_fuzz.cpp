// The Hyperliquid account readers (open orders, positions, spot balances, fills) and the
// fills request body on arbitrary input. The first byte picks the reader; the rest is its
// input. Nothing may crash or throw. Each reader starts from a vector holding one kept row:
// a failure must leave exactly that row, a success the kept row followed by what a plain
// DOM walk of the reply gives (a repeated key: its first member). The body is parsed back
// and its members compared with what was asked for.

#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_dom.hpp"
#include "fuzz_support.hpp"
#include "quovix/core/decimal.hpp"
#include "venues/hyperliquid/account_replies.hpp"

using namespace quovix;
using namespace quovix::venues::hyperliquid;

namespace {

namespace dom = simdjson::dom;
using simdjson::SUCCESS;

// A string member read by parse, or nothing.
template <DecimalResult (*Parse)(std::string_view)>
bool ref_decimal(const dom::object& o, const char* key, int64_t& out) {
  std::string_view s;
  if (fuzz::text(o, key, s) != fuzz::Has::Text) return false;
  const DecimalResult r = Parse(s);
  // out is left alone on failure, so a caller can put its own default in afterwards, as the
  // optional members below do.
  if (r) out = r.value();
  return bool(r);
}
// Prices (limitPx, entryPx, px) go through the exact parser, while sizes, balances and fees go
// through the rounding one. A reader that swaps the two differs from the reference on input with
// too many decimals.
constexpr auto ref_exact = ref_decimal<parse_decimal>;
constexpr auto ref_rounded = ref_decimal<parse_decimal_rounded>;

// A JSON integer from 0 to 2^64 - 1, by the element's type.
bool ref_uint(const dom::object& o, const char* key, uint64_t& out) {
  dom::element e;
  if (o[key].get(e) != SUCCESS) return false;
  // simdjson types an integer as INT64 when it fits and as UINT64 only above that, so both must be
  // handled: 5 arrives as INT64, 9223372036854775808 as UINT64. -1 is refused, and so is 5.0,
  // which is a double.
  if (e.type() == dom::element_type::INT64) {
    if (int64_t(e) < 0) return false;
    out = static_cast<uint64_t>(int64_t(e));
    return true;
  }
  if (e.type() != dom::element_type::UINT64) return false;
  out = uint64_t(e);
  return true;
}

bool ref_side(const dom::object& o, bool& is_buy) {
  const std::string_view s = fuzz::text_or_empty(o, "side");
  // is_buy is set even when the side is neither letter; that does no harm, because the caller then
  // drops the row.
  is_buy = s == "B";
  return s == "B" || s == "A";
}

// Each element through read (its failure, or null when the row read), in order.
template <class Row, class Read>
const char* ref_rows(const dom::array& list, Read read, std::vector<Row>& out) {
  for (const dom::element x : list) {
    // A new row per element keeps optional values of one element from showing up in the next.
    Row r;
    // Stops at the first fault with the earlier rows already in out. check ignores its want rows
    // in that case and compares the fault text alone.
    if (const char* fault = read(x, r)) return fault;
    out.push_back(r);
  }
  return nullptr;
}

const char* ref_order(dom::element x, OpenOrderRow& r) {
  dom::object o;
  if (x.get_object().get(o) == SUCCESS) r.coin = std::string(fuzz::text_or_empty(o, "coin"));
  // coin is tested first: it stays empty when x is not an object, and the chain then ends before
  // o, which was not filled, is read.
  if (r.coin.empty() || !ref_side(o, r.is_buy) || !ref_exact(o, "limitPx", r.limit_price) ||
      !ref_rounded(o, "sz", r.size) || !ref_uint(o, "oid", r.venue_order_id)) {
    return "openOrders: an order without coin, side, limitPx, sz or oid";
  }
  // origSz is optional: an order with sz "2" and no readable origSz counts as originally 2.
  if (!ref_rounded(o, "origSz", r.original_size)) r.original_size = r.size;
  r.cloid = std::string(fuzz::text_or_empty(o, "cloid"));
  return nullptr;
}

const char* ref_position(dom::element x, PositionEntry& p) {
  dom::object entry;
  dom::object o;
  // The two lookups share one text, so an element that is not an object and an object without a
  // position object fail alike.
  if (x.get_object().get(entry) != SUCCESS || entry["position"].get_object().get(o) != SUCCESS) {
    return "clearinghouseState: an entry without position";
  }
  p.coin = std::string(fuzz::text_or_empty(o, "coin"));
  if (p.coin.empty() || !ref_rounded(o, "szi", p.size)) {
    return "clearinghouseState: a position without coin or szi";
  }
  // A missing, null or unreadable entryPx is not a fault; the position is kept with entry price 0.
  if (!ref_exact(o, "entryPx", p.entry_price)) p.entry_price = 0;
  return nullptr;
}

const char* ref_balance(dom::element x, SpotBalanceEntry& b) {
  dom::object o;
  if (x.get_object().get(o) == SUCCESS) b.coin = std::string(fuzz::text_or_empty(o, "coin"));
  if (b.coin.empty() || !ref_rounded(o, "total", b.total)) {
    return "spotClearinghouseState: a balance without coin or total";
  }
  // hold is optional and falls back to 0, whereas an unreadable total fails the whole reply.
  if (!ref_rounded(o, "hold", b.hold)) b.hold = 0;
  return nullptr;
}

const char* ref_fill(dom::element x, FillRow& f) {
  dom::object o;
  if (x.get_object().get(o) == SUCCESS) f.coin = std::string(fuzz::text_or_empty(o, "coin"));
  if (f.coin.empty() || !ref_side(o, f.is_buy) || !ref_exact(o, "px", f.price) ||
      !ref_rounded(o, "sz", f.size) || !ref_uint(o, "tid", f.trade_id) ||
      !ref_uint(o, "time", f.time)) {
    return "userFills: a fill without coin, side, px, sz, tid or time";
  }
  // From here on the members are optional: an unreadable one takes 0, false or an empty string and
  // the fill is still kept.
  if (!ref_uint(o, "oid", f.venue_order_id)) f.venue_order_id = 0;
  dom::element crossed;
  // The type is tested before the conversion because bool(crossed) throws on an element that is
  // not a boolean.
  f.crossed = o["crossed"].get(crossed) == SUCCESS && crossed.type() == dom::element_type::BOOL &&
              bool(crossed);
  if (!ref_rounded(o, "fee", f.fee)) f.fee = 0;
  f.fee_token = std::string(fuzz::text_or_empty(o, "feeToken"));
  f.cloid = std::string(fuzz::text_or_empty(o, "cloid"));
  return nullptr;
}

const char* ref_orders(dom::element root, std::vector<OpenOrderRow>& out) {
  dom::array list;
  if (root.get_array().get(list) != SUCCESS) return "openOrders: not an array";
  return ref_rows(list, ref_order, out);
}

const char* ref_positions(dom::element root, std::vector<PositionEntry>& out) {
  dom::object top;
  dom::object summary;
  dom::array list;
  // marginSummary is required although none of its values are used. It is tested before
  // assetPositions, so a reply lacking both must report marginSummary.
  if (root.get_object().get(top) != SUCCESS ||
      top["marginSummary"].get_object().get(summary) != SUCCESS) {
    return "clearinghouseState: no marginSummary";
  }
  if (top["assetPositions"].get_array().get(list) != SUCCESS) {
    return "clearinghouseState: no assetPositions";
  }
  return ref_rows(list, ref_position, out);
}

const char* ref_balances(dom::element root, std::vector<SpotBalanceEntry>& out) {
  dom::object top;
  dom::array list;
  if (root.get_object().get(top) != SUCCESS || top["balances"].get_array().get(list) != SUCCESS) {
    return "spotClearinghouseState: no balances";
  }
  return ref_rows(list, ref_balance, out);
}

const char* ref_fills(dom::element root, std::vector<FillRow>& out) {
  dom::array list;
  if (root.get_array().get(list) != SUCCESS) return "userFills: not an array";
  return ref_rows(list, ref_fill, out);
}

// The reader against the reference, from a vector that already holds kept.
template <class Row, class Parse, class Ref>
void check(dom::parser& ref, std::string_view body, Parse parse, Ref reference,
           std::string_view reply, const Row& kept) {
  // The reader runs on the raw body before the reference parses it, and got begins with the kept
  // row to show that rows are appended.
  std::vector<Row> got = {kept};
  const std::string e = parse(body, got);
  if (!e.empty()) {
    // All or nothing: a failure leaves the caller's rows exactly as they were.
    QUOVIX_FUZZ_CHECK(got == std::vector<Row>{kept});
    // The text must be the reply name, ": " and at least one more character. With "userFills" (9
    // characters) that means a length of 12 or more.
    QUOVIX_FUZZ_CHECK(e.compare(0, reply.size(), reply) == 0 && e.size() > reply.size() + 2 &&
                      e.compare(reply.size(), 2, ": ") == 0);
  }
  dom::element root;
  // The true lets simdjson copy the body to get its padding. A body it refuses must give this one
  // text; a body it accepts goes on to the row comparison.
  if (ref.parse(body.data(), body.size(), true).get(root) != SUCCESS) {
    QUOVIX_FUZZ_CHECK(e == std::string(reply) + ": unparseable JSON");
    return;
  }
  std::vector<Row> want = {kept};
  const char* fault = reference(root, want);
  if (fault != nullptr) {
    // The whole text must match, so the reader has to test members in an order that meets the same
    // first fault as the reference.
    QUOVIX_FUZZ_CHECK(e == fault);
  } else {
    QUOVIX_FUZZ_CHECK(e.empty() && got == want);
  }
}

// Start and end (8 bytes each), then the user.
void check_body(dom::parser& ref, const uint8_t* data, std::size_t size) {
  fuzz::Draw draw(data, size);
  const int64_t start = draw.take<int64_t>();
  const int64_t end = draw.take<int64_t>();
  const std::string_view user = draw.rest();
  // Built before the UTF-8 test so that malformed user bytes also run through the builder; just
  // the parsing back is left out for them.
  const std::string body = user_fills_body(user, start, end);
  if (!simdjson::validate_utf8(user.data(), user.size())) return;  // bytes pass through
  dom::element root;
  dom::object o;
  QUOVIX_FUZZ_CHECK(ref.parse(body).get(root) == SUCCESS && root.get_object().get(o) == SUCCESS);
  std::vector<std::string_view> keys;
  for (const dom::key_value_pair field : o) keys.push_back(field.key);
  // An end of 0 or less means no upper bound, and endTime must then be absent. Comparing the key
  // lists in document order also rules out repeated, extra or reordered members.
  const std::vector<std::string_view> want =
      end > 0 ? std::vector<std::string_view>{"type", "user", "startTime", "endTime",
                                              "aggregateByTime"}
              : std::vector<std::string_view>{"type", "user", "startTime", "aggregateByTime"};
  QUOVIX_FUZZ_CHECK(keys == want);
  QUOVIX_FUZZ_CHECK(o["type"].get_string().value_unsafe() == "userFillsByTime");
  // Equal after a round trip through JSON, so quotes, backslashes and control characters in user
  // must have been escaped. value_unsafe does not look at the error code; the key comparison above
  // has shown that the member is there.
  QUOVIX_FUZZ_CHECK(o["user"].get_string().value_unsafe() == user);
  QUOVIX_FUZZ_CHECK(o["startTime"].get_int64().value_unsafe() == start);
  if (end > 0) QUOVIX_FUZZ_CHECK(o["endTime"].get_int64().value_unsafe() == end);
  // Starts as true so that the check passes only when a JSON false was really read.
  bool aggregate = true;
  QUOVIX_FUZZ_CHECK(o["aggregateByTime"].get_bool().get(aggregate) == SUCCESS && !aggregate);

  FillRow row;
  // The cast wraps negative starts into the upper half of the range: -1 becomes
  // 18446744073709551615, and the key must print it unsigned.
  row.trade_id = static_cast<uint64_t>(start);
  QUOVIX_FUZZ_CHECK(fill_key(row) == std::to_string(row.trade_id));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static dom::parser reference;
  // The selector byte is required. A single byte is enough to go on, with an empty body.
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 5) {
    case 0:
      // The kept rows carry non-default values, so a reader that clears or rewrites the existing
      // row is caught by the comparison in check.
      check(reference, body, parse_open_orders, ref_orders, "openOrders",
            OpenOrderRow{"KEPT", true, 1, 2, 3, 4, "c"});
      break;
    case 1:
      check(reference, body, parse_clearinghouse_state, ref_positions, "clearinghouseState",
            PositionEntry{"KEPT", 5, 6});
      break;
    case 2:
      check(reference, body, parse_spot_clearinghouse_state, ref_balances,
            "spotClearinghouseState", SpotBalanceEntry{"KEPT", 7, 8});
      break;
    case 3:
      check(reference, body, parse_user_fills, ref_fills, "userFills",
            FillRow{"KEPT", 1, 2, true, 3, 4, 5, true, 6, "T", "C"});
      break;
    default:
      // Remainder 4 lands here. The builder gets the raw bytes because check_body cuts the two
      // times and the user out of them itself.
      check_body(reference, data + 1, size - 1);
      break;
  }
  return 0;
}
