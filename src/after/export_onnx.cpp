// network.export_onnx(path): the program of export(), made on the CPU, turned
// into an ONNX model by torch's own exporter (torch.onnx, from the
// torch.export program) and written to the caller's path. The model scales,
// runs the network and converts back with the same operations in the same
// types as the program, so ONNX Runtime gives predict()'s values without
// torch.
#include "after/internal.hpp"
#include "core/files.hpp"
#include "core/fork.hpp"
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

// An ONNX input of real numbers: complex samples would be traced for 17 s
// and fail, and a float8 input makes a model ONNX Runtime refuses to load.
void check_example_dtype(py::handle dtype) {
  const bool complex = truth(dtype.attr("is_complex"));
  const bool float8 = truth(dtype.attr("is_floating_point")) &&
                      equals(dtype.attr("itemsize"), py::int_(1));
  if (!complex && !float8) return;
  throw py::value_error("example must be samples of real numbers whose dtype an ONNX model takes "
                        "(float16, bfloat16, float32, float64, an integer type or bool): got " +
                        text(dtype) + (complex ? ", which is complex" : ", an 8-bit float"));
}

// Runs f with torch's exporter quiet: its notes on optional packages (the
// torchvision operators it skips, through torch's logging) and the
// deprecation warnings of torch's own internals are nothing the caller asked
// for or can act on. Errors pass as they are. Loggers' levels and the
// warning filters are process-wide: export_onnx holds its lock meanwhile.
template <class F>
void quietly(F&& f) {
  py::object logger = py::module_::import("logging").attr("getLogger")("torch.onnx");
  py::object level = logger.attr("level");
  py::module_ warnings = py::module_::import("warnings");
  logger.attr("setLevel")(py::module_::import("logging").attr("ERROR"));
  try {
    with_statement(warnings.attr("catch_warnings")(), [&] {
      for (const char* category : {"FutureWarning", "DeprecationWarning"}) {
        warnings.attr("simplefilter")("ignore", builtins().attr(category));
      }
      f();
    });
  } catch (...) {
    logger.attr("setLevel")(level);
    throw;
  }
  logger.attr("setLevel")(level);
}

}  // namespace

void export_onnx(py::handle network, const model::Scope& scope, py::handle path,
                 py::handle example) {
  // The caller's path as open() takes it, and nothing else: os.fspath
  // refuses what is not a path (a file descriptor's number among them).
  py::object file = py::module_::import("os").attr("fspath")(path);
  require_onnx();
  ExportInput input = export_input(network, scope, example);
  check_example_dtype(input.dtype);
  // On the CPU: the model runs wherever its runtime is, and the weights are
  // written from host memory in any case.
  input.device = scope.lib("torch").attr("device")("cpu");
  // torch's exporter keeps process-wide state (dynamo's, the exporter's
  // registry) and fails when two threads export at once: one export at a
  // time, the others waiting for the lock with the GIL released.
  py::object onnx_program;
  with_statement(scope.module.attr(kExportLock), [&] {
    quietly([&] {
      py::object program = export_program(network, scope, input);
      // torch.onnx through the module's torch (torch imports it on first
      // use), as every library of the workflow is reached.
      onnx_program = scope.lib("torch").attr("onnx").attr("export")(
          program, py::make_tuple(trace_input(scope, input)), "dynamo"_a = true,
          "dynamic_shapes"_a = batch_dynamic_shapes(scope), "input_names"_a = py::make_tuple("x"),
          "output_names"_a = py::make_tuple("y"), "verbose"_a = false);
    });
  });
  py::object data = onnx_program.attr("model_proto").attr("SerializeToString")();

  // Written once the model is whole, beside the path and moved there when
  // written: a failed export (a full disk too) leaves no file behind and an
  // existing one as it was.
  write_whole(file, [&](py::handle temporary) {
    py::object f = builtins().attr("open")(temporary, "wb");
    with_statement(f, [&] { f.attr("write")(data); });
  });
}

}  // namespace qm::after
