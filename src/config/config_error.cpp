#include "quovix/config/config_error.hpp"

#include <string_view>

namespace quovix {
namespace {

std::string positioned(const std::string& message, int32_t line, int32_t column) {
  std::string text = escape_control_bytes(message);
  if (line <= 0) return text;
  return text + " (line " + std::to_string(line) + ":" + std::to_string(column) + ")";
}

}  // namespace

std::string escape_control_bytes(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out += ch;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

ConfigError::ConfigError(const std::string& message, int32_t line, int32_t column)
    : std::runtime_error(positioned(message, line, column)), line_(line), column_(column) {}

ConfigError::~ConfigError() = default;

}  // namespace quovix
