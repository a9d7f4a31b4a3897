// Fixed-point decimal text against the usual alternatives: std::from_chars / std::to_chars
// of the integer and fraction parts as int64 (the strong fixed-point form, checked once to
// give ours' values and text) and of a double. All variants run over the same corpus of
// venue-like numbers.

#include <benchmark/benchmark.h>

#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "paired_bench.hpp"
#include "quovix/core/decimal.hpp"

namespace {

// Gives 53 texts: 13 written by hand, with signs, bare integers and short fractions, then 8
// integer parts times 5 fractions. No text has more than eight fraction digits or a leading plus;
// the double baselines depend on the latter, because std::from_chars does not accept a plus sign.
std::vector<std::string> make_corpus() {
  std::vector<std::string> c = {
      "0.00001234", "65432.10000000", "1", "-0.5", "0.1", "27123.45", "0.00000001",
      "1234.5678", "3.14159265", "100000", "0.25000000", "98765.4321", "-12.75",
  };
  // 8-decimal texts of various lengths, as exchanges print them.
  const char* ints[] = {"0", "7", "42", "318", "2965", "61234", "104567", "9876543"};
  const char* fracs[] = {"00000000", "12345678", "50000000", "00010000", "99999999"};
  for (const char* i : ints) {
    for (const char* f : fracs) c.push_back(std::string(i) + "." + f);
  }
  return c;
}

// Built on the first call and kept until the program ends, so the steps may hold a plain pointer
// to it and each benchmark sees the same texts in the same order.
const std::vector<std::string>& corpus() {
  static const std::vector<std::string> c = make_corpus();
  return c;
}

// Each step is one pass over the whole corpus, so the separate benchmarks and the paired
// ones time the same calls.
struct ParseDecimalStep {
  const std::vector<std::string>* c = &corpus();
  bool operator()() const {
    for (const auto& s : *c) {
      auto r = quovix::parse_decimal(s);
      // Makes the result count as used; otherwise the compiler could drop a parse whose value
      // nobody reads.
      benchmark::DoNotOptimize(r);
    }
    return true;
  }
};

void BM_parse_decimal(benchmark::State& state) {
  ParseDecimalStep step;
  quovix::bench::run_alone(state, step);
  // One iteration is a full pass, so the item count is iterations times 53 and the rate reads as
  // texts per second.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(corpus().size()));
}
BENCHMARK(BM_parse_decimal);

void BM_Qty_parse(benchmark::State& state) {
  const auto& c = corpus();
  for (auto _ : state) {
    for (const auto& s : c) {
      auto r = quovix::Qty::parse(s);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(c.size()));
}
BENCHMARK(BM_Qty_parse);

void BM_baseline_from_chars_double(benchmark::State& state) {
  const auto& c = corpus();
  for (auto _ : state) {
    for (const auto& s : c) {
      // Reset for each text, because std::from_chars leaves its output unchanged when it fails.
      double d = 0;
      auto r = std::from_chars(s.data(), s.data() + s.size(), d);
      benchmark::DoNotOptimize(r);
      benchmark::DoNotOptimize(d);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(c.size()));
}
BENCHMARK(BM_baseline_from_chars_double);

// Entry n is 10 to the power n, from 0 to 8, so the number of missing fraction digits can be used
// directly as the index.
constexpr uint64_t kPow10[9] = {1, 10, 100, 1'000, 10'000, 100'000, 1'000'000, 10'000'000,
                                100'000'000};

// The fixed-point reader built on std::from_chars: the integer part and up to 8 fraction
// digits as integers, further fraction digits only zeros, the total within int64.
quovix::ParsedValue from_chars_fixed8(std::string_view s) {
  const char* p = s.data();
  const char* const end = p + s.size();
  bool neg = false;
  // The sign is taken by hand because from_chars for an unsigned type accepts none. A second sign,
  // as in "+-5", yields no digits below and is then refused for not being a point.
  if (p != end && (*p == '+' || *p == '-')) neg = *p++ == '-';
  uint64_t whole = 0;
  const auto ir = std::from_chars(p, end, whole);
  if (ir.ec == std::errc::result_out_of_range) return {};
  // With no digits from_chars leaves p in place and whole at 0, so ".5" goes on to its fraction.
  const bool int_digits = ir.ec == std::errc();
  p = ir.ptr;
  uint64_t frac = 0;
  bool frac_digits = false;
  if (p != end) {
    if (*p++ != '.') return {};
    // Limits the scaled part to eight digits; what follows stop is only checked for zeros.
    const char* const stop = end - p > 8 ? p + 8 : end;
    if (p != stop) {
      const auto fr = std::from_chars(p, stop, frac);
      // The digits must reach stop exactly, so "1.2x" is refused. A bare trailing point, as in
      // "1.", never gets here and is accepted through its integer digits.
      if (fr.ec != std::errc() || fr.ptr != stop) return {};
      // Scales a short fraction up to 1e-8 units: for "0.25" two digits were read, so 25 times
      // 10^6 gives 25,000,000.
      frac *= kPow10[8 - (stop - p)];
      frac_digits = true;
      for (p = stop; p != end; ++p) {
        if (*p != '0') return {};
      }
    }
  }
  // Refuses texts without a digit on either side, such as "", "-" and ".".
  if (!int_digits && !frac_digits) return {};
  // The limit is INT64_MAX / 10^8. It must come before the multiplication, which could otherwise
  // wrap in 64 bits and pass the next check with a wrong total.
  if (whole > 92'233'720'368ULL) return {};
  const uint64_t total = whole * 100'000'000 + frac;
  // Catches the rest at the edge: 92233720368.54775807 fits, one unit more does not. INT64_MIN is
  // therefore refused too, and the negation below cannot overflow.
  if (total > static_cast<uint64_t>(INT64_MAX)) return {};
  const auto t = static_cast<int64_t>(total);
  return {neg ? -t : t, true};
}

struct FromCharsPartsStep {
  const std::vector<std::string>* c = &corpus();
  bool operator()() const {
    for (const auto& s : *c) {
      auto r = from_chars_fixed8(s);
      benchmark::DoNotOptimize(r);
    }
    return true;
  }
};

// Whether from_chars of the parts reads ours' value from every text; skips the benchmark
// otherwise.
bool from_chars_agrees(benchmark::State& state) {
  for (const auto& s : corpus()) {
    const quovix::ParsedValue ours = quovix::Qty::parse(s);
    const quovix::ParsedValue theirs = from_chars_fixed8(s);
    // A text that both readers refuse also counts as a disagreement, so the corpus must hold
    // readable texts only.
    if (!ours.ok || !theirs.ok || ours.value != theirs.value) {
      state.SkipWithError(("from_chars of the parts differs from ours on " + s).c_str());
      return false;
    }
  }
  return true;
}

void BM_baseline_from_chars_int_parts(benchmark::State& state) {
  // SkipWithError does not leave the function by itself, so the caller has to return before it
  // starts timing.
  if (!from_chars_agrees(state)) return;
  FromCharsPartsStep step;
  quovix::bench::run_alone(state, step);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(corpus().size()));
}
BENCHMARK(BM_baseline_from_chars_int_parts);

void BM_PairedParseDecimal(benchmark::State& state) {
  if (!from_chars_agrees(state)) return;
  ParseDecimalStep ours;
  FromCharsPartsStep base;
  quovix::bench::run_paired(state, ours, base);
}
BENCHMARK(BM_PairedParseDecimal);

std::vector<int64_t> fixed_values() {
  std::vector<int64_t> v;
  // Adds one value per text in corpus order, so the formatting rows process as many items as the
  // parsing rows.
  for (const auto& s : corpus()) v.push_back(quovix::Qty::parse(s).value);
  return v;
}

std::vector<double> double_values() {
  std::vector<double> v;
  for (const auto& s : corpus()) {
    double d = 0;
    std::from_chars(s.data(), s.data() + s.size(), d);
    v.push_back(d);
  }
  return v;
}

struct FormatDecimalStep {
  // Filled when the step is constructed, which keeps the parsing out of the timed passes.
  std::vector<int64_t> v = fixed_values();
  // The longest text of an int64 in 1e-8 units takes 21 characters: a minus, 11 integer digits,
  // the point and 8 fraction digits.
  char buf[32];
  bool operator()() {
    for (int64_t x : v) {
      std::size_t n = quovix::format_decimal8(x, buf);
      benchmark::DoNotOptimize(n);
      benchmark::DoNotOptimize(buf);
    }
    return true;
  }
};

void BM_format_decimal8(benchmark::State& state) {
  FormatDecimalStep step;
  quovix::bench::run_alone(state, step);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(step.v.size()));
}
BENCHMARK(BM_format_decimal8);

void BM_baseline_to_chars_double(benchmark::State& state) {
  const auto v = double_values();
  char buf[64];
  for (auto _ : state) {
    for (double x : v) {
      auto r = std::to_chars(buf, buf + sizeof buf, x);
      benchmark::DoNotOptimize(r);
      benchmark::DoNotOptimize(buf);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(v.size()));
}
BENCHMARK(BM_baseline_to_chars_double);

// The shortest text of a 1e-8 value built on std::to_chars: the integer part, then the
// fraction zero-padded to 8 digits with its trailing zeros dropped.
std::size_t to_chars_fixed8(int64_t v, char* out) {
  char* p = out;
  if (v < 0) *p++ = '-';
  // The magnitude is formed in unsigned arithmetic because -v would overflow for INT64_MIN; here
  // that value gives 2^63.
  const uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  // The bound assumes that out has at least 32 bytes. A value below one whole unit still writes
  // "0" before the point.
  p = std::to_chars(p, out + 32, mag / 100'000'000).ptr;
  const uint64_t frac = mag % 100'000'000;
  // A whole value gets no point at all: 300,000,000 becomes "3".
  if (frac != 0) {
    *p++ = '.';
    char digits[8];
    const std::size_t n =
        static_cast<std::size_t>(std::to_chars(digits, digits + 8, frac).ptr - digits);
    // Restores the leading zeros that to_chars does not write: a fraction of 1234 has n = 4, so
    // four zeros and then "1234" give "00001234".
    std::memset(p, '0', 8 - n);
    std::memcpy(p + 8 - n, digits, n);
    // Trimming stops before the start because frac is not 0 and so has a nonzero digit; 50,000,000
    // is cut from "50000000" to "5".
    std::size_t len = 8;
    while (p[len - 1] == '0') --len;
    p += len;
  }
  // No terminating zero is written, so callers must use the returned length.
  return static_cast<std::size_t>(p - out);
}

struct ToCharsPartsStep {
  std::vector<int64_t> v = fixed_values();
  char buf[32];
  bool operator()() {
    for (int64_t x : v) {
      std::size_t n = to_chars_fixed8(x, buf);
      benchmark::DoNotOptimize(n);
      benchmark::DoNotOptimize(buf);
    }
    return true;
  }
};

// Whether to_chars of the parts writes ours' text for every value; skips the benchmark
// otherwise.
bool to_chars_agrees(benchmark::State& state) {
  char buf[32];
  for (int64_t x : fixed_values()) {
    char ours[32];
    const std::size_t n = quovix::format_decimal8(x, ours);
    // Lengths are compared first, so memcmp only looks at bytes that both writers have filled.
    if (to_chars_fixed8(x, buf) != n || std::memcmp(buf, ours, n) != 0) {
      state.SkipWithError(
          ("to_chars of the parts differs from ours on " + std::to_string(x)).c_str());
      return false;
    }
  }
  return true;
}

void BM_baseline_to_chars_int_parts(benchmark::State& state) {
  if (!to_chars_agrees(state)) return;
  ToCharsPartsStep step;
  quovix::bench::run_alone(state, step);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(step.v.size()));
}
BENCHMARK(BM_baseline_to_chars_int_parts);

void BM_PairedFormatDecimal8(benchmark::State& state) {
  if (!to_chars_agrees(state)) return;
  FormatDecimalStep ours;
  ToCharsPartsStep base;
  quovix::bench::run_paired(state, ours, base);
}
BENCHMARK(BM_PairedFormatDecimal8);

}  // namespace
