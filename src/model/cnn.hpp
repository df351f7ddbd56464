// The network class, made afresh in every call of FunRegCNNs.
#pragma once

#include "core/call.hpp"

namespace qm::model {

// The module class for a pool_type of poolingLayer row `row`: "MaxPool2d",
// "AvgPool2d", or nullptr for "none"; a ValueError for anything else.
const char* pooling_class(size_t row, py::handle pool_type);
// pooling_class for each row that the network will read, where they can be read.
void check_pooling_types(const Call& call);
// Defines call.CNN: a subclass of torch.nn.Module bound to this call's dataX and device.
void define_cnn(Call& call);

}  // namespace qm::model
