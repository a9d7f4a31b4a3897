#pragma once
// The module's session entry `run` and its two companions on the process flags.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

#include "arg_casters.hpp"
#include "live_slow_channel.hpp"

namespace quovix::py_live {

// (exit code, first hook failure dict or None, hook calls). Raises before the session
// starts; afterwards every failure is an exit code.
pybind11::tuple run_entry(const std::string& path, const pybind11::dict& options,
                          const std::string& name, const pybind11::dict& params,
                          const pybind11::dict& program, const std::string& meta,
                          LiveSlowChannel* channel, Truth slow, int64_t slow_tid);

}  // namespace quovix::py_live
