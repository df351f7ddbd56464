// The network class, made afresh in every call of FunRegCNNs.
#pragma once

#include <span>

#include "core/call.hpp"

namespace qm::model {

// The class's qualified name, as a class statement inside FunRegCNNs gets it.
constexpr const char* kNetworkQualname = "FunRegCNNs.<locals>.CNN";

// What a network class's methods see of the call that made it: the module
// (for its library names), dataX (a meta tensor of the samples' shape: only
// the shape is read), the device, the batch size of its test predictions,
// the number of targets it predicts and the layout of its convolutions.
struct Scope {
  py::object module, dataX, device, batch_size;
  py::object outputs;  // the targets of a sample, the last layer's outputs
  // setting 'channelsLast' 'on': the convolutions' weights and their input
  // in torch.channels_last, their output back in torch's default layout
  // before it is flattened, so that the fully connected layers see the
  // features in the order they always do.
  bool channels_last = false;
  py::object lib(const char* name) const { return module.attr(name); }
};

// x.contiguous(memory_format=torch.channels_last): the input of a network
// whose scope has channels_last.
py::object channels_last_input(py::handle torch, py::handle x);

// The index in a channels-last network's convolution stack at which its
// features go back to torch's default layout: before the stack's last layer
// when that is a ReLU, else after the stack (its length). A ReLU takes the
// same values in either layout, but its backward, given the fully connected
// layers' gradient in the default layout and its own input in channels-last,
// runs several times slower than on one layout.
size_t default_layout_from(py::handle torch, py::handle conv_layers);

// What a network class keeps of its samples: a float32 tensor of their
// shape on the meta device, which holds no values.
py::object shape_only(py::handle torch, py::handle shape);

// What a network class is made of besides its own methods (__init__,
// get_conv_output_size, forward): the scope, the fitted scalers (None
// without normalisation), which become its attributes scaler_x and
// scaler_y, and the methods for use after the call.
struct ClassParts {
  Scope scope;
  py::object scaler_x, scaler_y;
  std::span<PyMethodDef> methods;
};

// A subclass of torch.nn.Module, CNN(cLayer, poolingLayer, fcLayer) building
// the network of those tables for the samples of parts.scope.
py::object define_cnn(const ClassParts& parts);
// The stage: call.network.CNN for this call's samples, device, scalers and
// call.network.methods.
void define_class(Call& call);

// The scope of `cls`, a class that define_cnn made.
Scope scope_of(py::handle cls);
// Where the networks of `cls` are built from now on: `device`.
void move_scope(py::handle cls, py::handle device);

// The table values a network's constructor read, as (cLayer rows, poolingLayer
// rows, fcLayer values) of lists: a constructor given them builds the same
// network. Absent (an AttributeError) for an instance that was never constructed.
py::object tables_of(py::handle network);

}  // namespace qm::model
