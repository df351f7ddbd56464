// Refusals made before anything is printed or trained: arguments that cannot
// train correctly, said in the caller's terms. Whatever these checks cannot
// read (a value of an unexpected kind) is left to the stage that uses it,
// whose library then refuses it with its own message, as ever.
#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/host.hpp"
#include "data/data.hpp"

namespace qm::data {
namespace {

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

}  // namespace

// NaN or infinity in a numeric array: nothing finite can be learnt from it.
// Read a piece of rows at a time, so that no mask of the whole array is made.
void check_finite(py::handle np, const char* name, py::handle value) {
  auto array = unless_it_raises([&] { return py::object(np.attr("asarray")(value)); });
  if (!array) return;
  py::object values = *array;
  const std::string kind = text(values.attr("dtype").attr("kind"));
  if (kind != "f" && kind != "c") return;  // integers cannot be NaN; text fails elsewhere
  // A 0-d array as one row of one value.
  py::object whole = py::len(values.attr("shape")) == 0 ? values.attr("reshape")(1) : values;
  const Py_ssize_t n = py::len(whole);
  const Py_ssize_t size = whole.attr("size").cast<Py_ssize_t>();
  const Py_ssize_t step = rows_per_piece(size / std::max<Py_ssize_t>(1, n));
  Py_ssize_t bad = 0;
  for (Py_ssize_t start = 0; start < n; start += step) {
    py::object finite = np.attr("isfinite")(whole[py::slice(start, std::min(start + step, n), 1)]);
    if (truth(finite.attr("all")())) continue;
    bad += finite.attr("size").cast<Py_ssize_t>() -
           np.attr("count_nonzero")(finite).cast<Py_ssize_t>();
  }
  if (bad == 0) return;
  throw py::value_error(std::string(name) + " contains NaN or infinite values (" +
                        std::to_string(bad) + " of " + std::to_string(size) +
                        "); every value must be a finite number");
}

namespace {

// len(range(n)[start:stop]): how many samples a slice of n takes.
py::object slice_size(py::handle n, py::handle start, py::handle stop) {
  py::object all = builtins().attr("range")(n);
  return length(all[py::slice(start, stop, py::none())]);
}

// The three sets that divideR cuts, as the split stage will cut them; none
// may be empty, but for the validation set when its ratio is not above 0.
void check_split(const Call& call, py::handle n) {
  const auto& ratios = call.ratios;
  // The split stage raises the same error, in its place, when these fail.
  auto counts = unless_it_raises([&] {
    return std::tuple{py::object(py::int_(n * ratios[0])), py::object(py::int_(n * ratios[1])),
                      greater(ratios[1], py::int_(0))};
  });
  if (!counts) return;
  const auto& [num_train, num_val, has_val] = *counts;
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

}  // namespace

void check_arguments(Call& call) {
  // divideR is unpacked once, here, with the interpreter's own message when it
  // does not hold three values; the split stage takes the ratios from the call.
  call.ratios = unpack(call.divideR, 3);
  py::object np = call.lib("np");
  auto shape_x = shape_of(np, call.dataX);
  if (!shape_x || shape_x->empty()) return;  // not an array of samples: the stages will say so
  py::object n = (*shape_x)[0];
  check_targets(np, n, call.dataY);
  check_finite(np, "dataX", call.dataX);
  check_finite(np, "dataY", call.dataY);
  check_split(call, n);
}

}  // namespace qm::data
