#pragma once
// The one error of configuration loading, with the TOML position it was found at.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quovix {

// The text with every control byte written as an escape (\n, \t, \r, else \xNN), so a
// key or value holding a NUL or a newline shows whole on one line.
std::string escape_control_bytes(std::string_view text);

class ConfigError : public std::runtime_error {
 public:
  // line <= 0 means no position: the text is the message alone; otherwise the message
  // followed by " (line L:C)". Control bytes in the message are escaped.
  ConfigError(const std::string& message, int32_t line, int32_t column);
  ~ConfigError() override;

  int32_t line() const noexcept { return line_; }
  int32_t column() const noexcept { return column_; }

 private:
  int32_t line_;
  int32_t column_;
};

struct ConfigLoadOptions {
  // Accept venue credentials written in the clear (the host's --allow-inline-secrets).
  bool allow_inline_secrets = false;
};

}  // namespace quovix
