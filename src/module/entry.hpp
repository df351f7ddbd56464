#pragma once

#include <pybind11/pybind11.h>

namespace qm {

extern const char kFunRegCNNsDoc[];

// METH_VARARGS | METH_KEYWORDS entry of FunRegCNNs; `module` is the module object.
PyObject* fun_reg_cnns(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace qm
