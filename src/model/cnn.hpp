// The network class, made afresh in every call of FunRegCNNs.
#pragma once

#include "module/call.hpp"

namespace qm::model {

// Defines call.CNN: a subclass of torch.nn.Module bound to this call's dataX and device.
void define_cnn(Call& call);

}  // namespace qm::model
