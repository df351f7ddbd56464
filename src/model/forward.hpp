// The network's forward pass as the chain of torch functions its layers'
// forward methods call, without the per-module call machinery around each.
//
// Used only where that machinery would do nothing else: every layer is one of
// torch's own modules with its default behaviour, and no hook is registered on
// the model, on a layer or globally. Otherwise the model itself is called.
// Either way the same torch operations run on the same tensors in the same order.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "core/call.hpp"

namespace qm::model {

class Forward {
 public:
  // `torch` is the torch module the call uses; `model` a network of this call's CNN class.
  Forward(py::handle torch, py::object model);

  // model(x)
  py::object operator()(py::handle x) const;

  // The most values one sample holds at any step of the direct pass, its
  // input included, measured on one zero sample of shape `sample` (C, H, W)
  // on `device`; nothing where the model itself is called.
  std::optional<Py_ssize_t> largest_activation(py::handle torch, py::handle sample,
                                               py::handle device) const;

 private:
  using Step = std::function<py::object(py::handle)>;
  py::object torch_, model_;
  std::vector<Step> conv_, fc_;
  bool direct_ = false;
  bool channels_last_ = false;  // as CNN.forward lays out the convolutions' input
  size_t default_layout_from_ = 0;  // with channels_last_: as CNN.forward, the step
};

}  // namespace qm::model
