// The ground every file stands on: pybind11 under its short name, its
// literals, and the two ways this module talks to the C API directly.
//
// Which Python modules are read how:
// - The libraries the workflow is made of (the table kLibraryNames in
//   module/module.cpp: np, torch, plt, MinMaxScaler, ...) are attributes of
//   the module object, bound at import and read through Call::lib or
//   model::Scope::lib when used, as a Python function reads its globals: a
//   test may replace one, and every stage then uses the replacement.
// - Everything else (the standard library: os, copy, math, warnings, ...;
//   torch's submodules that are not part of the workflow's names, such as
//   torch.optim.adam or torch.serialization) is imported where it is used,
//   as a function-level import would be.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <type_traits>
#include <utility>

namespace qm {
namespace py = pybind11;
using namespace pybind11::literals;

// A raw C API call, checked where it is made, as mplcairo's PY_CHECK checks
// it: when the call leaves an error set, that error is thrown. A new
// reference it returns (PyObject*) comes back owned by a py::object, empty
// where the call returned NULL without an error (PyIter_Next at the end).
template <class F, class... Args>
auto checked(F&& func, Args&&... args) {
  auto result = std::forward<F>(func)(std::forward<Args>(args)...);
  if (PyErr_Occurred()) throw py::error_already_set();
  if constexpr (std::is_same_v<decltype(result), PyObject*>) {
    return py::reinterpret_steal<py::object>(result);
  } else {
    return result;
  }
}

// raise type(message), for exceptions of any type (those pybind11 has no
// C++ class for included).
[[noreturn]] inline void raise(py::handle type, const std::string& message) {
  py::set_error(type, message.c_str());
  throw py::error_already_set();
}

}  // namespace qm
