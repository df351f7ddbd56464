// The network class's methods for use after the call, as the interpreter
// calls them; the work is in the files beside this one.
#include "core/methods.hpp"

#include "after/after.hpp"
#include "after/internal.hpp"

namespace qm::after {
namespace {

// The promise of foreData's bits rests on predict() going through training::predict_in_batches
// with the call's own batch size as its default.
constexpr const char* kPredictDoc =
    R"(Predictions for new samples X, in the units of the call's targets.

X: samples in the units of the call's dataX, an array (or a list or a
tensor) of shape (n, channels, height, width) with the channels, height
and width the network was trained on, finite values only. They are scaled with the
call's fitted scaler_x, run through the network in evaluation mode without
gradients in batches of batch_size samples (default: the call's
MiniBatchSize), and converted back with the call's scaler_y.

Returns what foreData is: for one target a 1-D array in the units of dataY
when the call scaled (minmax), else a float32 column; for k targets an
(n, k) array. For the call's own test samples it
equals foreData bit for bit. The network's mode and torch's random
generators are left as they are.)";
// Arguments come by their place in kPredict's signature: a[0] is X, a[1] is batch_size. predict()
// reads an empty handle or None there as the call's MiniBatchSize, so no default is filled in
// here.
py::object predict_impl(py::handle self, py::handle cls, const Arguments& a) {
  return predict(self, model::scope_of(cls), a[0], a[1]);
}
constexpr Method kPredict{"predict($self, X, batch_size=None)", kPredictDoc, predict_impl};

constexpr const char* kExportDoc =
    R"(A torch.export.ExportedProgram that predicts in the caller's units.

The program takes a tensor of samples in the units of the call's dataX,
(batch, channels, height, width) for any batch size, scales it as scaler_x does,
runs a frozen copy of the network and converts its output back as
scaler_y does: it returns what predict returns, as a tensor. Its input
has the dtype and device of example (a tensor or array of samples, whose
values are not used), by default float64 on the network's device.
torch.export.save writes it; torch.export.load reads it without qmCNNreg.)";
py::object export_impl(py::handle self, py::handle cls, const Arguments& a) {
  // Both calls below need the scope, so it is looked up once. export_input runs first, since its
  // result is the input that export_program builds on.
  const model::Scope scope = model::scope_of(cls);
  return export_program(self, scope, export_input(self, scope, a[0]));
}
constexpr Method kExport{"export($self, example=None)", kExportDoc, export_impl};

constexpr const char* kExportOnnxDoc =
    R"(An ONNX model at path that predicts in the caller's units.

The model is export()'s program, turned into ONNX by torch's own exporter
(torch.onnx.export from the torch.export program), weights included: it
takes an input "x" of samples in the units of the call's dataX,
(batch, C, height, width) for any batch size, scales it as scaler_x does,
runs the network and converts its output back as scaler_y does, and gives
"y", what predict returns. Its input has the dtype of example (a tensor or
array of samples, whose values are not used), by default float64. ONNX
Runtime runs it without torch or qmCNNreg, and gives predict's values to a
few units in the last place of a float32 (it sums the matrix products in
an order of its own). Needs the packages onnx and onnxscript
(pip install 'qmCNNreg[onnx]').

path: a str or os.PathLike, opened for writing as open(path, "wb") once
the model is made, replacing any file there. Returns None.)";
py::object export_onnx_impl(py::handle self, py::handle cls, const Arguments& a) {
  // Here path is a[0] and example is a[1], while in export_impl example is a[0]: the indexes
  // follow each method's own signature.
  export_onnx(self, model::scope_of(cls), a[0], a[1]);
  return py::none();
}
constexpr Method kExportOnnx{"export_onnx($self, path, example=None)", kExportOnnxDoc,
                             export_onnx_impl};

constexpr const char* kReduceDoc =
    R"(Pickles the network as plain data (tables, sample shape, state_dict,
fitted scalers), which torch.load reads with weights_only=True.)";
// The result is the pair that pickle expects, _rebuild_network and a tuple of one payload dict.
// reduce() raises a PicklingError for a value or scaler that plain data cannot carry.
py::object reduce_impl(py::handle self, py::handle cls, const Arguments&) {
  return reduce(self, model::scope_of(cls));
}
constexpr Method kReduce{"__reduce__($self)", kReduceDoc, reduce_impl};

// Copies keep the class: copy.copy and copy.deepcopy would otherwise follow
// __reduce__ and build a new one.
py::object copy_impl(py::handle self, py::handle, const Arguments&) {
  // The empty handle, not None, selects the shallow copy: copy_of tests the handle's pointer, so
  // None would be used as a memo. Without a memo the state is not deep-copied, and the copy shares
  // its tensors with the original.
  return copy_of(self, py::handle());
}
constexpr Method kCopy{"__copy__($self)", "A shallow copy, of the same class.", copy_impl};

py::object deepcopy_impl(py::handle self, py::handle, const Arguments& a) {
  // a[0] is the memo of copy.deepcopy. copy_of enters the new object in it under the network's id
  // before copying the state, so a state that refers back to the network gets the copy instead of
  // starting another.
  return copy_of(self, a[0]);
}
constexpr Method kDeepcopy{"__deepcopy__($self, memo)", "A deep copy, of the same class.",
                           deepcopy_impl};

}  // namespace

std::span<PyMethodDef> network_methods() {
  // A Method constant above reaches the class only by being named in this list.
  return method_table<kPredict, kExport, kExportOnnx, kReduce, kCopy, kDeepcopy>();
}

}  // namespace qm::after
