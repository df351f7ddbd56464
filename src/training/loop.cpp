#include <optional>

#include "core/host.hpp"
#include "core/steps.hpp"
#include "data/batches.hpp"
#include "model/forward.hpp"
#include "training/optimizer.hpp"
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
  call.model.attr("eval")();
  py::object val_loss = py::float_(0.0);
  // inference_mode: no_grad without the autograd bookkeeping; the same values.
  with_context(call.lib("torch").attr("inference_mode")(), [&] {
    val_batches.for_each([&](py::handle data, py::handle labels) {
      py::object loss = call.criterion(forward(data), labels);
      val_loss = val_loss + weighted_loss(loss, data);
    });
  });
  val_loss = val_loss / length(call.val_loader.attr("dataset"));
  call.val_losses.append(val_loss);
  call.val_epochs.append(epoch);
  if (call.verbose) print_line(prefix + fixed4(val_loss));
}

std::string epoch_prefix(py::handle epoch, py::handle num_epochs) {
  return "Epoch [" + text(epoch) + "/" + text(num_epochs) + "], ";
}

}  // namespace

void train(Call& call) {
  py::object torch = call.lib("torch");
  const model::Forward forward(torch, call.model);
  const data::Batches train_batches(torch, call.train_loader);
  std::optional<data::Batches> val_batches;
  if (!call.val_loader.is_none()) val_batches.emplace(torch, call.val_loader);
  Optimizer optimizer(call);

  if (val_batches) {
    steps::Step step("validating before training");
    validate(call, forward, *val_batches, py::int_(0), "Initial Validation, Val Loss: ");
  }

  py::object one = py::int_(1);
  py::object epochs;
  {
    steps::Step step("counting out options['MaxEpochs'] epochs");
    epochs = builtins().attr("range")(call.num_epochs);
  }
  for (py::handle epoch : epochs) {
    py::object number = epoch + one;
    const std::string of_epoch = " epoch " + text(number) + " of " + text(call.num_epochs);
    steps::Step step("training" + of_epoch);
    call.model.attr("train")();
    py::object train_loss = py::float_(0.0);
    train_batches.for_each([&](py::handle data, py::handle labels) {
      optimizer.zero_grad();
      py::object outputs = forward(data);
      py::object loss = call.criterion(outputs, labels);
      loss.attr("backward")();
      optimizer.step();
      train_loss = train_loss + weighted_loss(loss, data);
    });
    train_loss = train_loss / length(call.train_loader.attr("dataset"));
    call.train_losses.append(train_loss);

    const std::string prefix = epoch_prefix(number, call.num_epochs);
    if (call.verbose) print_line(prefix + "Train Loss: " + fixed4(train_loss));
    {
      steps::Step check("deciding by option 'ValidationFrequency' whether to validate after" +
                        of_epoch);
      if (val_batches && equals(remainder(number, call.val_freq), py::int_(0))) {
        steps::Step validating("validating after" + of_epoch);
        validate(call, forward, *val_batches, epoch, prefix + "Val Loss: ");
      }
    }
    steps::Step schedule("stepping the learning-rate schedule after" + of_epoch);
    optimizer.schedule_step();
  }
}

}  // namespace qm::training
