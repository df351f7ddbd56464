#include "data/data.hpp"
#include "module/host.hpp"
#include "module/options.hpp"

namespace qm::data {
namespace {

// Exactly one target per sample. Targets are laid out as one column (by the
// scaler, or below when not normalising); with any other count they would be
// scaled and split out of step with the samples, so they are refused before
// any work is done.
void check_targets(const Call& call) {
  py::object np = call.lib("np");
  py::tuple shape_x = np.attr("shape")(call.dataX);
  if (shape_x.empty()) return;  // not an array of samples; the library calls will say so
  py::object n = shape_x[0];
  if (equals(np.attr("size")(call.dataY), n)) return;
  const std::string count = text(n);
  throw py::value_error("dataY must hold one target value per sample: got shape " +
                        text(np.attr("shape")(call.dataY)) + " for " + count + " samples, need (" +
                        count + ",) or (" + count + ", 1)");
}

}  // namespace

void normalise(Call& call) {
  check_targets(call);
  if (!truth(options::minmax(call))) return;
  py::object MinMaxScaler = call.lib("MinMaxScaler");

  py::object scaler_x = MinMaxScaler();
  py::object flat = call.dataX.attr("reshape")(call.dataX.attr("shape")[py::int_(0)], -1);
  call.dataX = scaler_x.attr("fit_transform")(flat).attr("reshape")(call.dataX.attr("shape"));

  call.scaler_y = MinMaxScaler();
  call.dataY = call.scaler_y.attr("fit_transform")(call.dataY.attr("reshape")(-1, 1));
}

void to_tensors(Call& call) {
  py::object torch = call.lib("torch");
  py::object float32 = torch.attr("float32");
  call.dataX = torch.attr("tensor")(call.dataX, "dtype"_a = float32).attr("to")(call.device);
  call.dataY = torch.attr("tensor")(call.dataY, "dtype"_a = float32).attr("to")(call.device);
  // Without normalisation the targets keep the caller's layout; make them a
  // column like the network's output, so that the loss, the metrics and the
  // relative errors pair each output with its own label.
  py::object shape = call.dataY.attr("shape");
  if (py::len(shape) != 2 || shape[py::int_(1)].cast<long>() != 1) {
    call.dataY = call.dataY.attr("reshape")(-1, 1);
  }
}

}  // namespace qm::data
