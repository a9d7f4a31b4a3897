#include "quovix/core/text.hpp"

#include <algorithm>
#include <cstring>

namespace quovix {

void copy_text40(Text40& dst, std::string_view src) noexcept {
  const std::size_t n = std::min<std::size_t>(src.size(), sizeof dst.data);
  if (n != 0) std::memcpy(dst.data, src.data(), n);
  std::memset(dst.data + n, 0, sizeof dst.data - n);
  dst.len = static_cast<uint8_t>(n);
}

bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  }
  return true;
}

std::string normalize_symbol(std::string_view symbol) {
  std::string out;
  out.reserve(symbol.size());
  for (char c : symbol) {
    if (c == ' ' || c == '\t' || c == '-' || c == '/' || c == '_') continue;
    out.push_back(ascii_upper(c));
  }
  return out;
}

bool valid_currency_code(std::string_view code) noexcept {
  if (code.empty() || code.size() > 8) return false;
  for (char c : code) {
    if (c == ' ' || c == '\t' || c == '"' || c == ':') return false;
  }
  return true;
}

}  // namespace quovix
