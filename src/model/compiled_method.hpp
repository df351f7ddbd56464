// forward as torch.export reads a network's forward method.
//
// torch.export (non-strict, its default) takes the name, file and first line
// of the forward method from forward.__code__, which a compiled method does
// not have. The class attribute `forward` therefore wraps the method
// descriptor: bound to an instance it gives a types.MethodType, whose
// attributes fall through to this object, which carries an empty code object
// (names only, as compiled extensions make for tracebacks; it never runs), the
// descriptor's signature and, unchanged, its name, qualified name and doc.
#pragma once

#include <pybind11/pybind11.h>

namespace qm::model {
namespace py = pybind11;

// The wrapper's type, as the module's attribute _CompiledMethod; once, at import.
void register_compiled_method(py::module_ module);
// The wrapper of `method`, a method descriptor of the network class.
py::object compiled_method(py::object method);

}  // namespace qm::model
