// The values of samples and targets, read a piece of rows at a time so that
// no mask or copy of the whole is made: NaN and infinity, values beyond
// float32's range, ranges too wide for min-max scaling.
#include "data/values.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "core/host.hpp"
#include "data/data.hpp"

namespace qm::data {
namespace {

// The values of an argument that may not be finite, as NumPy arrays of a
// piece of rows each: a tensor (gradients or not, on any device) piece by
// piece to the host; an object array, or a list NumPy makes one of, as
// float64 (None becomes NaN, as it does in the scalers); a float or complex
// array as it is.
class Pieces {
 public:
  // Nothing when the values cannot be NaN (integers) or cannot be read so.
  static std::optional<Pieces> of(py::handle np, py::handle torch, py::handle value) {
    Pieces p;
    if (py::isinstance(value, torch.attr("Tensor"))) {
      py::object t = value.attr("detach")();
      if (!truth(t.attr("is_floating_point")()) && !truth(t.attr("is_complex")())) return {};
      // bfloat16 and the float8 types have no NumPy dtype: their pieces are
      // read as float32, which holds each of their values exactly.
      py::object dtype = t.attr("dtype");
      bool numpy_has_it = false;
      for (const char* name : {"float16", "float32", "float64", "complex64", "complex128"}) {
        numpy_has_it = numpy_has_it || dtype.is(torch.attr(name));
      }
      py::object widened = numpy_has_it ? py::object(py::none()) : torch.attr("float32");
      p.whole_ = t;
      p.read_ = [np = py::reinterpret_borrow<py::object>(np), widened](py::handle rows) {
        py::object piece = rows.attr("cpu")();
        if (!widened.is_none()) piece = piece.attr("to")(widened);
        return np.attr("asarray")(piece);
      };
      return p;
    }
    auto array = nothing_on_exception([&] { return py::object(np.attr("asarray")(value)); });
    if (!array) return {};
    const std::string kind = text(array->attr("dtype").attr("kind"));
    p.whole_ = *array;
    if (kind == "O") {
      p.read_ = [np = py::reinterpret_borrow<py::object>(np)](py::handle rows) {
        return np.attr("asarray")(rows, "dtype"_a = np.attr("float64"));
      };
    } else if (kind == "f" || kind == "c") {
      p.read_ = [](py::handle rows) { return py::reinterpret_borrow<py::object>(rows); };
    } else {
      return {};  // integers cannot be NaN; text fails elsewhere
    }
    return p;
  }

  // body(values) for each piece, in order; the number of values in all.
  Py_ssize_t for_each(const std::function<void(py::handle)>& body) {
    // A 0-d value as one row of one value.
    if (py::len(whole_.attr("shape")) == 0) whole_ = whole_.attr("reshape")(1);
    const Py_ssize_t n = py::len(whole_);
    py::object numel = py::hasattr(whole_, "numel") ? whole_.attr("numel")() : whole_.attr("size");
    const auto size = numel.cast<Py_ssize_t>();
    const Py_ssize_t step = rows_per_piece(size / std::max<Py_ssize_t>(1, n));
    for (Py_ssize_t start = 0; start < n; start += step) {
      body(read_(whole_[py::slice(start, std::min(start + step, n), 1)]));
    }
    return size;
  }

 private:
  py::object whole_;
  std::function<py::object(py::handle)> read_;
};

Py_ssize_t count_true(py::handle np, py::handle mask) {
  return np.attr("count_nonzero")(mask).cast<Py_ssize_t>();
}

// body(values) for each piece of `value`; the number of values in all, or
// nothing when they cannot be NaN or cannot be read (an error on the way
// included: the stage that uses them then says what is wrong).
template <class Body>
std::optional<Py_ssize_t> read_pieces(py::handle np, py::handle torch, py::handle value,
                                      Body&& body) {
  auto pieces = Pieces::of(np, torch, value);
  if (!pieces) return std::nullopt;
  return nothing_on_exception([&] { return pieces->for_each(body); });
}

// NaN and infinity.
struct Finiteness {
  Py_ssize_t bad = 0;

  void add(py::handle np, py::handle v) {
    py::object finite = np.attr("isfinite")(v);
    if (!truth(finite.attr("all")())) {
      bad += finite.attr("size").cast<Py_ssize_t>() - count_true(np, finite);
    }
  }

  void refuse(const char* name, Py_ssize_t size) const {
    if (bad == 0) return;
    throw py::value_error(std::string(name) + " contains NaN or infinite values (" +
                          std::to_string(bad) + " of " + std::to_string(size) +
                          "); every value must be a finite number");
  }
};

// The magnitudes of real values, where they can be beyond float32's range.
struct Magnitude {
  Py_ssize_t beyond_float32 = 0;  // of magnitude kFloat32Overflow or more
  py::object largest;             // the largest magnitude

  void add(py::handle np, py::handle v) {
    // Only wider floats can hold what float32 cannot.
    if (text(v.attr("dtype").attr("kind")) != "f" ||
        v.attr("dtype").attr("itemsize").cast<Py_ssize_t>() <= 4) {
      return;
    }
    py::object magnitude = np.attr("abs")(v);
    py::object most = magnitude.attr("max")();
    if (!largest || greater(most, largest)) largest = most;
    beyond_float32 += count_true(np, np.attr("greater_equal")(magnitude, kFloat32Overflow));
  }

  // "dataX holds values beyond float32's range (3 of 40, the largest of magnitude 1e+39)"
  std::string beyond_float32_text(const char* name, Py_ssize_t size) const {
    return std::string(name) + " holds values beyond float32's range (" +
           std::to_string(beyond_float32) + " of " + std::to_string(size) +
           ", the largest of magnitude " + text(largest) + ")";
  }
};

// The per-position minima and maxima of real values, over the samples.
struct Bounds {
  py::object lowest, highest;

  void add(py::handle np, py::handle v) {
    if (text(v.attr("dtype").attr("kind")) != "f") return;
    py::object low = v.attr("min")("axis"_a = 0);
    py::object high = v.attr("max")("axis"_a = 0);
    lowest = lowest ? np.attr("minimum")(lowest, low) : low;
    highest = highest ? np.attr("maximum")(highest, high) : high;
  }

  // Positions whose max - min overflows, as min-max scaling computes it (in
  // the values' own float type): the scaler's scale becomes 0, every value
  // there 0, and the conversion back NaN.
  py::object too_wide(py::handle np) const {
    py::object span;
    with_statement(np.attr("errstate")("over"_a = "ignore"),
                   [&] { span = np.attr("subtract")(highest, lowest); });
    return np.attr("logical_not")(np.attr("isfinite")(span));
  }
};

constexpr const char* kCannotScale =
    "; min-max scaling (setting 'minmax') cannot map that into 0..1: rescale the ";

// One pass over the values of `value`: refuses NaN and infinity naming
// `name`, and adds each piece to `counts`; the number of values, or nothing
// where they cannot be read.
template <class... Counts>
std::optional<Py_ssize_t> finite_pass(py::handle np, py::handle torch, const char* name,
                                      py::handle value, Counts&... counts) {
  Finiteness finiteness;
  auto size = read_pieces(np, torch, value, [&](py::handle v) {
    finiteness.add(np, v);
    (counts.add(np, v), ...);
  });
  if (size) finiteness.refuse(name, *size);
  return size;
}

}  // namespace

void check_sample_values(py::handle np, py::handle torch, py::handle dataX,
                         const std::function<bool()>& scaling) {
  Magnitude m;
  Bounds s;
  auto size = finite_pass(np, torch, "dataX", dataX, m, s);
  if (!size) return;
  if (m.beyond_float32 > 0 && !scaling()) {
    throw py::value_error(
        m.beyond_float32_text("dataX", *size) +
        " with setting 'minmax' off: the network computes in float32, where they would be "
        "infinite; rescale the samples or leave 'minmax' on");
  }
  if (!s.lowest) return;
  py::object wide = s.too_wide(np);
  const Py_ssize_t positions = count_true(np, wide);
  if (positions == 0 || !scaling()) return;
  py::tuple first =
      builtins().attr("tuple")(np.attr("argwhere")(wide)[py::int_(0)].attr("tolist")());
  throw py::value_error("dataX spans a range too wide to scale at " + std::to_string(positions) +
                        " of " + text(wide.attr("size")) + " positions: max - min overflows " +
                        text(s.lowest.attr("dtype")) + " (the first at (channel, row, column) " +
                        text(first) + ", from " + text(s.lowest[first]) + " to " +
                        text(s.highest[first]) + ")" + kCannotScale + "samples");
}

void check_target_values(py::handle np, py::handle torch, py::handle dataY,
                         const std::function<bool()>& scaling) {
  Magnitude m;
  Bounds s;
  auto size = finite_pass(np, torch, "dataY", dataY, m, s);
  if (!size) return;
  // Predictions come back as float32 with or without scaling.
  if (m.beyond_float32 > 0) {
    throw py::value_error(m.beyond_float32_text("dataY", *size) +
                          ": the network and its predictions are float32, where they would be "
                          "infinite; rescale the targets");
  }
  if (!s.lowest || !truth(s.too_wide(np).attr("any")()) || !scaling()) return;
  // Targets are scaled as one column.
  const std::string type = text(s.lowest.attr("dtype"));
  throw py::value_error("dataY spans a range too wide to scale: max - min overflows " + type +
                        " (from " + text(np.attr("min")(s.lowest)) + " to " +
                        text(np.attr("max")(s.highest)) + ")" + kCannotScale + "targets" +
                        (type == "float64" ? "" : " or give them as float64"));
}

void check_network_input(py::handle np, py::handle torch, const char* name, py::handle samples,
                         py::handle scaler_x) {
  constexpr const char* kWhy = ": the network computes in float32, where they would be infinite";
  // One pass for NaN and infinity, and for what can go beyond float32: the
  // values as they are without a scaler, their bounds with one.
  if (scaler_x.is_none()) {
    Magnitude m;
    auto size = finite_pass(np, torch, name, samples, m);
    if (m.beyond_float32 > 0) throw py::value_error(m.beyond_float32_text(name, *size) + kWhy);
    return;
  }
  Bounds extent;
  // Integers cannot be NaN, and are read only for their bounds.
  if (!finite_pass(np, torch, name, samples, extent) &&
      text(samples.attr("dtype").attr("kind")) != "O") {
    const Py_ssize_t n = py::len(samples);
    py::object flat = samples.attr("reshape")(n, -1);
    const Py_ssize_t step = rows_per_piece(py::len(flat.attr("T")));
    for (Py_ssize_t start = 0; start < n; start += step) {
      extent.add(np, flat[py::slice(start, std::min(start + step, n), 1)].attr("astype")(
                         np.attr("float64")));
    }
  }
  const std::string x = name;
  if (!extent.lowest) return;
  // Scaling is monotone in each position: its extremes are those of the bounds.
  py::object ends;
  with_statement(np.attr("errstate")("all"_a = "ignore"), [&] {
    // As float64: a float32 scaler's ends, compared with kFloat32Overflow, would
    // have it cast to float32 (with NumPy's overflow warning).
    ends = scaler_x
               .attr("transform")(np.attr("stack")(
                   py::make_tuple(extent.lowest.attr("ravel")(), extent.highest.attr("ravel")())))
               .attr("astype")(np.attr("float64"));
  });
  py::object beyond = np.attr("logical_not")(
      np.attr("less")(np.attr("abs")(ends), kFloat32Overflow).attr("all")("axis"_a = 0));
  const Py_ssize_t positions = count_true(np, beyond);
  if (positions == 0) return;
  const auto first = np.attr("argmax")(beyond).cast<Py_ssize_t>();
  py::tuple at = builtins().attr("tuple")(
      np.attr("array")(np.attr("unravel_index")(first, tail(samples.attr("shape"), 1)))
          .attr("tolist")());
  py::object lowest = extent.lowest.attr("ravel")();
  py::object highest = extent.highest.attr("ravel")();
  throw py::value_error(
      x + " holds values that the call's scaler_x scales beyond float32's range, at " +
      std::to_string(positions) + " of " + text(beyond.attr("size")) +
      " positions (the first at (channel, row, column) " + text(at) + ", where " + x + " spans " +
      text(lowest[py::int_(first)]) + " to " + text(highest[py::int_(first)]) + ")" + kWhy);
}

}  // namespace qm::data
