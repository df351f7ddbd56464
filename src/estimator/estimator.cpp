// The class CNNRegressor as the interpreter sees it: its signature, its
// docstrings and its methods; the work is in fit.cpp.
#include "estimator/estimator.hpp"

#include <string>

#include "core/host.hpp"
#include "core/methods.hpp"
#include "estimator/internal.hpp"
#include "model/classes.hpp"

namespace qm::estimator {
namespace {

constexpr const char* kClassDoc =
    R"(FunRegCNNs as a scikit-learn regressor.

fit(X, y) runs one call of qmCNNreg.FunRegCNNs on X and y with this
estimator's tables, options and setting, and keeps the network it returns
(model_); predict(X) is that network's predict; score(X, y) is R².

X holds samples of shape (n, C, H, W), or (n, C*H*W) as a Pipeline's
transformers hand them on, read as samples of sample_shape (C, H, W); with
sample_shape None a two-dimensional X is read as (n, 1, 1, features). y
holds one target a sample, (n,), or k, (n, k).

The last validation_fraction of the samples given to fit (rounded up to a
whole sample) is held out of training: the call's third set, predicted
and scored there; the first part trains. No other set is cut: the caller's
own cross-validation is the test.

With verbose false (the default) the call prints nothing and draws
nothing: options 'Verbose' false, settings 'figflag' and 'diagram' 'off',
its report sent nowhere. With verbose true, options and setting go to the
call as they are, with its output. options None stands for
{'MiniBatchSize': 32}; setting None for {'seed': 42}, so that fits repeat
bit for bit.

Fitted attributes: model_ (the network), history_ (the call's info, its
losses), n_features_in_ (C*H*W), sample_shape_ (C, H, W), target_shape_
(() or (k,)), n_outputs_, divideR_ (the call's divideR).)";

constexpr const char* kInitDoc = "Keeps each argument, as given, under its own name.";
// The defaults fit any sample: 3x3 convolutions with a padding of 1 and no
// pooling keep a sample's height and width, 1 x features included.
constexpr const char* kInitSignature =
    "__init__($self, cLayer=((3, 3, 16, 1, 1), (3, 3, 32, 1, 1)), "
    "poolingLayer=(('none', 0, 0, 0, 0), ('none', 0, 0, 0, 0)), fcLayer=(64, 32), options=None, "
    "setting=None, validation_fraction=0.1, sample_shape=None, verbose=False)";

// The defaults of kInitSignature, in its order.
py::object default_of(size_t parameter) {
  // The index counts the parameters without self, so the cases follow the order of kInitSignature:
  // a parameter added or moved there shifts them. Its text only shows the defaults; the values
  // made here are the ones init_impl stores.
  switch (parameter) {
    case 0:
      return py::make_tuple(py::make_tuple(3, 3, 16, 1, 1), py::make_tuple(3, 3, 32, 1, 1));
    case 1:
      return py::make_tuple(py::make_tuple("none", 0, 0, 0, 0), py::make_tuple("none", 0, 0, 0, 0));
    case 2:
      return py::make_tuple(64, 32);
    case 5:
      return py::float_(0.1);
    case 7:
      return py::bool_(false);
    // Parameters 3, 4 and 6: options, setting and sample_shape. They stay None on the instance,
    // and fit replaces them only in its own locals, so the stored parameters never change.
    default:
      return py::none();
  }
}

// Checks nothing and converts nothing: scikit-learn's get_params and clone rely on finding each
// argument unchanged under its own name. A bad value, such as a validation_fraction of 1.5, is
// therefore refused by fit, not here.
py::object init_impl(py::handle self, py::handle, const Arguments& a) {
  const Signature& sig = parsed(kInitSignature);
  for (size_t i = 0; i < a.size(); ++i) {
    // A null entry is an argument the caller left out. An explicit None is not null and is kept:
    // fcLayer=None stores None, not (64, 32).
    self.attr(sig.parameters[i].c_str()) =
        a[i] ? py::reinterpret_borrow<py::object>(a[i]) : default_of(i);
  }
  return py::none();
}
constexpr Method kInit{kInitSignature, kInitDoc, init_impl};

constexpr const char* kFitDoc =
    R"(Trains the network: one call of FunRegCNNs on X and y. Returns self.)";
py::object fit_impl(py::handle self, py::handle, const Arguments& a) {
  return fit(self, a[0], a[1]);
}
constexpr Method kFit{"fit($self, X, y)", kFitDoc, fit_impl};

constexpr const char* kPredictDoc =
    R"(Predictions for X in the units of y: model_.predict, shaped as the
targets fit was given ((n,) for one target, (n, k) for k).)";
// On an estimator without model_, check_is_fitted raises before X is read.
py::object predict_impl(py::handle self, py::handle, const Arguments& a) {
  return predict(self, a[0]);
}
constexpr Method kPredict{"predict($self, X)", kPredictDoc, predict_impl};

// fit sets model_ only after its training call has returned, so a first fit that fails leaves this
// false, and a failed refit leaves it true with the earlier network.
py::object is_fitted_impl(py::handle self, py::handle, const Arguments&) {
  return py::bool_(is_fitted(self));
}
constexpr Method kIsFitted{"__sklearn_is_fitted__($self)", "Whether fit has kept a network.",
                           is_fitted_impl};

constexpr const char* kTagsDoc = "scikit-learn's tags: several targets are taken.";
py::object tags_impl(py::handle self, py::handle cls, const Arguments&) {
  // cls is the class that defines this method, not type(self). With the latter, an instance of a
  // subclass would find this same method again through super and recurse without end.
  py::object tags = builtins().attr("super")(cls, self).attr("__sklearn_tags__")();
  tags.attr("target_tags").attr("multi_output") = true;
  return tags;
}
constexpr Method kTags{"__sklearn_tags__($self)", kTagsDoc, tags_impl};

constexpr const char* kExpectedDoc =
    R"(The checks of scikit-learn's estimator suite that cannot apply to a
CNN on image samples, {check name: reason}, for check_estimator's and
parametrize_with_checks' expected_failed_checks.)";
// METH_CLASS lets the class itself be asked, without an instance. release() hands the dict's
// reference to the interpreter, which then owns it.
PyObject* expected_failed_checks_entry(PyObject*, PyObject*) {
  QM_BEGIN
  return expected_failed_checks().release().ptr();
  // A null result tells the interpreter that an exception was raised.
  QM_END(nullptr)
}

}  // namespace

void register_class(py::module_ module) {
  const py::module_ base = py::module_::import("sklearn.base");
  // RegressorMixin comes first so that its methods take precedence and its __sklearn_tags__ can
  // reach BaseEstimator's through super. score is inherited from it, as the table has none.
  py::object cls = model::make_class_of_bases(
      "CNNRegressor", py::make_tuple(base.attr("RegressorMixin"), base.attr("BaseEstimator")),
      {method_table<kInit, kFit, kPredict, kIsFitted, kTags>()});
  cls.attr("__doc__") = kClassDoc;
  // Static because the descriptor keeps a pointer to this entry for as long as the class lives.
  static PyMethodDef expected = {"expected_failed_checks",
                                 as_cfunction(expected_failed_checks_entry),
                                 METH_NOARGS | METH_CLASS, kExpectedDoc};
  // Added apart from the method table, whose entries make_class_of_bases turns into instance
  // methods.
  cls.attr("expected_failed_checks") =
      checked(PyDescr_NewClassMethod, reinterpret_cast<PyTypeObject*>(cls.ptr()), &expected);
  module.attr("CNNRegressor") = cls;
}

}  // namespace qm::estimator
