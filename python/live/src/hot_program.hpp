#pragma once
// The host's description of its compiled hot strategy (the `program` dict) read into the
// engine's program and parameter descriptors. Called with the interpreter lock held;
// errors are Python exceptions (ValueError, KeyError, the binding's cast errors).

#include <pybind11/pybind11.h>

#include <vector>

#include "quovix/core/hot_strategy.hpp"
#include "quovix/core/param_table.hpp"

namespace quovix::py_live {

// program["param_fields"] as descriptors; none without the key.
std::vector<ParamDescriptor> read_param_fields(const pybind11::dict& program);

// hooks, timers, record, param_bytes, book_depth and the parameter fields.
HotSpec make_hot_spec(const pybind11::dict& program);

}  // namespace quovix::py_live
