"""CNNRegressor: scikit-learn's estimator checks, and each fit being one
FunRegCNNs call, bit for bit, under scikit-learn's tools."""

import inspect
import pickle
from fractions import Fraction

import joblib
from joblib.externals.loky import get_reusable_executor
import numpy as np
import pytest
import torch
from conftest import make_data, record
from sklearn.base import clone
from sklearn.datasets import load_digits
from sklearn.exceptions import NotFittedError
from sklearn.model_selection import GridSearchCV, KFold, cross_val_score, cross_validate
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.utils.estimator_checks import (
    check_estimator,
    estimator_checks_generator,
    parametrize_with_checks,
)

import qmCNNreg
from qmCNNreg import CNNRegressor

SMALL = dict(cLayer=[[3, 3, 2, 1, 1]], poolingLayer=[["none"]], fcLayer=[])
FEW_EPOCHS = {"MaxEpochs": 3, "MiniBatchSize": 8}


def same_network(a, b):
    sa, sb = a.state_dict(), b.state_dict()
    return list(sa) == list(sb) and all(torch.equal(sa[k], sb[k]) for k in sa)


# Every listed check must fail (strict): nothing is listed that passes.
@parametrize_with_checks([CNNRegressor()], expected_failed_checks=lambda e:
                         e.expected_failed_checks(), xfail_strict=True)
def test_sklearn_checks(estimator, check):
    check(estimator)


def test_check_estimator_with_the_expected_failures():
    expected = CNNRegressor.expected_failed_checks()
    names = {getattr(c, "func", c).__name__
             for _, c in estimator_checks_generator(CNNRegressor(), mark=None)}
    assert len(expected) <= 10 and set(expected) <= names
    assert all(isinstance(reason, str) and reason for reason in expected.values())
    check_estimator(CNNRegressor(), expected_failed_checks=expected)


def test_parameters_are_kept_as_given():
    options, table = {"MaxEpochs": 2}, [[3, 3, 2, 1, 1]]
    est = CNNRegressor(cLayer=table, options=options, verbose=1)
    names = [p for p in inspect.signature(CNNRegressor).parameters]
    assert names == ["cLayer", "poolingLayer", "fcLayer", "options", "setting",
                     "validation_fraction", "sample_shape", "verbose", "threads", "random_state"]
    # __init__ stores each argument, itself, and nothing else.
    assert vars(est) == est.get_params(deep=False) and est.cLayer is table
    assert est.options is options
    assert repr(est) == "CNNRegressor(cLayer=[[3, 3, 2, 1, 1]], options={'MaxEpochs': 2}, verbose=1)"
    assert est.set_params(validation_fraction=0.25) is est and est.validation_fraction == 0.25
    with pytest.raises(NotFittedError):
        est.predict(np.zeros((2, 16)))


CASES = {
    # name: (X, y, estimator's parameters)
    "C channels and k targets, (n, C, H, W)": (*make_data(n=30, c=2, k=3), {}),
    "flat samples with sample_shape": (make_data(n=30)[0].reshape(30, 16), make_data(n=30)[1],
                                       {"sample_shape": (1, 4, 4)}),
    "flat samples read as (n, 1, 1, features)": (make_data(n=30)[0].reshape(30, 16),
                                                 make_data(n=30)[1], {}),
    "one target as a column, minmax off": (*make_data(n=30, column=True),
                                           {"setting": {"seed": 3, "minmax": False}}),
}


@pytest.mark.parametrize("X, y, params", CASES.values(), ids=CASES.keys())
def test_fit_is_the_lone_call_and_predict_the_networks(X, y, params, capsys, monkeypatch):
    est = CNNRegressor(**SMALL, options=FEW_EPOCHS, **params)
    calls = record(monkeypatch, qmCNNreg, "FunRegCNNs")
    assert est.fit(X, y) is est
    assert capsys.readouterr().out == "" and len(calls) == 1

    shape = params.get("sample_shape") or (X.shape[1:] if X.ndim == 4 else (1, 1, X.shape[1]))
    dataX = X.reshape(len(X), *shape)
    setting = params.get("setting", {"seed": 42})
    n_held = int(np.ceil(len(X) * 0.1))
    assert est.divideR_ == [1 - Fraction(n_held, len(X)), Fraction(n_held, len(X)), 0]
    # The plain call, with its report and the caller's own options and setting.
    foreData, _, model, info = qmCNNreg.FunRegCNNs(
        dataX, y, est.divideR_, SMALL["cLayer"], SMALL["poolingLayer"], SMALL["fcLayer"],
        FEW_EPOCHS, setting)
    assert "训练集评估指标:" in capsys.readouterr().out
    assert same_network(est.model_, model) and est.history_ == info

    assert est.n_features_in_ == np.prod(shape) and est.sample_shape_ == tuple(shape)
    assert est.target_shape_ == y.shape[1:] and est.n_outputs_ == (y.shape[1] if y.ndim == 2 else 1)
    predicted = est.predict(X)
    assert predicted.shape == y.shape and predicted.dtype == np.float64
    np.testing.assert_array_equal(predicted, model.predict(dataX).reshape(y.shape))
    # The held-out samples are the call's validation set, and there is no test set.
    assert len(foreData) == 0 and len(est.history_["val_losses"]) >= 1
    assert pickle.loads(pickle.dumps(est)).predict(X).tobytes() == predicted.tobytes()


def test_verbose_gives_the_calls_output(capsys):
    X, y = make_data(n=30)
    CNNRegressor(**SMALL, options={"MaxEpochs": 2}, setting={"seed": 1}, verbose=True).fit(X, y)
    out = capsys.readouterr().out
    assert "Epoch [2/2]" in out and "Initial Validation" in out and "训练集评估指标:" in out
    assert "测试集评估指标:" not in out


REFUSED = {
    # name: (parameters, error type, message)
    "share of 0": ({"validation_fraction": 0}, ValueError,
                   "validation_fraction must be a number above 0 and below 1: got 0"),
    "share of 1": ({"validation_fraction": 1.0}, ValueError, "got 1.0"),
    "share as text": ({"validation_fraction": "0.1"}, TypeError, "got '0.1'"),
    "share NaN": ({"validation_fraction": float("nan")}, ValueError, "got nan"),
    "sample_shape of other features": ({"sample_shape": (1, 4, 5)}, ValueError,
                                       "whose product is the 16 features of X's samples: got "
                                       "(1, 4, 5)"),
    "sample_shape not three numbers": ({"sample_shape": (16,)}, ValueError, "got (16,)"),
    # The call's own refusals, in its words.
    "pool type typo": ({"poolingLayer": [["maxpooling2dLayer", 2, 2, 2, 0]]}, ValueError,
                       "'maxpooling2dLayer' is not one of"),
    "unknown solver": ({"options": {"solverName": "lbfgs"}}, ValueError, "solverName"),
    "held out nothing left to train": ({"validation_fraction": 0.99}, ValueError,
                                       "leaves the training set empty"),
}


@pytest.mark.parametrize("params, error, message", REFUSED.values(), ids=REFUSED.keys())
def test_bad_parameters_are_refused_at_fit(params, error, message, monkeypatch):
    X, y = make_data(n=10)
    est = CNNRegressor(**{**SMALL, "options": FEW_EPOCHS, **params})
    # Nothing refused at construction; at fit, before any training.
    steps = record(monkeypatch, qmCNNreg.torch.Tensor, "backward")
    with pytest.raises(error, match=None) as caught:
        est.fit(X.reshape(10, 16), y)
    assert message in str(caught.value)
    assert steps == [] and not hasattr(est, "model_")


def test_sample_shape_must_match_four_dimensional_samples():
    X, y = make_data(n=10)
    with pytest.raises(ValueError, match=r"sample_shape \(1, 2, 8\) is not the shape of X's "
                                         r"samples, \(1, 4, 4\)"):
        CNNRegressor(sample_shape=(1, 2, 8)).fit(X, y)


def test_an_older_scikit_learn_is_named(monkeypatch):
    import sklearn.utils.validation
    monkeypatch.delattr(sklearn.utils.validation, "validate_data")
    with pytest.raises(ImportError, match=r"^CNNRegressor needs scikit-learn 1.6 or newer"):
        CNNRegressor().fit(np.zeros((4, 3)), np.zeros(4))


def test_clone_and_cross_val_score_repeat():
    X, y = make_data(n=60)
    est = CNNRegressor(**SMALL, options=FEW_EPOCHS)
    first = cross_val_score(clone(est), X, y, cv=5)
    assert np.array_equal(first, cross_val_score(clone(est), X, y, cv=5))
    assert np.isfinite(first).all()


def test_grid_search_in_loky_workers_chooses_as_one_process():
    X, y = make_data(n=60)
    grid = {"options": [{"MaxEpochs": 1, "MiniBatchSize": 8}, {"MaxEpochs": 30, "MiniBatchSize": 8}],
            "fcLayer": [[], [8]]}
    est = CNNRegressor(**{**SMALL, "fcLayer": []})
    one = GridSearchCV(est, grid, cv=3, n_jobs=1).fit(X.reshape(60, 16), y)
    # Workers of two threads, as this process runs torch (conftest).
    try:
        with joblib.parallel_config(backend="loky", inner_max_num_threads=2):
            two = GridSearchCV(est, grid, cv=3, n_jobs=2).fit(X.reshape(60, 16), y)
    finally:
        # loky keeps its workers for the next search; none outlives this test.
        get_reusable_executor().shutdown(wait=True)
    assert two.best_params_ == one.best_params_
    # At the same thread count, the same bits.
    assert np.array_equal(two.cv_results_["mean_test_score"], one.cv_results_["mean_test_score"])


def test_digits_through_a_pipeline_quiet_and_each_fold_the_lone_call(capfd):
    digits = load_digits()
    X, y = digits.data, digits.target.astype(float)
    options = {"MaxEpochs": 4, "MiniBatchSize": 32}
    pipe = make_pipeline(StandardScaler(), CNNRegressor(options=options, sample_shape=(1, 8, 8)))
    folds = cross_validate(pipe, X, y, cv=5, return_estimator=True)
    assert capfd.readouterr().out == ""
    assert (folds["test_score"] > 0.5).all()
    for (train, _), fitted in zip(KFold(5).split(X), folds["estimator"]):
        samples = StandardScaler().fit_transform(X[train]).reshape(-1, 1, 8, 8)
        held = fitted[-1].divideR_
        _, _, model, _ = qmCNNreg.FunRegCNNs(
            samples, y[train], held, ((3, 3, 16, 1, 1), (3, 3, 32, 1, 1)),
            (("none", 0, 0, 0, 0), ("none", 0, 0, 0, 0)), (64, 32),
            {**options, "Verbose": False}, {"seed": 42, "diagram": "off"})
        assert same_network(fitted[-1].model_, model)


# ------------------------------------------------- parameters as scikit-learn users set them


def lone_calls(monkeypatch):
    """The FunRegCNNs calls of the fits that follow, each with the thread
    count torch ran it at."""
    calls, real = [], qmCNNreg.FunRegCNNs

    def wrapper(*args):
        calls.append((args, torch.get_num_threads()))
        return real(*args)

    monkeypatch.setattr(qmCNNreg, "FunRegCNNs", wrapper)
    return calls


@pytest.mark.parametrize("params, options, setting", [
    ({}, {"MiniBatchSize": 32}, {"seed": 42}),
    ({"options": {"MaxEpochs": 2}, "setting": {"minmax": False}},
     {"MiniBatchSize": 32, "MaxEpochs": 2}, {"seed": 42, "minmax": False}),
    ({"options": {"MiniBatchSize": 4}, "setting": {"seed": 0}}, {"MiniBatchSize": 4}, {"seed": 0}),
    ({"random_state": 7}, {"MiniBatchSize": 32}, {"seed": 7}),
    ({"random_state": np.int64(7), "setting": {"seed": 7}}, {"MiniBatchSize": 32}, {"seed": 7}),
], ids=["defaults", "merged key by key", "given over the defaults", "random_state",
        "random_state and the same seed"])
def test_options_and_setting_merge_over_the_defaults(params, options, setting, monkeypatch):
    X, y = make_data(n=20)
    given = {k: (dict(v) if isinstance(v, dict) else v) for k, v in params.items()}
    est = CNNRegressor(**SMALL, **params)
    calls = lone_calls(monkeypatch)
    est.fit(X, y)
    [(args, _)] = calls
    assert args[6] == {**options, "Verbose": False}
    assert args[7] == {**setting, "figflag": "off", "diagram": "off"}
    # The caller's dicts stay as they were, and so do the estimator's parameters.
    assert params == given and est.get_params(deep=False) == {**CNNRegressor().get_params(deep=False),
                                                             **SMALL, **params}
    # get_params(deep=True) shows what fit gives the call, key by key.
    deep = est.get_params(deep=True)
    assert {k[9:]: v for k, v in deep.items() if k.startswith("options__")} == options
    assert {k[9:]: v for k, v in deep.items() if k.startswith("setting__")} == setting


def test_nested_parameters_set_one_key_in_a_new_dict():
    options = {"MaxEpochs": 2}
    est = CNNRegressor(options=options)
    assert est.set_params(options__InitialLearnRate=0.01, setting__minmax=False) is est
    assert est.options == {"MaxEpochs": 2, "InitialLearnRate": 0.01} and options == {"MaxEpochs": 2}
    assert est.setting == {"minmax": False}
    # The plain parameter first, then its keys, whatever their order.
    est.set_params(options__MaxEpochs=5, options={"Shuffle": "never"})
    assert est.options == {"Shuffle": "never", "MaxEpochs": 5}
    # Through a Pipeline as through any step's parameters.
    pipe = make_pipeline(StandardScaler(), CNNRegressor())
    pipe.set_params(cnnregressor__options__MaxEpochs=3)
    assert pipe[-1].options == {"MaxEpochs": 3}
    assert pipe.get_params()["cnnregressor__options__MaxEpochs"] == 3
    # scikit-learn's own refusals stay its own.
    with pytest.raises(ValueError, match="Invalid parameter 'epochs'"):
        est.set_params(epochs=3)
    with pytest.raises(ValueError, match=r"set_params\(options__MaxEpochs=\.\.\.\) sets a key of "
                                         r"options, which is not a mapping: got \[1\]"):
        CNNRegressor(options=[1]).set_params(options__MaxEpochs=3)
    with pytest.raises(TypeError, match="keyword arguments only"):
        est.set_params({"verbose": True})


def test_grid_search_over_nested_parameters_is_each_lone_fit():
    X, y = make_data(n=40)
    base = CNNRegressor(**SMALL, options={"MiniBatchSize": 8})
    nested = GridSearchCV(base, {"options__MaxEpochs": [1, 4]}, cv=2).fit(X, y)
    plain = GridSearchCV(base, {"options": [{"MiniBatchSize": 8, "MaxEpochs": 1},
                                            {"MiniBatchSize": 8, "MaxEpochs": 4}]}, cv=2).fit(X, y)
    assert np.array_equal(nested.cv_results_["mean_test_score"],
                          plain.cv_results_["mean_test_score"])
    assert nested.best_params_ == {"options__MaxEpochs": plain.best_params_["options"]["MaxEpochs"]}
    assert nested.best_estimator_.options == plain.best_params_["options"]


def test_validation_fraction_is_the_calls_validation_set():
    X, y = make_data(n=40)
    options = {"MaxEpochs": 40, "MiniBatchSize": 8, "ValidationFrequency": 1, "InitialLearnRate": 0.1}
    # Early stopping: training ends once the validation loss stops falling.
    stopped = CNNRegressor(**SMALL, options={**options, "ValidationPatience": 1}).fit(X, y)
    assert len(stopped.history_["train_losses"]) < 40
    assert len(stopped.history_["val_losses"]) == len(stopped.history_["train_losses"]) + 1
    # The network of the lowest validation loss, as the lone call returns it.
    best = {**options, "OutputNetwork": "best-validation-loss"}
    est = CNNRegressor(**SMALL, options=best).fit(X, y)
    foreData, _, model, info = qmCNNreg.FunRegCNNs(
        X, y, est.divideR_, SMALL["cLayer"], SMALL["poolingLayer"], SMALL["fcLayer"],
        {**best, "Verbose": False}, {"seed": 42, "diagram": "off"})
    assert same_network(est.model_, model) and est.history_ == info and len(foreData) == 0
    assert est.divideR_ == [Fraction(36, 40), Fraction(4, 40), 0]


@pytest.mark.parametrize("random_state", [0, 5])
def test_random_state_is_the_seed(random_state, monkeypatch):
    X, y = make_data(n=20)
    est = CNNRegressor(**SMALL, options=FEW_EPOCHS, random_state=random_state)
    first = est.fit(X, y).predict(X)
    assert first.tobytes() == clone(est).fit(X, y).predict(X).tobytes()
    # The lone call with that seed, whatever the generators held before; the
    # call seeds nothing for 0, so there they are seeded as it seeds them.
    torch.manual_seed(123), np.random.seed(123)
    if random_state == 0:
        torch.manual_seed(0), np.random.seed(0)
    _, _, model, _ = qmCNNreg.FunRegCNNs(
        X, y, est.divideR_, SMALL["cLayer"], SMALL["poolingLayer"], SMALL["fcLayer"],
        {**FEW_EPOCHS, "Verbose": False}, {"seed": random_state, "diagram": "off"})
    assert same_network(est.model_, model)


@pytest.mark.parametrize("params, error, message", [
    ({"random_state": 1, "setting": {"seed": 2}}, ValueError,
     "random_state 1 and setting['seed'] 2 are two seeds: give one of them"),
    ({"random_state": 1.0}, TypeError, "random_state must be None or a whole number: got 1.0"),
    ({"random_state": np.random.RandomState(0)}, TypeError, "random_state must be None or a whole"),
    ({"threads": 0}, ValueError, "threads must be None or a whole number of 1 or more: got 0"),
    ({"threads": True}, TypeError, "got True"),
    ({"threads": "2"}, TypeError, "got '2'"),
], ids=["two seeds", "float seed", "RandomState", "no thread", "threads True", "threads text"])
def test_bad_seeds_and_threads_are_refused_before_any_work(params, error, message, monkeypatch):
    X, y = make_data(n=10)
    calls = lone_calls(monkeypatch)
    threads = torch.get_num_threads()
    with pytest.raises(error) as caught:
        CNNRegressor(**SMALL, **params).fit(X, y)
    assert message in str(caught.value)
    assert calls == [] and torch.get_num_threads() == threads


def test_threads_run_fit_and_predict_and_the_callers_count_comes_back(monkeypatch):
    X, y = make_data(n=20)
    threads = torch.get_num_threads()
    assert threads == 2  # conftest
    est = CNNRegressor(**SMALL, options=FEW_EPOCHS, threads=1)
    calls = lone_calls(monkeypatch)
    predicts = []
    est.fit(X, y)
    assert [t for _, t in calls] == [1] and torch.get_num_threads() == threads
    real_predict = type(est.model_).predict
    monkeypatch.setattr(type(est.model_), "predict",
                        lambda self, *a, **k: (predicts.append(torch.get_num_threads()),
                                               real_predict(self, *a, **k))[1])
    predicted = est.predict(X)
    assert predicts == [1] and torch.get_num_threads() == threads
    # The lone call at one thread gives the same network and predictions.
    torch.set_num_threads(1)
    try:
        _, _, model, _ = qmCNNreg.FunRegCNNs(
            X, y, est.divideR_, SMALL["cLayer"], SMALL["poolingLayer"], SMALL["fcLayer"],
            {**FEW_EPOCHS, "Verbose": False}, {"seed": 42, "diagram": "off"})
        assert same_network(est.model_, model)
        assert predicted.tobytes() == model.predict(X).reshape(-1).astype(np.float64).tobytes()
    finally:
        torch.set_num_threads(threads)
    # A fit the call refuses gives the count back too.
    with pytest.raises(ValueError):
        est.set_params(options={"MaxEpochs": -1}).fit(X, y)
    assert torch.get_num_threads() == threads


def test_grid_search_in_loky_workers_with_threads_gives_one_process_bits():
    X, y = make_data(n=60)
    grid = {"options__MaxEpochs": [1, 30], "fcLayer": [[], [8]]}
    est = CNNRegressor(**{**SMALL, "options": {"MiniBatchSize": 8}}, threads=2)
    one = GridSearchCV(est, grid, cv=3, n_jobs=1).fit(X.reshape(60, 16), y)
    try:
        # No joblib configuration: loky's workers run torch on its own choice
        # of threads, the estimator on its own.
        two = GridSearchCV(est, grid, cv=3, n_jobs=2).fit(X.reshape(60, 16), y)
    finally:
        get_reusable_executor().shutdown(wait=True)
    assert two.best_params_ == one.best_params_
    assert np.array_equal(two.cv_results_["mean_test_score"], one.cv_results_["mean_test_score"])


def test_sample_weight_is_refused_with_its_name():
    X, y = make_data(n=10)
    with pytest.raises(TypeError, match="got an unexpected keyword argument 'sample_weight'"):
        CNNRegressor(**SMALL).fit(X, y, sample_weight=np.ones(10))


def test_a_refused_refit_leaves_the_estimator_as_it_was():
    X, y = make_data(n=20)
    est = CNNRegressor(**SMALL, options=FEW_EPOCHS).fit(X, y)
    before = dict(vars(est))
    predicted = est.predict(X)
    # Samples of 3 features: validate_data has read them when the call refuses.
    with pytest.raises(ValueError, match=r"options\['MaxEpochs'\]"):
        est.set_params(options={"MaxEpochs": -1}).fit(np.ones((20, 3)), y)
    assert {k: v for k, v in vars(est).items() if k != "options"} == \
        {k: v for k, v in before.items() if k != "options"}
    assert est.n_features_in_ == 16 and est.predict(X).tobytes() == predicted.tobytes()
    # An estimator never fitted stays unfitted.
    fresh = CNNRegressor(**SMALL, options={"MaxEpochs": -1})
    with pytest.raises(ValueError):
        fresh.fit(np.ones((20, 3)), y)
    assert vars(fresh) == fresh.get_params(deep=False)
    with pytest.raises(NotFittedError):
        fresh.predict(np.ones((2, 3)))


def test_tensors_that_require_grad_fit_and_predict_as_arrays():
    X, y = make_data(n=20)
    est = CNNRegressor(**SMALL, options=FEW_EPOCHS)
    plain = clone(est).fit(X, y).predict(X)
    grad_X = torch.tensor(X, requires_grad=True)
    grad_y = torch.tensor(y, requires_grad=True)
    assert est.fit(grad_X, grad_y).predict(grad_X).tobytes() == plain.tobytes()
    assert grad_X.requires_grad and grad_X.grad is None
