#include "core/host.hpp"
#include "core/options.hpp"
#include "core/steps.hpp"
#include "data/batches.hpp"
#include "model/forward.hpp"
#include "training/training.hpp"

namespace qm::training {
namespace {

py::object to_numpy(py::handle tensor) { return tensor.attr("cpu")().attr("numpy")(); }

// scaler_y.inverse_transform(values.reshape(-1, 1)).flatten()
py::object to_caller_units(const Call& call, py::handle values) {
  return call.scaler_y.attr("inverse_transform")(values.attr("reshape")(-1, 1)).attr("flatten")();
}

}  // namespace

void predict(Call& call) {
  py::object np = call.lib("np");
  py::object torch = call.lib("torch");
  // inference_mode: no_grad without the autograd bookkeeping; the same values.
  py::object inference_mode = torch.attr("inference_mode");
  const model::Forward forward(torch, call.model);

  call.model.attr("eval")();
  steps::Step step("predicting the test set");
  py::list test_preds, test_true;
  with_context(inference_mode(), [&] {
    data::Batches(torch, call.test_loader).for_each([&](py::handle data, py::handle labels) {
      test_preds.attr("extend")(to_numpy(forward(data)));
      test_true.attr("extend")(to_numpy(labels));
    });
  });
  call.foreData = np.attr("array")(test_preds);
  call.test_true = test_true;
  if (truth(options::minmax(call))) {
    steps::Step back("converting the test predictions back to the caller's units");
    call.foreData = to_caller_units(call, call.foreData);
    call.test_true = to_caller_units(call, np.attr("array")(test_true));
  }

  steps::Step train_step("predicting the training set");
  // The whole training set in its own order, whatever order the loader shuffled it in.
  py::object train_set = call.train_dataset[py::slice(py::none(), py::none(), py::none())];
  py::object train_data = train_set[py::int_(0)];
  py::object train_labels = train_set[py::int_(1)];
  py::object train_preds;
  with_context(inference_mode(), [&] { train_preds = forward(train_data); });
  call.foreDataTrain = to_numpy(train_preds);
  if (truth(options::minmax(call))) {
    steps::Step back("converting the training predictions back to the caller's units");
    call.foreDataTrain = to_caller_units(call, call.foreDataTrain);
    call.train_labels = to_caller_units(call, to_numpy(train_labels));
  } else {
    call.train_labels = to_numpy(train_labels);
  }

  py::dict info;
  info["train_losses"] = call.train_losses;
  info["val_losses"] = call.val_losses;
  call.info = info;
}

}  // namespace qm::training
