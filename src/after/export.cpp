// network.export(): a torch.export program of the network in the caller's
// units. A small module scales its input as scaler_x.transform does, runs a
// copy of the network and converts the output back as
// scaler_y.inverse_transform does, with the scalers' arrays as constants.
//
// NumPy's in-place arithmetic (X *= scale_, X += min_, X -= min_, X /= scale_)
// computes in the promoted type of X and the array and stores in the type of
// X; each step here does the same in torch, so the program gives predict()'s
// values for the same batches.
#include <string>

#include "after/internal.hpp"
#include "core/fork.hpp"
#include "core/host.hpp"
#include "core/methods.hpp"
#include "model/classes.hpp"

namespace qm::after {
namespace {

constexpr const char* kModule = "_qmCNNreg_module";

// (a op b), stored in a's dtype, as NumPy's `a op= b` does.
py::object in_place(py::handle a, const char* op, py::handle b) {
  return a.attr(op)(b).attr("to")(a.attr("dtype"));
}

py::object in_caller_units(py::handle self, py::handle cls, const Arguments& a) {
  py::object torch = cls.attr(kModule).attr("torch");
  auto x = py::reinterpret_borrow<py::object>(a[0]);
  py::object scale_x = self.attr("scale_x");
  if (!scale_x.is_none()) {
    // transform: a float input keeps its type, anything else becomes float64.
    py::object dtype =
        truth(x.attr("is_floating_point")()) ? x.attr("dtype") : torch.attr("float64");
    py::object flat = x.attr("reshape")(x.attr("size")(0), -1).attr("to")(dtype);
    flat = in_place(in_place(flat, "__mul__", scale_x), "__add__", self.attr("min_x"));
    x = flat.attr("reshape")(x.attr("shape"));
  }
  py::object y = self.attr("network")(x.attr("to")(torch.attr("float32")));
  py::object scale_y = self.attr("scale_y");
  if (!scale_y.is_none()) {
    y = in_place(in_place(y, "__sub__", self.attr("min_y")), "__truediv__", scale_y);
    // One target as a vector, as predict() gives it; several as (n, k).
    if (equals(y.attr("size")(1), py::int_(1))) y = y.attr("flatten")();
  }
  return y;
}
constexpr Method kForward{
    "forward($self, x)",
    "Predictions in the caller's units for a batch x of samples in the caller's units.",
    in_caller_units};

// A module class for this export: torch.export reads the program off its forward.
py::object in_caller_units_class(const model::Scope& scope) {
  py::object cls =
      model::make_class(std::string(model::kNetworkQualname) + ".export.<locals>.InCallerUnits",
                        scope.lib("nn").attr("Module"), {method_table<kForward>()});
  cls.attr(kModule) = scope.module;
  return cls;
}

// The scaler's fitted array `name` as a tensor of its own on `device`; None without a scaler.
py::object constant(py::handle torch, py::handle scaler, const char* name, py::handle device) {
  if (scaler.is_none()) return py::none();
  return torch.attr("tensor")(scaler.attr(name), "device"_a = device);
}

}  // namespace

ExportInput export_input(py::handle network, const model::Scope& scope, py::handle example) {
  py::object torch = scope.lib("torch");
  // The example's dtype and device, or float64 where the network is.
  if (!example || example.is_none()) return {torch.attr("float64"), device_of(network)};
  py::object batch = py::isinstance(example, torch.attr("Tensor"))
                         ? py::reinterpret_borrow<py::object>(example)
                         : torch.attr("as_tensor")(scope.lib("np").attr("asarray")(example));
  check_sample_shape(scope, batch.attr("shape"), "example");
  return {batch.attr("dtype"), batch.attr("device")};
}

py::object trace_input(const model::Scope& scope, const ExportInput& input) {
  // Two zero samples: the values do not matter, and a batch of two leaves the
  // batch dimension free (torch fixes sizes 0 and 1).
  py::object shape = py::make_tuple(2) + py::tuple(tail(scope.dataX.attr("shape"), 1));
  return scope.lib("torch").attr("zeros")(shape, "dtype"_a = input.dtype,
                                          "device"_a = input.device);
}

py::tuple batch_dynamic_shapes(const model::Scope& scope) {
  py::dict batch_dim;
  batch_dim[py::int_(0)] = scope.lib("torch").attr("export").attr("Dim")("batch");
  return py::make_tuple(batch_dim);
}

py::object export_program(py::handle network, const model::Scope& scope, const ExportInput& input) {
  py::object torch = scope.lib("torch");
  // A copy, frozen: the program is a snapshot of the network as it is now,
  // and its outputs need no gradient.
  py::object copy = py::module_::import("copy").attr("deepcopy")(network);
  copy.attr("requires_grad_")(false);
  copy.attr("eval")();
  copy = copy.attr("to")(input.device);

  py::object module = in_caller_units_class(scope)();
  module.attr("network") = copy;
  py::object scaler_x = network.attr("scaler_x");
  py::object scaler_y = network.attr("scaler_y");
  module.attr("scale_x") = constant(torch, scaler_x, "scale_", input.device);
  module.attr("min_x") = constant(torch, scaler_x, "min_", input.device);
  module.attr("scale_y") = constant(torch, scaler_y, "scale_", input.device);
  module.attr("min_y") = constant(torch, scaler_y, "min_", input.device);
  module.attr("eval")();

  // torch.export keeps process-wide state while it traces and fails when two
  // threads trace at once: one at a time (export_onnx holds the same lock).
  py::object program;
  with_statement(scope.module.attr(kExportLock), [&] {
    program = torch.attr("export").attr("export")(module,
                                                  py::make_tuple(trace_input(scope, input)),
                                                  "dynamic_shapes"_a = batch_dynamic_shapes(scope));
  });
  return program;
}

}  // namespace qm::after
