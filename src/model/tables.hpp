// The layer tables as the network's constructor reads them.
#pragma once

#include "core/call.hpp"

namespace qm::model {

// The module class for a pool_type of poolingLayer row `row`: "MaxPool2d",
// "AvgPool2d", or nullptr for "none"; a ValueError for anything else.
const char* pooling_class(size_t row, py::handle pool_type);
// Refuses, before any work, tables the constructor cannot read (an fcLayer
// without a length; a poolingLayer, or a row of it, that is a string or
// cannot be indexed), and applies pooling_class to each row that the network
// will read. A table or row that is too short is left to the constructor.
void check_tables(const Call& call);

}  // namespace qm::model
