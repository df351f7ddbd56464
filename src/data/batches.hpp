// One pass over a loader, as the training loop, validation and predictions take it.
//
// Iterating a DataLoader over a TensorDataset fetches every sample on its own
// (one __getitem__ per sample, then a stack). For a loader built the way the
// workflow builds them, a pass is replayed instead: the same draws from torch's
// global generator, in the same order, and each batch gathered by one index.
// The batches are the same bits in the same shapes and strides. Any other
// loader is iterated as it is.
#pragma once

#include <functional>

#include "core/call.hpp"

namespace qm::data {

class Batches {
 public:
  // `torch` is the torch module the call uses.
  Batches(py::handle torch, py::object loader);

  // body(data, labels) for every batch of one pass, in the loader's order.
  void for_each(const std::function<void(py::handle, py::handle)>& body) const;
  // The same, until body returns false: the rest of the pass is not fetched
  // (its draws from torch's generator are all made at its start).
  void for_each_while(const std::function<bool(py::handle, py::handle)>& body) const;

  // Whether passes are replayed rather than iterated.
  bool replayed() const { return replay_; }

 private:
  py::object torch_, loader_;
  bool replay_ = false, shuffle_ = false;
  py::object samples_, targets_, in_order_;  // the data set's tensors; arange for unshuffled
  Py_ssize_t size_ = 0, batch_size_ = 0;
};

}  // namespace qm::data
