#pragma once
// OKX v5 REST replies: the {"code", "msg", "data"} envelope every reply carries, the
// outcome code alone, integers sent as strings ("ts", "uTime", "fillTime") and the
// server-time reply. Whole-document DOM readers over a private padded copy of the body
// (they allocate: REST callbacks and start-up only). None logs or throws for bad input:
// a failure is a text that starts with the caller's label and a colon, or a false result.
//
// The two text rules (a code text to a number, a signed integer text) are also exposed
// on plain views, so the On-Demand frame readers read "code" and "sCode" the same way.

#include <cstdint>
#include <string>
#include <string_view>

namespace simdjson::dom {
class parser;
class element;
class array;
}  // namespace simdjson::dom

namespace quovix::venues::okx {

// A code that could not be read; no error table lists it.
inline constexpr int32_t kUnreadableCode = -1;
// Above this a code text reads as kUnreadableCode.
inline constexpr int32_t kMaxCodeValue = 1'000'000;

// The number a code text stands for: leading decimal digits up to the first other
// character ("51000x" gives 51000); kUnreadableCode for an empty text, a first
// character that is not a digit (a sign included), a value above kMaxCodeValue, or a
// text that reads as 0 but is not exactly "0" (only "0" is success, as in the envelope).
int32_t parse_code_text(std::string_view text) noexcept;

// A signed integer text: one optional '-', then one or more digits and nothing else; the
// magnitude at most INT64_MAX (so INT64_MIN is refused too). value is left alone on false.
bool parse_int_text(std::string_view text, int64_t& value) noexcept;

// The check of a reply whose rows are wanted. Empty on success, data then set to the
// "data" array (possibly empty); else label + ": invalid JSON", ": missing code" (root
// not an object, or "code" absent or not a string), ": code <code> <msg>" (the code as
// received, msg empty unless a string, so the text may end in the blank) or
// ": missing data" (code "0" without a "data" array). data lives in parser's document:
// keep the parser alive and unused while reading it.
std::string parse_reply_envelope(simdjson::dom::parser& parser, std::string_view body,
                                 std::string_view label, simdjson::dom::array& data);

// "code" by parse_code_text and "msg" alone, for replies whose rows are of no interest.
// False when the body is not JSON or has no string "code"; code and msg are then left
// alone. msg keeps what it held when "msg" is absent or not a string.
bool parse_code_msg(std::string_view body, int32_t& code, std::string& msg);

// A member holding a signed integer as a JSON string, read by parse_int_text; false for
// an absent member, another JSON type (a number included) or a refused text, value
// then untouched.
bool json_int_field(const simdjson::dom::element& object, const char* name,
                    int64_t& value) noexcept;

// GET /api/v5/public/time: the first row's "ts" that reads as an integer text (ms since
// the epoch). Empty on success (ts set), else the envelope's "time: ..." texts or
// "time: missing ts".
std::string parse_time_reply(std::string_view body, int64_t& ts);

}  // namespace quovix::venues::okx
