#include "quovix/config/config_error.hpp"

namespace quovix {
namespace {

std::string positioned(const std::string& message, int32_t line, int32_t column) {
  if (line <= 0) return message;
  return message + " (line " + std::to_string(line) + ":" + std::to_string(column) + ")";
}

}  // namespace

ConfigError::ConfigError(const std::string& message, int32_t line, int32_t column)
    : std::runtime_error(positioned(message, line, column)), line_(line), column_(column) {}

ConfigError::~ConfigError() = default;

}  // namespace quovix
