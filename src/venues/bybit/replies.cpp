#include "venues/bybit/replies.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include <simdjson.h>

#include "quovix/core/decimal.hpp"
#include "reply_body.hpp"

namespace quovix::venues::bybit {
namespace {

namespace dom = simdjson::dom;
using simdjson::SUCCESS;

std::string env_labelled(std::string_view what, std::string_view text) {
  std::string s;
  s.reserve(what.size() + text.size());
  s.append(what);
  s.append(text);
  return s;
}

// A string member of an object; false for no object, no member or another type.
bool env_text(const dom::element& e, const char* key, std::string_view& out) noexcept {
  dom::object o;
  return e.get_object().get(o) == SUCCESS && o.at_key(key).get_string().get(out) == SUCCESS;
}

}  // namespace

OpKind classify_op(std::string_view op) noexcept {
  if (op == "subscribe") return OpKind::Subscribe;
  if (op == "unsubscribe") return OpKind::Unsubscribe;
  if (op == "ping" || op == "pong") return OpKind::Ping;
  if (op == "auth") return OpKind::Auth;
  return OpKind::Other;
}

std::string parse_reply_envelope(dom::parser& parser, std::string_view body,
                                 std::string_view what, dom::element& root,
                                 dom::element& result) {
  dom::element doc;
  if (!parse_reply_body(parser, body, doc)) return env_labelled(what, ": invalid JSON");
  root = doc;
  dom::object o;
  int64_t code = 0;
  // A quoted, fractional or unsigned-only code is no code: get_int64 refuses all three.
  if (doc.get_object().get(o) != SUCCESS || o.at_key("retCode").get_int64().get(code) != SUCCESS) {
    return env_labelled(what, ": missing retCode");
  }
  if (code != 0) {
    std::string_view msg;
    if (!env_text(doc, "retMsg", msg)) msg = {};
    std::string s = env_labelled(what, ": retCode ");
    s += std::to_string(code);
    s += ' ';
    s.append(msg);
    return s;
  }
  dom::element r;
  if (o.at_key("result").get(r) != SUCCESS) return env_labelled(what, ": missing result");
  result = r;
  return {};
}

bool read_ret_code(std::string_view body, int32_t& code, std::string& message) {
  dom::parser parser;
  dom::element root;
  if (!parse_reply_body(parser, body, root)) return false;
  dom::object o;
  int64_t v = 0;
  if (root.get_object().get(o) != SUCCESS || o.at_key("retCode").get_int64().get(v) != SUCCESS) {
    return false;
  }
  // A code beyond 32 bits is unreadable: cut to its low bits it could read as 0, success.
  if (v < INT32_MIN || v > INT32_MAX) return false;
  code = static_cast<int32_t>(v);
  std::string_view msg;
  if (o.at_key("retMsg").get_string().get(msg) == SUCCESS) {
    message.assign(msg);
  } else {
    message.clear();
  }
  return true;
}

std::string parse_list_reply(dom::parser& parser, std::string_view body, std::string_view what,
                             dom::element& result, dom::array& list) {
  dom::element root;
  std::string err = parse_reply_envelope(parser, body, what, root, result);
  const bool no_result = err.size() == what.size() + 16 && err.ends_with(": missing result");
  if (!err.empty() && !no_result) return err;
  if (no_result || result["list"].get_array().get(list) != SUCCESS) {
    return env_labelled(what, ": missing result.list");
  }
  return {};
}

std::string parse_position_list(std::string_view body, std::vector<PositionListRow>& rows,
                                std::string& cursor) {
  cursor.clear();
  dom::parser parser;
  dom::element result;
  dom::array list;
  std::string err = parse_list_reply(parser, body, "position/list", result, list);
  if (!err.empty()) return err;
  for (const dom::element e : list) {
    std::string_view symbol;
    if (!env_text(e, "symbol", symbol)) return "position/list: entry without symbol";
    PositionListRow row;
    row.symbol.assign(symbol);
    int64_t idx = 0;
    // A 32-bit row keeps only an index that fits: a wrapped 2^32 would read as one-way.
    if (e["positionIdx"].get_int64().get(idx) != SUCCESS || idx < INT32_MIN || idx > INT32_MAX) {
      return "position/list: " + row.symbol + " without positionIdx";
    }
    row.position_idx = static_cast<int32_t>(idx);
    std::string_view text;
    const DecimalResult size =
        env_text(e, "size", text) ? parse_decimal(text) : DecimalResult::fail(DecimalError::Empty);
    if (!size) return "position/list: bad size for " + row.symbol;
    std::string_view side;
    row.size = env_text(e, "side", side) && side == "Sell" ? -size.value() : size.value();
    if (env_text(e, "avgPrice", text)) {
      const ParsedValue p = parse_fixed8(text);
      if (p.ok) row.avg_price = p.value;
    }
    rows.push_back(std::move(row));
  }
  std::string_view next;
  if (env_text(result, "nextPageCursor", next)) cursor.assign(next);
  return {};
}

std::string parse_account_info(std::string_view body, std::string& margin_mode) {
  dom::parser parser;
  dom::element root;
  dom::element result;
  std::string err = parse_reply_envelope(parser, body, "account info", root, result);
  if (!err.empty()) return err;
  std::string_view mode;
  if (!env_text(result, "marginMode", mode)) return "account info: missing marginMode";
  margin_mode.assign(mode);
  return {};
}

}  // namespace quovix::venues::bybit
