#include "exception_translation.hpp"

#include <pybind11/pybind11.h>

#include <new>
#include <stdexcept>

namespace quovix::py_live {

void translate_exception(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const pybind11::builtin_exception&) {
    throw;
  } catch (const pybind11::error_already_set&) {
    throw;
  } catch (const std::invalid_argument& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const std::out_of_range& e) {
    PyErr_SetString(PyExc_IndexError, e.what());
  } catch (const std::bad_alloc& e) {
    PyErr_SetString(PyExc_MemoryError, e.what());
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
}

}  // namespace quovix::py_live
