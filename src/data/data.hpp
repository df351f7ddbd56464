// Data preparation: seeding, device choice, normalisation, tensors, split and loaders.
#pragma once

#include "core/call.hpp"

namespace qm::data {

// Refuses, before any work, what cannot train correctly: targets that are not
// one per sample, non-finite values, a divideR that leaves a set empty.
// Unpacks divideR into call.ratios.
void check_arguments(Call& call);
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

}  // namespace qm::data
