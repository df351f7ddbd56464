// The classes the module makes: the network class of each call, the module
// class of each export, the sweep's SweepResult and the CNNRegressor.
#pragma once

#include <initializer_list>
#include <span>
#include <string>

#include "core/py.hpp"

namespace qm::model {

// A class made the way the interpreter makes a class statement nested in a
// function: type(name, (base,), namespace) with __module__ "qmCNNreg" and
// `qualname` (name is its last part), and each method of `methods` as a
// method descriptor of the new class, so that its qualified name follows the
// class's. A method named forward is wrapped as torch.export and
// torch.compile read it (model/compiled_method.hpp).
py::object make_class(const std::string& qualname, py::handle base,
                      std::initializer_list<std::span<PyMethodDef>> methods);
// The same with several bases, in the order of a class statement's.
py::object make_class_of_bases(const std::string& qualname, const py::tuple& bases,
                               std::initializer_list<std::span<PyMethodDef>> methods);

}  // namespace qm::model
