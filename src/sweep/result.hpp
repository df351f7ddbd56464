// What a sweep gives back: one plain record per trial, read from the study's
// storage, the best of them, and the kept networks.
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

}  // namespace qm::sweep
