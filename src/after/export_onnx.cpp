// network.export_onnx(path): the program of export(), made on the CPU, turned
// into an ONNX model by torch's own exporter (torch.onnx, from the
// torch.export program) and written to the caller's path. The model scales,
// runs the network and converts back with the same operations in the same
// types as the program, so ONNX Runtime gives predict()'s values without
// torch.
#include "after/internal.hpp"
#include "core/host.hpp"

namespace qm::after {
namespace {

constexpr const char* kOnnxMissing =
    "export_onnx needs the packages onnx and onnxscript (torch's ONNX exporter runs on them): "
    "pip install 'qmCNNreg[onnx]'";

// torch's exporter imports them deep inside its first steps; their absence is
// said here, in the module's words, before any work.
void require_onnx() {
  for (const char* name : {"onnx", "onnxscript"}) {
    try {
      py::module_::import(name);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ImportError)) throw;
      py::raise_from(e, PyExc_ImportError, kOnnxMissing);
      throw py::error_already_set();
    }
  }
}

}  // namespace

void export_onnx(py::handle network, const model::Scope& scope, py::handle path,
                 py::handle example) {
  // The caller's path as open() takes it, and nothing else: os.fspath
  // refuses what is not a path (a file descriptor's number among them).
  py::object file = py::module_::import("os").attr("fspath")(path);
  require_onnx();
  ExportInput input = export_input(network, scope, example);
  // On the CPU: the model runs wherever its runtime is, and the weights are
  // written from host memory in any case.
  input.device = scope.lib("torch").attr("device")("cpu");
  py::object program = export_program(network, scope, input);

  // torch.onnx through the module's torch (torch imports it on first use),
  // as every library of the workflow is reached.
  py::object onnx_program = scope.lib("torch").attr("onnx").attr("export")(
      program, py::make_tuple(trace_input(scope, input)), "dynamo"_a = true,
      "dynamic_shapes"_a = batch_dynamic_shapes(scope), "input_names"_a = py::make_tuple("x"),
      "output_names"_a = py::make_tuple("y"), "verbose"_a = false);
  py::object data = onnx_program.attr("model_proto").attr("SerializeToString")();

  // Opened once the model is whole: a failed export leaves no file behind.
  py::object f = builtins().attr("open")(file, "wb");
  with_statement(f, [&] { f.attr("write")(data); });
}

}  // namespace qm::after
