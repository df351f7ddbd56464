// The trained network after the call: predicting new samples in the caller's
// units, saving itself as plain data and coming back, export.
//
// The methods join the network class that model/ makes (through the Call);
// the rebuilding function is a module-level name, which is what a saved
// network names.
#pragma once

#include <span>

#include "core/py.hpp"

namespace qm::after {

// predict, export, export_onnx, and the copy and pickle protocol of the network class.
std::span<PyMethodDef> network_methods();

// The module-level function _rebuild_network, which a pickled network calls
// to come back.
PyMethodDef rebuild_network_definition();

// At import: _rebuild_network becomes one of the globals that torch.load's
// weights-only unpickler accepts, so a saved network loads with torch's default.
void allow_loading(py::module_ module);

}  // namespace qm::after
