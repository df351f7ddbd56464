/*
 * Builds Python classes at run time. type() makes the class first, since each method descriptor
 * needs the finished type; the methods are then set on it table by table, so a later table
 * replaces an earlier method of the same name.
 */
#include "model/classes.hpp"

#include <string_view>

#include "core/host.hpp"
#include "model/compiled_method.hpp"

namespace qm::model {

py::object make_class(const std::string& qualname, py::handle base,
                      std::initializer_list<std::span<PyMethodDef>> methods) {
  return make_class_of_bases(qualname, py::make_tuple(base), methods);
}

py::object make_class_of_bases(const std::string& qualname, const py::tuple& bases,
                               std::initializer_list<std::span<PyMethodDef>> methods) {
  py::dict ns;
  ns["__module__"] = "qmCNNreg";
  ns["__qualname__"] = qualname;
  // Without a dot, npos + 1 wraps to 0 and the whole name stays; "FunRegCNNs.<locals>.CNN" gives
  // "CNN".
  const std::string name = qualname.substr(qualname.rfind('.') + 1);
  py::object cls = builtins().attr("type")(name, bases, ns);
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  for (std::span<PyMethodDef> table : methods) {
    // By reference: the descriptor keeps this entry's address, so the tables must outlive the
    // class.
    for (PyMethodDef& def : table) {
      py::object method = checked(PyDescr_NewMethod, type, &def);
      cls.attr(def.ml_name) = std::string_view(def.ml_name) == "forward"
                                  ? compiled_method(std::move(method))
                                  : std::move(method);
    }
  }
  return cls;
}

}  // namespace qm::model
