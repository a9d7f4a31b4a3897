#pragma once
// Log levels; the numbers are part of the configuration and the Python interface.

#include <cstdint>

namespace quovix {

enum class LogLevel : uint8_t { TRACE = 0, DEBUG = 1, INFO = 2, WARN = 3, ERROR = 4, OFF = 5 };

}  // namespace quovix
