// The kernel's CPU list text and the strict whole-number reader of the /sys and /proc
// files: malformed text gives no value, never an exception.

#include <algorithm>
#include <cctype>
#include <limits>

#include "quovix/live/placement.hpp"

namespace quovix::live {
namespace {

bool is_blank(char c) noexcept { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view trim(std::string_view s) noexcept {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Digits only, at least one, within int32.
std::optional<int32_t> parse_digits(std::string_view s) noexcept {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > std::numeric_limits<int32_t>::max()) return std::nullopt;
  }
  return static_cast<int32_t>(v);
}

}  // namespace

std::optional<int32_t> parse_nonnegative_int(std::string_view text) noexcept {
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  const auto v = parse_digits(text);
  if (!v) return std::nullopt;
  if (negative && *v != 0) return std::nullopt;
  return v;
}

std::optional<std::vector<int32_t>> parse_cpu_list(std::string_view text) {
  text = trim(text);
  std::vector<int32_t> out;
  if (text.empty()) return out;
  // One comma after the last item is how some tools write the list.
  if (text.back() == ',') text.remove_suffix(1);
  uint64_t total = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string_view item = trim(text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (item.empty()) return std::nullopt;
    const std::size_t dash = item.find('-');
    const auto first = parse_digits(item.substr(0, dash));
    if (!first) return std::nullopt;
    int32_t last = *first;
    if (dash != std::string_view::npos) {
      const auto second = parse_digits(item.substr(dash + 1));
      if (!second || *second < *first) return std::nullopt;
      last = *second;
    }
    // A corrupt range such as 0-2147483647 would otherwise expand into gigabytes.
    total += static_cast<uint64_t>(last) - static_cast<uint64_t>(*first) + 1;
    if (total > kMaxCpuListEntries) return std::nullopt;
    for (int64_t c = *first; c <= last; ++c) out.push_back(static_cast<int32_t>(c));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string format_cpu_list(std::span<const int32_t> cpus) {
  std::string out;
  std::size_t i = 0;
  while (i < cpus.size()) {
    std::size_t j = i;
    while (j + 1 < cpus.size() &&
           static_cast<int64_t>(cpus[j + 1]) == static_cast<int64_t>(cpus[j]) + 1) {
      ++j;
    }
    if (!out.empty()) out += ',';
    out += std::to_string(cpus[i]);
    if (j > i) {
      out += '-';
      out += std::to_string(cpus[j]);
    }
    i = j + 1;
  }
  return out;
}

}  // namespace quovix::live
