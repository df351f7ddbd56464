// Refusals made before anything is printed or trained: arguments that cannot
// train correctly, or that a stage would fail on later, said in the caller's
// terms. Values that a stage may still take although these checks cannot
// read them (an array of a dtype NumPy does not know) are left to that stage,
// whose library then says what is wrong.
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/host.hpp"
#include "core/options.hpp"
#include "data/data.hpp"

namespace qm::data {
namespace {

// A float64 of this magnitude or more becomes infinite as a float32: it lies
// halfway between float32's largest value, 2**128 - 2**104, and 2**128, and
// the tie rounds to the even 2**128.
constexpr double kFloat32Overflow = 3.4028235677973366e38;  // 2**128 - 2**103

constexpr const char* kRatios = "three ratios [train_ratio, val_ratio, test_ratio]";

// divideR as the three values the split takes, unpacked once, here.
std::vector<py::object> ratios_of(py::handle divideR) {
  // A string unpacks into characters, and "0.6" * 20 is a string again.
  if (is_text(divideR)) {
    throw py::value_error("divideR must be " + std::string(kRatios) + ", not a string: got " +
                          short_repr(divideR));
  }
  return or_refuse([&] { return unpack(divideR, 3); },
                   [&](const std::string& reason) {
                     return "divideR must be " + std::string(kRatios) + ": got " +
                            short_repr(divideR) + " (" + reason + ")";
                   });
}

// Samples as the network takes them, (samples, 1, height, width); returns
// the number of samples.
py::object check_samples(py::handle np, py::handle dataX) {
  const std::string want = "dataX must be samples of shape (samples, 1, height, width)";
  py::tuple shape =
      or_refuse([&] { return py::tuple(builtins().attr("tuple")(np.attr("shape")(dataX))); },
                [&](const std::string& reason) {
                  return want + "; NumPy cannot read it as an array: " + reason;
                });
  if (shape.size() == 4 && equals(shape[1], py::int_(1))) return shape[0];
  std::string got = shape.empty() ? "got " + short_repr(dataX) : "got shape " + text(shape);
  if (shape.size() == 3) {
    got +=
        "; add the channel axis to samples of shape (samples, height, width): dataX[:, None] "
        "(an array or a tensor) or np.expand_dims(dataX, 1) (a list)";
  } else if (shape.size() == 4) {
    got += ", " + text(shape[1]) + " channels where the network takes 1";
    if (equals(shape[3], py::int_(1))) {
      got +=
          "; a channel axis that comes last moves second with dataX.transpose(0, 3, 1, 2) (an "
          "array) or dataX.permute(0, 3, 1, 2) (a tensor)";
    }
  }
  throw py::value_error(want + ": " + got);
}

// np.shape(v) as a tuple, or nothing when NumPy cannot read one.
std::optional<py::tuple> shape_of(py::handle np, py::handle v) {
  // A torch.Size prints as a tuple too.
  return unless_it_raises([&] { return py::tuple(builtins().attr("tuple")(np.attr("shape")(v))); });
}

// Exactly one target per sample, as a vector or a column: any other layout
// would be scaled and split out of step with the samples.
void check_targets(py::handle np, py::handle n, py::handle dataY) {
  auto shape = shape_of(np, dataY);
  if (!shape) return;
  if (equals(*shape, py::make_tuple(n)) || equals(*shape, py::make_tuple(n, 1))) return;
  const std::string count = text(n);
  throw py::value_error("dataY must hold one target value per sample: got shape " + text(*shape) +
                        " for " + count + " samples, need (" + count + ",) or (" + count + ", 1)");
}

// Each ratio a number that the split's arithmetic takes: int(n * ratio), and
// ratio > 0 for the validation ratio. The test ratio is not used, but a value
// there that is not a number is a mistake all the same.
void check_ratios(const std::vector<py::object>& ratios, py::handle n) {
  for (size_t i = 0; i < ratios.size(); ++i) {
    const py::object& ratio = ratios[i];
    const std::string name = "divideR[" + std::to_string(i) + "]";
    // "1" * 20 is "11111111111111111111", which int() takes.
    if (is_text(ratio)) {
      throw py::value_error(name + " must be a number, not a string: got " + short_repr(ratio));
    }
    or_refuse(
        [&] {
          py::int_ count(n * ratio);
          if (i == 1) greater(ratio, py::int_(0));
        },
        [&](const std::string& reason) {
          return name + " must be a finite number: got " + short_repr(ratio) + " (" + reason + ")";
        });
  }
}

// What one pass over the values of an argument finds, a piece of rows at a time.
struct Scan {
  Py_ssize_t size = 0;
  Py_ssize_t bad = 0;             // NaN or infinite
  Py_ssize_t beyond_float32 = 0;  // of magnitude kFloat32Overflow or more
  py::object largest;             // the largest magnitude
  py::object lowest, highest;     // per position, over the samples
};

// The values of `value`, read a piece of rows at a time, so that no mask or
// copy of the whole is made: a tensor (gradients or not, on any device) piece
// by piece to the host; an object array, or a list NumPy makes one of, as
// float64 (None becomes NaN, as it does in the scalers). With `bounds`, the
// magnitudes and the per-position minima and maxima of real values as well.
// Nothing when the values cannot be NaN (integers) or cannot be read so.
std::optional<Scan> scan(py::handle np, py::handle torch, py::handle value, bool bounds) {
  py::object whole;
  std::function<py::object(py::handle)> values_of;
  const bool tensor = py::isinstance(value, torch.attr("Tensor"));
  if (tensor) {
    py::object t = value.attr("detach")();
    if (!truth(t.attr("is_floating_point")()) && !truth(t.attr("is_complex")())) return {};
    whole = t;
    // bfloat16 and the float8 types have no NumPy dtype: their pieces are
    // read as float32, which holds each of their values exactly.
    py::object dtype = t.attr("dtype");
    bool numpy_has_it = false;
    for (const char* name : {"float16", "float32", "float64", "complex64", "complex128"}) {
      numpy_has_it = numpy_has_it || dtype.is(torch.attr(name));
    }
    py::object widened = numpy_has_it ? py::object(py::none()) : torch.attr("float32");
    values_of = [&np, widened](py::handle rows) {
      py::object piece = rows.attr("cpu")();
      if (!widened.is_none()) piece = piece.attr("to")(widened);
      return np.attr("asarray")(piece);
    };
  } else {
    auto array = unless_it_raises([&] { return py::object(np.attr("asarray")(value)); });
    if (!array) return {};
    whole = *array;
    const std::string kind = text(whole.attr("dtype").attr("kind"));
    if (kind == "O") {
      py::object float64 = np.attr("float64");
      values_of = [&, float64](py::handle rows) {
        return np.attr("asarray")(rows, "dtype"_a = float64);
      };
    } else if (kind == "f" || kind == "c") {
      values_of = [](py::handle rows) { return py::reinterpret_borrow<py::object>(rows); };
    } else {
      return {};  // integers cannot be NaN; text fails elsewhere
    }
  }
  return unless_it_raises([&] {
    Scan s;
    // A 0-d value as one row of one value.
    if (py::len(whole.attr("shape")) == 0) whole = whole.attr("reshape")(1);
    const Py_ssize_t n = py::len(whole);
    s.size = (tensor ? whole.attr("numel")() : whole.attr("size")).cast<Py_ssize_t>();
    const Py_ssize_t step = rows_per_piece(s.size / std::max<Py_ssize_t>(1, n));
    auto count = [&](py::handle mask) { return np.attr("count_nonzero")(mask).cast<Py_ssize_t>(); };
    for (Py_ssize_t start = 0; start < n; start += step) {
      py::object v = values_of(whole[py::slice(start, std::min(start + step, n), 1)]);
      py::object finite = np.attr("isfinite")(v);
      if (!truth(finite.attr("all")())) {
        s.bad += finite.attr("size").cast<Py_ssize_t>() - count(finite);
      }
      if (!bounds || text(v.attr("dtype").attr("kind")) != "f") continue;
      // Only wider floats can hold what float32 cannot.
      if (v.attr("dtype").attr("itemsize").cast<Py_ssize_t>() > 4) {
        py::object magnitude = np.attr("abs")(v);
        py::object most = magnitude.attr("max")();
        if (!s.largest || greater(most, s.largest)) s.largest = most;
        s.beyond_float32 += count(np.attr("greater_equal")(magnitude, kFloat32Overflow));
      }
      py::object lowest = v.attr("min")("axis"_a = 0);
      py::object highest = v.attr("max")("axis"_a = 0);
      s.lowest = s.lowest ? np.attr("minimum")(s.lowest, lowest) : lowest;
      s.highest = s.highest ? np.attr("maximum")(s.highest, highest) : highest;
    }
    return s;
  });
}

void refuse_non_finite(const char* name, const Scan& s) {
  if (s.bad == 0) return;
  throw py::value_error(std::string(name) + " contains NaN or infinite values (" +
                        std::to_string(s.bad) + " of " + std::to_string(s.size) +
                        "); every value must be a finite number");
}

// Positions whose max - min overflows, as min-max scaling computes it (in the
// values' own float type): the scaler's scale becomes 0, every value there 0,
// and the conversion back NaN.
py::object too_wide(py::handle np, const Scan& s) {
  py::object span;
  with_context(np.attr("errstate")("over"_a = "ignore"),
               [&] { span = np.attr("subtract")(s.highest, s.lowest); });
  return np.attr("logical_not")(np.attr("isfinite")(span));
}

void check_sample_values(const Call& call, py::handle np, py::handle torch,
                         const std::function<bool()>& scaling) {
  auto s = scan(np, torch, call.dataX, true);
  if (!s) return;
  refuse_non_finite("dataX", *s);
  if (s->beyond_float32 > 0 && !scaling()) {
    throw py::value_error(
        "dataX holds values beyond float32's range (" + std::to_string(s->beyond_float32) + " of " +
        std::to_string(s->size) + ", the largest of magnitude " + text(s->largest) +
        ") with setting 'minmax' off: the network computes in float32, where they would be "
        "infinite; rescale the samples or leave 'minmax' on");
  }
  if (!s->lowest) return;
  py::object wide = too_wide(np, *s);
  const auto positions = np.attr("count_nonzero")(wide).cast<Py_ssize_t>();
  if (positions == 0 || !scaling()) return;
  py::tuple first =
      builtins().attr("tuple")(np.attr("argwhere")(wide)[py::int_(0)].attr("tolist")());
  throw py::value_error(
      "dataX spans a range too wide to scale at " + std::to_string(positions) + " of " +
      text(wide.attr("size")) + " positions: max - min overflows " + text(s->lowest.attr("dtype")) +
      " (the first at (channel, row, column) " + text(first) + ", from " + text(s->lowest[first]) +
      " to " + text(s->highest[first]) +
      "); min-max scaling (setting 'minmax') cannot map that into 0..1: rescale the samples");
}

void check_target_values(const Call& call, py::handle np, py::handle torch,
                         const std::function<bool()>& scaling) {
  auto s = scan(np, torch, call.dataY, true);
  if (!s) return;
  refuse_non_finite("dataY", *s);
  // Predictions come back as float32 with or without scaling.
  if (s->beyond_float32 > 0) {
    throw py::value_error("dataY holds values beyond float32's range (" +
                          std::to_string(s->beyond_float32) + " of " + std::to_string(s->size) +
                          ", the largest of magnitude " + text(s->largest) +
                          "): the network and its predictions are float32, where they would be "
                          "infinite; rescale the targets");
  }
  if (!s->lowest || !truth(too_wide(np, *s).attr("any")()) || !scaling()) return;
  // Targets are scaled as one column.
  const std::string type = text(s->lowest.attr("dtype"));
  throw py::value_error(
      "dataY spans a range too wide to scale: max - min overflows " + type + " (from " +
      text(np.attr("min")(s->lowest)) + " to " + text(np.attr("max")(s->highest)) +
      "); min-max scaling (setting 'minmax') cannot map that into 0..1: rescale the targets" +
      (type == "float64" ? "" : " or give them as float64"));
}

// len(range(n)[start:stop]): how many samples a slice of n takes.
py::object slice_size(py::handle n, py::handle start, py::handle stop) {
  py::object all = builtins().attr("range")(n);
  return length(all[py::slice(start, stop, py::none())]);
}

// The three sets that divideR cuts, as the split stage will cut them; none
// may be empty, but for the validation set when its ratio is not above 0.
void check_split(const Call& call, py::handle n) {
  const auto& ratios = call.ratios;
  py::object num_train = py::int_(n * ratios[0]);
  py::object num_val = py::int_(n * ratios[1]);
  const bool has_val = greater(ratios[1], py::int_(0));
  py::none none;
  py::object train = slice_size(n, none, num_train);
  py::object val = has_val ? slice_size(n, num_train, num_train + num_val) : py::int_(0);
  py::object test = slice_size(n, has_val ? num_train + num_val : num_train, none);
  std::vector<std::string> empty;
  if (equals(train, py::int_(0))) empty.emplace_back("training");
  if (has_val && equals(val, py::int_(0))) empty.emplace_back("validation");
  if (equals(test, py::int_(0))) empty.emplace_back("test");
  if (empty.empty()) return;
  std::string sets = empty[0];
  for (size_t i = 1; i < empty.size(); ++i) {
    sets += (i + 1 == empty.size() ? " and " : ", ") + empty[i];
  }
  throw py::value_error(
      "divideR " + text(py::repr(call.divideR)) + " leaves the " + sets +
      (empty.size() == 1 ? " set" : " sets") + " empty: " + text(n) + " samples give " +
      text(train) + " for training, " +
      (has_val ? text(val) + " for validation" : std::string("no validation set")) + " and " +
      text(test) + " for testing");
}

// torch.tensor takes no object array; with scaling the scaler reads one as
// float64 first, without it the array goes to torch as it is.
void check_tensor_kind(py::handle np, const char* name, py::handle value,
                       const std::function<bool()>& scaling) {
  if (!py::isinstance(value, np.attr("ndarray"))) return;
  if (text(value.attr("dtype").attr("kind")) != "O" || scaling()) return;
  throw py::value_error(std::string(name) +
                        " is an array of dtype object, which torch cannot make a tensor of with "
                        "setting 'minmax' off: give it as numbers, for instance np.asarray(" +
                        name + ", dtype=float)");
}

}  // namespace

void check_finite(py::handle np, py::handle torch, const char* name, py::handle value) {
  auto s = scan(np, torch, value, false);
  if (s) refuse_non_finite(name, *s);
}

void check_arguments(Call& call) {
  // The split stage takes the ratios from the call.
  call.ratios = ratios_of(call.divideR);
  py::object np = call.lib("np");
  py::object torch = call.lib("torch");
  py::object n = check_samples(np, call.dataX);
  check_targets(np, n, call.dataY);
  check_ratios(call.ratios, n);
  // setting 'minmax' is read only when a refusal turns on it.
  std::optional<bool> minmax;
  const std::function<bool()> scaling = [&] {
    if (!minmax) minmax = truth(options::minmax(call));
    return *minmax;
  };
  check_sample_values(call, np, torch, scaling);
  check_target_values(call, np, torch, scaling);
  check_tensor_kind(np, "dataX", call.dataX, scaling);
  check_tensor_kind(np, "dataY", call.dataY, scaling);
  check_split(call, n);
}

}  // namespace qm::data
