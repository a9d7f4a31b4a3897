/*
 * Decides from version text whether the interpreter belongs to the series the module was built
 * for, and words the refusal.
 */
#include "interpreter_check.hpp"

namespace quovix::py_live {

bool interpreter_series_accepted(std::string_view series, std::string_view version) noexcept {
  if (version.substr(0, series.size()) != series) return false;
  // An exact match returns here, so the index below stays inside the text.
  if (version.size() == series.size()) return true;
  const char next = version[series.size()];
  return next < '0' || next > '9';
}

std::string interpreter_mismatch_text(std::string_view series, std::string_view version) {
  std::string text = "Python version mismatch: module was compiled for Python ";
  text += series;
  text += ", but the interpreter version is incompatible: ";
  text += version;
  text += '.';
  return text;
}

}  // namespace quovix::py_live
