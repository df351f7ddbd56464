// The optimiser of option 'solverName' (Adam, SGD with momentum, RMSprop)
// with its StepLR schedule, or none.
//
// For Adam on the CPU, Adam.step() is torch.optim.adam._single_tensor_adam on the
// parameters that have gradients, with the state lists Adam keeps, under
// no_grad; StepLR multiplies the rate by gamma after every step_size-th
// epoch. Driving that function directly gives the same bits, and skips the
// dynamo-disable wrappers of the library objects, whose first use imports
// torch's compiler (seconds, in a workflow that compiles nothing). Where any
// part is not torch's own, or torch's function is not the expected one, the
// library objects are used.
#pragma once

#include <memory>
#include <optional>

#include "core/call.hpp"

namespace qm::training {

// torch's own Adam function, where it can drive this call's Adam, and the
// rate it will be given.
struct PendingAdam {
  py::object adam, lr;
};

// Adam(model.parameters(), lr=lr), or the optimiser of option 'solverName':
// the library object, in call.training.optimizer; or, where torch's own Adam
// function can drive Adam, nothing built yet but that function, with lr
// checked as Adam's constructor checks it, for make_schedule to choose with.
std::optional<PendingAdam> make_optimizer(Call& call, py::object lr);
// StepLR(optimizer, step_size=step_size, gamma=gamma), or no schedule with
// LearnRateSchedule 'none'. Given `pending`, this is where the one choice
// between the two forms is made: the direct path (call.training.direct_adam)
// unless step_size or gamma is a tensor, which turns the rate into a tensor
// that the library updates in place; then the library's Adam after all.
void make_schedule(Call& call, std::optional<PendingAdam> pending, py::object step_size,
                   py::object gamma);

// What the training loop calls: optimizer.zero_grad(), optimizer.step() and
// lr_scheduler.step(), on the form that was chosen.
class Optimizer {
 public:
  virtual ~Optimizer() = default;
  virtual void zero_grad() = 0;
  virtual void step() = 0;
  virtual void schedule_step() = 0;
  // The rate the next step takes: the first parameter group's "lr".
  virtual py::object learn_rate() const = 0;
};
std::unique_ptr<Optimizer> optimizer_for(const Call& call);

}  // namespace qm::training
