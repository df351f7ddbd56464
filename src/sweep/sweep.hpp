// qmCNNreg.sweep: many calls of FunRegCNNs over a space of configurations,
// chosen and recorded by Optuna, placed by an engine (engines/engine.hpp),
// each trial the call itself (trial.hpp). The room's entry: no header of the
// room includes it.
#pragma once

#include "core/check_parts.hpp"
#include "core/py.hpp"

namespace qm::sweep {

PyMethodDef sweep_definition(CallCheck check);

// SweepResult and the worker's names; once, at import.
void register_names(py::module_ module);

}  // namespace qm::sweep
