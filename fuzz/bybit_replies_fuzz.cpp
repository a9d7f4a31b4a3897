// Bybit REST reply envelopes, the instruments-info, market-time, position/list and
// account-info replies, the op word, the trade connection's operation replies and the
// REST order replies (with their retCode class and the cancel-all body) on arbitrary
// text: read or refused with their texts, never a crash; every answer agrees with a plain
// simdjson DOM reading of the same members.
//
// First input byte: the reader (its value modulo 9); the rest is the body or frame. The
// REST order reply takes one more byte first: the HTTP status.

#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "quovix/core/decimal.hpp"
#include "quovix/net/http_response.hpp"
#include "venues/bybit/op_replies.hpp"
#include "venues/bybit/order_replies.hpp"
#include "venues/bybit/replies.hpp"

using namespace quovix;
using namespace quovix::venues::bybit;

namespace {

namespace dom = simdjson::dom;
using simdjson::SUCCESS;

// ---- the plain reading ----

struct Plain {
  // The parser owns the memory that root, and every element or string_view taken from it, points
  // into, so a Plain must outlive whatever was read through it.
  dom::parser parser;
  dom::element root;
  // Stays false when the text does not parse; root has no document behind it then and must not be
  // read.
  bool ok = false;
  explicit Plain(const fuzz::Padded& text) {
    // The false argument tells simdjson not to copy the text, so the buffer must have simdjson's
    // padding bytes readable after its end.
    ok = parser.parse(text.data(), text.size(), false).get(root) == SUCCESS;
  }
};

// get_object fails on a scalar, an array or null, so a lookup in a non-object is a plain false and
// not an exception. A key named twice gives its first value, and out keeps its old value whenever
// false is returned.
bool member(const dom::element& e, const char* key, dom::element& out) {
  dom::object o;
  return e.get_object().get(o) == SUCCESS && o.at_key(key).get(out) == SUCCESS;
}

// A number or null under the key counts the same as no key at all. The view holds the unescaped
// text in the parser's memory, so it ends with the parser's document.
bool text_of(const dom::element& e, const char* key, std::string_view& out) {
  dom::element m;
  return member(e, key, m) && m.get_string().get(out) == SUCCESS;
}

// Needs a JSON integer that fits int64: "0" in quotes, 1.0 and 9223372036854775808 all return
// false.
bool int_of(const dom::element& e, const char* key, int64_t& out) {
  dom::element m;
  return member(e, key, m) && m.get_int64().get(out) == SUCCESS;
}

// No object anywhere in the document names a key twice: the readers that search from
// the member found last may then pick another duplicate than the first.
bool unique_keys(const dom::element& e, int depth = 0) {
  // Bounds the recursion. A value nested 65 levels below the root makes the answer false, so such
  // a document is treated like one with duplicates and the caller skips its detailed comparison.
  if (depth > 64) return false;
  dom::object o;
  dom::array a;
  if (e.get_object().get(o) == SUCCESS) {
    std::set<std::string_view> keys;
    for (const dom::key_value_pair kv : o) {
      if (!keys.insert(kv.key).second || !unique_keys(kv.value, depth + 1)) return false;
    }
  } else if (e.get_array().get(a) == SUCCESS) {
    for (const dom::element v : a) {
      if (!unique_keys(v, depth + 1)) return false;
    }
  }
  // Scalars reach this point directly, since they hold no keys.
  return true;
}

// The envelope as the plain reading tells it: empty, or the text after the label.
std::string plain_envelope(const Plain& p) {
  // The order of the tests is the order in which errors win: bad JSON, then retCode, then a
  // non-zero code, then result. The first test also protects the others, which read root.
  if (!p.ok) return ": invalid JSON";
  int64_t code = 0;
  if (!int_of(p.root, "retCode", code)) return ": missing retCode";
  if (code != 0) {
    std::string_view msg;
    // A missing or non-text retMsg leaves the text ending in a space after the code, as in ":
    // retCode 10001 ".
    if (!text_of(p.root, "retMsg", msg)) msg = {};
    return ": retCode " + std::to_string(code) + " " + std::string(msg);
  }
  dom::element r;
  // Presence of the key is enough here: "result":null passes the envelope, and callers that need
  // an object find out in their own lookup.
  if (!member(p.root, "result", r)) return ": missing result";
  return {};
}

// Accepts decimals written as JSON text; a bare number such as 0.01 is refused by text_of. out is
// written on success alone, so a caller can try two keys in turn on one variable.
bool decimal_of(const dom::element& e, const char* key, int64_t& out) {
  std::string_view t;
  if (!text_of(e, key, t)) return false;
  const DecimalResult r = parse_decimal(t);
  if (!r) return false;
  out = r.value();
  return true;
}

// ---- the readers ----

void check_envelope(const fuzz::Padded& text) {
  dom::parser parser;
  dom::element root;
  dom::element result;
  // The label "w" is put in front of each error text, so the expected value is either empty or "w"
  // plus the plain envelope.
  const std::string err = parse_reply_envelope(parser, text.view(), "w", root, result);
  const Plain p(text);
  QUOVIX_FUZZ_CHECK(err == (plain_envelope(p).empty() ? "" : "w" + plain_envelope(p)));
  // The two roots live in different parsers, so the documents are compared by their minified text.
  if (p.ok) QUOVIX_FUZZ_CHECK(simdjson::minify(root) == simdjson::minify(p.root));
  if (err.empty()) {
    dom::element r;
    QUOVIX_FUZZ_CHECK(member(p.root, "result", r) && simdjson::minify(result) == simdjson::minify(r));
  }

  // The 7 and the "keep" are marks: a failed read has to leave both outputs as they were, which is
  // checked below.
  int32_t code = 7;
  std::string message = "keep";
  const bool got = read_ret_code(text.view(), code, message);
  int64_t want = 0;
  // The code must also fit int32: 2147483647 is read, 2147483648 is refused although it is a valid
  // int64.
  const bool plain_got =
      p.ok && int_of(p.root, "retCode", want) && want >= INT32_MIN && want <= INT32_MAX;
  QUOVIX_FUZZ_CHECK(got == plain_got);
  if (!got) {
    QUOVIX_FUZZ_CHECK(code == 7 && message == "keep");
    return;
  }
  QUOVIX_FUZZ_CHECK(code == want);
  std::string_view msg;
  // After a successful read an absent or non-text retMsg has to replace "keep" with an empty
  // string, not leave it standing.
  QUOVIX_FUZZ_CHECK(message == (text_of(p.root, "retMsg", msg) ? std::string(msg) : ""));
}

void check_op_word(const fuzz::Padded& text) {
  static constexpr std::string_view kWords[] = {"subscribe", "unsubscribe", "ping",
                                                "pong",      "auth"};
  // Runs parallel to kWords, so both arrays must change together. "ping" and "pong" share kind 3.
  static constexpr int kKinds[] = {1, 2, 3, 3, 4};
  // Kind 5 is the answer for any other text. The match is exact, so "Ping", "ping " and the empty
  // text all stay at 5.
  int want = 5;
  for (std::size_t i = 0; i < 5; ++i) {
    if (text.view() == kWords[i]) want = kKinds[i];
  }
  QUOVIX_FUZZ_CHECK(static_cast<int>(classify_op(text.view())) == want);
}

void check_instruments(const fuzz::Padded& text) {
  std::vector<InstrumentRecord> out;
  const std::string err = parse_instruments_info(text.view(), out);
  const Plain p(text);
  const std::string env = plain_envelope(p);
  dom::element result;
  dom::array list;
  // A missing result is let through, because the reader reports it as missing result.list in the
  // next test. Other envelope errors return here, so root is known to be parsed from this point
  // on.
  if (!env.empty() && env != ": missing result") {
    QUOVIX_FUZZ_CHECK(err == "instruments-info" + env && out.empty());
    return;
  }
  // Indexing a result that is not an object yields an error code, not an exception, so "result":5
  // and a list of the wrong type end in the same message.
  if (!member(p.root, "result", result) || result["list"].get_array().get(list) != SUCCESS) {
    QUOVIX_FUZZ_CHECK(err == "instruments-info: missing result.list" && out.empty());
    return;
  }
  // Counts the entries that matched so far and is also the index of the next record in out. The
  // first bad entry ends the reading and the records before it stay: if the second of three has a
  // bad tickSize, out holds one.
  std::size_t i = 0;
  for (const dom::element e : list) {
    std::string_view symbol;
    if (!text_of(e, "symbol", symbol)) {
      QUOVIX_FUZZ_CHECK(err == "instruments-info: entry without symbol" && out.size() == i);
      return;
    }
    const std::string s(symbol);
    dom::element lot;
    dom::element price;
    int64_t tick = 0;
    int64_t step = 0;
    // The else-if chain fixes which error is named when an entry has several faults: the missing
    // filters first, then tickSize, then the lot step.
    if (!member(e, "lotSizeFilter", lot) || !member(e, "priceFilter", price)) {
      QUOVIX_FUZZ_CHECK(err == "instruments-info: " + s + " lacks lotSizeFilter/priceFilter");
    } else if (!decimal_of(price, "tickSize", tick)) {
      QUOVIX_FUZZ_CHECK(err == "instruments-info: bad tickSize for " + s);
    } else if (!decimal_of(lot, "basePrecision", step) && !decimal_of(lot, "qtyStep", step)) {
      QUOVIX_FUZZ_CHECK(err == "instruments-info: bad basePrecision/qtyStep for " + s);
    } else {
      // Must come before the indexing: a reader that returned too few records would otherwise be
      // read past its end.
      QUOVIX_FUZZ_CHECK(i < out.size());
      const InstrumentRecord& r = out[i];
      int64_t minutes = 0;
      int64_t min_qty = 0;
      std::string_view settle;
      QUOVIX_FUZZ_CHECK(r.symbol == s && r.tick_size == tick && r.lot_size == step);
      // fundingInterval, minOrderQty and settleCoin are optional. When one is absent or of the
      // wrong type the entry is still accepted, with 0 or an empty text in its place.
      QUOVIX_FUZZ_CHECK(r.funding_interval_min ==
                        (int_of(e, "fundingInterval", minutes) ? minutes : 0));
      QUOVIX_FUZZ_CHECK(r.min_qty == (decimal_of(lot, "minOrderQty", min_qty) ? min_qty : 0));
      QUOVIX_FUZZ_CHECK(r.settle_coin == (text_of(e, "settleCoin", settle) ? settle : ""));
      ++i;
      // Skips the shared tail below, which belongs to the three error branches and ends the check.
      continue;
    }
    QUOVIX_FUZZ_CHECK(out.size() == i);
    return;
  }
  QUOVIX_FUZZ_CHECK(err.empty() && out.size() == i);
}

void check_server_time(const fuzz::Padded& text) {
  // The -7 shows whether the reader wrote its output; both error paths must leave it.
  int64_t ms = -7;
  const std::string err = parse_server_time(text.view(), ms);
  const Plain p(text);
  // Just the JSON is tested, not the whole envelope: a reply with a non-zero retCode, or with
  // none, is still expected to give its time.
  if (!p.ok) {
    QUOVIX_FUZZ_CHECK(err == "time: invalid JSON" && ms == -7);
    return;
  }
  dom::element result;
  std::string_view nano;
  int64_t want = 0;
  // timeNano is nanoseconds as text, cut down to whole milliseconds: "1700000000123456789" gives
  // 1700000000123. If it is absent, not text or not an integer, the top-level time member, a JSON
  // integer already in milliseconds, takes over.
  if (member(p.root, "result", result) && text_of(result, "timeNano", nano) && parse_int(nano)) {
    want = parse_int(nano).value() / 1'000'000;
  } else if (!int_of(p.root, "time", want)) {
    QUOVIX_FUZZ_CHECK(err == "time: missing result.timeNano/time" && ms == -7);
    return;
  }
  QUOVIX_FUZZ_CHECK(err.empty() && ms == want);
}

void check_position_list(const fuzz::Padded& text) {
  std::vector<PositionListRow> rows;
  // A leftover from an earlier page. An envelope error must clear it, and so must a good reply
  // without nextPageCursor, or a caller could go on paging with a stale cursor.
  std::string cursor = "old";
  const std::string err = parse_position_list(text.view(), rows, cursor);
  const Plain p(text);
  const std::string env = plain_envelope(p);
  dom::element result;
  dom::array list;
  if (!env.empty() && env != ": missing result") {
    QUOVIX_FUZZ_CHECK(err == "position/list" + env && rows.empty() && cursor.empty());
    return;
  }
  if (!member(p.root, "result", result) || result["list"].get_array().get(list) != SUCCESS) {
    QUOVIX_FUZZ_CHECK(err == "position/list: missing result.list" && rows.empty());
    return;
  }
  // As with the instruments, i is both the number of rows matched and the index of the next one;
  // rows before a bad entry are kept.
  std::size_t i = 0;
  for (const dom::element e : list) {
    std::string_view symbol;
    if (!text_of(e, "symbol", symbol)) {
      QUOVIX_FUZZ_CHECK(err == "position/list: entry without symbol" && rows.size() == i);
      return;
    }
    const std::string s(symbol);
    int64_t idx = 0;
    int64_t size = 0;
    // The cast finds indexes that do not fit int32: 4294967296 would narrow to 0 and no longer
    // equal itself, so it is reported like a missing index.
    if (!int_of(e, "positionIdx", idx) || idx != static_cast<int32_t>(idx)) {
      QUOVIX_FUZZ_CHECK(err == "position/list: " + s + " without positionIdx" && rows.size() == i);
      return;
    }
    if (!decimal_of(e, "size", size)) {
      QUOVIX_FUZZ_CHECK(err == "position/list: bad size for " + s && rows.size() == i);
      return;
    }
    std::string_view side;
    // size becomes signed by side: "Sell" with "0.5" gives -0.5. Any other side, or none, leaves
    // the sign as it was read.
    if (text_of(e, "side", side) && side == "Sell") size = -size;
    std::string_view avg;
    // Unlike size, an absent or unreadable avgPrice does not refuse the row; its average price is
    // then expected to be 0.
    const ParsedValue price = text_of(e, "avgPrice", avg) ? parse_fixed8(avg) : ParsedValue{};
    QUOVIX_FUZZ_CHECK(i < rows.size());
    const PositionListRow& r = rows[i];
    QUOVIX_FUZZ_CHECK(r.symbol == s && r.position_idx == idx && r.size == size &&
                      r.avg_price == (price.ok ? price.value : 0));
    ++i;
  }
  std::string_view next;
  QUOVIX_FUZZ_CHECK(err.empty() && rows.size() == i &&
                    cursor == (text_of(result, "nextPageCursor", next) ? next : ""));
}

void check_account_info(const fuzz::Padded& text) {
  std::string mode = "keep";
  const std::string err = parse_account_info(text.view(), mode);
  const Plain p(text);
  const std::string env = plain_envelope(p);
  // Here a missing result keeps its own envelope text, unlike in the two list checks, so no case
  // is let through. The mode must keep its old value on each error.
  if (!env.empty()) {
    QUOVIX_FUZZ_CHECK(err == "account info" + env && mode == "keep");
    return;
  }
  dom::element result;
  std::string_view want;
  if (member(p.root, "result", result) && text_of(result, "marginMode", want)) {
    QUOVIX_FUZZ_CHECK(err.empty() && mode == want);
  } else {
    QUOVIX_FUZZ_CHECK(err == "account info: missing marginMode" && mode == "keep");
  }
}

// The frame's header members carry numbers as text: "20" gives 20, while a bare 20, bad text or an
// absent key gives -1.
int64_t plain_header_int(const dom::element& header, const char* key) {
  std::string_view t;
  if (!text_of(header, key, t)) return -1;
  const DecimalResult r = parse_int(t);
  return r ? r.value() : -1;
}

// The on-demand parser is passed in and reused from one input to the next, so whatever a refused
// frame leaves in it is met by the following one.
void check_trade_frame(simdjson::ondemand::parser& parser, const fuzz::Padded& text) {
  OpReply r;
  const uint8_t got = parse_trade_frame(parser, text.data(), text.size(), r);
  QUOVIX_FUZZ_CHECK(got <= kTradeFrameMalformed);
  // Texts the plain parser refuses but whose brackets balance (a bad literal, bad UTF-8)
  // may be read lazily; for them only safety is checked.
  const Plain p(text);
  if (!p.ok) return;
  // Valid JSON such as [1] or 7 has no members to search and must be malformed; an object, even an
  // empty one, must not be.
  if (!p.root.is_object()) {
    QUOVIX_FUZZ_CHECK(got == kTradeFrameMalformed);
    return;
  }
  QUOVIX_FUZZ_CHECK(got != kTradeFrameMalformed);
  if (!unique_keys(p.root)) return;

  // Starts from the type's defaults, so a member that no branch below sets is expected to have its
  // default in the reader's answer too.
  OpReply want;
  dom::element m;
  uint8_t want_got = kTradeFrameReply;
  bool extras = true;
  int64_t code = 0;
  bool success = false;
  std::string_view s;
  // topic is tested first and outranks the rest: a frame with both topic and retCode is not a
  // reply.
  if (member(p.root, "topic", m)) {
    want_got = kTradeFrameNotReply;
    extras = false;
  } else {
    if (text_of(p.root, "reqId", s)) want.req_id = s;
    if (int_of(p.root, "retCode", code)) {
      // The code is narrowed by keeping its low 32 bits, so 4294967301 becomes 5, while ok is
      // decided on the full 64-bit value.
      want.ret_code = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(code)));
      want.ok = code == 0;
      if (text_of(p.root, "retMsg", s)) want.ret_msg = s;
      if (text_of(p.root, "op", s)) want.op = s;
    } else if (member(p.root, "success", m) && m.get_bool().get(success) == SUCCESS) {
      want.ok = success;
      // With success in place of retCode the code is made up, 0 or -1, and no_ret_code marks it as
      // such.
      want.no_ret_code = 1;
      want.ret_code = success ? 0 : -1;
      // Read after reqId, so req_id wins when a frame has both. In the same way retMsg, read last,
      // wins over ret_msg.
      if (text_of(p.root, "req_id", s)) want.req_id = s;
      if (text_of(p.root, "ret_msg", s)) want.ret_msg = s;
      if (text_of(p.root, "retMsg", s)) want.ret_msg = s;
      if (text_of(p.root, "op", s)) want.op = s;
    } else if (text_of(p.root, "op", s)) {
      want.op = s;
      want.no_ret_code = 1;
      // A frame with nothing but an op counts as a reply, and "pong" is the one word that makes it
      // ok. Its data and header are not looked at.
      want.ok = s == "pong";
      extras = false;
    } else {
      want_got = kTradeFrameNotReply;
      extras = false;
    }
  }
  // Order ids and rate limits are expected just for replies that carry a retCode or a success
  // flag.
  if (extras) {
    if (member(p.root, "data", m) && m.is_object()) {
      if (text_of(m, "orderId", s)) want.order_id = s;
      if (text_of(m, "orderLinkId", s)) want.order_link_id = s;
    }
    if (member(p.root, "header", m) && m.is_object()) {
      // With a header object present, each missing limit becomes -1; with no header at all the
      // fields keep their defaults.
      want.limit = plain_header_int(m, "X-Bapi-Limit");
      want.limit_status = plain_header_int(m, "X-Bapi-Limit-Status");
      want.limit_reset_ms = plain_header_int(m, "X-Bapi-Limit-Reset-Timestamp");
      // Timenow uses 0, not -1, for an unknown time, so the helper's -1 is turned into 0.
      const int64_t now = plain_header_int(m, "Timenow");
      want.time_now_ms = now < 0 ? 0 : now;
    }
  }
  QUOVIX_FUZZ_CHECK(got == want_got);
  // For a frame that is not a reply the contents of r are left unspecified, so they are not
  // compared.
  if (want_got == kTradeFrameNotReply) return;
  QUOVIX_FUZZ_CHECK(r.req_id == want.req_id && r.op == want.op && r.ret_msg == want.ret_msg);
  QUOVIX_FUZZ_CHECK(r.ret_code == want.ret_code && r.ok == want.ok &&
                    r.no_ret_code == want.no_ret_code);
  QUOVIX_FUZZ_CHECK(r.order_id == want.order_id && r.order_link_id == want.order_link_id);
  QUOVIX_FUZZ_CHECK(r.limit == want.limit && r.limit_status == want.limit_status &&
                    r.limit_reset_ms == want.limit_reset_ms &&
                    r.time_now_ms == want.time_now_ms);
}

// "price" in any ASCII letter case.
bool plain_price_rule(std::string_view msg) {
  // Works on a copy with ASCII letters lowered by hand, which keeps the result independent of the
  // locale: "Order PRICE too low" matches.
  std::string lower(msg);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return lower.find("price") != std::string::npos;
}

void check_rest_order_reply(dom::parser& parser, uint8_t status_byte, const fuzz::Padded& text) {
  // The byte picks by remainder, so 9 gives 400. The 201 is there because success needs exactly
  // 200: retCode 0 with 201 is not ok.
  static constexpr int32_t kStatuses[] = {200, 400, 401, 403, 429, 500, 502, 201};
  const int32_t status = kStatuses[status_byte % 8];
  net::HttpResponse response;
  response.status = status;
  response.body = text.view();
  // The two header names differ in letter case, and both must be found. "-" stands for a value
  // that is not an integer, and the absent reset header has to give -1.
  response.headers[0] = {"x-bapi-limit", "20"};
  response.headers[1] = {"X-Bapi-Limit-Status", text.size() > 3 ? "7" : "-"};
  response.header_count = 2;
  OpReply r;
  // Left over from an earlier reply; the reader must replace or clear it on both paths.
  r.order_id = "stale";
  const RestReplyRead got = read_rest_order_reply(parser, response, r);
  QUOVIX_FUZZ_CHECK(r.req_id.empty() && r.op.empty() && r.no_ret_code == 0);

  const Plain p(text);
  int64_t code = 0;
  // The order matters: root can be read only after ok, and the range test needs the code that
  // int_of wrote.
  const bool readable = p.ok && p.root.is_object() && int_of(p.root, "retCode", code) &&
                        code >= INT32_MIN && code <= INT32_MAX;
  if (!readable) {
    QUOVIX_FUZZ_CHECK(got == RestReplyRead::unreadable);
    // With no usable retCode the HTTP status takes its place, so an HTML page sent with 502 gives
    // ret_code 502 and the fixed message.
    QUOVIX_FUZZ_CHECK(r.ret_code == status && r.ret_msg == kUnparseableRestReply && r.ok == 0);
    QUOVIX_FUZZ_CHECK(r.order_id.empty() && r.order_link_id.empty() && r.time_now_ms == 0);
    // The response did carry a limit of 20, yet an unreadable body leaves all three at -1.
    QUOVIX_FUZZ_CHECK(r.limit == -1 && r.limit_status == -1 && r.limit_reset_ms == -1);
    const ErrorClass cls = unparseable_reply_class(status);
    QUOVIX_FUZZ_CHECK(cls == (status == 401 || status == 404   ? ErrorClass::fatal
                              : status == 403 || status == 429 ? ErrorClass::rate_limited
                              : status >= 500                  ? ErrorClass::busy
                                                               : ErrorClass::none));
    return;
  }
  QUOVIX_FUZZ_CHECK(got == RestReplyRead::read);
  // Success needs both the body and the status to agree. A retCode 0 under status 400 becomes
  // ret_code 400 with ok 0, so a refusal is not reported with code 0; a non-zero retCode is kept
  // whatever the status.
  const bool ok = code == 0 && status == 200;
  QUOVIX_FUZZ_CHECK(r.ok == (ok ? 1 : 0));
  QUOVIX_FUZZ_CHECK(r.ret_code == (code == 0 && !ok ? status : code));
  std::string_view s;
  QUOVIX_FUZZ_CHECK(r.ret_msg == (text_of(p.root, "retMsg", s) ? s : ""));
  dom::element result;
  const bool obj = member(p.root, "result", result) && result.is_object();
  QUOVIX_FUZZ_CHECK(r.order_id == (obj && text_of(result, "orderId", s) ? s : ""));
  QUOVIX_FUZZ_CHECK(r.order_link_id == (obj && text_of(result, "orderLinkId", s) ? s : ""));
  int64_t t = 0;
  // The upper bound, 9223372036854 ms, is the largest time whose nanosecond count still fits
  // int64. Later or negative times are expected as 0.
  const bool time_ok = int_of(p.root, "time", t) && t >= 0 && t <= INT64_MAX / 1'000'000;
  QUOVIX_FUZZ_CHECK(r.time_now_ms == (time_ok ? t : 0));
  QUOVIX_FUZZ_CHECK(r.limit == 20 && r.limit_status == (text.size() > 3 ? 7 : -1) &&
                    r.limit_reset_ms == -1);

  // A refused reply never classifies as reason None; the text rule of the price codes.
  const RetCodeClass c = classify_ret_code(r.ret_code, r.ret_msg);
  QUOVIX_FUZZ_CHECK(static_cast<uint8_t>(c.error_class) <= 7);
  QUOVIX_FUZZ_CHECK((c.reason == RejectReason::None) == (r.ret_code == 0));
  // Holds together with the line above because a reply that is not ok has a non-zero ret_code,
  // taken from the body or the status.
  QUOVIX_FUZZ_CHECK(r.ok == 1 || c.reason != RejectReason::None);
  if (r.ret_code == 170130 || r.ret_code == 170210) {
    QUOVIX_FUZZ_CHECK(c.reason == (plain_price_rule(r.ret_msg) ? RejectReason::InvalidTick
                                                                : RejectReason::VenueReject));
  }
  // A code outside the known ones still has to be a rejection, with the generic reason and no
  // error class.
  if (c.known == 0) {
    QUOVIX_FUZZ_CHECK(c.reason == RejectReason::VenueReject && c.error_class == ErrorClass::none);
  }
}

// The cancel-all body names the symbol exactly, or nothing is written.
void check_cancel_all(const fuzz::Padded& text) {
  // All four fields are filled beforehand, so a refusal that wrote even one of them shows up.
  RestCall call{"GET", "/x", "q", "keep"};
  const std::string_view symbol = text.view();
  const bool built = encode_cancel_all(BybitCategory::Linear, symbol, call);
  // 128 bytes hold 95 of a symbol after the 33 of the object; an escape takes up to 6.
  const bool plain = std::all_of(symbol.begin(), symbol.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\';
  });
  if (plain) QUOVIX_FUZZ_CHECK(built == (!symbol.empty() && symbol.size() <= 95));
  if (!built) {
    QUOVIX_FUZZ_CHECK(call.method == "GET" && call.path == "/x" && call.query == "q" &&
                      call.body == "keep");
    // A symbol that needs escapes may be refused only when the worst case does not fit: 15 bytes
    // take at most 90 and must be built, 16 could take 96.
    QUOVIX_FUZZ_CHECK(symbol.empty() || symbol.size() * 6 > 95);
    return;
  }
  QUOVIX_FUZZ_CHECK(!symbol.empty() && call.body.size() <= 128);
  QUOVIX_FUZZ_CHECK(call.method == "POST" && call.path == "/v5/order/cancel-all" &&
                    call.query.empty());
  // A symbol with broken UTF-8 may be built, but the parser refuses such a body, so it cannot be
  // read back.
  if (!simdjson::validate_utf8(symbol.data(), symbol.size())) return;
  dom::parser parser;
  dom::element root;
  QUOVIX_FUZZ_CHECK(parser.parse(call.body).get(root) == SUCCESS);
  std::string_view category;
  std::string_view got;
  QUOVIX_FUZZ_CHECK(text_of(root, "category", category) && category == "linear");
  // Reading the symbol back through a parser proves the escaping: quotes, backslashes and control
  // bytes must return unchanged.
  QUOVIX_FUZZ_CHECK(text_of(root, "symbol", got) && got == symbol);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // Both parsers live for the whole process, which saves an allocation per input and lets one
  // input's leftovers meet the next.
  static auto* trade = new simdjson::ondemand::parser();
  static auto* rest = new simdjson::dom::parser();
  if (size == 0) return 0;
  const uint8_t which = data[0];
  // Handled before the switch because this reader takes a second byte, the status, so its body
  // starts one byte later.
  if (which % 9 == 8) {
    const uint8_t status = size > 1 ? data[1] : 0;
    // An input of one byte has no status and an empty body; the conditions keep size - 2 from
    // wrapping around.
    const fuzz::Padded body(data + (size > 1 ? 2 : 1), size > 1 ? size - 2 : 0);
    check_rest_order_reply(*rest, status, body);
    // The same bytes serve as a symbol, so this one remainder drives two checks.
    check_cancel_all(body);
    return 0;
  }
  const fuzz::Padded text(data + 1, size - 1);
  switch (which % 9) {
    case 0: check_envelope(text); break;
    case 1: check_op_word(text); break;
    case 2: check_instruments(text); break;
    case 3: check_server_time(text); break;
    case 4: check_position_list(text); break;
    case 5: check_account_info(text); break;
    // Takes remainders 6 and 7, which gives the trade frame two of the nine values.
    default: check_trade_frame(*trade, text); break;
  }
  return 0;
}
