#pragma once
// What the page readers share: the envelope of a result.list page, the entry fields and
// the query values.

#include <cstddef>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "venues/bybit/page_reads.hpp"
#include "venues/bybit/replies.hpp"

namespace quovix::venues::bybit::page_detail {

// Empty with result and its list set, else the refusal: the envelope's texts, where a body
// that parses but is no object is malformed rather than a bad code.
inline PageVerdict page_envelope(simdjson::dom::parser& parser, std::string_view body,
                                 std::string_view label, simdjson::dom::element& result,
                                 simdjson::dom::array& list) {
  simdjson::dom::element root;
  std::string err = parse_reply_envelope(parser, body, label, root, result);
  if (err.empty()) {
    if (result["list"].get_array().get(list) == simdjson::SUCCESS) return {};
    std::string s(label);
    s += ": missing result.list";
    return {PageRefusal::Malformed, std::move(s)};
  }
  const std::string_view tail = std::string_view(err).substr(label.size());
  const bool code = (tail == ": missing retCode" && root.is_object()) ||
                    tail.starts_with(": retCode ");
  return {code ? PageRefusal::RetCode : PageRefusal::Malformed, std::move(err)};
}

// A string member; false when absent or of another type.
inline bool read_required_text(const simdjson::dom::object& entry, std::string_view key,
                               std::string_view& out) noexcept {
  return entry.at_key(key).get_string().get(out) == simdjson::SUCCESS;
}
// Empty when absent or not a string.
inline std::string_view read_optional_text(const simdjson::dom::object& entry,
                                           std::string_view key) noexcept {
  std::string_view v;
  if (entry.at_key(key).get_string().get(v) != simdjson::SUCCESS) return {};
  return v;
}

// "<label>: entry <i> " + what.
inline std::string entry_fault(std::string_view label, std::size_t index, std::string_view what) {
  std::string s(label);
  s += ": entry ";
  s += std::to_string(index);
  s += ' ';
  s.append(what);
  return s;
}

// A value as the venue gave it (its cursors come percent-encoded already, so '%' stays),
// with any byte that would end or split the query percent-encoded.
inline void append_query_value(std::string& q, std::string_view v) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '%';
    if (plain) {
      q.push_back(ch);
    } else {
      q.push_back('%');
      q.push_back(kHex[c >> 4]);
      q.push_back(kHex[c & 15]);
    }
  }
}

// Walks result.list: every entry must be an object that read (object) takes, returning
// null, or what is wrong with it ("without a string price"); the first fault refuses the
// page with its entry's index. result is set for the caller's cursor.
template <class Read>
PageVerdict read_page_list(simdjson::dom::parser& parser, std::string_view body,
                           std::string_view label, simdjson::dom::element& result, Read&& read) {
  simdjson::dom::array list;
  PageVerdict v = page_envelope(parser, body, label, result, list);
  if (!v.ok()) return v;
  std::size_t i = 0;
  for (const simdjson::dom::element e : list) {
    simdjson::dom::object o;
    const char* fault = e.get_object().get(o) == simdjson::SUCCESS ? read(o) : "is not an object";
    if (fault != nullptr) return {PageRefusal::Malformed, entry_fault(label, i, fault)};
    ++i;
  }
  return v;
}

// result.nextPageCursor when a string, else empty.
inline std::string_view page_cursor(const simdjson::dom::element& result) noexcept {
  std::string_view v;
  if (result["nextPageCursor"].get_string().get(v) != simdjson::SUCCESS) return {};
  return v;
}

// "&limit=<rows>", then "&cursor=" and the cursor when there is one: every page query's end.
inline void append_page_tail(std::string& q, int rows, std::string_view cursor) {
  q += "&limit=";
  q += std::to_string(rows);
  if (!cursor.empty()) {
    q += "&cursor=";
    append_query_value(q, cursor);
  }
}

}  // namespace quovix::venues::bybit::page_detail
