// What a sweep gives back: one plain record per trial, read from the study's
// storage, the best of them, and the kept networks.
#pragma once

#include <string>

#include "core/py.hpp"

namespace qm::sweep {

// The class SweepResult, as the module's attribute; once, at import.
void register_result_class(py::module_ module);

// The records of every trial of `study`, in trial order: number, params (as
// the caller wrote them), state, best_val_loss, last_val_loss, epochs,
// seconds, seed, threads, error, train_losses, val_losses, model (the kept
// network's file, or None).
py::list records_of(py::handle study);

// A SweepResult over the study's trials.
py::object make_result(py::handle module, py::object study, const std::string& outdir,
                       py::object keep_models);

}  // namespace qm::sweep
