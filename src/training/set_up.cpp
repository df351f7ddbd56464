// The training's set-up: the network on its device, the MSE loss, the optimiser and its schedule.
#include <optional>
#include <string>

#include "core/options.hpp"
#include "core/steps.hpp"
#include "training/optimizer.hpp"
#include "training/training.hpp"

namespace qm::training {

void set_up(Call& call) {
  call.network.model =
      call.network.CNN(call.cLayer, call.poolingLayer, call.fcLayer).attr("to")(call.sets.device);
  Training& t = call.training;
  t.criterion = call.lib("nn").attr("MSELoss")();
  std::optional<PendingAdam> pending;
  {
    // Indexed by the numeric value of Solver, so the order here must match that enum's.
    constexpr const char* kNames[] = {"Adam", "SGD with momentum", "RMSprop"};
    steps::Step step(std::string("setting up ") +
                     kNames[static_cast<int>(call.choices.solver.name)] +
                     " with option 'InitialLearnRate'");
    // Holds a value only when torch's Adam function can be driven directly; t.optimizer is then
    // still unset until make_schedule picks the form. Otherwise the library optimiser already
    // exists.
    pending = make_optimizer(call, options::initial_learn_rate(call));
  }
  t.num_epochs = options::max_epochs(call);
  t.val_freq = options::validation_frequency(call);
  // Read in this order: step size, then factor.
  py::object step_size = options::learn_rate_drop_period(call);
  py::object gamma = options::learn_rate_drop_factor(call);
  steps::Step step(
      "setting up the learning-rate schedule with options 'LearnRateDropPeriod' and "
      "'LearnRateDropFactor'");
  // Must follow make_optimizer: StepLR wraps t.optimizer, and a tensor step size or factor turns a
  // pending Adam into the library's.
  make_schedule(call, std::move(pending), std::move(step_size), std::move(gamma));
  t.train_losses = py::list();
  t.val_losses = py::list();
  t.val_epochs = py::list();
}

}  // namespace qm::training
