#include "core/host.hpp"
#include "core/options.hpp"
#include "data/data.hpp"

namespace qm::data {
namespace {

py::object rows(py::handle t, py::handle start, py::handle stop) {
  return t[py::slice(start, stop, py::none())];
}

py::object loader(const Call& call, py::handle dataset, bool shuffle) {
  py::object DataLoader = call.lib("DataLoader");
  // Each loader reads the batch size anew.
  if (shuffle)
    return DataLoader(dataset, "batch_size"_a = options::mini_batch_size(call), "shuffle"_a = true);
  return DataLoader(dataset, "batch_size"_a = options::mini_batch_size(call));
}

// The training loader for option 'Shuffle': a new order every epoch (the
// workflow's own), the samples' order, or one order drawn once from torch's
// global generator and kept for every epoch.
py::object training_loader(const Call& call, py::handle dataset) {
  if (call.shuffle == Shuffle::every_epoch) return loader(call, dataset, true);
  if (call.shuffle == Shuffle::never) return loader(call, dataset, false);
  py::object order = call.lib("torch").attr("randperm")(py::len(dataset)).attr("tolist")();
  return call.lib("DataLoader")(dataset, "batch_size"_a = options::mini_batch_size(call),
                                "sampler"_a = order);
}

}  // namespace

void split_and_load(Call& call) {
  py::object train_ratio = call.ratios[0];
  py::object val_ratio = call.ratios[1];  // the test set is whatever remains

  // The host's arithmetic on the caller's ratios: 90 * 0.7 truncates to 62.
  py::object num_samples = length(call.dataX);
  py::object num_train = py::int_(num_samples * train_ratio);
  py::object num_val = py::int_(num_samples * val_ratio);
  py::none none;

  py::object train_data = rows(call.dataX, none, num_train);
  py::object train_labels = rows(call.dataY, none, num_train);
  const bool has_val = greater(val_ratio, py::int_(0));
  py::object val_data, val_labels, test_data, test_labels;
  if (has_val) {
    py::object val_end = num_train + num_val;
    val_data = rows(call.dataX, num_train, val_end);
    val_labels = rows(call.dataY, num_train, val_end);
    test_data = rows(call.dataX, val_end, none);
    test_labels = rows(call.dataY, val_end, none);
  } else {
    test_data = rows(call.dataX, num_train, none);
    test_labels = rows(call.dataY, num_train, none);
  }

  py::object TensorDataset = call.lib("TensorDataset");
  call.train_dataset = TensorDataset(train_data, train_labels);
  py::object test_dataset = TensorDataset(test_data, test_labels);
  call.train_loader = training_loader(call, call.train_dataset);
  call.test_loader = loader(call, test_dataset, false);
  // The batch size the test set is predicted in, which predict() takes by default.
  call.batch_size = py::getattr(call.test_loader, "batch_size", py::none());
  call.val_loader = has_val ? loader(call, TensorDataset(val_data, val_labels), false) : py::none();
}

}  // namespace qm::data
