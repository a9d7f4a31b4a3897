#include "venues/okx/envelope.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#include <simdjson.h>

namespace quovix::venues::okx {
namespace {

namespace dom = simdjson::dom;
using simdjson::SUCCESS;

// The parser reads up to 64 bytes past its input, so it gets a copy with zeroed padding;
// a copy that cannot be had (no memory, a length that overflows) is a failed parse.
bool okx_parse_padded(dom::parser& parser, std::string_view body, dom::element& root) noexcept {
  const simdjson::padded_string copy(body);
  if (copy.data() == nullptr) return false;
  return parser.parse(copy).get(root) == SUCCESS;
}

std::string okx_labelled(std::string_view label, std::string_view text) {
  std::string s;
  s.reserve(label.size() + text.size());
  s.append(label);
  s.append(text);
  return s;
}

}  // namespace

int32_t parse_code_text(std::string_view text) noexcept {
  if (text.empty() || text[0] < '0' || text[0] > '9') return kUnreadableCode;
  int32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + (c - '0');
    // Checked per digit, so the value never leaves 32 bits whatever the length.
    if (value > kMaxCodeValue) return kUnreadableCode;
  }
  // Success is the text "0" alone, as the envelope has it: "00" or "0x" must not read as 0.
  if (value == 0 && text.size() != 1) return kUnreadableCode;
  return value;
}

bool parse_int_text(std::string_view text, int64_t& value) noexcept {
  std::size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) i = 1;
  if (i == text.size()) return false;
  int64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    const int64_t d = c - '0';
    if (magnitude > (INT64_MAX - d) / 10) return false;
    magnitude = magnitude * 10 + d;
  }
  value = negative ? -magnitude : magnitude;
  return true;
}

std::string parse_reply_envelope(dom::parser& parser, std::string_view body, std::string_view label,
                                 dom::array& data) {
  dom::element root;
  if (!okx_parse_padded(parser, body, root)) return okx_labelled(label, ": invalid JSON");
  dom::object o;
  std::string_view code;
  // A numeric code is no code: OKX always quotes it, and 0 unquoted must not read as success.
  if (root.get_object().get(o) != SUCCESS || o.at_key("code").get_string().get(code) != SUCCESS) {
    return okx_labelled(label, ": missing code");
  }
  if (code != "0") {
    std::string_view msg;
    if (o.at_key("msg").get_string().get(msg) != SUCCESS) msg = {};
    std::string s;
    s.reserve(label.size() + 8 + code.size() + 1 + msg.size());
    s.append(label);
    s.append(": code ");
    s.append(code);
    s.push_back(' ');
    s.append(msg);
    return s;
  }
  dom::array rows;
  if (o.at_key("data").get_array().get(rows) != SUCCESS)
    return okx_labelled(label, ": missing data");
  data = rows;
  return {};
}

bool parse_code_msg(std::string_view body, int32_t& code, std::string& msg) {
  dom::parser parser;
  dom::element root;
  if (!okx_parse_padded(parser, body, root)) return false;
  dom::object o;
  std::string_view text;
  if (root.get_object().get(o) != SUCCESS || o.at_key("code").get_string().get(text) != SUCCESS) {
    return false;
  }
  code = parse_code_text(text);
  std::string_view m;
  if (o.at_key("msg").get_string().get(m) == SUCCESS) msg.assign(m);
  return true;
}

bool json_int_field(const dom::element& object, const char* name, int64_t& value) noexcept {
  if (name == nullptr) return false;
  dom::object o;
  std::string_view text;
  if (object.get_object().get(o) != SUCCESS || o.at_key(name).get_string().get(text) != SUCCESS) {
    return false;
  }
  return parse_int_text(text, value);
}

std::string parse_time_reply(std::string_view body, int64_t& ts) {
  dom::parser parser;
  dom::array rows;
  std::string err = parse_reply_envelope(parser, body, "time", rows);
  if (!err.empty()) return err;
  for (const dom::element row : rows) {
    // json_int_field takes the first "ts" only; a bad one makes the row yield nothing.
    if (json_int_field(row, "ts", ts)) return {};
  }
  return "time: missing ts";
}

}  // namespace quovix::venues::okx
