// The Deribit number reader on arbitrary text, against two references: a slow exact
// reading written here (the digits as a decimal string, shifted by the exponent, rounded
// half away from zero on the first dropped digit) must give the same answer on every
// input, and where the foundation's strict reader takes a text that the Deribit grammar
// also allows, both give the same value.
//
// The exact reading caps its exponent where the reader's stops growing (past 99,999); the
// two could differ only when an exponent that large is cancelled by as many fraction
// digits, which takes inputs far beyond libFuzzer's lengths.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "quovix/core/decimal.hpp"
#include "venues/deribit/numbers.hpp"

namespace {

struct RefResult {
  bool grammar = false;  // the text is [-]d+[.d+][(e|E)[+-]d+] and trailing blanks
  bool ok = false;
  int64_t value = 0;
};

bool ref_digit(char c) { return c >= '0' && c <= '9'; }

RefResult ref_read(std::string_view s) {
  RefResult r;
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  std::size_t i = 0;
  const bool neg = i < s.size() && s[i] == '-';
  if (neg) ++i;
  std::string digits;
  long long shift = 0;  // value = digits x 10^shift
  const std::size_t int_start = i;
  while (i < s.size() && ref_digit(s[i])) digits += s[i++];
  if (i == int_start) return r;
  if (i < s.size() && s[i] == '.') {
    const std::size_t frac_start = ++i;
    while (i < s.size() && ref_digit(s[i])) {
      digits += s[i++];
      --shift;
    }
    if (i == frac_start) return r;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_neg = s[i++] == '-';
    const std::size_t exp_start = i;
    long long e = 0;
    for (; i < s.size() && ref_digit(s[i]); ++i) {
      if (e <= 99'999) e = e * 10 + (s[i] - '0');
    }
    if (i == exp_start) return r;
    shift += exp_neg ? -e : e;
  }
  if (i != s.size()) return r;
  r.grammar = true;

  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) {
    r.ok = true;
    return r;
  }
  digits.erase(0, first);
  shift += 8;  // to 1e-8 units
  std::string whole;
  bool round_up = false;
  if (shift >= 0) {
    if (static_cast<long long>(digits.size()) + shift > 19) return r;
    whole = digits + std::string(static_cast<std::size_t>(shift), '0');
  } else {
    const long long drop = -shift;
    const long long keep = static_cast<long long>(digits.size()) - drop;
    if (keep < 0) {
      r.ok = true;  // below a tenth of the unit
      return r;
    }
    whole = digits.substr(0, static_cast<std::size_t>(keep));
    round_up = digits[static_cast<std::size_t>(keep)] >= '5';
  }
  const std::size_t lead = whole.find_first_not_of('0');
  whole = lead == std::string::npos ? "0" : whole.substr(lead);
  if (whole.size() > 19) return r;
  unsigned long long m = 0;
  for (char c : whole) m = m * 10 + static_cast<unsigned long long>(c - '0');
  if (round_up) ++m;
  constexpr auto kMax = static_cast<unsigned long long>(std::numeric_limits<int64_t>::max());
  if (m > kMax) return r;
  r.ok = true;
  r.value = neg ? -static_cast<int64_t>(m) : static_cast<int64_t>(m);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const quovix::fuzz::Padded text(data, size);
  const quovix::venues::deribit::Fixed8 got =
      quovix::venues::deribit::parse_fixed8(text.size(), text.data());
  const RefResult ref = ref_read(text.view());
  QUOVIX_FUZZ_CHECK(got.ok == ref.ok);
  if (got.ok) QUOVIX_FUZZ_CHECK(got.value == ref.value);

  const quovix::ParsedValue strict = quovix::parse_fixed8(text.view());
  if (strict.ok && ref.grammar) {
    QUOVIX_FUZZ_CHECK(got.ok && got.value == strict.value);
  }
  return 0;
}
