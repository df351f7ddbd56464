// Shared by the pieces of after/.
#pragma once

#include "core/py.hpp"
#include "model/cnn.hpp"

namespace qm::after {

// A saved network is a call of qmCNNreg._rebuild_network with plain data: a
// dict of the table values its constructor read ("cLayer", "poolingLayer",
// "fcLayer"), the sample shape ("dataX_shape"), the device type, the batch
// size of predict() ("MiniBatchSize"), the state_dict tensors and the
// scalers' fitted state ("scaler_x", "scaler_y"), with its "format"; a
// network made with setting 'channelsLast' 'on' has "channelsLast" True too
// (the others have no such key, as before it existed). No code
// and no per-call class goes into the file, so torch.load reads it with its
// weights-only unpickler, and the class is made afresh.
// The layout of that data; a later layout gets a higher number.
constexpr long kFormat = 1;
inline constexpr const char* kTables[] = {"cLayer", "poolingLayer", "fcLayer"};
inline constexpr const char* kScalers[] = {"scaler_x", "scaler_y"};
// Every key of that dict; a payload with another is not a saved network.
inline constexpr const char* kPayloadKeys[] = {
    "format",        "cLayer",     "poolingLayer", "fcLayer",  "dataX_shape", "device_type",
    "MiniBatchSize", "state_dict", "scaler_x",     "scaler_y", "channelsLast"};
// Every attribute of a scaler's dict: what a MinMaxScaler holds once fitted
// on an array (its parameters, then what fit makes); a scaler with another
// (set_output's configuration, a caller's own) is not saved, nor loaded.
inline constexpr const char* kScalerAttributes[] = {
    "feature_range", "copy", "clip",      "n_features_in_", "n_samples_seen_",
    "scale_",        "min_", "data_min_", "data_max_",      "data_range_"};
// Whether `key` is one of them (a str).
bool is_scaler_attribute(py::handle key);

// A batch size as predict() takes it: a whole number (not a bool) above 0,
// as a count (one beyond any set is clipped); 0 for anything else.
Py_ssize_t batch_count(py::handle batch_size);

// The device the network's parameters are on.
py::object device_of(py::handle network);
// X as a NumPy array of samples in the caller's units for a network of
// `scope` (a tensor's values, a list's values), with a ValueError naming
// `name` for a shape the network does not take or for no sample at all.
py::object samples_for(const model::Scope& scope, py::handle X, const char* name);
// The ValueError for a shape the network of `scope` does not take, if it is one.
void check_sample_shape(const model::Scope& scope, py::handle shape, const char* name);

// network.predict(X, batch_size); batch_size may be an empty handle.
py::object predict(py::handle network, const model::Scope& scope, py::handle X,
                   py::handle batch_size);
// The input of an exported program: its dtype and device.
struct ExportInput {
  py::object dtype, device;
};
// What example (an empty handle or None: none) says of the input, as
// network.export(example) reads it, with a ValueError naming `example` for a
// shape the network does not take.
ExportInput export_input(py::handle network, const model::Scope& scope, py::handle example);
// The batch a program is traced on, and the dynamic_shapes that leave its
// batch dimension free (named "batch").
py::object trace_input(const model::Scope& scope, const ExportInput& input);
py::tuple batch_dynamic_shapes(const model::Scope& scope);
// The torch.export program of network.export(), taking `input`.
py::object export_program(py::handle network, const model::Scope& scope, const ExportInput& input);
// network.export_onnx(path, example); example may be an empty handle.
void export_onnx(py::handle network, const model::Scope& scope, py::handle path,
                 py::handle example);
// network.__reduce__()
py::object reduce(py::handle network, const model::Scope& scope);
// copy.copy(network) (memo empty) and copy.deepcopy(network, memo), as the
// copy module makes them for any object: the same class, the state copied.
py::object copy_of(py::handle network, py::handle memo);

}  // namespace qm::after
