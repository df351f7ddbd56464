// Binding of vectorcall arguments to named parameters, for the methods that the
// module defines on its per-call classes. Errors read as the interpreter's own.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace qm {
namespace py = pybind11;

// Binds args (nargsf positional, then the keywords named in kwnames) to `names`,
// the parameters after self. `qualname` names the function in error messages.
// The first `required` parameters must be given (all, by default); an optional
// one that is not given stays an empty handle.
std::vector<py::handle> bind_arguments(const std::string& qualname,
                                       std::initializer_list<const char*> names,
                                       PyObject* const* args, size_t nargsf, PyObject* kwnames,
                                       size_t required = SIZE_MAX);

// The flags of a method of a class the module makes: it gets its defining
// class, and its arguments as a vector with keyword names.
constexpr int kMethodFlags = METH_METHOD | METH_FASTCALL | METH_KEYWORDS;

// A C function of any of the interpreter's calling conventions as the
// PyCFunction that a PyMethodDef holds.
template <class F>
PyCFunction as_cfunction(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace qm
