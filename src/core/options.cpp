#include "core/options.hpp"

#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/host.hpp"

namespace qm::options {
namespace {

py::object get(py::handle mapping, const char* key, py::handle fallback) {
  return mapping.attr("get")(key, fallback);
}

constexpr const char* kOptionKeys[] = {"MaxEpochs",
                                       "MiniBatchSize",
                                       "InitialLearnRate",
                                       "ValidationFrequency",
                                       "LearnRateDropPeriod",
                                       "LearnRateDropFactor",
                                       "Shuffle",
                                       "Verbose",
                                       "solverName",
                                       "LearnRateSchedule",
                                       "Momentum",
                                       "GradientDecayFactor",
                                       "SquaredGradientDecayFactor",
                                       "Epsilon",
                                       "L2Regularization",
                                       "GradientThreshold",
                                       "GradientThresholdMethod",
                                       "ValidationPatience",
                                       "OutputNetwork",
                                       "OutputFcn"};
constexpr const char* kSettingKeys[] = {"seed",   "minmax",  "deviceSel", "figflag",
                                        "figdir", "diagram", "parity",    "channelsLast"};

template <size_t N>
std::string quoted(const char* const (&keys)[N]) {
  std::string out;
  for (const char* key : keys) out += (out.empty() ? "'" : ", '") + std::string(key) + "'";
  return out;
}

// What a key that the call does not read may have been meant as: another
// mapping's key ("; it is a key of setting, not of options"), or the
// closest known key ("; did you mean 'MaxEpochs'?"), found as difflib finds it.
template <size_t N, size_t M>
std::string meant(py::handle key, const char* name, const char* const (&known)[N],
                  const char* other, const char* const (&others)[M]) {
  if (!PyUnicode_Check(key.ptr())) return "";
  for (const char* k : others) {
    if (equals(key, py::str(k))) {
      return std::string("; it is a key of ") + other + ", not of " + name;
    }
  }
  // A MATLAB habit first: the right name in another case.
  py::object folded = key.attr("casefold")();
  for (const char* k : known) {
    if (equals(folded, py::str(k).attr("casefold")()))
      return "; did you mean '" + std::string(k) + "'?";
  }
  py::list names;
  for (const char* k : known) names.append(k);
  py::list close = py::module_::import("difflib").attr("get_close_matches")(key, names, 1);
  return close.empty() ? "" : "; did you mean '" + text(close[0]) + "'?";
}

template <size_t N, size_t M>
void check_keys(py::handle mapping, const char* name, const char* const (&known)[N],
                const char* other, const char* const (&others)[M]) {
  auto check = [&](py::handle key) {
    bool is_known = false;
    for (const char* k : known) is_known = is_known || equals(key, py::str(k));
    if (is_known) return;
    warn(std::string(name) + " key " + short_repr(key) +
         " is not one that FunRegCNNs reads and is ignored; it reads " + quoted(known) +
         meant(key, name, known, other, others));
  };
  // Comparing a key runs the key's own __eq__, which may change the mapping.
  if (py::isinstance<py::dict>(mapping)) {
    for_each_item(mapping, [&](py::handle key, py::handle) { check(key); });
    return;
  }
  // Any other mapping (a MappingProxyType, a Mapping of the caller's) by its
  // keys, as a for loop walks it; the iterator holds the key being checked.
  if (!py::isinstance(mapping, py::module_::import("collections.abc").attr("Mapping"))) return;
  for (py::handle key : mapping) check(key);
}

// "options['Key'] must be <what>: got <repr>", as every option check says it.
std::string must_be(const char* key, const std::string& what, py::handle value) {
  return "options['" + std::string(key) + "'] must be " + what + ": got " + short_repr(value);
}

// One of `choices` (by the host's ==; text in any case, as MATLAB takes
// it), or a ValueError that starts with the key.
template <class T, size_t N>
T choice(py::handle value, const char* key, const std::pair<const char*, T> (&choices)[N]) {
  py::object folded = PyUnicode_Check(value.ptr()) ? value.attr("casefold")()
                                                   : py::reinterpret_borrow<py::object>(value);
  std::string names;
  for (const auto& [name, item] : choices) {
    if (equals(folded, py::str(name))) return item;
    names += (names.empty() ? "'" : ", '") + std::string(name) + "'";
  }
  throw py::value_error(must_be(key, "one of " + names, value));
}

// A range of numbers, which writes its own text: "in [0, 1)", "above 0".
struct Range {
  double low;
  bool low_included;
  std::optional<double> high = std::nullopt;
  bool high_included = false;

  bool holds(py::handle value) const {
    py::float_ lowest(low);
    if (!(low_included ? less_equal(lowest, value) : greater(value, lowest))) return false;
    if (!high) return true;
    py::float_ highest(*high);
    return high_included ? less_equal(value, highest) : greater(highest, value);
  }

  std::string text() const {
    auto number = [](double v) {
      char written[32];
      std::snprintf(written, sizeof written, "%g", v);
      return std::string(written);
    };
    if (high) {
      return std::string("in ") + (low_included ? "[" : "(") + number(low) + ", " + number(*high) +
             (high_included ? "]" : ")");
    }
    return low_included ? "of " + number(low) + " or more" : "above " + number(low);
  }
};

constexpr Range kUnit{.low = 0, .low_included = true, .high = 1, .high_included = true};
constexpr Range kFactor{.low = 0, .low_included = true, .high = 1};
constexpr Range kPositive{.low = 0, .low_included = false};
constexpr Range kNonNegative{.low = 0, .low_included = true};
constexpr Range kCount{.low = 1, .low_included = true};

// options.get(key) when the caller gave a real number (not a bool) in
// `range`; empty when absent. The refusal says "a number <range><more>".
py::object number_in(const Call& call, const char* key, const Range& range, const char* more = "") {
  py::object value = call.options.attr("get")(key);
  if (value.is_none()) return py::object();
  py::object Real = py::module_::import("numbers").attr("Real");
  const bool number = !PyBool_Check(value.ptr()) && py::isinstance(value, Real);
  if (!number || !range.holds(value)) {
    throw py::value_error(must_be(key, "a number " + range.text() + more, value));
  }
  return value;
}

// float(value) of a number of `key` that number_in took: torch takes floats,
// and a value float() cannot make (10**400, a __float__ that raises) is said
// now, not in the middle of training. With `finite32`, a number whose float32
// is infinite is refused too: a value that multiplies the network's tensors.
py::object as_float(const char* key, const std::string& what, py::object value,
                    bool finite32 = false) {
  if (!value) return value;
  auto f =
      refused_on_exception([&] { return py::float_(builtins().attr("float")(value)); },
                           [&](const std::string& reason) {
                             return must_be(key, "a number " + what, value) + " (" + reason + ")";
                           });
  if (finite32 && !(std::fabs(f.cast<double>()) < kFloat32Overflow)) {
    throw py::value_error(
        must_be(key, "a number " + what + ", below float32's largest number", value));
  }
  return f;
}

// number_in, then as_float.
py::object float_in(const Call& call, const char* key, const Range& range, const char* more = "",
                    bool finite32 = false) {
  return as_float(key, range.text() + more, number_in(call, key, range, more), finite32);
}

// One warning naming the solver's numbers that the chosen solver does not use.
void warn_unused_by_solver(const SolverChoice& solver) {
  struct Use {
    const char* key;
    const py::object& value;
    bool adam, sgdm, rmsprop;
  };
  const Use uses[] = {
      {"Momentum", solver.momentum, false, true, false},
      {"GradientDecayFactor", solver.gradient_decay, true, false, false},
      {"SquaredGradientDecayFactor", solver.squared_gradient_decay, true, false, true},
      {"Epsilon", solver.epsilon, true, false, true},
  };
  std::string unused;
  size_t count = 0;
  for (const Use& u : uses) {
    const bool used = solver.name == Solver::adam   ? u.adam
                      : solver.name == Solver::sgdm ? u.sgdm
                                                    : u.rmsprop;
    if (!u.value || used) continue;
    unused += (unused.empty() ? "'" : ", '") + std::string(u.key) + "'";
    ++count;
  }
  if (count == 0) return;
  constexpr const char* kNames[] = {"adam", "sgdm", "rmsprop"};
  warn("options " + unused + (count == 1 ? " is" : " are") + " not used by solverName '" +
       kNames[static_cast<int>(solver.name)] + (count == 1 ? "' and is" : "' and are") +
       " ignored");
}

// OutputFcn: a callable, or a list or tuple of them; none when absent.
std::vector<py::object> output_fcns(py::object given) {
  std::vector<py::object> fcns;
  if (given.is_none()) return fcns;
  const bool many = PyList_Check(given.ptr()) || PyTuple_Check(given.ptr());
  for (py::handle f : many ? given : py::object(py::make_tuple(given))) {
    if (!PyCallable_Check(f.ptr())) {
      throw py::value_error(
          must_be("OutputFcn", "a callable, or a list or tuple of callables", given));
    }
    fcns.push_back(py::reinterpret_borrow<py::object>(f));
  }
  return fcns;
}

}  // namespace

bool read_channels_last(py::handle setting) {
  // Its bits are another sequence's: a word that only looks like 'on' or
  // 'off' is refused rather than read as either.
  py::object value = get(setting, "channelsLast", py::str("off"));
  if (PyUnicode_Check(value.ptr()) && equals(value, py::str("on"))) return true;
  if (PyUnicode_Check(value.ptr()) && equals(value, py::str("off"))) return false;
  throw py::value_error("setting['channelsLast'] must be 'on' or 'off': got " + short_repr(value));
}

void read_choices(Call& call) {
  Choices& c = call.choices;
  constexpr std::pair<const char*, Shuffle> kOrders[] = {
      {"every-epoch", Shuffle::every_epoch}, {"once", Shuffle::once}, {"never", Shuffle::never}};
  c.shuffle = choice(get(call.options, "Shuffle", py::str("every-epoch")), "Shuffle", kOrders);
  py::object verbose = get(call.options, "Verbose", py::bool_(true));
  c.verbose = refused_on_exception([&] { return truth(verbose); },
                                   [&](const std::string& reason) {
                                     return must_be("Verbose", "true or false", verbose) + " (" +
                                            reason + ")";
                                   });
  constexpr std::pair<const char*, Solver> kSolvers[] = {
      {"adam", Solver::adam}, {"sgdm", Solver::sgdm}, {"rmsprop", Solver::rmsprop}};
  SolverChoice& solver = c.solver;
  solver.name = choice(get(call.options, "solverName", py::str("adam")), "solverName", kSolvers);
  solver.schedule = read_schedule(call);
  solver.momentum = float_in(call, "Momentum", kUnit);
  solver.gradient_decay = float_in(call, "GradientDecayFactor", kFactor);
  solver.squared_gradient_decay = float_in(call, "SquaredGradientDecayFactor", kFactor);
  solver.epsilon = float_in(call, "Epsilon", kPositive, "", true);
  solver.l2 = float_in(call, "L2Regularization", kNonNegative, "", true);
  warn_unused_by_solver(solver);

  py::object inf = py::float_(std::numeric_limits<double>::infinity());
  py::object threshold = float_in(call, "GradientThreshold", kPositive, ", or inf");
  if (threshold && !equals(threshold, inf)) c.gradient_threshold = threshold;
  constexpr std::pair<const char*, Clipping> kClippings[] = {
      {"l2norm", Clipping::l2norm},
      {"global-l2norm", Clipping::global_l2norm},
      {"absolute-value", Clipping::absolute_value}};
  c.clipping = choice(get(call.options, "GradientThresholdMethod", py::str("l2norm")),
                      "GradientThresholdMethod", kClippings);

  constexpr const char* kPatience = ", whole, or inf";
  py::object patience = number_in(call, "ValidationPatience", kCount, kPatience);
  // An integer as it is, however large; any other number as a float, which
  // must be whole (3.0 counts as 3) or inf.
  py::object Integral = py::module_::import("numbers").attr("Integral");
  if (patience && py::isinstance(patience, Integral)) {
    c.patience = builtins().attr("int")(patience);
  } else if (patience) {
    py::object f = as_float("ValidationPatience", kCount.text() + kPatience, patience);
    if (!equals(f, inf)) {
      if (!truth(f.attr("is_integer")())) {
        throw py::value_error(
            must_be("ValidationPatience", "a number " + kCount.text() + kPatience, patience));
      }
      c.patience = builtins().attr("int")(f);
    }
  }
  constexpr std::pair<const char*, bool> kOutputs[] = {{"last-iteration", false},
                                                       {"best-validation-loss", true}};
  c.best_network = choice(get(call.options, "OutputNetwork", py::str("last-iteration")),
                          "OutputNetwork", kOutputs);
  c.output_fcns = output_fcns(call.options.attr("get")("OutputFcn"));
  if (c.best_network) {
    // Only where the ratio can be compared; an unusable divideR fails in its stage.
    auto has_val = nothing_on_exception([&] { return greater(call.ratios.at(1), py::int_(0)); });
    if (has_val && !*has_val) {
      throw py::value_error(
          "options['OutputNetwork'] 'best-validation-loss' needs a validation set: divideR[1] "
          "is " +
          short_repr(call.ratios.at(1)));
    }
  }
}

bool read_schedule(const Call& call) {
  constexpr std::pair<const char*, bool> kSchedules[] = {{"piecewise", true}, {"none", false}};
  return choice(get(call.options, "LearnRateSchedule", py::str("piecewise")), "LearnRateSchedule",
                kSchedules);
}

void read_settings(Call& call) {
  // A value that is none of its key's choices reads as the default would, or
  // as figflag's 'off'; said once, for all of them.
  struct Known {
    const char* key;
    py::object value;
    const char* choices[2];
    const char* read_as;
  };
  py::object figures = figflag(call);
  py::object diagram = get(call.setting, "diagram", py::str("on"));
  // Read only where it matters, so that a call without figures reads what it always read.
  py::object parity = equals(figures, py::str("on")) ? get(call.setting, "parity", py::str("off"))
                                                     : py::object(py::str("off"));
  const Known known[] = {
      {"figflag", figures, {"on", "off"}, "off"},
      {"diagram", diagram, {"on", "off"}, "on"},
      {"parity", parity, {"on", "off"}, "off"},
      {"deviceSel", device_sel(call), {"cpu", "gpu"}, "cpu"},
  };
  std::string unknown;
  for (const Known& k : known) {
    if (equals(k.value, py::str(k.choices[0])) || equals(k.value, py::str(k.choices[1]))) continue;
    unknown += std::string(unknown.empty() ? "" : "; ") + "'" + k.key + "' " + short_repr(k.value) +
               " as '" + k.read_as + "' (it takes '" + k.choices[0] + "' or '" + k.choices[1] +
               "')";
  }
  if (!unknown.empty())
    warn("setting values that are none of their choices are read so: " + unknown);
  call.figures.diagram = !equals(diagram, py::str("off"));
  call.figures.parity = equals(parity, py::str("on"));
  call.choices.channels_last = read_channels_last(call.setting);

  py::object folder = call.setting.attr("get")("figdir");
  if (folder.is_none()) return;
  py::object os = py::module_::import("os");
  auto path = nothing_on_exception([&] { return os.attr("fspath")(folder); });
  if (!path || !py::isinstance<py::str>(*path)) {
    throw py::value_error(
        "setting['figdir'] must be the path of a folder, as a str or os.PathLike: got " +
        short_repr(folder));
  }
  call.figures.figdir = *path;
  const std::string cannot = "setting['figdir'] " + short_repr(*path) + " cannot hold the figures";
  // No folder has a NUL in its path.
  if (contains(*path, py::str(std::string(1, '\0')))) {
    throw py::value_error(cannot + ": its path holds a NUL character");
  }
  if (!equals(figures, py::str("on")) && !call.figures.diagram) return;  // nothing to save
  // Whatever makedirs cannot do (an OSError, or a path too deep for its recursion).
  refused_on_exception([&] { os.attr("makedirs")(call.figures.figdir, "exist_ok"_a = true); },
                       [&](const std::string& reason) { return cannot + ": " + reason; });
}

void check_numbers(const Call& call) {
  // The loaders' own rule (torch's BatchSampler): an int, not a bool, above 0.
  py::object batch = mini_batch_size(call);
  const bool whole = PyLong_Check(batch.ptr()) && !PyBool_Check(batch.ptr());
  if (!whole || !less_equal(py::int_(1), batch)) {
    throw py::value_error(must_be("MiniBatchSize", "a whole number of 1 or more, an int", batch));
  }
  // A number of any kind the optimiser may take; text and None it cannot.
  auto number = [&](const char* key, py::handle value) {
    if (is_text(value) || value.is_none()) throw py::value_error(must_be(key, "a number", value));
  };
  // `holds(value)` in the host's comparisons, or the refusal; a comparison
  // that fails (a tensor of many values) is the refusal too.
  auto in = [&](const char* key, py::handle value, const std::string& what, auto&& holds) {
    const bool fits = refused_on_exception(
        [&] { return holds(value); },
        [&](const std::string& reason) { return must_be(key, what, value) + " (" + reason + ")"; });
    if (!fits) throw py::value_error(must_be(key, what, value));
  };
  // A whole number of 1 or more (3 and 3.0 alike): MATLAB's counts of epochs.
  auto count = [&](const char* key, py::handle value) {
    number(key, value);
    in(key, value, "a whole number of 1 or more", [&](py::handle v) {
      return !PyBool_Check(v.ptr()) && less_equal(py::int_(1), v) &&
             equals(builtins().attr("int")(v), v);
    });
  };
  py::object rate = initial_learn_rate(call);
  number("InitialLearnRate", rate);
  // A rate of 0 trains nothing; a negative one climbs the loss.
  in("InitialLearnRate", rate, "a number " + kPositive.text(),
     [&](py::handle v) { return kPositive.holds(v); });
  // range(MaxEpochs) counts the epochs out: anything with __index__, 0 for no epoch.
  py::object epochs = max_epochs(call);
  refused_on_exception(
      [&] { as_index(epochs); },
      [&](const std::string&) { return must_be("MaxEpochs", "a whole number, an int", epochs); });
  if (greater(py::int_(0), epochs)) {
    throw py::value_error(must_be("MaxEpochs", "a whole number of 0 or more, an int", epochs));
  }
  count("ValidationFrequency", validation_frequency(call));
  // With the 'none' schedule these two are not read at all.
  if (call.choices.solver.schedule) {
    count("LearnRateDropPeriod", learn_rate_drop_period(call));
    py::object factor = learn_rate_drop_factor(call);
    number("LearnRateDropFactor", factor);
    in("LearnRateDropFactor", factor, "a number " + kUnit.text(),
       [&](py::handle v) { return kUnit.holds(v); });
  }
}

void check_mappings(const Call& call) {
  struct Argument {
    const char* name;
    py::handle value;
    const char* keys;
  };
  const Argument arguments[] = {{"options", call.options, "option"},
                                {"setting", call.setting, "setting"}};
  for (const Argument& a : arguments) {
    try {
      py::object get = a.value.attr("get");
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_AttributeError)) throw;
      // The interpreter's AttributeError still, in words that name the argument.
      const std::string message = std::string(a.name) + " must be a dict of " + a.keys +
                                  " keys (any mapping with get(key, default)): got " +
                                  short_repr(a.value) + " (" + text_of_error(e) + ")" +
                                  (a.value.is_none() ? "; {} takes every default" : "");
      py::raise_from(e, PyExc_AttributeError, message.c_str());
      throw py::error_already_set();
    }
  }
}

void warn_about_unused_keys(const Call& call) {
  check_keys(call.options, "options", kOptionKeys, "setting", kSettingKeys);
  check_keys(call.setting, "setting", kSettingKeys, "options", kOptionKeys);
}

bool has_seed(const Call& call) { return contains(call.setting, py::str("seed")); }
py::object seed(const Call& call) { return call.setting[py::str("seed")]; }

py::object minmax(const Call& call) { return get(call.setting, "minmax", py::bool_(true)); }
py::object device_sel(const Call& call) { return get(call.setting, "deviceSel", py::str("gpu")); }
py::object device_sel_no_default(const Call& call) { return call.setting.attr("get")("deviceSel"); }
py::object figflag(const Call& call) { return get(call.setting, "figflag", py::str("off")); }

std::vector<std::string> option_keys() { return {std::begin(kOptionKeys), std::end(kOptionKeys)}; }
std::vector<std::string> number_keys() {
  return {"MiniBatchSize",       "InitialLearnRate",    "MaxEpochs",
          "ValidationFrequency", "LearnRateDropPeriod", "LearnRateDropFactor"};
}
std::vector<std::string> setting_keys() {
  return {std::begin(kSettingKeys), std::end(kSettingKeys)};
}

py::object mini_batch_size(const Call& call) {
  return get(call.options, "MiniBatchSize", py::int_(128));
}
py::object initial_learn_rate(const Call& call) {
  return get(call.options, "InitialLearnRate", py::float_(0.005));
}
py::object max_epochs(const Call& call) { return get(call.options, "MaxEpochs", py::int_(30)); }
py::object validation_frequency(const Call& call) {
  return get(call.options, "ValidationFrequency", py::int_(50));
}
py::object learn_rate_drop_period(const Call& call) {
  return get(call.options, "LearnRateDropPeriod", py::int_(10));
}
py::object learn_rate_drop_factor(const Call& call) {
  return get(call.options, "LearnRateDropFactor", py::float_(0.95));
}

}  // namespace qm::options
