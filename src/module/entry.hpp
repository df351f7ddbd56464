#pragma once

#include <pybind11/pybind11.h>

namespace qm {

extern const char kFunRegCNNsDoc[];

// METH_VARARGS | METH_KEYWORDS entry of FunRegCNNs; `module` is the module object.
PyObject* fun_reg_cnns(PyObject* module, PyObject* args, PyObject* kwargs);

extern const char kLoaderBatchesDoc[];

// METH_O entry of _loader_batches, the tests' view of a replayed loader pass.
PyObject* loader_batches(PyObject* module, PyObject* loader);

}  // namespace qm
