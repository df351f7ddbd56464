// The module-level functions: FunRegCNNs, and _loader_batches for the tests.
#pragma once

#include "core/check_parts.hpp"
#include "core/py.hpp"

namespace qm {

// FunRegCNNs: argument binding, documentation text and the order of stages.
PyMethodDef fun_reg_cnns_definition();
// _loader_batches(loader), the tests' view of a replayed loader pass.
PyMethodDef loader_batches_definition();
// The checks FunRegCNNs makes before any work, on the module and its eight
// arguments (a tuple), those of `parts` (CheckParts) only; raises as
// the call would. For sweeps.
void check_call(py::handle module, const py::tuple& arguments, unsigned parts);

}  // namespace qm
