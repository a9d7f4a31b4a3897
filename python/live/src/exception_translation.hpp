#pragma once
// How exceptions of the module's own code reach the host: std::invalid_argument as
// ValueError, std::out_of_range as IndexError, an allocation failure as MemoryError and
// every other std::exception (std::runtime_error, ConfigError, ...) as RuntimeError,
// always with the exception's text. pybind11's own exceptions and a pending Python error
// pass through unchanged.

#include <exception>

namespace quovix::py_live {

// A pybind11 exception translator: sets the Python error, or rethrows what it does not
// handle. Installed for this module's functions only.
void translate_exception(std::exception_ptr error);

}  // namespace quovix::py_live
