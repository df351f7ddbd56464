/*
 * Computes parameter names and shapes by walking the convolution rows together with their pooling
 * rows, carrying channels, height and width from one layer to the next. The final feature map,
 * multiplied out, is the input width of the first fully connected layer, and the walk goes on
 * through fcLayer to the outputs. Table values are range-checked before they enter the arithmetic,
 * and a value that fails ends the walk with an exception, so no partial list is returned.
 */
#include "model/layout.hpp"

#include <optional>
#include <utility>

#include "core/host.hpp"
#include "model/tables.hpp"

namespace qm::model {
namespace {

// Larger than any size of a layer or a sample: arithmetic on them stays in range.
constexpr Py_ssize_t kLargest = Py_ssize_t{1} << 31;

[[noreturn]] void wrong(const std::string& why) { throw std::invalid_argument(why); }

std::string place(const char* table, size_t row) {
  return std::string(table) + " row " + std::to_string(row);
}

// A whole number (an int or a NumPy integer) in [lowest, kLargest].
Py_ssize_t whole(py::handle v, Py_ssize_t lowest, const std::string& what) {
  // Clipped where it is beyond Py_ssize_t, which is beyond kLargest too.
  std::optional<Py_ssize_t> n;
  // Only objects with __index__ pass, so a float such as 3.0 is refused while True counts as 1. A
  // conversion that raises leaves n empty and ends in the same refusal below.
  if (PyIndex_Check(v.ptr())) {
    n = nothing_on_exception([&] { return checked(PyNumber_AsSsize_t, v.ptr(), nullptr); });
  }
  if (!n || *n < lowest || *n > kLargest) {
    wrong(what + " is " + short_repr(v) + ", not a whole number of " + std::to_string(lowest) +
          " or more that a layer takes");
  }
  return *n;
}

using Pair = std::pair<Py_ssize_t, Py_ssize_t>;

// A number for both directions, or a pair of them, as torch's layers take it.
Pair pair(py::handle v, Py_ssize_t lowest, const std::string& what) {
  if (PyList_CheckExact(v.ptr()) || PyTuple_CheckExact(v.ptr())) {
    if (py::len(v) != 2) wrong(what + " is " + short_repr(v) + ", not one number or two");
    return {whole(v[py::int_(0)], lowest, what), whole(v[py::int_(1)], lowest, what)};
  }
  const Py_ssize_t n = whole(v, lowest, what);
  return {n, n};
}

// The entries of a table row, checked for their number.
py::list row_of(py::handle table, size_t i, const char* name, size_t length, size_t other = 0) {
  py::object row = table[py::int_(i)];
  // Anything but an exact list gets length 0 and is refused. Testing for 0 first also keeps an
  // empty row from matching the default of `other`.
  const size_t n = PyList_CheckExact(row.ptr()) ? py::len(row) : 0;
  if (n == 0 || (n != length && n != other)) {
    wrong(place(name, i) + " is " + short_repr(row) + ", not a row of " + std::to_string(length) +
          " values");
  }
  return py::reinterpret_borrow<py::list>(row);
}

// floor((size + 2 * padding - kernel) / stride) + 1, as convolution and
// pooling (ceil_mode off, dilation 1) give it; at least 1, or the layer refuses.
Py_ssize_t out_size(Py_ssize_t size, Py_ssize_t kernel, Py_ssize_t stride, Py_ssize_t padding,
                    const std::string& what) {
  const Py_ssize_t span = size + 2 * padding - kernel;
  // Tested before dividing, because C++ division rounds toward zero: a span of -1 with stride 2
  // would give 0 and pass as size 1. A size of 28 with kernel 5, stride 2 and no padding gives 23
  // / 2 + 1 = 12.
  if (span < 0) wrong(what + " leaves no value of a feature map of " + std::to_string(size));
  return span / stride + 1;
}

}  // namespace

std::vector<Parameter> parameters_of(py::handle cLayer, py::handle poolingLayer, py::handle fcLayer,
                                     Py_ssize_t channels, Py_ssize_t height, Py_ssize_t width,
                                     Py_ssize_t outputs) {
  if (channels > kLargest || height > kLargest || width > kLargest) {
    wrong("its samples are larger than any network's");
  }
  const size_t n_conv = py::len(cLayer);
  // A convolution without pooling still needs its row, ['none'].
  if (py::len(poolingLayer) != n_conv) {
    wrong("it has " + std::to_string(py::len(poolingLayer)) + " poolingLayer rows for " +
          std::to_string(n_conv) + " cLayer rows");
  }
  std::vector<Parameter> params;
  Py_ssize_t index = 0;  // in conv_layers: a convolution, its ReLU, its pooling if any
  for (size_t i = 0; i < n_conv; ++i) {
    const std::string at = place("cLayer", i);
    py::list row = row_of(cLayer, i, "cLayer", 5);
    const Py_ssize_t kh = whole(row[0], 1, at + ": filter_height");
    const Py_ssize_t kw = whole(row[1], 1, at + ": filter_width");
    const Py_ssize_t filters = whole(row[2], 1, at + ": num_filters");
    const Pair stride = pair(row[3], 1, at + ": stride");
    Pair padding{0, 0};
    py::object p = row[4];
    const bool same = PyUnicode_CheckExact(p.ptr()) && equals(p, py::str("same"));
    const bool valid = PyUnicode_CheckExact(p.ptr()) && equals(p, py::str("valid"));
    // torch's Conv2d refuses 'same' with any other stride.
    if (same && stride != Pair{1, 1}) wrong(at + ": padding 'same' needs stride 1");
    // 'valid' keeps the zero padding set above.
    if (!same && !valid) padding = pair(p, 0, at + ": padding");
    const std::string prefix = "conv_layers." + std::to_string(index);
    // `channels` still holds the previous layer's count here, so this must come before it is set
    // to `filters`.
    params.push_back({prefix + ".weight", {filters, channels, kh, kw}});
    params.push_back({prefix + ".bias", {filters}});
    // With 'same' and stride 1 the height and width do not change.
    if (!same) {
      height = out_size(height, kh, stride.first, padding.first, at);
      width = out_size(width, kw, stride.second, padding.second, at);
    }
    channels = filters;
    // The ReLU has no parameters but takes a place in the numbering. If the first row pools, the
    // second convolution is conv_layers.3; otherwise it is conv_layers.2.
    index += 2;

    const std::string pool_at = place("poolingLayer", i);
    py::list pool = row_of(poolingLayer, i, "poolingLayer", 5, 1);
    const char* pool_class = nullptr;
    // Rethrown as std::invalid_argument, so an unknown pool type reaches the caller as the same
    // exception type as the other refusals here.
    try {
      pool_class = pooling_class(i, pool[0]);
    } catch (const py::value_error& e) {
      wrong(e.what());
    }
    // No pooling layer is added, so neither the sizes nor the index move.
    if (!pool_class) continue;
    // row_of also lets a row of one value through, which is enough only for 'none'.
    if (py::len(pool) != 5) wrong(pool_at + " is " + short_repr(pool) + ", not a row of 5 values");
    const Py_ssize_t ph = whole(pool[1], 1, pool_at + ": pool_height");
    const Py_ssize_t pw = whole(pool[2], 1, pool_at + ": pool_width");
    // As in torch, a stride of None means the pool size.
    const Pair pool_stride =
        pool[3].is_none() ? Pair{ph, pw} : pair(pool[3], 1, pool_at + ": stride");
    const Pair pool_padding = pair(pool[4], 0, pool_at + ": padding");
    // torch's pooling has the same limit: a pool of 3 takes padding 1 (2 <= 3) but not 2 (4 > 3).
    if (2 * pool_padding.first > ph || 2 * pool_padding.second > pw) {
      wrong(pool_at + ": padding is more than half the pool size");
    }
    height = out_size(height, ph, pool_stride.first, pool_padding.first, pool_at);
    width = out_size(width, pw, pool_stride.second, pool_padding.second, pool_at);
    index += 1;
  }

  Py_ssize_t features = 0;
  // The order matters: the second product uses the first, and the size is compared only once
  // neither has overflowed. 16 channels of 14 x 14 give 3136 features.
  if (__builtin_mul_overflow(channels, height, &features) ||
      __builtin_mul_overflow(features, width, &features) || features > kLargest) {
    wrong("its convolutions give more features than any network's");
  }
  Py_ssize_t in = features;
  const size_t n_fc = py::len(fcLayer);
  // One round more than fcLayer has values, the last for the output layer; an empty fcLayer gives
  // that layer alone. With 3136 features, fcLayer [64] and one output, the weights are fc_layers.0
  // of {64, 3136} and fc_layers.2 of {1, 64}.
  for (size_t j = 0; j <= n_fc; ++j) {
    const Py_ssize_t out =
        j == n_fc ? outputs : whole(fcLayer[py::int_(j)], 1, "fcLayer value " + std::to_string(j));
    const std::string prefix = "fc_layers." + std::to_string(2 * j);  // each Linear, then a ReLU
    params.push_back({prefix + ".weight", {out, in}});
    params.push_back({prefix + ".bias", {out}});
    in = out;
  }
  return params;
}

}  // namespace qm::model
