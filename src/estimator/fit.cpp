// fit and predict: the estimator's parameters and data read as scikit-learn
// reads them, then one call of the module's own FunRegCNNs, as a user's
// script would make it.
#include <string>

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

// A mapping the caller gave, as a dict of its own with `quiet` set on it; a
// value that is not a mapping goes to the call as it is, to be refused there.
py::object with_keys(py::handle given, const py::dict& quiet) {
  py::object mapping = py::module_::import("collections.abc").attr("Mapping");
  if (!py::isinstance(given, mapping)) return py::reinterpret_borrow<py::object>(given);
  py::dict own = builtins().attr("dict")(given);
  for (auto [key, value] : quiet) own[key] = value;
  return own;
}

}  // namespace

py::object fit(py::handle self, py::handle X, py::handle y) {
  py::module_ module = py::module_::import("qmCNNreg");
  // The estimator's own parameters, then the data, before any work; the
  // call then checks the rest before any of its own.
  const bool verbose = truth(self.attr("verbose"));
  py::object fraction = self.attr("validation_fraction");
  check_fraction(fraction);
  py::tuple data = validation().attr("validate_data")(
      self, X, y, "accept_sparse"_a = false, "allow_nd"_a = true, "multi_output"_a = true,
      "y_numeric"_a = true, "ensure_min_samples"_a = 2);
  py::object samples = data[0];
  py::object targets = data[1];
  py::tuple sample_shape = shape_of_samples(self, samples);
  py::object n = length(samples);
  py::object dataX = samples.attr("reshape")(py::make_tuple(n) + sample_shape);

  // The last ceil(n * fraction) samples are held out: the call's third set.
  // Exact fractions cut exactly those counts.
  py::object held = py::module_::import("math").attr("ceil")(n * fraction);
  py::object Fraction = py::module_::import("fractions").attr("Fraction");
  py::list divideR;
  divideR.append(Fraction(n - held, n));
  divideR.append(py::int_(0));
  divideR.append(Fraction(held, n));

  py::object options = self.attr("options");
  py::object setting = self.attr("setting");
  if (options.is_none()) options = py::dict("MiniBatchSize"_a = 32);
  if (setting.is_none()) setting = py::dict("seed"_a = 42);
  if (!verbose) {
    options = with_keys(options, py::dict("Verbose"_a = false));
    setting = with_keys(setting, py::dict("figflag"_a = "off", "diagram"_a = "off"));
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
  return py::reinterpret_borrow<py::object>(self);
}

bool is_fitted(py::handle self) { return py::hasattr(self, "model_"); }

py::object predict(py::handle self, py::handle X) {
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
  py::object predictions = self.attr("model_").attr("predict")(samples);
  // float64, as scikit-learn's regressors give: the same values, since
  // every float32 is one.
  return np
      .attr("reshape")(predictions, py::make_tuple(length(samples)) + self.attr("target_shape_"))
      .attr("astype")(np.attr("float64"));
}

py::dict expected_failed_checks() {
  py::dict checks;
  checks["check_methods_subset_invariance"] =
      "predictions are float32 arithmetic in batches, as the call makes them (so that the "
      "call's own samples give foreData's bits); torch's kernels take other paths for one "
      "sample than for a batch of them, and a value may differ in its last bits";
  return checks;
}

}  // namespace qm::estimator
