// The split into training, validation and test rows by divideR, and their DataLoaders.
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
  if (call.choices.shuffle == Shuffle::every_epoch) return loader(call, dataset, true);
  if (call.choices.shuffle == Shuffle::never) return loader(call, dataset, false);
  py::object order = call.lib("torch").attr("randperm")(py::len(dataset)).attr("tolist")();
  return call.lib("DataLoader")(dataset, "batch_size"_a = options::mini_batch_size(call),
                                "sampler"_a = order);
}

}  // namespace

Cut cut(py::handle n, const std::vector<py::object>& ratios) {
  Cut c;
  c.train_end = py::int_(n * ratios[0]);
  py::object num_val = py::int_(n * ratios[1]);
  c.has_val = greater(ratios[1], py::int_(0));
  if (c.has_val) c.val_end = c.train_end + num_val;
  c.test_start = c.has_val ? c.val_end : c.train_end;
  // The ratio itself is compared, as the validation ratio is; samples left
  // after the other two sets are the test set whatever its ratio.
  const bool none_left = !greater(n, c.test_start);
  c.has_test = !(none_left && nothing_on_exception([&] {
                                return equals(ratios[2], py::int_(0));
                              }).value_or(false));
  return c;
}

void split_and_load(Call& call) {
  const Cut c = cut(length(call.dataX), call.ratios);
  py::none none;
  py::object TensorDataset = call.lib("TensorDataset");
  Sets& sets = call.sets;
  sets.train_dataset =
      TensorDataset(rows(call.dataX, none, c.train_end), rows(call.dataY, none, c.train_end));
  py::object test_dataset =
      TensorDataset(rows(call.dataX, c.test_start, none), rows(call.dataY, c.test_start, none));
  sets.train_loader = training_loader(call, sets.train_dataset);
  // Without a test set the loader is made all the same, over no sample: its
  // batch size is predict()'s default.
  sets.test_loader = loader(call, test_dataset, false);
  sets.has_test = c.has_test;
  // The batch size the test set is predicted in, which predict() takes by default.
  sets.batch_size = py::getattr(sets.test_loader, "batch_size", py::none());
  sets.val_loader = py::none();
  if (c.has_val) {
    sets.val_loader = loader(call,
                             TensorDataset(rows(call.dataX, c.train_end, c.val_end),
                                           rows(call.dataY, c.train_end, c.val_end)),
                             false);
  }
}

}  // namespace qm::data
