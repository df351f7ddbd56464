// The network class's methods for use after the call, as the interpreter
// calls them: argument binding, then the work in the files beside this one.
#include <string>

#include "after/after.hpp"
#include "after/internal.hpp"
#include "core/arguments.hpp"
#include "core/boundary.hpp"

namespace qm::after {
namespace {

constexpr const char* kClass = "FunRegCNNs.<locals>.CNN.";

model::Scope scope_of(PyTypeObject* cls) {
  return model::scope_of(reinterpret_cast<PyObject*>(cls));
}

PyObject* cnn_predict(PyObject* self, PyTypeObject* cls, PyObject* const* args, size_t nargsf,
                      PyObject* kwnames) {
  QM_BEGIN
  auto a = bind_arguments(std::string(kClass) + "predict", {"X", "batch_size"}, args, nargsf,
                          kwnames, 1);
  return predict(self, scope_of(cls), a[0], a[1]).release().ptr();
  QM_END(nullptr)
}

PyObject* cnn_export(PyObject* self, PyTypeObject* cls, PyObject* const* args, size_t nargsf,
                     PyObject* kwnames) {
  QM_BEGIN
  auto a = bind_arguments(std::string(kClass) + "export", {"example"}, args, nargsf, kwnames, 0);
  return export_program(self, scope_of(cls), a[0]).release().ptr();
  QM_END(nullptr)
}

PyObject* cnn_reduce(PyObject* self, PyTypeObject* cls, PyObject* const* args, size_t nargsf,
                     PyObject* kwnames) {
  QM_BEGIN
  bind_arguments(std::string(kClass) + "__reduce__", {}, args, nargsf, kwnames);
  return reduce(self, scope_of(cls)).release().ptr();
  QM_END(nullptr)
}

PyObject* cnn_copy(PyObject* self, PyTypeObject* /*cls*/, PyObject* const* args, size_t nargsf,
                   PyObject* kwnames) {
  QM_BEGIN
  bind_arguments(std::string(kClass) + "__copy__", {}, args, nargsf, kwnames);
  return copy_of(self, py::handle()).release().ptr();
  QM_END(nullptr)
}

PyObject* cnn_deepcopy(PyObject* self, PyTypeObject* /*cls*/, PyObject* const* args, size_t nargsf,
                       PyObject* kwnames) {
  QM_BEGIN
  auto a = bind_arguments(std::string(kClass) + "__deepcopy__", {"memo"}, args, nargsf, kwnames);
  return copy_of(self, a[0]).release().ptr();
  QM_END(nullptr)
}

// clang-format off
PyMethodDef kMethods[] = {
    {"predict", as_cfunction(cnn_predict), kMethodFlags,
     "predict($self, X, batch_size=None)\n--\n\n"
     "Predictions for new samples X, in the units of the call's targets.\n\n"
     "X: samples in the units of the call's dataX, an array (or a list or a\n"
     "tensor) of shape (n, 1, height, width) with the height and width the\n"
     "network was trained on, finite values only. They are scaled with the\n"
     "call's fitted scaler_x, run through the network in evaluation mode without\n"
     "gradients in batches of batch_size samples (default: the call's\n"
     "MiniBatchSize), and converted back with the call's scaler_y.\n\n"
     "Returns what foreData is: a 1-D array in the units of dataY when the call\n"
     "scaled (minmax), else a float32 column. For the call's own test samples it\n"
     "equals foreData bit for bit. The network's mode and torch's random\n"
     "generators are left as they are."},
    {"export", as_cfunction(cnn_export), kMethodFlags,
     "export($self, example=None)\n--\n\n"
     "A torch.export.ExportedProgram that predicts in the caller's units.\n\n"
     "The program takes a tensor of samples in the units of the call's dataX,\n"
     "(batch, 1, height, width) for any batch size, scales it as scaler_x does,\n"
     "runs a frozen copy of the network and converts its output back as\n"
     "scaler_y does: it returns what predict returns, as a tensor. Its input\n"
     "has the dtype and device of example (a tensor or array of samples, whose\n"
     "values are not used), by default float64 on the network's device.\n"
     "torch.export.save writes it; torch.export.load reads it without qmCNNreg."},
    {"__reduce__", as_cfunction(cnn_reduce), kMethodFlags,
     "__reduce__($self)\n--\n\n"
     "Pickles the network as plain data (tables, sample shape, state_dict,\n"
     "fitted scalers), which torch.load reads with weights_only=True."},
    {"__copy__", as_cfunction(cnn_copy), kMethodFlags,
     "__copy__($self)\n--\n\nA shallow copy, of the same class."},
    {"__deepcopy__", as_cfunction(cnn_deepcopy), kMethodFlags,
     "__deepcopy__($self, memo)\n--\n\nA deep copy, of the same class."},
};
// clang-format on

}  // namespace

std::span<PyMethodDef> network_methods() { return kMethods; }

}  // namespace qm::after
