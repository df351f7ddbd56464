// The epoch loop: training, validation, the best state kept, and the stops.
#include <memory>
#include <optional>

#include "core/host.hpp"
#include "core/progress.hpp"
#include "core/steps.hpp"
#include "data/batches.hpp"
#include "model/forward.hpp"
#include "training/optimizer.hpp"
#include "training/output_fcn.hpp"
#include "training/training.hpp"

namespace qm::training {
namespace {

// loss.item() * data.size(0): the batch mean weighted by the batch's size, as
// a plain host float.
py::object weighted_loss(py::handle loss, py::handle data) {
  return loss.attr("item")() * data.attr("size")(0);
}

// One pass over val_loader without gradients; appends and prints the mean loss.
void validate(Call& call, const model::Forward& forward, const data::Batches& val_batches,
              py::handle epoch, const std::string& prefix) {
  call.network.model.attr("eval")();
  py::object val_loss = py::float_(0.0);
  // inference_mode: no_grad without the autograd bookkeeping; the same values.
  with_statement(call.lib("torch").attr("inference_mode")(), [&] {
    val_batches.for_each([&](py::handle data, py::handle labels) {
      py::object loss = call.training.criterion(forward(data), labels);
      val_loss = val_loss + weighted_loss(loss, data);
    });
  });
  val_loss = val_loss / length(call.sets.val_loader.attr("dataset"));
  call.training.val_losses.append(val_loss);
  call.training.val_epochs.append(epoch);
  if (call.choices.verbose) print_line(prefix + fixed4(val_loss));
}

// Limits the gradients by option 'GradientThresholdMethod', after backward().
void limit_gradients(const Call& call) {
  py::object utils = call.lib("torch").attr("nn").attr("utils");
  py::object params = call.network.model.attr("parameters")();
  const py::object& threshold = call.choices.gradient_threshold;
  if (call.choices.clipping == Clipping::global_l2norm) {
    utils.attr("clip_grad_norm_")(params, threshold);
  } else if (call.choices.clipping == Clipping::absolute_value) {
    utils.attr("clip_grad_value_")(params, threshold);
  } else {
    for (py::handle p : params) {
      py::list one;
      one.append(p);
      utils.attr("clip_grad_norm_")(one, threshold);
    }
  }
}

// Early stopping and the best network: the lowest validation loss so far,
// the validations since it, and its state when the best network is returned.
struct Best {
  py::object loss, state;
  py::object since = py::int_(0);
};

// A copy of the model's state, for loading back after training.
py::object state_copy(const Call& call) {
  py::dict copy;
  for (py::handle item : py::list(call.network.model.attr("state_dict")().attr("items")())) {
    copy[item[py::int_(0)]] = item[py::int_(1)].attr("detach")().attr("clone")();
  }
  return copy;
}

// After a validation in training: a lower loss is the new best (kept when the
// best network is returned); otherwise one more validation without
// improvement, and true when that reaches ValidationPatience.
bool improved_or_stop(const Call& call, Best& best, py::handle number) {
  py::object loss = call.training.val_losses[py::int_(-1)];
  if (greater(best.loss, loss)) {
    best.loss = loss;
    best.since = py::int_(0);
    if (call.choices.best_network) best.state = state_copy(call);
    return false;
  }
  best.since = best.since + py::int_(1);
  if (!call.choices.patience || !equals(best.since, call.choices.patience)) return false;
  if (call.choices.verbose) {
    print_line("Validation patience " + text(call.choices.patience) +
               " reached: training stopped after epoch [" + text(number) + "/" +
               text(call.training.num_epochs) + "]");
  }
  return true;
}

// ValidationPatience stops training only after a validation that comes
// before the last epoch: none does when ValidationFrequency is beyond MaxEpochs.
void warn_if_patience_cannot_act(const Call& call) {
  const Training& t = call.training;
  if (!greater(t.num_epochs, py::int_(0)) || !greater(t.val_freq, t.num_epochs)) return;
  warn("options['ValidationPatience'] " + short_repr(call.choices.patience) +
       " cannot stop training: ValidationFrequency " + short_repr(t.val_freq) +
       " puts no validation within MaxEpochs " + short_repr(t.num_epochs) +
       " but the one after the last epoch");
}

std::string epoch_prefix(py::handle epoch, py::handle num_epochs) {
  return "Epoch [" + text(epoch) + "/" + text(num_epochs) + "], ";
}

}  // namespace

void train(Call& call) {
  py::object torch = call.lib("torch");
  const model::Forward forward(torch, call.network.model);
  const data::Batches train_batches(torch, call.sets.train_loader);
  std::optional<data::Batches> val_batches;
  if (!call.sets.val_loader.is_none()) val_batches.emplace(torch, call.sets.val_loader);
  const std::unique_ptr<Optimizer> optimizer = optimizer_for(call);

  Best best;
  if (val_batches) {
    steps::Step step("validating before training");
    validate(call, forward, *val_batches, py::int_(0), "Initial Validation, Val Loss: ");
    best.loss = call.training.val_losses[py::int_(-1)];
    if (call.choices.best_network) best.state = state_copy(call);
  }

  const bool validates_last = call.choices.best_network || call.choices.patience;
  if (val_batches && call.choices.patience) warn_if_patience_cannot_act(call);

  // OutputFcn: with none, nothing below is called per batch.
  OutputFcns output_fcn(call);
  py::none none;
  py::object iteration = py::int_(0);
  py::object last_epoch = py::int_(0), last_loss = none, last_val = none;
  bool stopped = false;
  auto say_stopped = [&](py::handle number) {
    if (call.choices.verbose) {
      print_line("Training stopped by OutputFcn: epoch [" + text(number) + "/" +
                 text(call.training.num_epochs) + "], iteration " + text(iteration));
    }
  };
  if (output_fcn.any()) {
    py::object initial = val_batches ? py::object(call.training.val_losses[py::int_(-1)]) : none;
    stopped = output_fcn("start", last_epoch, iteration, none, initial, optimizer->learn_rate());
    if (stopped) say_stopped(last_epoch);
  }

  py::object one = py::int_(1);
  py::object epochs;
  {
    steps::Step step("counting out options['MaxEpochs'] epochs");
    epochs = builtins().attr("range")(call.training.num_epochs);
  }
  for (py::handle epoch : epochs) {
    if (stopped) break;
    py::object number = epoch + one;
    const std::string of_epoch = " epoch " + text(number) + " of " + text(call.training.num_epochs);
    steps::Step step("training" + of_epoch);
    call.network.model.attr("train")();
    py::object train_loss = py::float_(0.0);
    Progress bar(call, "Epoch " + text(number) + "/" + text(call.training.num_epochs),
                 length(call.sets.train_loader), "batch");
    // With OutputFcn: the batches and samples so far; the epoch's last batch
    // is reported after its validation, with its loss.
    const Py_ssize_t batches = output_fcn.any() ? py::len(call.sets.train_loader) : 0;
    Py_ssize_t batch = 0;
    py::object samples = py::int_(0);
    train_batches.for_each_while([&](py::handle data, py::handle labels) {
      optimizer->zero_grad();
      py::object outputs = forward(data);
      py::object loss = call.training.criterion(outputs, labels);
      loss.attr("backward")();
      if (call.choices.gradient_threshold) limit_gradients(call);
      optimizer->step();
      py::object item = loss.attr("item")();
      py::object size = data.attr("size")(0);
      train_loss = train_loss + item * size;  // the batch mean weighted by its size
      bar.advance();
      if (!output_fcn.any()) return true;
      ++batch;
      iteration = iteration + one;
      samples = samples + size;
      last_loss = item;
      if (batch == batches) return true;
      stopped = output_fcn("iteration", number, iteration, item, none, optimizer->learn_rate());
      return !stopped;
    });
    bar.close();
    last_epoch = number;
    last_val = none;
    // A stopped epoch's mean is over the samples of the batches that ran.
    train_loss = train_loss / (stopped ? samples : length(call.sets.train_loader.attr("dataset")));
    call.training.train_losses.append(train_loss);

    const std::string prefix = epoch_prefix(number, call.training.num_epochs);
    if (call.choices.verbose) print_line(prefix + "Train Loss: " + fixed4(train_loss));
    if (stopped) {
      say_stopped(number);  // not validated, no schedule step
      break;
    }
    bool validated = false;
    {
      steps::Step check("deciding by option 'ValidationFrequency' whether to validate after" +
                        of_epoch);
      // The best network and early stopping need the last epoch's loss, as
      // MATLAB always validates at the end of training: validated as if it
      // were on the schedule.
      const bool scheduled =
          val_batches && equals(remainder(number, call.training.val_freq), py::int_(0));
      if (scheduled ||
          (val_batches && validates_last && equals(number, call.training.num_epochs))) {
        steps::Step validating("validating after" + of_epoch);
        validate(call, forward, *val_batches, epoch, prefix + "Val Loss: ");
        last_val = call.training.val_losses[py::int_(-1)];
        validated = true;
      }
    }
    // The epoch's last iteration, reported after its validation, with its loss.
    if (output_fcn.any() && batch == batches) {
      stopped =
          output_fcn("iteration", number, iteration, last_loss, last_val, optimizer->learn_rate());
    }
    bool patience_reached = false;
    if (validated) {
      steps::Step validating("validating after" + of_epoch);
      patience_reached = improved_or_stop(call, best, number);
    }
    if (stopped) say_stopped(number);
    if (stopped || patience_reached) break;  // no schedule step for this epoch
    steps::Step schedule("stepping the learning-rate schedule after" + of_epoch);
    optimizer->schedule_step();
  }
  if (output_fcn.any()) {
    output_fcn("done", last_epoch, iteration, last_loss, last_val, optimizer->learn_rate());
  }
  if (call.choices.best_network && best.state) {
    steps::Step step("loading the network of the lowest validation loss");
    call.network.model.attr("load_state_dict")(best.state);
  }
}

}  // namespace qm::training
