// Data preparation: seeding, device choice, normalisation, tensors, split and loaders.
#pragma once

#include <algorithm>
#include <vector>

#include "core/call.hpp"

namespace qm::data {

// What the data stages hold of a whole sample array beyond the caller's array
// and the float32 tensor: pieces of about this many values (scaled copies,
// finiteness masks), whatever the number of samples.
constexpr Py_ssize_t kPieceValues = Py_ssize_t{1} << 20;

// Rows per piece for rows of `per_row` values: at least one, else as many as
// make about kPieceValues values.
inline Py_ssize_t rows_per_piece(Py_ssize_t per_row) {
  return std::max<Py_ssize_t>(1, kPieceValues / std::max<Py_ssize_t>(1, per_row));
}

// Where divideR cuts n samples, in the host's arithmetic on the caller's
// ratios (90 * 0.7 truncates to 62): training [:train_end], validation
// [train_end:val_end] when divideR[1] > 0, test [test_start:], the rest.
struct Cut {
  py::object train_end, val_end, test_start;  // val_end empty without a validation set
  bool has_val = false;
  // A test ratio of 0 that leaves no sample after training and validation
  // asks for no test set: nothing is predicted or scored there.
  bool has_test = true;
};
Cut cut(py::handle n, const std::vector<py::object>& ratios);

// Refuses, before any work, what cannot train correctly or would fail in a
// later stage, with a ValueError that starts with the argument: a divideR
// that is not three numbers or leaves a set empty, samples not of shape
// (samples, channels, height, width) with a channel or more, targets that
// are not one row per sample, values that are not finite, values beyond
// float32's range where they reach the network unscaled, ranges too wide to
// scale. Unpacks divideR into call.ratios.
void check_arguments(Call& call);
// divideR unpacked into call.ratios alone, with check_arguments' refusal of
// what is not three values.
void read_ratios(Call& call);
// ValueError naming `name` when samples (a NumPy array of real numbers, or of
// objects read as float64, None as NaN) hold NaN or infinity, or values
// beyond float32's range as the network gets them: as they are without a
// scaler, scaled by scaler_x with one. Values NumPy cannot read are left to
// whatever uses them.
void check_network_input(py::handle np, py::handle torch, const char* name, py::handle samples,
                         py::handle scaler_x);
// torch and NumPy generators, when setting holds a non-zero seed.
void seed_generators(Call& call);
// Min-max scaling (when `minmax` is on): fits scaler_x to the samples, which
// to_tensors then scales, and scales the targets with scaler_y.
void normalise(Call& call);
// CUDA device or CPU, with the device line and, when it applies, the hint.
void choose_device(Call& call);
// float32 tensors on the device; one target always as a column, k targets
// as (n, k), with call.sets.targets = k.
void to_tensors(Call& call);
// Contiguous training, validation and test slices and their loaders.
void split_and_load(Call& call);

// Samples in the caller's units (an array of shape (n, C, H, W)) as a float32
// tensor on `device`, scaled by a fitted scaler_x (none: as they are), a
// piece at a time: how the call's samples become its tensor, and how the
// network's predict() takes new ones.
py::object float32_samples(py::handle torch, py::handle scaler_x, py::handle samples,
                           py::handle device);

}  // namespace qm::data
