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

// Plain text without a signature line: register_class assigns it to __doc__ once the class exists,
// while the parameters and their defaults are shown by __init__'s own signature.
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
whole sample) is the call's validation set, so that ValidationPatience and
OutputNetwork 'best-validation-loss' work; the first part trains. No test
set is cut: the caller's own cross-validation is the test.

options and setting go to the call over the estimator's defaults, key by
key: {'MiniBatchSize': 32} and {'seed': 42}, so that fits repeat bit for
bit. options__KEY and setting__KEY are parameters of their own (set_params,
GridSearchCV). random_state is the seed by scikit-learn's name. threads:
torch's thread count for fit and predict, the caller's count back after
(None: as it is). With verbose false (the default) the call prints nothing
and draws nothing: options 'Verbose' false, settings 'figflag' and
'diagram' 'off', its report sent nowhere. A fit that fails leaves the
estimator as it was.

Fitted attributes: model_ (the network), history_ (the call's info, its
losses), n_features_in_ (C*H*W), sample_shape_ (C, H, W), target_shape_
(() or (k,)), n_outputs_, divideR_ (the call's divideR).)";

constexpr const char* kInitDoc = "Keeps each argument, as given, under its own name.";

// __init__'s parameters and their defaults, written once: the signature that
// inspect and scikit-learn read is made from this table. The default tables
// fit any sample: 3x3 convolutions with a padding of 1 and no pooling keep a
// sample's height and width, 1 x features included.
struct Parameter {
  // Serves both as the keyword in the signature and as the attribute that init_impl sets, so the
  // two cannot drift apart.
  const char* name;
  // A function rather than a stored object: no Python object is made while the library's static
  // data is initialised, only when a default is needed.
  py::object (*make_default)();
};
// The order matters: it is the order of the signature's parameters, and init_impl pairs argument i
// with entry i.
const Parameter kParameters[] = {
    {"cLayer",
     [] {
       // A row is kernel height, kernel width, filters, stride, padding. A height H becomes (H +
       // 2*1 - 3)/1 + 1 = H, so even H = 1 stays 1. The second row takes the first row's 16
       // filters as its input channels.
       return py::object(
           py::make_tuple(py::make_tuple(3, 3, 16, 1, 1), py::make_tuple(3, 3, 32, 1, 1)));
     }},
    {"poolingLayer",
     [] {
       // One row for each row of cLayer: the network's constructor reads poolingLayer[i] for every
       // convolution i, so a longer cLayer needs a longer table here too.
       return py::object(
           py::make_tuple(py::make_tuple("none", 0, 0, 0, 0), py::make_tuple("none", 0, 0, 0, 0)));
     }},
    {"fcLayer", [] { return py::object(py::make_tuple(64, 32)); }},
    {"options", [] { return py::object(py::none()); }},
    {"setting", [] { return py::object(py::none()); }},
    {"validation_fraction", [] { return py::object(py::float_(0.1)); }},
    {"sample_shape", [] { return py::object(py::none()); }},
    {"verbose", [] { return py::object(py::bool_(false)); }},
    {"threads", [] { return py::object(py::none()); }},
    {"random_state", [] { return py::object(py::none()); }},
};

// "__init__($self, cLayer=((3, 3, 16, 1, 1), ...), ...)", from kParameters;
// made once and kept for the process, as the method's definition points into it.
const char* init_signature() {
  // Built on the first call, since repr needs a running interpreter. The string is never changed
  // afterwards, so the pointer from c_str() stays valid.
  static const std::string signature = [] {
    std::string out = "__init__($self";
    for (const Parameter& p : kParameters) {
      // Adds pieces such as ", fcLayer=(64, 32)" and ", verbose=False".
      out += std::string(", ") + p.name + "=" + text(py::repr(p.make_default()));
    }
    return out + ")";
  }();
  return signature.c_str();
}

// Stores without checking: values are checked by fit, so a bad one raises there and not here. A
// null slot is an argument left out and gets its default; an explicit None is not null and is
// stored as None.
py::object init_impl(py::handle self, py::handle, const Arguments& a) {
  for (size_t i = 0; i < a.size(); ++i) {
    // The very object given is kept, not a copy or a converted value: scikit-learn's clone
    // compares identities and refuses an estimator whose constructor changed a parameter.
    self.attr(kParameters[i].name) =
        a[i] ? py::reinterpret_borrow<py::object>(a[i]) : kParameters[i].make_default();
  }
  return py::none();
}
// Its signature is set from kParameters when the class is made, before the
// method table that reads it.
Method kInit{nullptr, kInitDoc, init_impl};

constexpr const char* kGetParamsDoc =
    R"(The parameters by name, as scikit-learn's estimators give them; with
deep true also options__KEY and setting__KEY for each key of the options
and setting that fit gives the call (the estimator's defaults, then the
given keys).)";
// super gets the defining class, not the type of self; with the latter, a subclass's call would
// come back to this method without end.
py::object get_params_impl(py::handle self, py::handle cls, const Arguments& a) {
  py::object deep = a[0] ? py::reinterpret_borrow<py::object>(a[0]) : py::object(py::bool_(true));
  py::dict params = builtins().attr("super")(cls, self).attr("get_params")("deep"_a = deep);
  // With options and setting both None this adds options__MiniBatchSize = 32 and setting__seed =
  // 42, or random_state as the seed where one is given.
  if (truth(deep)) add_nested_params(self, params);
  return params;
}
constexpr Method kGetParams{"get_params($self, deep=True)", kGetParamsDoc, get_params_impl};

constexpr const char* kSetParamsDoc =
    R"(Sets parameters by name, as scikit-learn's estimators take them, and
returns the estimator. options__KEY=value and setting__KEY=value set one key
of options or setting, in a new dict (the one given stays as it was).)";
constexpr const char* kSetParamsSignature = "set_params($self, **params)";

// METH_METHOD: the defining class, for super(); keywords only.
PyObject* set_params_entry(PyObject* self, PyTypeObject* cls, PyObject* const* args, size_t nargsf,
                           PyObject* kwnames) {
  QM_BEGIN
  if (PyVectorcall_NARGS(nargsf) != 0) {
    // This also keeps the loop below right: keyword values follow the positional ones in args, so
    // args[k] belongs to kwnames[k] only when there are none.
    throw py::type_error("CNNRegressor.set_params() takes keyword arguments only");
  }
  py::dict params;
  // kwnames is null for a call without keywords; params then stays empty and the estimator is
  // returned unchanged.
  const Py_ssize_t n = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < n; ++k) {
    params[PyTuple_GET_ITEM(kwnames, k)] = py::handle(args[k]);
  }
  // release() passes the result's reference to the interpreter, which owns it from here.
  return set_params(self, reinterpret_cast<PyObject*>(cls), params).release().ptr();
  QM_END(nullptr)
}

constexpr const char* kFitDoc =
    R"(Trains the network: one call of FunRegCNNs on X and y. Returns self.)";
py::object fit_impl(py::handle self, py::handle, const Arguments& a) {
  return fit(self, a[0], a[1]);
}
constexpr Method kFit{"fit($self, X, y)", kFitDoc, fit_impl};

constexpr const char* kPredictDoc =
    R"(Predictions for X in the units of y: model_.predict, shaped as the
targets fit was given ((n,) for one target, (n, k) for k).)";
py::object predict_impl(py::handle self, py::handle, const Arguments& a) {
  return predict(self, a[0]);
}
constexpr Method kPredict{"predict($self, X)", kPredictDoc, predict_impl};

// The test is whether model_ exists. As fit restores the attributes when it fails, a failed first
// fit still reads as not fitted, and a failed refit keeps the earlier network and reads as fitted.
py::object is_fitted_impl(py::handle self, py::handle, const Arguments&) {
  return py::bool_(is_fitted(self));
}
constexpr Method kIsFitted{"__sklearn_is_fitted__($self)", "Whether fit has kept a network.",
                           is_fitted_impl};

constexpr const char* kTagsDoc = "scikit-learn's tags: several targets are taken.";
// Starts from the tags of the base classes and changes one, in agreement with the
// multi_output=True that fit passes to validate_data.
py::object tags_impl(py::handle self, py::handle cls, const Arguments&) {
  py::object tags = builtins().attr("super")(cls, self).attr("__sklearn_tags__")();
  tags.attr("target_tags").attr("multi_output") = true;
  return tags;
}
constexpr Method kTags{"__sklearn_tags__($self)", kTagsDoc, tags_impl};

constexpr const char* kExpectedDoc =
    R"(The checks of scikit-learn's estimator suite that cannot apply to a
CNN on image samples, {check name: reason}, for check_estimator's and
parametrize_with_checks' expected_failed_checks.)";
// A class method, so the first argument is the class, which is not used. Each call makes a new
// dict, so a caller may change its own.
PyObject* expected_failed_checks_entry(PyObject*, PyObject*) {
  QM_BEGIN
  return expected_failed_checks().release().ptr();
  QM_END(nullptr)
}

}  // namespace

void register_class(py::module_ module) {
  // Imported at registration because the bases must exist before the class; if the import fails,
  // its exception leaves here and no class is set on the module.
  const py::module_ base = py::module_::import("sklearn.base");
  kInit.signature = init_signature();
  // Static because the descriptor made from a definition keeps a pointer to it and does not copy
  // it. METH_METHOD is what hands set_params_entry its defining class.
  static PyMethodDef set_params_definition[] = {
      {"set_params", as_cfunction(set_params_entry), METH_METHOD | METH_FASTCALL | METH_KEYWORDS,
       doc_with_signature(kSetParamsSignature, kSetParamsDoc)}};
  // The mixin comes before BaseEstimator, as scikit-learn requires, so that its methods are found
  // first and its super calls reach BaseEstimator.
  py::object cls = model::make_class_of_bases(
      "CNNRegressor", py::make_tuple(base.attr("RegressorMixin"), base.attr("BaseEstimator")),
      {method_table<kInit, kFit, kPredict, kIsFitted, kTags, kGetParams>(), set_params_definition});
  cls.attr("__doc__") = kClassDoc;
  static PyMethodDef expected = {"expected_failed_checks",
                                 as_cfunction(expected_failed_checks_entry),
                                 METH_NOARGS | METH_CLASS, kExpectedDoc};
  // Added by hand, since the method tables become descriptors for instances, while this one must
  // be callable on the class itself. The definition is static for the same reason as set_params's.
  cls.attr("expected_failed_checks") =
      checked(PyDescr_NewClassMethod, reinterpret_cast<PyTypeObject*>(cls.ptr()), &expected);
  // Set last, so the module never exposes a class that still lacks its docstring or class method.
  module.attr("CNNRegressor") = cls;
}

}  // namespace qm::estimator
