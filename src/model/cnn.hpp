// The network class, made afresh in every call of FunRegCNNs.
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
// Defines call.CNN: a subclass of torch.nn.Module bound to this call's dataX
// and device, with the call's scalers as its attributes scaler_x and scaler_y
// (None without normalisation) and call.network_methods among its methods.
void define_cnn(Call& call);

// What a network class's methods see of the call that made it: the module
// (for its library names), dataX, device, and the batch size of its test
// predictions.
struct Scope {
  py::object module, dataX, device, batch_size;
  py::object lib(const char* name) const { return module.attr(name); }
};
// The scope of `cls`, a class that define_cnn made.
Scope scope_of(py::handle cls);

// The table values a network's constructor read, as (cLayer rows, poolingLayer
// rows, fcLayer values) of lists: a constructor given them builds the same
// network. Absent (an AttributeError) for an instance that was never constructed.
py::object tables_of(py::handle network);

}  // namespace qm::model
