#pragma once
// Defines every attribute of the module, in the order the host sees them.

#include <pybind11/pybind11.h>

namespace quovix::py_live {

inline constexpr const char* kModuleDoc =
    "Quovix live runtime: network stack, venue connectors and OpenSSL";
// The exit code of a session whose slow tier failed.
inline constexpr int kExitSlowTier = 7;

void define_live_module(pybind11::module_& m);

}  // namespace quovix::py_live
