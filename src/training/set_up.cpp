#include <string>

#include "core/options.hpp"
#include "core/steps.hpp"
#include "training/optimizer.hpp"
#include "training/training.hpp"

namespace qm::training {

void set_up(Call& call) {
  call.model = call.CNN(call.cLayer, call.poolingLayer, call.fcLayer).attr("to")(call.device);
  call.criterion = call.lib("nn").attr("MSELoss")();
  {
    constexpr const char* kNames[] = {"Adam", "SGD with momentum", "RMSprop"};
    steps::Step step(std::string("setting up ") + kNames[static_cast<int>(call.solver)] +
                     " with option 'InitialLearnRate'");
    make_optimizer(call, options::initial_learn_rate(call));
  }
  call.num_epochs = options::max_epochs(call);
  call.val_freq = options::validation_frequency(call);
  // Read in this order: step size, then factor.
  py::object step_size = options::learn_rate_drop_period(call);
  py::object gamma = options::learn_rate_drop_factor(call);
  steps::Step step(
      "setting up the learning-rate schedule with options 'LearnRateDropPeriod' and "
      "'LearnRateDropFactor'");
  make_schedule(call, std::move(step_size), std::move(gamma));
  call.train_losses = py::list();
  call.val_losses = py::list();
  call.val_epochs = py::list();
}

}  // namespace qm::training
