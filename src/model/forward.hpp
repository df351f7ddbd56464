// The network's forward pass as the chain of torch functions its layers'
// forward methods call, without the per-module call machinery around each.
//
// Used only where that machinery would do nothing else: every layer is one of
// torch's own modules with its default behaviour, and no hook is registered on
// the model, on a layer or globally. Otherwise the model itself is called.
// Either way the same torch operations run on the same tensors in the same order.
#pragma once

#include <functional>
#include <vector>

#include "core/call.hpp"

namespace qm::model {

class Forward {
 public:
  // `torch` is the torch module the call uses; `model` a network of this call's CNN class.
  Forward(py::handle torch, py::object model);

  // model(x)
  py::object operator()(py::handle x) const;

  bool direct() const { return direct_; }

 private:
  using Step = std::function<py::object(py::handle)>;
  py::object model_;
  std::vector<Step> conv_, fc_;
  bool direct_ = false;
};

}  // namespace qm::model
