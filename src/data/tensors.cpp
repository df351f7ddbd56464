#include "data/data.hpp"
#include "module/host.hpp"
#include "module/options.hpp"

namespace qm::data {
namespace {

// One target per sample, as a vector (N,) or a column (N, 1). Anything else
// would be scaled as one long column and split out of step with the samples,
// so it is refused before any work is done.
void check_targets(const Call& call) {
  py::object np = call.lib("np");
  py::tuple shape_x = np.attr("shape")(call.dataX);
  if (shape_x.empty()) return;  // not an array of samples; the library calls will say so
  py::tuple shape_y = np.attr("shape")(call.dataY);
  py::object n = shape_x[0];
  const bool vector = shape_y.size() == 1 && equals(shape_y[0], n);
  const bool column =
      shape_y.size() == 2 && equals(shape_y[0], n) && equals(shape_y[1], py::int_(1));
  if (vector || column) return;
  const std::string count = text(n);
  throw py::value_error("dataY must hold one target value per sample: got shape " + text(shape_y) +
                        ", need (" + count + ",) or (" + count + ", 1)");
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
  // A vector of targets (normalisation off) becomes a column like the
  // network's output, so that the loss pairs each output with its own label.
  if (call.dataY.attr("dim")().cast<int>() == 1) call.dataY = call.dataY.attr("reshape")(-1, 1);
}

}  // namespace qm::data
