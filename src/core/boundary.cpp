/*
 * Rethrows the exception in flight and turns it into the matching Python error, so QM_END has only
 * its failure value left to return.
 */
#include "core/boundary.hpp"

#include <exception>
#include <new>
#include <stdexcept>

namespace qm::detail {

void set_error_from_current_exception() noexcept {
  try {
    throw;
  } catch (pybind11::error_already_set& e) {
    e.restore();
  } catch (const pybind11::builtin_exception& e) {
    e.set_error();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::out_of_range& e) {
    // This clause precedes std::exception, its base; after it, IndexError would become
    // RuntimeError.
    pybind11::set_error(PyExc_IndexError, e.what());
  } catch (const std::exception& e) {
    pybind11::set_error(PyExc_RuntimeError, e.what());
  } catch (...) {
    pybind11::set_error(PyExc_RuntimeError, "unknown C++ exception");
  }
}

}  // namespace qm::detail
