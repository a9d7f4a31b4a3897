#pragma once
// Argument conversions of the module beyond pybind11's own: an iterable of items (any
// iterable, generators and views included, but not a str, bytes or bytearray object
// itself) and a flag taken by its truth value. A conversion that fails makes the call
// fail with the binding's TypeError before the body runs.

#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

namespace quovix::py_live {

template <typename T>
struct Items {
  std::vector<T> values;
};

struct Truth {
  bool value = false;
};

}  // namespace quovix::py_live

namespace pybind11::detail {

template <typename T>
struct type_caster<quovix::py_live::Items<T>> {
  PYBIND11_TYPE_CASTER(quovix::py_live::Items<T>,
                       const_name("Iterable[") + make_caster<T>::name + const_name("]"));

  bool load(handle src, bool convert) {
    if (!src || PyUnicode_Check(src.ptr()) || PyBytes_Check(src.ptr()) ||
        PyByteArray_Check(src.ptr())) {
      return false;
    }
    PyObject* it = PyObject_GetIter(src.ptr());
    if (it == nullptr) {
      PyErr_Clear();
      return false;
    }
    object iter = reinterpret_steal<object>(it);
    std::vector<T> out;
    const Py_ssize_t hint = PyObject_LengthHint(src.ptr(), 0);
    if (hint > 0) out.reserve(static_cast<std::size_t>(hint));
    if (hint < 0) PyErr_Clear();
    while (PyObject* raw = PyIter_Next(it)) {
      object item = reinterpret_steal<object>(raw);
      make_caster<T> caster;
      if (!caster.load(item, convert)) return false;
      out.push_back(cast_op<T&&>(std::move(caster)));
    }
    // A generator that raised: its own error, not a conversion failure.
    if (PyErr_Occurred() != nullptr) throw error_already_set();
    value.values = std::move(out);
    return true;
  }

  static handle cast(const quovix::py_live::Items<T>& src, return_value_policy policy,
                     handle parent) {
    list out(src.values.size());
    for (std::size_t i = 0; i < src.values.size(); ++i) {
      object o = reinterpret_steal<object>(make_caster<T>::cast(src.values[i], policy, parent));
      if (!o) return handle();
      PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), o.release().ptr());
    }
    return out.release();
  }
};

template <>
struct type_caster<quovix::py_live::Truth> {
  PYBIND11_TYPE_CASTER(quovix::py_live::Truth, const_name("bool"));

  bool load(handle src, bool) {
    if (!src) return false;
    const int truth = PyObject_IsTrue(src.ptr());
    if (truth < 0) throw error_already_set();
    value.value = truth != 0;
    return true;
  }

  static handle cast(const quovix::py_live::Truth& src, return_value_policy, handle) {
    return handle(src.value ? Py_True : Py_False).inc_ref();
  }
};

}  // namespace pybind11::detail
