#pragma once
// What the Bybit REST readers share: the one way a body is parsed (a private copy with the
// zeroed padding the DOM parser reads past the end of its input), and the envelope of a
// reply whose rows are result.list.

#include <string>
#include <string_view>

#include <simdjson.h>

namespace quovix::venues::bybit {

// False when the body is no JSON document, or its copy cannot be had (nothing to parse).
inline bool parse_reply_body(simdjson::dom::parser& parser, std::string_view body,
                             simdjson::dom::element& root) noexcept {
  const simdjson::padded_string copy(body);
  if (copy.data() == nullptr) return false;
  return parser.parse(copy).get(root) == simdjson::SUCCESS;
}

// Empty with result and its list set, else the envelope's what + ": ..." text, where a
// missing result or a result without a "list" array is what + ": missing result.list".
std::string parse_list_reply(simdjson::dom::parser& parser, std::string_view body,
                             std::string_view what, simdjson::dom::element& result,
                             simdjson::dom::array& list);

}  // namespace quovix::venues::bybit
