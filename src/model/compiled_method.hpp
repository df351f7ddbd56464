// forward as torch.export, torch.compile, torch.jit.trace and inspect read a
// network's forward method.
//
// torch.export (non-strict, its default) takes the name, file and first line
// of the forward method from forward.__code__, which a compiled method does
// not have. The class attribute `forward` therefore wraps the method
// descriptor, and carries an empty code object (names only, as compiled
// extensions make for tracebacks; it never runs), the descriptor's signature
// and, unchanged, its name, qualified name and doc.
//
// Bound to an instance it gives a bound method of its own type, not a
// types.MethodType: torch.compile asks inspect.getfile for the file of any
// MethodType forward, which needs a Python function under it. Like a builtin
// method, the bound one is called as it stands (dynamo runs it eagerly and
// compiles the layers' own forwards); its attributes fall through to the
// wrapper, and its signature is the builtin bound method's, without self.
#pragma once

#include "core/py.hpp"

namespace qm::model {

// The wrapper's types, as the module's attributes _CompiledMethod and
// _BoundMethod; once, at import.
void register_compiled_method(py::module_ module);
// The wrapper of `method`, a method descriptor of the network class.
py::object compiled_method(py::object method);

}  // namespace qm::model
