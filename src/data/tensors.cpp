// Min-max normalisation of the samples and targets, and their float32 tensors on the device.
#include <algorithm>

#include "core/host.hpp"
#include "core/options.hpp"
#include "data/data.hpp"

namespace qm::data {
namespace {

// body(start, stop) for each piece of rows of `flat`; one (empty) piece when
// there are no rows, so that the library sees and refuses an empty set.
template <class Body>
void for_each_piece(py::handle flat, Body&& body) {
  const Py_ssize_t n = py::len(flat);
  // `flat` is samples by positions.
  py::tuple shape = builtins().attr("tuple")(flat.attr("shape"));
  const Py_ssize_t rows = rows_per_piece(shape.size() < 2 ? 1 : shape[1].cast<Py_ssize_t>());
  Py_ssize_t start = 0;
  do {
    const Py_ssize_t stop = std::min(start + rows, n);
    body(py::slice(start, stop, 1));
    start = stop;
  } while (start < n);
}

// torch.tensor(values, dtype=torch.float32).to(device): a copy. A caller's
// tensor is copied the way torch recommends, without torch.tensor's warning.
py::object float32_copy(py::handle torch, py::handle values, py::handle device) {
  py::object float32 = torch.attr("float32");
  py::object copy = py::isinstance(values, torch.attr("Tensor"))
                        ? values.attr("detach")().attr("to")("dtype"_a = float32, "copy"_a = true)
                        : torch.attr("tensor")(values, "dtype"_a = float32);
  return copy.attr("to")(device);
}

// What a scaler reads: a tensor without the graph it may be part of, a list
// or tuple as the array NumPy makes of it, anything else as it is.
py::object for_the_scaler(const Call& call, const py::object& values) {
  if (py::isinstance(values, call.lib("torch").attr("Tensor"))) {
    return truth(values.attr("requires_grad")) ? values.attr("detach")() : values;
  }
  // A list has no reshape of its own.
  return py::hasattr(values, "reshape") ? values : call.lib("np").attr("asarray")(values);
}

// (n, k) targets with k of 2 or more; a vector or a column is one target.
bool several_targets(py::handle targets) {
  py::tuple shape = builtins().attr("tuple")(targets.attr("shape"));
  return shape.size() == 2 && greater(shape[1], py::int_(1));
}

}  // namespace

void normalise(Call& call) {
  if (!truth(options::minmax(call))) return;
  py::object MinMaxScaler = call.lib("MinMaxScaler");

  // Each sample flattened: every position (channel, row, column) is scaled on
  // its own over all samples. Fitted a piece at a time, which gives the fit of
  // all samples at once (minima and maxima are exact) without the float64
  // copy of them all that fit() makes of integers. The samples are scaled
  // when they become the tensor (to_tensors).
  call.dataX = for_the_scaler(call, call.dataX);
  call.sets.scaler_x = MinMaxScaler();
  py::object shape = call.dataX.attr("shape");
  py::object flat = call.dataX.attr("reshape")(shape[py::int_(0)], -1);
  for_each_piece(flat,
                 [&](py::handle rows) { call.sets.scaler_x.attr("partial_fit")(flat[rows]); });

  call.sets.scaler_y = MinMaxScaler();
  py::object targets = for_the_scaler(call, call.dataY);
  // One target as a column; each of several targets scaled in its own column.
  call.dataY = call.sets.scaler_y.attr("fit_transform")(
      several_targets(targets) ? targets : py::object(targets.attr("reshape")(-1, 1)));
}

py::object float32_samples(py::handle torch, py::handle scaler_x, py::handle samples,
                           py::handle device) {
  if (scaler_x.is_none()) return float32_copy(torch, samples, device);
  // scaler_x.transform of each piece, written straight into the float32
  // tensor: the values torch.tensor(transform(all), dtype=float32) holds,
  // with one piece's copy at a time.
  py::object shape = samples.attr("shape");
  py::object flat = samples.attr("reshape")(shape[py::int_(0)], -1);
  py::object out = torch.attr("empty")(builtins().attr("tuple")(shape),
                                       "dtype"_a = torch.attr("float32"), "device"_a = device);
  py::object out_rows = out.attr("view")(py::len(flat), -1);
  py::object from_numpy = torch.attr("from_numpy");
  for_each_piece(flat, [&](py::handle rows) {
    out_rows[rows].attr("copy_")(from_numpy(scaler_x.attr("transform")(flat[rows])));
  });
  return out;
}

void to_tensors(Call& call) {
  py::object torch = call.lib("torch");
  call.dataX = float32_samples(torch, call.sets.scaler_x, call.dataX, call.sets.device);
  call.dataY = float32_copy(torch, call.dataY, call.sets.device);
  // Without normalisation the targets keep the caller's layout; make them a
  // column like the network's output, so that the loss, the metrics and the
  // relative errors pair each output with its own label.
  // Several targets are (n, k) already.
  if (several_targets(call.dataY)) {
    call.sets.targets = call.dataY.attr("shape")[py::int_(1)];
    return;
  }
  py::object shape = call.dataY.attr("shape");
  if (py::len(shape) != 2 || shape[py::int_(1)].cast<long>() != 1) {
    call.dataY = call.dataY.attr("reshape")(-1, 1);
  }
}

}  // namespace qm::data
