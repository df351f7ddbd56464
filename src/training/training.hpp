// Training: set-up, the epoch loop with validation, predictions and results.
#pragma once

#include <functional>

#include "core/call.hpp"
#include "model/forward.hpp"

namespace qm::training {

// Model on the device, MSE loss, the optimiser of option 'solverName' (Adam,
// SGD with momentum or RMSprop), StepLR unless LearnRateSchedule is 'none',
// empty loss histories.
void set_up(Call& call);
// Initial validation, then the epochs with periodic validation and progress lines.
void train(Call& call);
// Test predictions in batches, training predictions in one pass, back in the
// caller's units when normalising; builds info.
void predict(Call& call);

// Calls its argument once per batch of samples, in order.
using EachBatch = std::function<void(const std::function<void(py::handle)>&)>;
// The network's outputs for every batch, in order, without gradient recording,
// as one float32 array with one row per sample: how the test set is predicted,
// and how the network predicts new samples after the call.
py::object predict_in_batches(py::handle torch, py::handle np, const model::Forward& forward,
                              const EachBatch& batches);
// scaler_y.inverse_transform(values.reshape(-1, 1)).flatten(): predictions
// back in the caller's units.
py::object to_caller_units(py::handle scaler_y, py::handle values);

}  // namespace qm::training
