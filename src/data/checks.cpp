// Refusals made before anything is printed or trained: arguments that cannot
// train correctly, or that a stage would fail on later, said in the caller's
// terms. Values that a stage may still take although these checks cannot
// read them (an array of a dtype NumPy does not know) are left to that stage,
// whose library then says what is wrong.
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/host.hpp"
#include "core/options.hpp"
#include "data/data.hpp"
#include "data/values.hpp"

namespace qm::data {
namespace {

constexpr const char* kRatios = "three ratios [train_ratio, val_ratio, test_ratio]";

// divideR as the three values the split takes, unpacked once, here.
std::vector<py::object> ratios_of(py::handle divideR) {
  // A string unpacks into characters, and "0.6" * 20 is a string again.
  if (is_text(divideR)) {
    throw py::value_error("divideR must be " + std::string(kRatios) + ", not a string: got " +
                          short_repr(divideR));
  }
  return refused_on_exception([&] { return unpack(divideR, 3); },
                              [&](const std::string& reason) {
                                return "divideR must be " + std::string(kRatios) + ": got " +
                                       short_repr(divideR) + " (" + reason + ")";
                              });
}

// Samples as the network takes them, (samples, channels, height, width) with
// one channel or more; returns the number of samples.
py::object check_samples(py::handle np, py::handle dataX) {
  const std::string want = "dataX must be samples of shape (samples, channels, height, width)";
  py::tuple shape = refused_on_exception(
      [&] { return py::tuple(builtins().attr("tuple")(np.attr("shape")(dataX))); },
      [&](const std::string& reason) {
        return want + "; NumPy cannot read it as an array: " + reason;
      });
  if (shape.size() == 4 && greater(shape[1], py::int_(0))) return shape[0];
  std::string got = shape.empty() ? "got " + short_repr(dataX) : "got shape " + text(shape);
  if (shape.size() == 3) {
    got +=
        "; add the channel axis to samples of shape (samples, height, width): dataX[:, None] "
        "(an array or a tensor) or np.expand_dims(dataX, 1) (a list)";
  } else if (shape.size() == 4) {
    got += ", samples of no channel";
  }
  throw py::value_error(want + ": " + got);
}

// What a call holds per target value, about: its float32 tensor (4 bytes),
// the float64 copy that scaling makes (8), and the predictions and true
// values of both sets in the caller's units with the column-major copies the
// metrics take (20).
constexpr long kBytesPerTargetValue = 32;

// The machine's physical memory in bytes; nothing where the host cannot say.
std::optional<py::object> machine_memory() {
  return nothing_on_exception([] {
    py::object sysconf = py::module_::import("os").attr("sysconf");
    return py::object(sysconf("SC_PHYS_PAGES") * sysconf("SC_PAGE_SIZE"));
  });
}

// "2560.0 GiB", "1.0 MiB"
std::string in_bytes(py::handle bytes) {
  const double b = bytes.cast<double>();
  const bool gib = b >= 1024.0 * 1024 * 1024;
  char written[40];
  std::snprintf(written, sizeof written, gib ? "%.1f GiB" : "%.1f MiB",
                b / (gib ? 1024.0 * 1024 * 1024 : 1024.0 * 1024));
  return written;
}

// Targets whose values and copies cannot fit in the machine's memory, said
// before any work (a broadcast view of shape (40, 2**31) is a few bytes to
// the caller and 10 TB to the call).
void check_targets_fit(py::handle n, py::handle k) {
  auto memory = machine_memory();
  if (!memory) return;
  py::object values = py::reinterpret_borrow<py::object>(n) * py::reinterpret_borrow<py::object>(k);
  py::object need = values * py::int_(kBytesPerTargetValue);
  if (!greater(need, *memory)) return;
  throw py::value_error("dataY of shape (" + text(n) + ", " + text(k) + ") holds " +
                        text(values.attr("__format__")(",")) + " target values, for which " +
                        "the call needs about " + in_bytes(need) + " (" +
                        std::to_string(kBytesPerTargetValue) +
                        " bytes a value: its float32 tensor and the copies that scaling, "
                        "predicting and scoring make), more than this machine's " +
                        in_bytes(*memory) + " of memory; train on fewer targets at a time");
}

// One row of targets per sample: a vector or a column for one target, (n, k)
// for k of them. Any other layout would be scaled and split out of step with
// the samples.
void check_targets(py::handle np, py::handle n, py::handle dataY) {
  std::optional<py::tuple> shape;
  try {
    shape = py::tuple(builtins().attr("tuple")(np.attr("shape")(dataY)));
  } catch (py::error_already_set& e) {
    // Rows of different lengths (a ragged list), which no stage can take;
    // anything else NumPy cannot read is left to the stage that uses it.
    if (!e.matches(PyExc_ValueError)) {
      if (!e.matches(PyExc_Exception)) throw;
      return;
    }
    refuse_from(e, "dataY must hold one row of targets per sample, every row as long; NumPy "
                   "cannot read it as an array: " + text_of_error(e));
  }
  if (equals(*shape, py::make_tuple(n))) return;
  if (shape->size() == 2 && equals((*shape)[0], n) && greater((*shape)[1], py::int_(0))) {
    check_targets_fit(n, (*shape)[1]);
    return;
  }
  const std::string count = text(n);
  const std::string one = shape->size() == 2 && equals((*shape)[1], py::int_(1))
                              ? "one target value per sample"
                              : "one row of targets per sample";
  throw py::value_error("dataY must hold " + one + ": got shape " + text(*shape) + " for " + count +
                        " samples, need (" + count + ",) or (" + count + ", 1), or (" + count +
                        ", k) for k targets");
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
    refused_on_exception(
        [&] {
          py::int_ count(n * ratio);
          if (i == 1) greater(ratio, py::int_(0));
        },
        [&](const std::string& reason) {
          return name + " must be a finite number: got " + short_repr(ratio) + " (" + reason + ")";
        });
  }
}

// len(range(n)[start:stop]): how many samples a slice of n takes.
py::object slice_size(py::handle n, py::handle start, py::handle stop) {
  py::object all = builtins().attr("range")(n);
  return length(all[py::slice(start, stop, py::none())]);
}

// The three sets that divideR cuts, as the split stage will cut them; none
// may be empty, but for the validation set when its ratio is not above 0 and
// the test set when its ratio is 0 (then there is none).
void check_split(const Call& call, py::handle n) {
  const Cut c = cut(n, call.ratios);
  py::none none;
  py::object train = slice_size(n, none, c.train_end);
  py::object val = c.has_val ? slice_size(n, c.train_end, c.val_end) : py::int_(0);
  py::object test = slice_size(n, c.test_start, none);
  std::vector<std::string> empty;
  if (equals(train, py::int_(0))) empty.emplace_back("training");
  if (c.has_val && equals(val, py::int_(0))) empty.emplace_back("validation");
  if (c.has_test && equals(test, py::int_(0))) empty.emplace_back("test");
  if (empty.empty()) return;
  std::string sets = empty[0];
  for (size_t i = 1; i < empty.size(); ++i) {
    sets += (i + 1 == empty.size() ? " and " : ", ") + empty[i];
  }
  throw py::value_error(
      "divideR " + short_repr(call.divideR) + " leaves the " + sets +
      (empty.size() == 1 ? " set" : " sets") + " empty: " + text(n) + " samples give " +
      text(train) + " for training, " +
      (c.has_val ? text(val) + " for validation" : std::string("no validation set")) + " and " +
      text(test) + " for testing" +
      (c.has_test && equals(test, py::int_(0)) ? "; a test ratio of 0 asks for no test set" : ""));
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

void read_ratios(Call& call) { call.ratios = ratios_of(call.divideR); }

void check_arguments(Call& call) {
  // The split stage takes the ratios from the call.
  read_ratios(call);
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
  check_sample_values(np, torch, call.dataX, scaling);
  check_target_values(np, torch, call.dataY, scaling);
  check_tensor_kind(np, "dataX", call.dataX, scaling);
  check_tensor_kind(np, "dataY", call.dataY, scaling);
  check_split(call, n);
}

}  // namespace qm::data
