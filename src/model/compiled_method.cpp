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

void register_compiled_method(py::module_ module) {
  // __wrapped__ is the method descriptor: inspect.signature follows it.
  py::class_<CompiledMethod>(module, "_CompiledMethod", py::dynamic_attr())
      .def(
          "__get__",
          [](py::object self, py::object instance, py::object) -> py::object {
            if (instance.is_none()) return self;
            return py::module_::import("types").attr("MethodType")(self, instance);
          },
          py::arg("instance"), py::arg("owner") = py::none())
      .def("__call__", [](py::object self, py::args args,
                          py::kwargs kwargs) { return self.attr("__wrapped__")(*args, **kwargs); })
      .def_property_readonly(
          "__doc__", [](py::object self) { return self.attr("__wrapped__").attr("__doc__"); })
      // __name__, __qualname__ and the rest: the descriptor's own.
      .def("__getattr__", [](py::object self, const std::string& name) -> py::object {
        py::dict state = self.attr("__dict__");
        if (!state.contains("__wrapped__")) throw py::attribute_error(name);
        return state["__wrapped__"].attr(name.c_str());
      });
}

py::object compiled_method(py::object method) {
  py::object wrapper = py::cast(CompiledMethod{});
  wrapper.attr("__code__") = empty_code(method);
  wrapper.attr("__wrapped__") = std::move(method);
  return wrapper;
}

}  // namespace qm::model
