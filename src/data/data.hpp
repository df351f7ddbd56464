// Data preparation: seeding, device choice, normalisation, tensors, split and loaders.
#pragma once

#include "core/call.hpp"

namespace qm::data {

// Refuses, before any work, what cannot train correctly: targets that are not
// one per sample, non-finite values, a divideR that leaves a set empty.
// Unpacks divideR into call.ratios.
void check_arguments(Call& call);
// ValueError naming `name` when a float or complex array holds NaN or infinity;
// values NumPy cannot read as an array are left to whatever uses them.
void check_finite(py::handle np, const char* name, py::handle value);
// torch and NumPy generators, when setting holds a non-zero seed.
void seed_generators(Call& call);
// Min-max scaling of samples and targets (when `minmax` is on); keeps scaler_y.
void normalise(Call& call);
// CUDA device or CPU, with the device line and, when it applies, the hint.
void choose_device(Call& call);
// float32 tensors on the device; targets always as one column.
void to_tensors(Call& call);
// Contiguous training, validation and test slices and their loaders.
void split_and_load(Call& call);

// A piece of samples in the caller's units (an array of shape (n, C, H, W)),
// scaled by a fitted scaler_x as normalise() scales all of them (none: as they
// are), as a float32 tensor on `device`: the same values as the call's tensor
// holds for those samples.
py::object float32_samples(py::handle torch, py::handle scaler_x, py::handle samples,
                           py::handle device);

}  // namespace qm::data
