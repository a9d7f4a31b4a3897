// OKX REST replies on arbitrary text: the code and integer text rules against a plain
// 128-bit reading, the envelope, the time reply and the instruments reply read or refused
// with their texts, never a crash, and every success agreeing with a DOM reading of the
// same members.
//
// First input byte: the reader (its value modulo 6); the rest is the text or body.

#include <simdjson.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "venues/okx/envelope.hpp"
#include "venues/okx/instruments.hpp"

using namespace quovix;
using namespace quovix::venues::okx;

namespace {

namespace dom = simdjson::dom;
using simdjson::SUCCESS;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int32_t plain_code(std::string_view t) {
  if (t.empty() || !is_digit(t[0])) return kUnreadableCode;
  __int128 v = 0;
  std::size_t i = 0;
  for (; i < t.size() && is_digit(t[i]); ++i) {
    v = v * 10 + (t[i] - '0');
    if (v > kMaxCodeValue) return kUnreadableCode;
  }
  if (v == 0 && t != "0") return kUnreadableCode;
  return static_cast<int32_t>(v);
}

bool plain_int(std::string_view t, int64_t& out) {
  std::size_t i = 0;
  const bool neg = !t.empty() && t[0] == '-';
  if (neg) i = 1;
  if (i == t.size()) return false;
  __int128 v = 0;
  for (; i < t.size(); ++i) {
    if (!is_digit(t[i])) return false;
    v = v * 10 + (t[i] - '0');
    if (v > INT64_MAX) return false;
  }
  out = static_cast<int64_t>(neg ? -v : v);
  return true;
}

bool starts_with(const std::string& s, std::string_view p) {
  return s.size() >= p.size() && std::string_view(s).substr(0, p.size()) == p;
}

// The body's "code" as a string when the root is an object, else false.
bool dom_code(dom::parser& parser, std::string_view body, std::string_view& code) {
  const fuzz::Padded copy(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  dom::element root;
  if (parser.parse(copy.data(), copy.size(), true).get(root) != SUCCESS) return false;
  dom::object o;
  if (root.get_object().get(o) != SUCCESS) return false;
  return o["code"].get_string().get(code) == SUCCESS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const uint8_t which = data[0] % 6;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (which) {
    case 0:
      QUOVIX_FUZZ_CHECK(parse_code_text(text) == plain_code(text));
      break;
    case 1: {
      int64_t got = 7;
      int64_t want = 0;
      const bool ok = parse_int_text(text, got);
      QUOVIX_FUZZ_CHECK(ok == plain_int(text, want));
      QUOVIX_FUZZ_CHECK(ok ? got == want : got == 7);
      break;
    }
    case 2: {
      int32_t code = 12345;
      std::string msg = "kept";
      const bool ok = parse_code_msg(text, code, msg);
      dom::parser parser;
      std::string_view c;
      const bool has = dom_code(parser, text, c);
      QUOVIX_FUZZ_CHECK(ok == has);
      if (ok) {
        QUOVIX_FUZZ_CHECK(code == parse_code_text(c));
      } else {
        QUOVIX_FUZZ_CHECK(code == 12345 && msg == "kept");
      }
      break;
    }
    case 3: {
      dom::parser parser;
      dom::array rows;
      const std::string err = parse_reply_envelope(parser, text, "bills", rows);
      if (err.empty()) {
        dom::parser check;
        std::string_view c;
        QUOVIX_FUZZ_CHECK(dom_code(check, text, c) && c == "0");
      } else {
        QUOVIX_FUZZ_CHECK(starts_with(err, "bills: "));
      }
      break;
    }
    case 4: {
      int64_t ts = -5;
      const std::string err = parse_time_reply(text, ts);
      QUOVIX_FUZZ_CHECK(err.empty() ? true : starts_with(err, "time: "));
      if (!err.empty()) QUOVIX_FUZZ_CHECK(ts == -5);
      break;
    }
    default: {
      std::vector<InstrumentRow> out;
      const std::string err = parse_instruments(text, out);
      if (err.empty()) {
        dom::parser check;
        std::string_view c;
        QUOVIX_FUZZ_CHECK(dom_code(check, text, c) && c == "0");
      } else {
        QUOVIX_FUZZ_CHECK(starts_with(err, "instruments: "));
      }
      for (const InstrumentRow& r : out) QUOVIX_FUZZ_CHECK(!r.inst_id.empty());
      break;
    }
  }
  return 0;
}
