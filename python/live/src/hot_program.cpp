/*
 * Turns the host's program dict into the engine's C++ descriptors, refusing bad input by throwing.
 * make_hot_spec reads hooks, timers, the record bytes and the sizes in turn, then calls
 * read_param_fields and keeps just the offsets and kind of each parameter. read_param_fields also
 * serves callers that need the names, bounds, defaults and docs. The small helpers at the top do
 * the Python conversions, and a Python error they meet travels up as a C++ exception. Both results
 * are built locally and returned by value, so a throw halfway leaves no partial program behind.
 */
#include "hot_program.hpp"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace quovix::py_live {
namespace {

// A key read as text: str (UTF-8), bytes or bytearray.
std::string key_text(py::handle key) { return py::cast<std::string>(key); }

// A real list is borrowed as it is; any other iterable is copied into a new list, and a value that
// cannot be iterated raises TypeError.
py::list as_list(py::handle value) {
  if (py::isinstance<py::list>(value)) return py::reinterpret_borrow<py::list>(value);
  return py::list(py::reinterpret_borrow<py::object>(value));
}

// Same scheme as as_list: a dict is used in place, while another mapping or an iterable of pairs
// is copied into a new dict.
py::dict as_dict(py::handle value) {
  if (py::isinstance<py::dict>(value)) return py::reinterpret_borrow<py::dict>(value);
  return py::dict(py::reinterpret_borrow<py::object>(value));
}

// Item lookup with the host's KeyError for a missing key.
py::object item(const py::dict& d, const char* key) {
  PyObject* v = PyObject_GetItem(d.ptr(), py::str(key).ptr());
  if (v == nullptr) throw py::error_already_set();
  // PyObject_GetItem returns a new reference, so it is stolen here; borrowing it would leak one
  // count per lookup.
  return py::reinterpret_steal<py::object>(v);
}

bool truth(py::handle value) {
  const int t = PyObject_IsTrue(value.ptr());
  // A negative result means the object's own truth test raised, and that Python exception is
  // already set and must be passed on.
  if (t < 0) throw py::error_already_set();
  return t != 0;
}

// Floats are refused: the binding's integer conversion without implicit float casts.
template <class T>
T whole(py::handle value) {
  if (PyFloat_Check(value.ptr())) {
    throw py::cast_error("Unable to cast Python instance of type float to C++ type '" +
                         py::type_id<T>() + "'");
  }
  // The cast also checks the range of T: -1 or 4294967296 read as uint32_t raises a cast error
  // instead of wrapping.
  return py::cast<T>(value);
}

// Both keys must exist, but either may be None, which leaves that side unbounded and its has_ flag
// unset. Integer bounds are kept as int64_t because a double cannot hold each large integer:
// 9007199254740993 would become 9007199254740992.
void read_bounds(const py::dict& f, ParamDescriptor& d) {
  const py::object lo = item(f, "min");
  const py::object hi = item(f, "max");
  if (d.kind == 0) {
    if (!lo.is_none()) {
      d.min_int = whole<int64_t>(lo);
      d.has_min_int = true;
    }
    if (!hi.is_none()) {
      d.max_int = whole<int64_t>(hi);
      d.has_max_int = true;
    }
  } else {
    if (!lo.is_none()) {
      d.min_double = py::cast<double>(lo);
      d.has_min_double = true;
    }
    if (!hi.is_none()) {
      d.max_double = py::cast<double>(hi);
      d.has_max_double = true;
    }
  }
}

}  // namespace

std::vector<ParamDescriptor> read_param_fields(const py::dict& program) {
  std::vector<ParamDescriptor> out;
  if (!program.contains("param_fields")) return out;
  const py::list fields = as_list(item(program, "param_fields"));
  for (py::handle entry : fields) {
    const py::dict f = as_dict(entry);
    ParamDescriptor d;
    // Read before the type, so that the refusal below can name the parameter.
    d.name = py::cast<std::string>(item(f, "name"));
    const std::string type = py::cast<std::string>(item(f, "type"));
    if (type == "int") {
      d.kind = 0;
    } else if (type == "double") {
      d.kind = 1;
    } else if (type == "bool") {
      d.kind = 2;
    } else {
      throw std::invalid_argument("quovix: parameter '" + d.name + "' has type '" + type +
                                  "'; expected int, double or bool");
    }
    d.offset = whole<uint32_t>(item(f, "offset"));
    // This one is signed, so a negative value passes here, whereas offset above refuses it.
    d.raw_offset = whole<int32_t>(item(f, "raw_offset"));
    // A bool has no range; its min and max keys are not looked up and may be missing.
    if (d.kind != 2) read_bounds(f, d);
    // One double serves the three kinds, so a default of True is stored as 1.0.
    d.default_value = py::cast<double>(item(f, "default"));
    d.doc = py::cast<std::string>(item(f, "doc"));
    out.push_back(std::move(d));
  }
  return out;
}

HotSpec make_hot_spec(const py::dict& program) {
  HotSpec spec;
  spec.book_depth = 1;
  const py::dict hooks = as_dict(item(program, "hooks"));
  // The position in this array is the slot in spec.hooks, so its order must agree with the
  // engine's hook numbering.
  static constexpr const char* kNames[kHotHooks] = {"on_book", "on_fill", "on_quoting",
                                                    "on_connection", "on_params"};
  for (auto [key, value] : hooks) {
    const std::string name = key_text(key);
    // kHotHooks is one past the last slot and marks a name not found: "on_fill" ends with index 1,
    // an unknown name keeps kHotHooks and is refused.
    uint32_t index = kHotHooks;
    for (uint32_t i = 0; i < kHotHooks; ++i) {
      if (name == kNames[i]) index = i;
    }
    if (index == kHotHooks) {
      throw std::invalid_argument("quovix: '" + name + "' is not a hot hook");
    }
    const auto address = whole<uint64_t>(value);
    if (address == 0) throw std::invalid_argument("quovix: a hot hook address is 0");
    spec.hooks[index] = address;
  }
  const py::list timers = as_list(item(program, "timers"));
  for (py::handle element : timers) {
    // Tested before the element is stored, so timer_count never indexes past the end of
    // spec.timers.
    if (spec.timer_count == kHotTimers) {
      throw std::invalid_argument("quovix: more than " + std::to_string(kHotTimers) +
                                  " hot timer hooks");
    }
    const py::tuple pair = py::isinstance<py::tuple>(element)
                               ? py::reinterpret_borrow<py::tuple>(element)
                               : py::tuple(py::reinterpret_borrow<py::object>(element));
    // Period first: (address, 0) names the period whatever the address.
    const auto period = whole<int64_t>(pair[1]);
    if (period <= 0) throw std::invalid_argument("quovix: a hot timer period must be positive");
    const auto entry = whole<uint64_t>(pair[0]);
    if (entry == 0) throw std::invalid_argument("quovix: a hot hook address is 0");
    spec.timers[spec.timer_count++] = {entry, period};
  }
  const py::object record = item(program, "record");
  // The cast copies the contents out of a bytes, bytearray or str object, so the spec does not
  // depend on the Python object's lifetime.
  const std::string bytes = py::cast<std::string>(record);
  spec.record.assign(bytes.begin(), bytes.end());
  spec.param_bytes = whole<uint64_t>(item(program, "param_bytes"));
  // Without the key the 1 set at the top stays; with it, None or a false value gives 0 and a true
  // value gives 1.
  if (program.contains("book_depth")) {
    const py::object depth = item(program, "book_depth");
    spec.book_depth = !depth.is_none() && truth(depth) ? 1 : 0;
  }
  for (const ParamDescriptor& d : read_param_fields(program)) {
    spec.fields.push_back({d.offset, d.raw_offset, d.kind});
  }
  spec.stop_on_error = 0;
  return spec;
}

}  // namespace quovix::py_live
