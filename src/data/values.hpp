// The checks of the values of samples and targets (data/values.cpp), for the
// refusals made before any work (data/checks.cpp).
#pragma once

#include <functional>

#include "core/py.hpp"

namespace qm::data {

// ValueError for samples that are not finite, beyond float32's range with
// setting 'minmax' off, or too wide to scale with it on; scaling() reads
// the setting, only where a refusal turns on it.
void check_sample_values(py::handle np, py::handle torch, py::handle dataX,
                         const std::function<bool()>& scaling);
// The same for targets, which are float32 predictions in the end either way.
void check_target_values(py::handle np, py::handle torch, py::handle dataY,
                         const std::function<bool()>& scaling);

}  // namespace qm::data
