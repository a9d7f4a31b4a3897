/*
 * Turns a parsed reply frame into a PrivateFrameResult by probing members in a fixed order:
 * parse_rpc_reply reads the id and send time, gives an error object precedence over the result,
 * and passes an object result to read_rpc_result, which decides between an order and auth tokens.
 * Lookups advance one shared on-demand document, so after each failed read pj_soft decides whether
 * the next may follow; otherwise the function returns with what it has. parse_error_reason follows
 * the same error-before-result order on a private copy of a body and hands out owned strings.
 */
#include "venues/deribit/replies.hpp"

#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "private_json.hpp"

namespace quovix::venues::deribit {
namespace {

namespace od = simdjson::ondemand;
using pj::pj_soft;
using simdjson::SUCCESS;

inline bool rp_blank(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
inline bool rp_after_int(char c) noexcept {
  return rp_blank(c) || c == ',' || c == ':' || c == '[' || c == ']' || c == '{' || c == '}';
}

// The error object's members, up to the first fault that leaves the document unfit.
void rp_error(od::object& error, RpcHeader& h) noexcept {
  simdjson::error_code e = pj::pj_int64(error, "code", h.error_code);
  if (!pj_soft(e)) return;
  e = pj::pj_string(error, "message", h.error_message);
  if (!pj_soft(e)) return;
  od::object data;
  e = error.find_field_unordered("data").get_object().get(data);
  if (e == SUCCESS) pj::pj_string(data, "reason", h.error_reason);
}

// Whether the member is of that kind, told by its first byte so that a string is
// unescaped only by the reader that keeps it: a second copy would take room in the
// parser's string buffer that a frame of long strings does not leave. fit: the document
// may still be read.
bool rp_has_kind(od::object& o, std::string_view key, od::json_type kind, bool& fit) noexcept {
  od::value v;
  simdjson::error_code e = o.find_field_unordered(key).get(v);
  od::json_type t{};
  if (e == SUCCESS) e = pj::pj_type(v, t);
  fit = pj_soft(e);
  return e == SUCCESS && t == kind;
}

}  // namespace

bool read_json_int64(od::value value, int64_t& out) noexcept {
  const std::string_view raw = value.raw_json_token();
  const char* p = raw.data();
  std::size_t i = 0;
  const bool neg = !raw.empty() && p[0] == '-';
  if (neg) ++i;
  const std::size_t first = i;
  uint64_t m = 0;
  while (i < raw.size() && static_cast<unsigned char>(p[i] - '0') < 10) {
    // Nineteen digits are at most 9999999999999999999, which fits in 64 unsigned bits, so m cannot
    // wrap before the range check below; a twentieth digit is refused here.
    if (i - first == 19) return false;
    m = m * 10 + static_cast<unsigned>(p[i] - '0');
    ++i;
  }
  const std::size_t digits = i - first;
  // A lone minus sign and a leading zero as in 007 are refused; 0 and -0 both pass and give 0.
  if (digits == 0 || (digits > 1 && p[first] == '0')) return false;
  // The byte after the digits is inside the token or the structural one after it.
  if (!rp_after_int(p[i])) return false;
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // The negative side reaches one further: 9223372036854775808 is accepted only behind a minus
  // sign.
  if (m > kMax + (neg ? 1u : 0u)) return false;
  // The negation is done unsigned because the magnitude of the lowest int64_t has no positive
  // int64_t counterpart. out is written only on success, so callers may ignore the return value
  // and keep their initial value.
  out = neg ? static_cast<int64_t>(0 - m) : static_cast<int64_t>(m);
  return true;
}

bool read_json_int64(simdjson::simdjson_result<od::value> value, int64_t& out) noexcept {
  if (value.error() != SUCCESS) return false;
  return read_json_int64(value.value_unsafe(), out);
}

void read_reply_order(od::object& order, RpcOrderResult& out) noexcept {
  out.present = true;
  // A soft fault leaves one member unread and goes on; a hard one ends the order with the earlier
  // members kept. The last read needs no check because nothing follows it.
  if (!pj_soft(pj::pj_string(order, "order_id", out.order_id))) return;
  if (!pj_soft(pj::pj_string(order, "order_state", out.order_state))) return;
  if (!pj_soft(pj::pj_string(order, "label", out.label))) return;
  if (!pj_soft(pj::pj_string(order, "instrument_name", out.instrument_name))) return;
  if (!pj_soft(pj::pj_fixed8(order, "amount", out.amount))) return;
  pj::pj_fixed8(order, "filled_amount", out.filled_amount);
}

void read_rpc_result(od::object& result, PrivateFrameResult& out) noexcept {
  od::object order;
  simdjson::error_code e = result.find_field_unordered("order").get_object().get(order);
  if (e == SUCCESS) {
    read_reply_order(order, out.order);
    return;
  }
  if (!pj_soft(e)) return;
  bool fit = true;
  // The probe has already moved the object's position to order_id, so the object is rewound before
  // read_reply_order looks up the same key again.
  if (rp_has_kind(result, "order_id", od::json_type::string, fit)) {
    // The cancel reply is the order itself.
    if (result.reset().error() == SUCCESS) read_reply_order(result, out.order);
    return;
  }
  if (!fit) return;
  std::string_view token;
  // Read into a local first, so that auth.present is set only once there is a token to go with it.
  e = pj::pj_string(result, "access_token", token);
  if (e != SUCCESS) return;
  out.auth.present = true;
  out.auth.access_token = token;
  e = pj::pj_string(result, "refresh_token", out.auth.refresh_token);
  if (pj_soft(e)) pj::pj_int64(result, "expires_in", out.auth.expires_in);
}

PrivateFrameResult parse_rpc_reply(RpcStats& stats, od::object& root,
                                   PrivateFrameResult initial) noexcept {
  PrivateFrameResult r = initial;
  od::value id;
  if (root.find_field_unordered("id").get(id) != SUCCESS) {
    ++stats.ignored;
    r.status = MdFrameKind::Handled;
    return r;
  }
  ++stats.replies;
  r.kind = MdMessageClass::Reply;
  r.status = MdFrameKind::Handled;
  od::json_type t{};
  // An id of 7 lands in header.id and "7" in header.id_text. A number such as 7.5 sets neither,
  // yet the rest of the reply is still read.
  if (pj::pj_type(id, t) != SUCCESS) return r;
  if (t == od::json_type::number) {
    read_json_int64(id, r.header.id);
  } else if (t == od::json_type::string) {
    if (!pj_soft(id.get_string().get(r.header.id_text))) return r;
  }

  if (!pj_soft(pj::pj_int64(root, "usOut", r.header.us_out))) return r;

  od::object error;
  simdjson::error_code e = root.find_field_unordered("error").get_object().get(error);
  if (e == SUCCESS) {
    r.header.has_error = true;
    r.status = MdFrameKind::ErrorReply;
    rp_error(error, r.header);
    return r;
  }
  if (!pj_soft(e)) return r;

  od::value result;
  if (root.find_field_unordered("result").get(result) != SUCCESS) return r;
  if (pj::pj_type(result, t) != SUCCESS) return r;
  if (t == od::json_type::object) {
    od::object o;
    if (result.get_object().get(o) == SUCCESS) read_rpc_result(o, r);
  } else if (t == od::json_type::array) {
    od::array items;
    std::size_t n = 0;
    if (result.get_array().get(items) == SUCCESS && items.count_elements().get(n) == SUCCESS) {
      // Saturates instead of narrowing: 4294967296 elements would otherwise be reported as 0.
      r.result_count = n > std::numeric_limits<uint32_t>::max()
                           ? std::numeric_limits<uint32_t>::max()
                           : static_cast<uint32_t>(n);
    }
  } else if (t == od::json_type::number) {
    read_json_int64(result, r.result_value);
  }
  return r;
}

bool parse_error_reason(std::size_t length, const char* body, RpcReplyStatus& out) noexcept {
  // A reused status must not carry an earlier success into this reply.
  out.ok = false;
  out.code = 0;
  out.message.clear();
  out.reason.clear();
  if (body == nullptr) return false;
  try {
    // simdjson may read up to SIMDJSON_PADDING bytes past the text, which the caller's body does
    // not promise, so the copy carries that room itself.
    std::vector<char> copy(length + simdjson::SIMDJSON_PADDING, '\0');
    if (length != 0) std::memcpy(copy.data(), body, length);
    od::parser parser;
    od::document doc;
    od::object root;
    const simdjson::padded_string_view view(copy.data(), length, copy.size());
    if (parser.iterate(view).get(doc) != SUCCESS || doc.get_object().get(root) != SUCCESS) {
      return false;
    }
    od::object error;
    simdjson::error_code e = root.find_field_unordered("error").get_object().get(error);
    if (e == SUCCESS) {
      // A local keeps out.code at 0 when the error has no readable integer code.
      int64_t code = 0;
      if (pj::pj_int64(error, "code", code) != SUCCESS) return false;
      out.code = code;
      std::string_view text;
      e = pj::pj_string(error, "message", text);
      if (e == SUCCESS) out.message.assign(text);
      // The code alone makes the error usable, so a hard fault from here on costs only the reason.
      if (!pj_soft(e)) return true;
      od::object data;
      e = error.find_field_unordered("data").get_object().get(data);
      if (e == SUCCESS && pj::pj_string(data, "reason", text) == SUCCESS) out.reason.assign(text);
      return true;
    }
    if (!pj_soft(e)) return false;
    od::value result;
    if (root.find_field_unordered("result").get(result) != SUCCESS) return false;
    out.ok = true;
    return true;
  } catch (const std::bad_alloc&) {
    // code or message may already be filled here, but ok is still false: nothing allocates after
    // it is set.
    return false;
  }
}

}  // namespace quovix::venues::deribit
