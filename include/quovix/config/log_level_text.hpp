#pragma once
// Log level names of the configuration.

#include <string_view>

#include "quovix/log/log_level.hpp"

namespace quovix {

// "trace", "debug", "info", "warn" or "warning", "error", "off", exactly; anything else
// throws ConfigError "unknown log level '<text>'" without a position.
LogLevel parse_log_level(std::string_view text);

}  // namespace quovix
