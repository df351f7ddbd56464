// Adam with its StepLR schedule.
//
// On the CPU, Adam.step() is torch.optim.adam._single_tensor_adam on the
// parameters that have gradients, with the state lists Adam keeps, under
// no_grad; StepLR multiplies the rate by gamma after every step_size-th
// epoch. Driving that function directly gives the same bits, and skips the
// dynamo-disable wrappers of the library objects, whose first use imports
// torch's compiler (seconds, in a workflow that compiles nothing). Where any
// part is not torch's own, or torch's function is not the expected one, the
// library objects are used.
#pragma once

#include <vector>

#include "core/call.hpp"

namespace qm::training {

// Adam(model.parameters(), lr=lr): the library object in call.optimizer, or
// call.lr for the direct path after the checks the constructor makes.
void make_optimizer(Call& call, py::object lr);
// StepLR(optimizer, step_size=step_size, gamma=gamma), in call.lr_scheduler or
// as call.step_size and call.gamma.
void make_schedule(Call& call, py::object step_size, py::object gamma);

// What the training loop calls: optimizer.zero_grad(), optimizer.step(),
// lr_scheduler.step(), on whichever form make_optimizer chose.
class Optimizer {
 public:
  explicit Optimizer(const Call& call);
  void zero_grad() const;
  void step();
  void schedule_step();

 private:
  struct State {
    py::object exp_avg, exp_avg_sq, step;
  };
  const Call& call_;
  bool direct_;
  py::object torch_, adam_;
  py::list params_;
  std::vector<State> state_;  // one per parameter, made at its first step with a gradient
  py::object scalar_dtype_, lr_, last_epoch_, beta1_, beta2_, eps_, weight_decay_;
};

}  // namespace qm::training
