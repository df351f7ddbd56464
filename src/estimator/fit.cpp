// fit and predict: the estimator's parameters and data read as scikit-learn
// reads them, then one call of the module's own FunRegCNNs, as a user's
// script would make it.
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/host.hpp"
#include "estimator/internal.hpp"

namespace qm::estimator {
namespace {

// scikit-learn's validation of estimators' data, public from 1.6 on (the
// call itself takes scikit-learn from 1.2).
py::module_ validation() {
  py::module_ v = py::module_::import("sklearn.utils.validation");
  if (!py::hasattr(v, "validate_data")) {
    raise(PyExc_ImportError,
          "CNNRegressor needs scikit-learn 1.6 or newer (sklearn.utils.validation.validate_data); "
          "this is scikit-learn " +
              text(py::module_::import("sklearn").attr("__version__")));
  }
  return v;
}

// A real number above 0 and below 1; TypeError for what is not a number, as
// scikit-learn's parameter checks raise.
void check_fraction(py::handle fraction) {
  const std::string message =
      "validation_fraction must be a number above 0 and below 1: got " + short_repr(fraction);
  py::object real = py::module_::import("numbers").attr("Real");
  if (!py::isinstance(fraction, real) || PyBool_Check(fraction.ptr())) {
    raise(PyExc_TypeError, message);
  }
  // NaN is neither above 0 nor below 1.
  if (!greater(fraction, py::int_(0)) || less_equal(py::int_(1), fraction)) {
    raise(PyExc_ValueError, message);
  }
}

// The shape of one sample, (C, H, W), of validated samples X: X's own for
// (n, C, H, W), sample_shape (or (1, 1, features)) for (n, features).
py::tuple shape_of_samples(py::handle self, py::handle X) {
  py::object tuple = builtins().attr("tuple");
  py::tuple shape = tuple(X.attr("shape"));
  py::object given = self.attr("sample_shape");
  if (shape.size() == 4) {
    py::tuple own = tuple(tail(shape, 1));
    if (!given.is_none() &&
        !equals(nothing_on_exception([&] { return tuple(given); }).value_or(py::object(py::none())),
                own)) {
      raise(PyExc_ValueError,
            "sample_shape " + short_repr(given) + " is not the shape of X's samples, " + text(own));
    }
    return own;
  }
  if (shape.size() != 2) {
    raise(PyExc_ValueError,
          "X must be samples of shape (n, C, H, W), or (n, C*H*W) with sample_shape (C, H, W): "
          "got shape " +
              text(shape));
  }
  py::object features = shape[1];
  if (given.is_none()) return py::make_tuple(1, 1, features);
  const std::string message =
      "sample_shape must be three whole numbers (C, H, W) of 1 or more whose product is the " +
      text(features) + " features of X's samples: got " + short_repr(given);
  auto whole = nothing_on_exception([&] {
    py::list out;
    for (py::handle d : given) {
      if (PyBool_Check(d.ptr())) return py::list();
      out.append(as_index(d));
    }
    return out;
  });
  if (!whole || whole->size() != 3) raise(PyExc_ValueError, message);
  py::object product = py::int_(1);
  for (py::handle d : *whole) {
    if (!greater(d, py::int_(0))) raise(PyExc_ValueError, message);
    product = product * d;
  }
  if (not_equals(product, features)) raise(PyExc_ValueError, message);
  return tuple(*whole);
}

// What fit gives the call where the estimator's options and setting hold
// nothing else: a batch size for small data, and a seed so that fits repeat
// bit for bit (scikit-learn's checks refit and compare).
py::dict default_options() { return py::dict("MiniBatchSize"_a = 32); }
py::dict default_setting() { return py::dict("seed"_a = 42); }

bool is_mapping(py::handle v) {
  return py::isinstance(v, py::module_::import("collections.abc").attr("Mapping"));
}

// `defaults`, then each key of `given` over them; None is the defaults alone.
// A value that is not a mapping goes to the call as it is, to be refused there.
py::object merged(py::handle given, py::dict defaults) {
  if (given.is_none()) return defaults;
  if (!is_mapping(given)) return py::reinterpret_borrow<py::object>(given);
  for (py::handle key : given) defaults[key] = given[key];
  return defaults;
}

// `keys` set on a mapping that merged made; any other value stays as it is.
void quiet(py::handle mapping, const py::dict& keys) {
  if (!py::isinstance<py::dict>(mapping)) return;
  for (auto [key, value] : keys) mapping[key] = value;
}

// None, or a whole number (an int or a NumPy integer, not a bool) that
// `fits`; TypeError for what is no whole number, ValueError for one that does not fit.
void check_whole_or_none(py::handle value, const char* name, const std::string& what,
                         bool (*fits)(py::handle)) {
  if (value.is_none()) return;
  const std::string message =
      std::string(name) + " must be None or " + what + ": got " + short_repr(value);
  if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr())) raise(PyExc_TypeError, message);
  if (!fits(as_index(value))) raise(PyExc_ValueError, message);
}

// torch's thread count within a scope: `threads` there (None: as it is), the
// caller's count back after, however the scope ends.
class TorchThreads {
 public:
  TorchThreads(py::handle torch, py::handle threads) {
    if (threads.is_none()) return;
    torch_ = py::reinterpret_borrow<py::object>(torch);
    before_ = torch_.attr("get_num_threads")();
    torch_.attr("set_num_threads")(threads);
  }
  ~TorchThreads() {
    if (!before_) return;
    try {
      torch_.attr("set_num_threads")(before_);
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("restoring torch's thread count after CNNRegressor");
    }
  }
  TorchThreads(const TorchThreads&) = delete;
  TorchThreads& operator=(const TorchThreads&) = delete;

 private:
  py::object torch_, before_;
};

// The estimator's threads, checked before any work, in force for the scope.
TorchThreads threads_of(py::handle self) {
  py::object threads = self.attr("threads");
  check_whole_or_none(threads, "threads", "a whole number of 1 or more",
                      [](py::handle n) { return less_equal(py::int_(1), n); });
  return TorchThreads(py::module_::import("qmCNNreg").attr("torch"), threads);
}

// A tensor that requires grad, detached as the call detaches one: NumPy
// cannot read it otherwise.
py::object detached(py::handle v) {
  py::object torch = py::module_::import("qmCNNreg").attr("torch");
  if (py::isinstance(v, torch.attr("Tensor")) && truth(v.attr("requires_grad"))) {
    return v.attr("detach")();
  }
  return py::reinterpret_borrow<py::object>(v);
}

// setting as fit gives it to the call: over the estimator's defaults, with
// random_state (scikit-learn's name for the seed) as its seed where it is
// given. A different setting['seed'] beside it is refused with `refuse`
// (fit), and kept otherwise (get_params, which checks nothing).
py::object call_setting(py::handle self, bool refuse) {
  py::object given = self.attr("setting");
  py::object setting = merged(given, default_setting());
  py::object random_state = self.attr("random_state");
  if (refuse) {
    check_whole_or_none(random_state, "random_state", "a whole number",
                        [](py::handle) { return true; });
  }
  if (random_state.is_none() || !py::isinstance<py::dict>(setting)) return setting;
  if (is_mapping(given) && contains(given, py::str("seed"))) {
    py::object seed = given[py::str("seed")];
    if (!refuse || equals(seed, random_state)) return setting;
    raise(PyExc_ValueError, "random_state " + short_repr(random_state) + " and setting['seed'] " +
                                short_repr(seed) + " are two seeds: give one of them");
  }
  setting[py::str("seed")] = random_state;
  return setting;
}

// The fit itself; `fit` keeps the estimator as it was when this fails.
void fit_or_throw(py::handle self, py::handle X, py::handle y) {
  py::module_ module = py::module_::import("qmCNNreg");
  // The estimator's own parameters, then the data, before any work; the
  // call then checks the rest before any of its own.
  const bool verbose = truth(self.attr("verbose"));
  py::object fraction = self.attr("validation_fraction");
  check_fraction(fraction);
  py::object options = merged(self.attr("options"), default_options());
  py::object setting = call_setting(self, true);
  const TorchThreads threads = threads_of(self);
  py::tuple data = validation().attr("validate_data")(
      self, detached(X), detached(y), "accept_sparse"_a = false, "allow_nd"_a = true,
      "multi_output"_a = true, "y_numeric"_a = true, "ensure_min_samples"_a = 2);
  py::object samples = data[0];
  py::object targets = data[1];
  py::tuple sample_shape = shape_of_samples(self, samples);
  py::object n = length(samples);
  py::object dataX = samples.attr("reshape")(py::make_tuple(n) + sample_shape);

  // The last ceil(n * fraction) samples are the call's validation set, and
  // there is no test set (a test ratio of 0). Exact fractions cut exactly
  // those counts.
  py::object held = py::module_::import("math").attr("ceil")(n * fraction);
  py::object Fraction = py::module_::import("fractions").attr("Fraction");
  py::list divideR;
  divideR.append(Fraction(n - held, n));
  divideR.append(Fraction(held, n));
  divideR.append(py::int_(0));

  if (!verbose) {
    quiet(options, py::dict("Verbose"_a = false));
    quiet(setting, py::dict("figflag"_a = "off", "diagram"_a = "off"));
  }
  // The call treats a seed of 0 as none; random_state 0 is a seed all the
  // same, so the generators are seeded here as the call would seed them.
  py::object seed =
      py::isinstance<py::dict>(setting) ? setting.attr("get")("seed") : py::object(py::none());
  if (!self.attr("random_state").is_none() && !seed.is_none() && equals(seed, py::int_(0))) {
    module.attr("torch").attr("manual_seed")(0);
    module.attr("np").attr("random").attr("seed")(0);
  }
  py::object result;
  auto call = [&] {
    result = module.attr("FunRegCNNs")(dataX, targets, divideR, self.attr("cLayer"),
                                       self.attr("poolingLayer"), self.attr("fcLayer"), options,
                                       setting);
  };
  if (verbose) {
    call();
  } else {
    // The report too goes nowhere.
    py::object sink = py::module_::import("io").attr("StringIO")();
    with_statement(py::module_::import("contextlib").attr("redirect_stdout")(sink), call);
  }

  py::tuple target_shape = builtins().attr("tuple")(tail(targets.attr("shape"), 1));
  self.attr("model_") = result[py::int_(2)];
  self.attr("history_") = result[py::int_(3)];
  py::object features = py::int_(1);
  for (py::handle d : sample_shape) features = features * d;
  self.attr("n_features_in_") = features;
  self.attr("sample_shape_") = sample_shape;
  self.attr("target_shape_") = target_shape;
  self.attr("n_outputs_") = target_shape.empty() ? py::object(py::int_(1)) : target_shape[0];
  self.attr("divideR_") = divideR;
}

}  // namespace

py::object fit(py::handle self, py::handle X, py::handle y) {
  // A fit that fails leaves the estimator as it was: scikit-learn's
  // validate_data sets n_features_in_ (and feature_names_in_) before the
  // call can refuse.
  py::object state = self.attr("__dict__");
  py::dict before = state.attr("copy")();
  try {
    fit_or_throw(self, X, y);
  } catch (...) {
    state.attr("clear")();
    state.attr("update")(before);
    throw;
  }
  return py::reinterpret_borrow<py::object>(self);
}

void add_nested_params(py::handle self, py::dict& params) {
  const std::pair<const char*, py::object> mappings[] = {
      {"options", merged(self.attr("options"), default_options())},
      {"setting", call_setting(self, false)},
  };
  for (const auto& [name, mapping] : mappings) {
    if (!py::isinstance<py::dict>(mapping)) continue;
    for (auto [key, value] : py::reinterpret_borrow<py::dict>(mapping)) {
      if (py::isinstance<py::str>(key))
        params[py::str(std::string(name) + "__" + text(key))] = value;
    }
  }
}

py::object set_params(py::handle self, py::handle cls, const py::dict& params) {
  py::dict plain;
  std::vector<std::tuple<std::string, py::object, py::object>> nested;  // name, key, value
  for (auto [key, value] : params) {
    const std::string name = text(key);
    bool taken = false;
    for (const char* prefix : {"options", "setting"}) {
      const std::string head = std::string(prefix) + "__";
      if (name.rfind(head, 0) == 0 && name.size() > head.size()) {
        nested.emplace_back(prefix, py::str(name.substr(head.size())),
                            py::reinterpret_borrow<py::object>(value));
        taken = true;
      }
    }
    if (!taken) plain[key] = value;
  }
  builtins().attr("super")(cls, self).attr("set_params")(**plain);
  for (const auto& [name, key, value] : nested) {
    py::object current = self.attr(name.c_str());
    if (!current.is_none() && !is_mapping(current)) {
      raise(PyExc_ValueError, "set_params(" + name + "__" + text(key) + "=...) sets a key of " +
                                  name + ", which is not a mapping: got " + short_repr(current));
    }
    // A new dict: the one the caller gave stays as it was.
    py::dict updated = current.is_none() ? py::dict() : py::dict(builtins().attr("dict")(current));
    updated[key] = value;
    self.attr(name.c_str()) = updated;
  }
  return py::reinterpret_borrow<py::object>(self);
}

bool is_fitted(py::handle self) { return py::hasattr(self, "model_"); }

py::object predict(py::handle self, py::handle given) {
  py::object X = detached(given);
  py::module_ v = validation();
  v.attr("check_is_fitted")(self);
  py::object np = py::module_::import("qmCNNreg").attr("np");
  py::object samples;
  // X's own ndim where it has one: an array-like may not let NumPy's
  // functions ask it; else as NumPy reads it.
  py::object ndim = py::hasattr(X, "ndim") ? X.attr("ndim") : np.attr("asarray")(X).attr("ndim");
  if (equals(ndim, py::int_(2))) {
    // Flat samples, as at fit: scikit-learn's own check of their features.
    samples = v.attr("validate_data")(self, X, "reset"_a = false, "accept_sparse"_a = false);
    samples = samples.attr("reshape")(py::make_tuple(length(samples)) + self.attr("sample_shape_"));
  } else {
    // The network checks the shape of (n, C, H, W) samples.
    samples = v.attr("check_array")(X, "allow_nd"_a = true, "accept_sparse"_a = false);
  }
  py::object predictions;
  {
    const TorchThreads threads = threads_of(self);
    predictions = self.attr("model_").attr("predict")(samples);
  }
  // float64, as scikit-learn's regressors give: the same values, since
  // every float32 is one.
  return np
      .attr("reshape")(predictions, py::make_tuple(length(samples)) + self.attr("target_shape_"))
      .attr("astype")(np.attr("float64"));
}

py::dict expected_failed_checks() {
  // None today. Predictions are float32 arithmetic in batches, as the call
  // makes them, so a sample predicted alone may differ in its last bits from
  // the same sample in a batch; for the data of check_methods_subset_invariance,
  // at its random_state, they do not (at 1 to 8 torch threads).
  return py::dict();
}

}  // namespace qm::estimator
