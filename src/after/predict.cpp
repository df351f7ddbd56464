// network.predict(X): new samples in, predictions out, in the caller's units,
// by the code that predicts the call's test set, so that the call's own test
// samples give foreData's bits.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "after/internal.hpp"
#include "core/fork.hpp"
#include "core/host.hpp"
#include "data/data.hpp"
#include "model/forward.hpp"
#include "training/training.hpp"

namespace qm::after {
namespace {

// "(n, 1, 8, 8)"
std::string wanted_shape(py::handle per_sample) {
  std::string out = "(n";
  for (py::handle d : per_sample) out += ", " + text(d);
  return out + ")";
}

// The batch size predict() runs in: a whole number above 0 (a huge one means
// one batch).
Py_ssize_t checked_batch_size(py::handle batch_size) {
  const Py_ssize_t b = batch_count(batch_size);
  if (b == 0) {
    throw py::value_error("batch_size must be a whole number above 0: got " +
                          short_repr(batch_size));
  }
  return b;
}

// Each module's mode, put back as it was when predict() is done.
class KeptModes {
 public:
  explicit KeptModes(py::handle network) {
    for (py::handle m : network.attr("modules")()) {
      modes_.emplace_back(py::reinterpret_borrow<py::object>(m), truth(m.attr("training")));
    }
  }
  ~KeptModes() {
    // Never throws: a failure here leaves the error of the prediction, if any, standing.
    py::error_scope keep;
    for (auto& [m, training] : modes_) {
      if (PyObject_SetAttrString(m.ptr(), "training", training ? Py_True : Py_False) < 0) {
        PyErr_Clear();
      }
    }
  }
  KeptModes(const KeptModes&) = delete;
  KeptModes& operator=(const KeptModes&) = delete;

 private:
  std::vector<std::pair<py::object, bool>> modes_;
};

}  // namespace

Py_ssize_t batch_count(py::handle batch_size) {
  const bool whole = PyIndex_Check(batch_size.ptr()) && !PyBool_Check(batch_size.ptr());
  const Py_ssize_t b = whole ? checked(PyNumber_AsSsize_t, batch_size.ptr(), nullptr) : 0;
  return std::max<Py_ssize_t>(b, 0);
}

py::object device_of(py::handle network) {
  for (py::handle p : network.attr("parameters")()) return p.attr("device");
  return model::scope_of(py::type::handle_of(network)).device;
}

void check_sample_shape(const model::Scope& scope, py::handle shape_of_x, const char* name) {
  py::tuple shape = builtins().attr("tuple")(shape_of_x);
  py::tuple per_sample = builtins().attr("tuple")(tail(scope.dataX.attr("shape"), 1));
  const std::string want = wanted_shape(per_sample);
  const std::string got = "got shape " + text(shape);
  const std::string x = name;
  if (shape.size() != per_sample.size() + 1) {
    throw py::value_error(x + " must be samples of shape " + want +
                          ", as the network was trained on: " + got);
  }
  if (not_equals(shape[1], per_sample[0])) {
    const bool one = equals(per_sample[0], py::int_(1));
    throw py::value_error(x + " must be samples of " + text(per_sample[0]) +
                          (one ? " channel" : " channels") + ", shape " + want + ": " + got);
  }
  if (not_equals(tail(shape, 2), tail(per_sample, 1))) {
    throw py::value_error(
        x + " must be samples of " + text(per_sample[1]) + "x" + text(per_sample[2]) +
        " values, the height and width the network was trained on (shape " + want + "): " + got);
  }
  if (equals(shape[0], py::int_(0))) {
    throw py::value_error(x + " holds no sample: " + got + ", need at least one of shape " + want);
  }
}

namespace {

// X as NumPy reads it, for a tensor of any kind: its values, converted
// where torch converts them without loss (sparse to dense, quantized to its
// values, conjugate and negative views resolved, bfloat16 and float8 to
// float32, which holds each of their values); a ValueError naming `name`
// where it holds none (the meta device) or cannot be read.
py::object tensor_values(py::handle torch, py::handle X, const char* name) {
  const std::string x = name;
  py::object t = X.attr("detach")();
  if (equals(t.attr("device").attr("type"), py::str("meta"))) {
    throw py::value_error(x + " is a tensor on the meta device, which holds no values");
  }
  return refused_on_exception(
      [&] {
        if (!t.attr("layout").is(torch.attr("strided"))) t = t.attr("to_dense")();
        if (truth(t.attr("is_quantized"))) t = t.attr("dequantize")();
        t = t.attr("resolve_conj")().attr("resolve_neg")();
        py::object dtype = t.attr("dtype");
        if (truth(t.attr("is_floating_point")()) && !dtype.is(torch.attr("float16")) &&
            !dtype.is(torch.attr("float32")) && !dtype.is(torch.attr("float64"))) {
          t = t.attr("to")(torch.attr("float32"));
        }
        return py::object(t.attr("cpu")().attr("numpy")());
      },
      [&](const std::string& reason) {
        return x + " is a tensor whose values cannot be read: " + reason;
      });
}

}  // namespace

py::object samples_for(const model::Scope& scope, py::handle X, const char* name) {
  py::object np = scope.lib("np");
  py::object torch = scope.lib("torch");
  // A tensor's values, wherever it lives; anything else as NumPy reads it.
  py::object samples = py::isinstance(X, torch.attr("Tensor")) ? tensor_values(torch, X, name)
                                                               : np.attr("asarray")(X);
  // Numbers (an object array is read as float64 numbers, None as NaN).
  const std::string kind = text(samples.attr("dtype").attr("kind"));
  if (kind.find_first_of("biufO") == std::string::npos || kind.size() != 1) {
    throw py::value_error(std::string(name) + " must hold real numbers: got values of dtype " +
                          text(samples.attr("dtype")));
  }
  check_sample_shape(scope, samples.attr("shape"), name);
  return samples;
}

py::object predict(py::handle network, const model::Scope& scope, py::handle X,
                   py::handle batch_size) {
  py::object np = scope.lib("np");
  py::object torch = scope.lib("torch");
  // Everything that can be refused, before any work.
  py::object samples = samples_for(scope, X, "X");
  py::object scaler_x = network.attr("scaler_x");
  data::check_network_input(np, torch, "X", samples, scaler_x);
  const Py_ssize_t n = py::len(samples);
  // A batch beyond the samples is one batch of them all (the call's own
  // MiniBatchSize may be 2**63), and keeps the piece arithmetic in range.
  const Py_ssize_t b = std::min(
      n, checked_batch_size(batch_size && !batch_size.is_none() ? batch_size
                                                                : py::handle(scope.batch_size)));

  py::object scaler_y = network.attr("scaler_y");
  py::object device = device_of(network);
  // The samples are scaled a piece of whole batches at a time: one scaler call
  // per piece, and a piece's copies held to about data::kPieceValues values.
  const Py_ssize_t piece =
      b * data::rows_per_piece(b * (samples.attr("size").cast<Py_ssize_t>() / n));
  note_torch_threads(scope.module);
  py::object preds;
  {
    const KeptModes modes(network);
    network.attr("eval")();
    const model::Forward forward(torch, py::reinterpret_borrow<py::object>(network));
    preds = training::predict_in_batches(torch, np, forward, [&](const auto& body) {
      for (Py_ssize_t first = 0; first < n; first += piece) {
        const Py_ssize_t end = std::min(first + piece, n);
        py::object data =
            data::float32_samples(torch, scaler_x, samples[py::slice(first, end, 1)], device);
        for (Py_ssize_t start = 0; start < end - first; start += b) {
          // A view into the piece: the same bits as a batch the loader gathers.
          body(data[py::slice(start, std::min(start + b, end - first), 1)]);
        }
      }
    });
  }
  return scaler_y.is_none() ? preds : training::to_caller_units(scaler_y, preds);
}

}  // namespace qm::after
