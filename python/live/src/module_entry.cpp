// The module's one exported symbol. It refuses an interpreter of another CPython series
// before it touches any interpreter state, then creates and fills the module.
//
// The module name and the accepted series default to "_live" and the headers'
// "major.minor"; the tests build this same entry under another name for a series the
// interpreter is not, to see the refusal on a real import.

#include <pybind11/pybind11.h>

#include <exception>
#include <string>

#include "interpreter_check.hpp"
#include "module_definition.hpp"

#ifndef QUOVIX_PY_MODULE
#define QUOVIX_PY_MODULE _live
#endif
#ifndef QUOVIX_PY_SERIES
#define QUOVIX_PY_SERIES PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION)
#endif
#define QUOVIX_PY_CONCAT2(a, b) a##b
#define QUOVIX_PY_CONCAT(a, b) QUOVIX_PY_CONCAT2(a, b)
#define QUOVIX_PY_INIT QUOVIX_PY_CONCAT(PyInit_, QUOVIX_PY_MODULE)

extern "C" PYBIND11_EXPORT PyObject* QUOVIX_PY_INIT();

extern "C" PYBIND11_EXPORT PyObject* QUOVIX_PY_INIT() {
  try {
    const char* version = Py_GetVersion();
    if (!quovix::py_live::interpreter_series_accepted(QUOVIX_PY_SERIES, version)) {
      const std::string text =
          quovix::py_live::interpreter_mismatch_text(QUOVIX_PY_SERIES, version);
      PyErr_SetString(PyExc_ImportError, text.c_str());
      return nullptr;
    }
    pybind11::detail::get_internals();
    // Single-phase initialisation: the interpreter keeps a copy of the finished module
    // and hands it out again on a re-import instead of defining everything twice.
    static PyModuleDef def{};
    auto m = pybind11::module_::create_extension_module(PYBIND11_TOSTRING(QUOVIX_PY_MODULE),
                                                        nullptr, &def);
    quovix::py_live::define_live_module(m);
    return m.release().ptr();
  } catch (pybind11::error_already_set& e) {
    pybind11::raise_from(e, PyExc_ImportError, "initialization failed");
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  }
  return nullptr;
}
