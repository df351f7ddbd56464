#include "module/host.hpp"
#include "training/training.hpp"

namespace qm::training {
namespace {

// loss.item() * data.size(0): the batch mean weighted by the batch's size, as
// a plain host float.
py::object weighted_loss(py::handle loss, py::handle data) {
  return loss.attr("item")() * data.attr("size")(0);
}

// One pass over val_loader without gradients; appends and prints the mean loss.
void validate(Call& call, const std::string& prefix) {
  call.model.attr("eval")();
  py::object val_loss = py::float_(0.0);
  with_context(call.lib("torch").attr("no_grad")(), [&] {
    for (py::handle batch : call.val_loader) {
      auto item = unpack(batch, 2);
      py::object outputs = call.model(item[0]);
      py::object loss = call.criterion(outputs, item[1]);
      val_loss = val_loss + weighted_loss(loss, item[0]);
    }
  });
  val_loss = val_loss / length(call.val_loader.attr("dataset"));
  call.val_losses.append(val_loss);
  print_line(prefix + fixed4(val_loss));
}

std::string epoch_prefix(py::handle epoch, py::handle num_epochs) {
  return "Epoch [" + text(epoch) + "/" + text(num_epochs) + "], ";
}

}  // namespace

void train(Call& call) {
  if (!call.val_loader.is_none()) validate(call, "Initial Validation, Val Loss: ");

  py::object one = py::int_(1);
  for (py::handle epoch : builtins().attr("range")(call.num_epochs)) {
    call.model.attr("train")();
    py::object train_loss = py::float_(0.0);
    for (py::handle batch : call.train_loader) {
      auto item = unpack(batch, 2);
      call.optimizer.attr("zero_grad")();
      py::object outputs = call.model(item[0]);
      py::object loss = call.criterion(outputs, item[1]);
      loss.attr("backward")();
      call.optimizer.attr("step")();
      train_loss = train_loss + weighted_loss(loss, item[0]);
    }
    train_loss = train_loss / length(call.train_loader.attr("dataset"));
    call.train_losses.append(train_loss);

    py::object number = epoch + one;
    const std::string prefix = epoch_prefix(number, call.num_epochs);
    print_line(prefix + "Train Loss: " + fixed4(train_loss));
    if (!call.val_loader.is_none() && equals(remainder(number, call.val_freq), py::int_(0))) {
      validate(call, prefix + "Val Loss: ");
    }
    call.lr_scheduler.attr("step")();
  }
}

}  // namespace qm::training
