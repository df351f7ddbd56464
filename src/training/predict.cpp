#include "core/host.hpp"
#include "core/options.hpp"
#include "core/steps.hpp"
#include "data/batches.hpp"
#include "model/forward.hpp"
#include "training/training.hpp"

namespace qm::training {
namespace {

py::object to_numpy(py::handle tensor) { return tensor.attr("cpu")().attr("numpy")(); }

}  // namespace

py::object to_caller_units(py::handle scaler_y, py::handle values) {
  return scaler_y.attr("inverse_transform")(values.attr("reshape")(-1, 1)).attr("flatten")();
}

py::object predict_in_batches(py::handle torch, py::handle np, const model::Forward& forward,
                              const EachBatch& batches) {
  py::list preds;
  // inference_mode: no_grad without the autograd bookkeeping; the same values.
  with_context(torch.attr("inference_mode")(), [&] {
    batches([&](py::handle data) { preds.attr("extend")(to_numpy(forward(data))); });
  });
  return np.attr("array")(preds);
}

void predict(Call& call) {
  py::object np = call.lib("np");
  py::object torch = call.lib("torch");
  const model::Forward forward(torch, call.model);

  call.model.attr("eval")();
  steps::Step step("predicting the test set");
  py::list test_true;
  const data::Batches test_batches(torch, call.test_loader);
  call.foreData = predict_in_batches(torch, np, forward, [&](const auto& body) {
    test_batches.for_each([&](py::handle data, py::handle labels) {
      body(data);
      test_true.attr("extend")(to_numpy(labels));
    });
  });
  call.test_true = test_true;
  if (truth(options::minmax(call))) {
    steps::Step back("converting the test predictions back to the caller's units");
    call.foreData = to_caller_units(call.scaler_y, call.foreData);
    call.test_true = to_caller_units(call.scaler_y, np.attr("array")(test_true));
  }

  steps::Step train_step("predicting the training set");
  // The whole training set in its own order, whatever order the loader shuffled it in.
  py::object train_set = call.train_dataset[py::slice(py::none(), py::none(), py::none())];
  py::object train_data = train_set[py::int_(0)];
  py::object train_labels = train_set[py::int_(1)];
  py::object train_preds;
  with_context(torch.attr("inference_mode")(), [&] { train_preds = forward(train_data); });
  call.foreDataTrain = to_numpy(train_preds);
  if (truth(options::minmax(call))) {
    steps::Step back("converting the training predictions back to the caller's units");
    call.foreDataTrain = to_caller_units(call.scaler_y, call.foreDataTrain);
    call.train_labels = to_caller_units(call.scaler_y, to_numpy(train_labels));
  } else {
    call.train_labels = to_numpy(train_labels);
  }

  py::dict info;
  info["train_losses"] = call.train_losses;
  info["val_losses"] = call.val_losses;
  call.info = info;
}

}  // namespace qm::training
