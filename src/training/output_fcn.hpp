// options['OutputFcn'], MATLAB's hook into training: each callable is called
// with one dict, once before training ("State": "start"), after every
// iteration (each training batch) and once when training ends ("done"); a
// true value from any of them stops training after that iteration.
#pragma once

#include <vector>

#include "core/call.hpp"

namespace qm::training {

class OutputFcns {
 public:
  explicit OutputFcns(const Call& call);

  // Whether there are any: without, training calls nothing per batch.
  bool any() const { return !fcns_.empty(); }

  // Calls each with {"Epoch", "Iteration", "TimeSinceStart", "TrainingLoss",
  // "ValidationLoss", "BaseLearnRate", "State"}; true when any returned a
  // true value. An error of one ends the call, its note naming OutputFcn and
  // the epoch.
  bool operator()(const char* state, py::handle epoch, py::handle iteration,
                  py::handle training_loss, py::handle validation_loss, py::handle learn_rate);

 private:
  std::vector<py::object> fcns_;
  py::object clock_, start_;
};

}  // namespace qm::training
