#include "core/host.hpp"
#include "core/options.hpp"
#include "data/data.hpp"

namespace qm::data {
void normalise(Call& call) {
  if (!truth(options::minmax(call))) return;
  py::object MinMaxScaler = call.lib("MinMaxScaler");

  call.scaler_x = MinMaxScaler();
  py::object flat = call.dataX.attr("reshape")(call.dataX.attr("shape")[py::int_(0)], -1);
  call.dataX = call.scaler_x.attr("fit_transform")(flat).attr("reshape")(call.dataX.attr("shape"));

  call.scaler_y = MinMaxScaler();
  // A list of targets has no reshape of its own.
  py::object targets = py::hasattr(call.dataY, "reshape")
                           ? call.dataY
                           : py::object(call.lib("np").attr("asarray")(call.dataY));
  call.dataY = call.scaler_y.attr("fit_transform")(targets.attr("reshape")(-1, 1));
}

namespace {

// torch.tensor(values, dtype=torch.float32).to(device): a copy. A caller's
// tensor is copied the way torch recommends, without torch.tensor's warning.
py::object float32_copy(const Call& call, py::handle values) {
  py::object torch = call.lib("torch");
  py::object float32 = torch.attr("float32");
  py::object copy = py::isinstance(values, torch.attr("Tensor"))
                        ? values.attr("detach")().attr("to")("dtype"_a = float32, "copy"_a = true)
                        : torch.attr("tensor")(values, "dtype"_a = float32);
  return copy.attr("to")(call.device);
}

}  // namespace

py::object float32_samples(py::handle torch, py::handle scaler_x, py::handle samples,
                           py::handle device) {
  py::object values = py::reinterpret_borrow<py::object>(samples);
  if (!scaler_x.is_none()) {
    // As normalise() scales them: each sample flattened, each position on its own.
    py::object shape = values.attr("shape");
    py::object flat = values.attr("reshape")(shape[py::int_(0)], -1);
    values = scaler_x.attr("transform")(flat).attr("reshape")(shape);
  }
  return torch.attr("tensor")(values, "dtype"_a = torch.attr("float32")).attr("to")(device);
}

void to_tensors(Call& call) {
  call.dataX = float32_copy(call, call.dataX);
  call.dataY = float32_copy(call, call.dataY);
  // Without normalisation the targets keep the caller's layout; make them a
  // column like the network's output, so that the loss, the metrics and the
  // relative errors pair each output with its own label.
  py::object shape = call.dataY.attr("shape");
  if (py::len(shape) != 2 || shape[py::int_(1)].cast<long>() != 1) {
    call.dataY = call.dataY.attr("reshape")(-1, 1);
  }
}

}  // namespace qm::data
