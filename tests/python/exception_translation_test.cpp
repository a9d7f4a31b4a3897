// The translation of the module's C++ exceptions into Python exceptions, inside an
// embedded interpreter.

#include "exception_translation.hpp"

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "quovix/config/config_error.hpp"

namespace py = pybind11;

// Neither the interpreter nor pybind11's embedding frees everything it allocated when the
// interpreter is finalized; those blocks are not this program's leaks.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libpython3\nleak:pybind11::detail::get_local_internals\n";
}

namespace quovix::py_live {
namespace {

class ExceptionTranslation : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { interpreter_ = new py::scoped_interpreter(); }
  static void TearDownTestSuite() {
    delete interpreter_;
    interpreter_ = nullptr;
  }

  static py::scoped_interpreter* interpreter_;

  // The Python error the translator set: its type and text; clears it.
  static std::pair<PyObject*, std::string> take_error() {
    PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    PyErr_NormalizeException(&type, &value, &trace);
    std::string text;
    if (value != nullptr) text = py::str(py::handle(value)).cast<std::string>();
    Py_XDECREF(value);
    Py_XDECREF(trace);
    Py_XDECREF(type);  // the builtin exception types outlive this
    return {type, text};
  }
};
py::scoped_interpreter* ExceptionTranslation::interpreter_ = nullptr;

TEST_F(ExceptionTranslation, MapsEachCppTypeToItsPythonType) {
  struct Case {
    std::exception_ptr error;
    PyObject* type;
    const char* text;
  };
  const Case cases[] = {
      {std::make_exception_ptr(std::invalid_argument("bad slow failure code 5")), PyExc_ValueError,
       "bad slow failure code 5"},
      {std::make_exception_ptr(std::runtime_error("self-test: TLS read failed")),
       PyExc_RuntimeError, "self-test: TLS read failed"},
      {std::make_exception_ptr(ConfigError("risk.max_loss: 'abc' is not a valid decimal", 0, 0)),
       PyExc_RuntimeError, "risk.max_loss: 'abc' is not a valid decimal"},
      {std::make_exception_ptr(ConfigError("unknown key 'x'", 3, 7)), PyExc_RuntimeError,
       "unknown key 'x' (line 3:7)"},
      {std::make_exception_ptr(std::out_of_range("slot 9")), PyExc_IndexError, "slot 9"},
      // Not the binding library's own choices for these two.
      {std::make_exception_ptr(std::overflow_error("too many")), PyExc_RuntimeError, "too many"},
      {std::make_exception_ptr(std::length_error("too long")), PyExc_RuntimeError, "too long"},
      {std::make_exception_ptr(std::bad_alloc()), PyExc_MemoryError, "std::bad_alloc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    translate_exception(c.error);
    const auto [type, text] = take_error();
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(text, c.text);
  }
}

TEST_F(ExceptionTranslation, LeavesTheBindingsOwnErrorsToIt) {
  const std::exception_ptr own[] = {
      std::make_exception_ptr(py::type_error("incompatible function arguments")),
      std::make_exception_ptr(py::value_error("from the binding")),
  };
  for (const std::exception_ptr& e : own) {
    EXPECT_ANY_THROW(translate_exception(e));
    EXPECT_EQ(PyErr_Occurred(), nullptr);
  }
  PyErr_SetString(PyExc_KeyError, "kept");
  const std::exception_ptr pending = std::make_exception_ptr(py::error_already_set());
  try {
    translate_exception(pending);
    FAIL() << "a pending Python error was swallowed";
  } catch (py::error_already_set& e) {
    EXPECT_TRUE(e.matches(PyExc_KeyError));
  }
}

}  // namespace
}  // namespace quovix::py_live
