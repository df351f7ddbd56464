// qmCNNreg.sweep: many calls of FunRegCNNs over a space of configurations,
// chosen and recorded by Optuna, placed by an engine (engines.hpp), each
// trial the call itself (trial.hpp).
#pragma once

#include "core/py.hpp"

namespace qm::sweep {

// The checks FunRegCNNs makes before any work, on the module and the eight
// arguments of a call: raises as the call would. The module's top hands it
// in, as the checks live above this folder.
using CallCheck = void (*)(py::handle module, const py::tuple& arguments);

PyMethodDef sweep_definition(CallCheck check);

// SweepResult and the worker's names; once, at import.
void register_names(py::module_ module);

}  // namespace qm::sweep
