/*
 * Reports training progress to the caller's callables and folds their answers into one stop flag
 * for the training loop.
 */
#include "training/output_fcn.hpp"

#include <string>

#include "core/host.hpp"
#include "core/steps.hpp"

namespace qm::training {

OutputFcns::OutputFcns(const Call& call) : fcns_(call.choices.output_fcns) {
  // With no callables clock_ stays null, so operator() may be called only when any() is true.
  if (fcns_.empty()) return;
  clock_ = py::module_::import("time").attr("perf_counter");
  start_ = clock_();
}

bool OutputFcns::operator()(const char* state, py::handle epoch, py::handle iteration,
                            py::handle training_loss, py::handle validation_loss,
                            py::handle learn_rate) {
  steps::Step step("calling options['OutputFcn'] at epoch " + text(epoch) + ", iteration " +
                   text(iteration) + " (State '" + state + "')");
  py::dict info;
  info["Epoch"] = epoch;
  info["Iteration"] = iteration;
  // Seconds since construction, which train() does after the initial validation, so that pass is
  // not counted.
  info["TimeSinceStart"] = clock_() - start_;
  info["TrainingLoss"] = training_loss;
  info["ValidationLoss"] = validation_loss;
  info["BaseLearnRate"] = learn_rate;
  info["State"] = state;
  // The call stands left of ||, so the remaining callables still run after one has asked to stop.
  bool stop = false;
  // Each gets a dict of its own: one that changes it changes nothing for the next.
  for (const py::object& f : fcns_) stop = truth(f(info.attr("copy")())) || stop;
  return stop;
}

}  // namespace qm::training
