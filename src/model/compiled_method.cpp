#include "model/compiled_method.hpp"

#include <string>

namespace qm::model {
namespace {

// Its state lives in the instance __dict__ (py::dynamic_attr), which the cycle
// collector sees: the descriptor refers back to the class that holds this.
struct CompiledMethod {};

// A code object that only names the method; executing it would raise.
py::object empty_code(py::handle method) {
  const std::string name = py::str(method.attr("__name__"));
  PyCodeObject* code = PyCode_NewEmpty("qmCNNreg", name.c_str(), 1);
  if (code == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(code));
}

}  // namespace

// The method itself, under a name of this module's own: calling forward
// and reading its attributes never go through __wrapped__, which is there
// for inspect and which anyone may set (to the wrapper itself, say).
constexpr const char* kMethod = "_qmCNNreg_method";

py::object method_of(py::handle self) {
  py::dict state = self.attr("__dict__");
  if (!state.contains(kMethod)) throw py::attribute_error("the compiled method has no method");
  return state[kMethod];
}

void register_compiled_method(py::module_ module) {
  py::class_<CompiledMethod>(module, "_CompiledMethod", py::dynamic_attr())
      .def(
          "__get__",
          [](py::object self, py::object instance, py::object) -> py::object {
            if (instance.is_none()) return self;
            return py::module_::import("types").attr("MethodType")(self, instance);
          },
          py::arg("instance"), py::arg("owner") = py::none())
      .def("__call__", [](py::object self, py::args args,
                          py::kwargs kwargs) { return method_of(self)(*args, **kwargs); })
      .def_property_readonly("__doc__",
                             [](py::object self) { return method_of(self).attr("__doc__"); })
      // __name__, __qualname__ and the rest: the descriptor's own.
      .def("__getattr__", [](py::object self, const std::string& name) -> py::object {
        if (name == kMethod) throw py::attribute_error(name);
        return method_of(self).attr(name.c_str());
      });
}

py::object compiled_method(py::object method) {
  py::object wrapper = py::cast(CompiledMethod{});
  wrapper.attr("__code__") = empty_code(method);
  // inspect.signature follows __wrapped__ to the method descriptor.
  wrapper.attr("__wrapped__") = method;
  wrapper.attr(kMethod) = std::move(method);
  return wrapper;
}

}  // namespace qm::model
