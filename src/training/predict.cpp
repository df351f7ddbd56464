// The trained network's predictions of every set, in the caller's units.
#include <algorithm>

#include "core/host.hpp"
#include "core/options.hpp"
#include "core/progress.hpp"
#include "core/steps.hpp"
#include "data/batches.hpp"
#include "model/forward.hpp"
#include "training/training.hpp"

namespace qm::training {
namespace {

py::object to_numpy(py::handle tensor) { return tensor.attr("cpu")().attr("numpy")(); }

// Pieces of whole sets hold a power of two of samples, at least this many: in
// the matrix products of Linear, rows fall into blocks by their place in the
// piece, and only then does a row get the bits it gets in one pass.
constexpr Py_ssize_t kFewestInPiece = 64;
// A last piece of fewer samples than this joins the one before it: the
// products take other paths for a handful of rows (seen for 1 to 3).
constexpr Py_ssize_t kShortestLastPiece = 16;

// The samples of a piece, for a set of n samples whose largest activation is
// `per_sample` values: the largest power of two (at least kFewestInPiece)
// whose activations fit the module's _activation_budget bytes.
Py_ssize_t piece_size(const Call& call, Py_ssize_t per_sample) {
  const auto budget = call.lib("_activation_budget").cast<double>();
  const double bytes = 4.0 * static_cast<double>(std::max<Py_ssize_t>(1, per_sample));
  Py_ssize_t piece = kFewestInPiece;
  while (2.0 * static_cast<double>(piece) * bytes <= budget) piece *= 2;
  return piece;
}

// model(data) for a whole set, the same bits as one pass; in pieces, so that
// the activations of only one piece are held at a time, where the direct pass
// runs (with hooks or other layers the model is called once, on the whole set).
py::object predict_whole_set(const Call& call, const model::Forward& forward, py::handle data,
                             Progress& bar) {
  py::object torch = call.lib("torch");
  const auto per_sample =
      forward.largest_activation(torch, tail(data.attr("shape"), 1), call.sets.device);
  const Py_ssize_t n = py::len(data);
  const Py_ssize_t piece = per_sample ? piece_size(call, *per_sample) : n;
  if (n < piece + kShortestLastPiece) {
    py::object outputs = forward(data);
    bar.advance(n);
    return outputs;
  }
  // Each piece's outputs go straight into the one result: nothing the pieces
  // leave behind is allocated between them, so the allocator can reuse (and
  // give back) their activations' memory piece after piece.
  py::object result;
  for (Py_ssize_t start = 0; start < n; start += piece) {
    const Py_ssize_t left = n - start;
    const Py_ssize_t size = left < piece + kShortestLastPiece ? left : piece;
    // A view into the set, as the one pass takes it.
    py::object outputs = forward(data[py::slice(start, start + size, 1)]);
    if (!result) {
      py::object shape = py::make_tuple(n) + py::tuple(tail(outputs.attr("shape"), 1));
      result = torch.attr("empty")(shape, "dtype"_a = outputs.attr("dtype"),
                                   "device"_a = outputs.attr("device"));
    }
    result[py::slice(start, start + size, 1)].attr("copy_")(outputs);
    bar.advance(size);
    if (size == left) break;
  }
  return result;
}

}  // namespace

py::object to_caller_units(py::handle scaler_y, py::handle values) {
  // Several targets come back as (n, k), each column in its own units; one
  // target as a vector, as the scaler was fitted on it as a column.
  py::tuple shape = builtins().attr("tuple")(values.attr("shape"));
  if (shape.size() == 2 && greater(shape[1], py::int_(1))) {
    return scaler_y.attr("inverse_transform")(values);
  }
  return scaler_y.attr("inverse_transform")(values.attr("reshape")(-1, 1)).attr("flatten")();
}

py::object predict_in_batches(py::handle torch, py::handle np, const model::Forward& forward,
                              const EachBatch& batches) {
  py::list preds;
  // inference_mode: no_grad without the autograd bookkeeping; the same values.
  with_statement(torch.attr("inference_mode")(), [&] {
    batches([&](py::handle data) { preds.attr("extend")(to_numpy(forward(data))); });
  });
  return np.attr("array")(preds);
}

namespace {

// foreData and test_true: the test set predicted batch by batch, as its loader gives it.
void predict_test_set(Call& call, const model::Forward& forward) {
  py::object np = call.lib("np");
  py::object torch = call.lib("torch");
  steps::Step step("predicting the test set");
  py::list test_true;
  const data::Batches test_batches(torch, call.sets.test_loader);
  Progress test_bar(call, "Predicting the test set", length(call.sets.test_loader), "batch");
  call.results.foreData = predict_in_batches(torch, np, forward, [&](const auto& body) {
    test_batches.for_each([&](py::handle data, py::handle labels) {
      body(data);
      test_true.attr("extend")(to_numpy(labels));
      test_bar.advance();
    });
  });
  test_bar.close();
  call.results.test_true = test_true;
  if (truth(options::minmax(call))) {
    steps::Step back("converting the test predictions back to the caller's units");
    call.results.foreData = to_caller_units(call.sets.scaler_y, call.results.foreData);
    call.results.test_true = to_caller_units(call.sets.scaler_y, np.attr("array")(test_true));
  }
}

}  // namespace

void predict(Call& call) {
  py::object torch = call.lib("torch");
  const model::Forward forward(torch, call.network.model);

  call.network.model.attr("eval")();
  if (call.sets.has_test) predict_test_set(call, forward);

  steps::Step train_step("predicting the training set");
  // The whole training set in its own order, whatever order the loader shuffled it in.
  py::object train_set = call.sets.train_dataset[py::slice(py::none(), py::none(), py::none())];
  py::object train_data = train_set[py::int_(0)];
  py::object train_labels = train_set[py::int_(1)];
  py::object train_preds;
  Progress train_bar(call, "Predicting the training set", length(train_data), "sample");
  with_statement(torch.attr("inference_mode")(),
                 [&] { train_preds = predict_whole_set(call, forward, train_data, train_bar); });
  train_bar.close();
  call.results.foreDataTrain = to_numpy(train_preds);
  if (truth(options::minmax(call))) {
    steps::Step back("converting the training predictions back to the caller's units");
    call.results.foreDataTrain = to_caller_units(call.sets.scaler_y, call.results.foreDataTrain);
    call.results.train_labels = to_caller_units(call.sets.scaler_y, to_numpy(train_labels));
  } else {
    call.results.train_labels = to_numpy(train_labels);
  }

  if (!call.sets.has_test) {
    // No test set: foreData holds no prediction, in the layout it has for one.
    call.results.foreData = call.results.foreDataTrain[py::slice(0, 0, 1)].attr("copy")();
  }

  py::dict info;
  info["train_losses"] = call.training.train_losses;
  info["val_losses"] = call.training.val_losses;
  call.results.info = info;
}

}  // namespace qm::training
