// What a sweep gives back: one plain record per trial, read from the study's
// storage, the best of them, the kept networks, and the pictures of the
// study in outdir.
#pragma once

#include <string>

#include "core/py.hpp"

namespace qm::sweep {

// The class SweepResult, as the module's attribute; once, at import.
void register_result_class(py::module_ module);

// The records of every trial of `study` (record::kFields), in trial order;
// model is the kept network's file when it is the one the sweep wrote in
// outdir and is there, else None.
py::list records_of(py::handle study, const std::string& outdir);

// A SweepResult over the study's trials.
py::object make_result(py::handle module, py::object study, const std::string& outdir,
                       py::object keep_models);

// The history and the parameters' importances, as PNGs in outdir (none
// before a trial completed; the importances from two on).
void draw_pictures(py::handle module, py::handle optuna, py::handle study,
                   const std::string& outdir, py::handle seed);

}  // namespace qm::sweep
