// The parameters of a network, worked out from its tables and its sample
// shape alone, as the constructor lays its layers out: for checking a saved
// state against its tables before anything is built.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "core/py.hpp"

namespace qm::model {

struct Parameter {
  std::string name;  // "conv_layers.0.weight", as in the network's state_dict
  std::vector<Py_ssize_t> shape;
};

// The tables as a saved network holds them (lists of the values the
// constructor read: cLayer rows of 5, poolingLayer rows of 1 or 5, fcLayer
// widths) for samples of channels x height x width and `outputs` targets. A std::invalid_argument,
// saying what is wrong, for tables no network is built from: values that are not whole numbers of
// the sizes torch takes, rows of another length, a feature map that a layer leaves empty.
std::vector<Parameter> parameters_of(py::handle cLayer, py::handle poolingLayer, py::handle fcLayer,
                                     Py_ssize_t channels, Py_ssize_t height, Py_ssize_t width,
                                     Py_ssize_t outputs);

}  // namespace qm::model
