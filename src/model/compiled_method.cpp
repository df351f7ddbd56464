#include "model/compiled_method.hpp"

#include <cstdint>
#include <string>

namespace qm::model {
namespace {

// Their state lives in the instance __dict__ (py::dynamic_attr), which the
// cycle collector sees: the descriptor refers back to the class that holds
// the wrapper, and a bound method holds its instance.
struct CompiledMethod {};
struct BoundMethod {};

// A code object that only names the method; executing it would raise.
py::object empty_code(py::handle method) {
  const std::string name = py::str(method.attr("__name__"));
  PyCodeObject* code = checked(PyCode_NewEmpty, "qmCNNreg", name.c_str(), 1);
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(code));
}

// The method itself, under a name of this module's own: calling forward
// and reading its attributes never go through __wrapped__, which is there
// for inspect and which anyone may set (to the wrapper itself, say).
constexpr const char* kMethod = "_qmCNNreg_method";

py::object state_of(py::handle self, const char* name) {
  py::dict state = self.attr("__dict__");
  if (!state.contains(name)) throw py::attribute_error(std::string("the method has no ") + name);
  return state[name];
}

py::object method_of(py::handle wrapper) { return state_of(wrapper, kMethod); }

}  // namespace

void register_compiled_method(py::module_ module) {
  py::class_<CompiledMethod>(module, "_CompiledMethod", py::dynamic_attr())
      .def(
          "__get__",
          [](py::object self, py::object instance, py::object) -> py::object {
            if (instance.is_none()) return self;
            py::object bound = py::cast(BoundMethod{});
            bound.attr("__func__") = std::move(self);
            bound.attr("__self__") = std::move(instance);
            return bound;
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

  py::class_<BoundMethod>(module, "_BoundMethod", py::dynamic_attr())
      .def("__call__",
           [](py::object self, py::args args, py::kwargs kwargs) {
             py::object method = method_of(state_of(self, "__func__"));
             return method(state_of(self, "__self__"), *args, **kwargs);
           })
      .def("__repr__",
           [](py::object self) -> py::str {
             py::object func = state_of(self, "__func__");
             return py::str("<bound method {} of {}>")
                 .format(func.attr("__qualname__"), py::repr(state_of(self, "__self__")));
           })
      .def("__eq__",
           [](py::object self, py::object other) -> py::object {
             if (!py::isinstance<BoundMethod>(other))
               return py::reinterpret_borrow<py::object>(Py_NotImplemented);
             return py::bool_(state_of(self, "__func__").is(state_of(other, "__func__")) &&
                              state_of(self, "__self__").is(state_of(other, "__self__")));
           })
      // Identity, as for a bound method of a class without __hash__ of its own.
      .def("__hash__",
           [](py::object self) -> py::ssize_t {
             const auto a = reinterpret_cast<std::uintptr_t>(state_of(self, "__func__").ptr());
             const auto b = reinterpret_cast<std::uintptr_t>(state_of(self, "__self__").ptr());
             const auto h = static_cast<py::ssize_t>((a >> 4) ^ (b >> 4));
             return h == -1 ? -2 : h;
           })
      .def_property_readonly(
          "__doc__", [](py::object self) { return state_of(self, "__func__").attr("__doc__"); })
      .def("__getattr__", [](py::object self, const std::string& name) -> py::object {
        if (name == "__func__" || name == "__self__") throw py::attribute_error(name);
        // The builtin bound method, for inspect.signature: (x), without self.
        if (name == "__wrapped__") {
          py::object instance = state_of(self, "__self__");
          return method_of(state_of(self, "__func__"))
              .attr("__get__")(instance, py::type::of(instance));
        }
        return state_of(self, "__func__").attr(name.c_str());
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
