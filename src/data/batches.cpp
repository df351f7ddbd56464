// The replay follows torch/utils/data/dataloader.py (_BaseDataLoaderIter) and
// sampler.py (RandomSampler, BatchSampler) with one worker-less process:
//
//   iter(loader)        torch.empty((), dtype=torch.int64).random_()   base seed, always drawn
//   first batch         seed = int(torch.empty((), dtype=torch.int64).random_().item())
//   (shuffled only)     g = torch.Generator(); g.manual_seed(seed)
//                       order = torch.randperm(n, generator=g)
//   batch k             samples order[k*b:(k+1)*b], the last one shorter
//
// A fetch of those samples followed by default_collate's stack is a gather:
// tensor[indices] gives the same values in a new contiguous tensor.
// A test in tests/test_data_model.py holds this against real DataLoader passes.
#include "data/batches.hpp"

#include <algorithm>

#include "core/host.hpp"

namespace qm::data {
namespace {

py::object attr_or_none(py::handle obj, const char* name) {
  return py::getattr(obj, name, py::none());
}

bool is_false(py::handle v) { return v.is(py::bool_(false)); }

}  // namespace

Batches::Batches(py::handle torch, py::object loader)
    : torch_(py::reinterpret_borrow<py::object>(torch)), loader_(std::move(loader)) {
  py::object data = torch_.attr("utils").attr("data");
  // Only a loader whose every part is torch's own, with the settings the
  // workflow gives it; anything else may fetch, order or collate otherwise.
  if (!is_exactly(loader_, data.attr("DataLoader"))) return;
  py::object dataset = attr_or_none(loader_, "dataset");
  py::object batch_sampler = attr_or_none(loader_, "batch_sampler");
  py::object sampler = attr_or_none(loader_, "sampler");
  py::object collate =
      attr_or_none(attr_or_none(attr_or_none(data, "_utils"), "collate"), "default_collate");
  if (collate.is_none() || !is_exactly(dataset, data.attr("TensorDataset")) ||
      !is_exactly(batch_sampler, data.attr("BatchSampler")) ||
      !attr_or_none(batch_sampler, "sampler").is(sampler) ||
      !is_false(attr_or_none(batch_sampler, "drop_last")) ||
      !attr_or_none(loader_, "collate_fn").is(collate) ||
      !attr_or_none(loader_, "generator").is_none() ||
      !equals(attr_or_none(loader_, "num_workers"), py::int_(0)) ||
      !is_false(attr_or_none(loader_, "pin_memory"))) {
    return;
  }
  if (is_exactly(sampler, data.attr("RandomSampler"))) {
    if (!is_false(attr_or_none(sampler, "replacement")) ||
        !attr_or_none(sampler, "_num_samples").is_none() ||
        !attr_or_none(sampler, "generator").is_none()) {
      return;
    }
    shuffle_ = true;
  } else if (!is_exactly(sampler, data.attr("SequentialSampler"))) {
    return;
  }
  py::tuple tensors = dataset.attr("tensors");
  if (tensors.size() != 2) return;
  samples_ = tensors[0];
  targets_ = tensors[1];
  size_ = py::len(dataset);
  // The loader takes any int: one beyond the set's size (2**63 and more too)
  // makes one batch of it all. Below 1, for an int that lied to the loader's
  // check, the loader batches as it will.
  const Py_ssize_t batch_size =
      checked(PyNumber_AsSsize_t, batch_sampler.attr("batch_size").ptr(), nullptr);  // clipped
  if (batch_size < 1) return;
  batch_size_ = std::min(batch_size, std::max<Py_ssize_t>(size_, 1));
  if (!shuffle_) in_order_ = torch_.attr("arange")(size_);
  replay_ = true;
}

void Batches::for_each(const std::function<void(py::handle, py::handle)>& body) const {
  for_each_while([&](py::handle data, py::handle labels) {
    body(data, labels);
    return true;
  });
}

void Batches::for_each_while(const std::function<bool(py::handle, py::handle)>& body) const {
  if (!replay_) {
    for (py::handle batch : loader_) {
      auto item = unpack(batch, 2);
      if (!body(item[0], item[1])) return;
    }
    return;
  }
  py::object int64 = torch_.attr("int64");
  auto draw_int64 = [&] {
    return torch_.attr("empty")(py::tuple(), "dtype"_a = int64).attr("random_")();
  };
  draw_int64();  // the workers' base seed
  py::object order = in_order_;
  if (shuffle_) {
    py::object seed = py::int_(draw_int64().attr("item")());
    py::object generator = torch_.attr("Generator")();
    generator.attr("manual_seed")(seed);
    order = torch_.attr("randperm")(size_, "generator"_a = generator);
  }
  for (Py_ssize_t start = 0; start < size_; start += batch_size_) {
    py::object indices = order[py::slice(start, std::min(start + batch_size_, size_), 1)];
    if (!body(samples_[indices], targets_[indices])) return;
  }
}

}  // namespace qm::data
