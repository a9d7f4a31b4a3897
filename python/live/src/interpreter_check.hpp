#pragma once
// The import gate of the module: an extension built against one CPython series (its
// headers' "major.minor") refuses every other interpreter, whose ABI it cannot trust.

#include <string>
#include <string_view>

namespace quovix::py_live {

// True when the interpreter's version text begins with the series and does not go on
// with a digit ("3.14.7+" is of the series "3.14", "3.140.1" is not).
bool interpreter_series_accepted(std::string_view series, std::string_view version) noexcept;

// The ImportError text for a refused interpreter.
std::string interpreter_mismatch_text(std::string_view series, std::string_view version);

}  // namespace quovix::py_live
