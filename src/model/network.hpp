// Shared by the pieces of model/: the work of the network's own methods
// (model/cnn.cpp) and their entries (model/methods.cpp).
#pragma once

#include <span>

#include "model/cnn.hpp"

namespace qm::model {

// CNN.__init__(self, cLayer, poolingLayer, fcLayer); `cls` is the class that
// define_cnn made.
void construct(py::handle self, py::handle cls, py::handle cLayer, py::handle poolingLayer,
               py::handle fcLayer);
// CNN.get_conv_output_size(self)
py::object get_conv_output_size(py::handle self, const Scope& s);
// CNN.forward(self, x)
py::object forward(py::handle self, const Scope& s, py::handle x);

// __init__, get_conv_output_size and forward.
std::span<PyMethodDef> own_methods();

}  // namespace qm::model
