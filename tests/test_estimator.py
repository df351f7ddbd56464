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
    assert 0 < len(expected) <= 10 and set(expected) <= names
    assert all(isinstance(reason, str) and reason for reason in expected.values())
    check_estimator(CNNRegressor(), expected_failed_checks=expected)


def test_parameters_are_kept_as_given():
    options, table = {"MaxEpochs": 2}, [[3, 3, 2, 1, 1]]
    est = CNNRegressor(cLayer=table, options=options, verbose=1)
    names = [p for p in inspect.signature(CNNRegressor).parameters]
    assert names == ["cLayer", "poolingLayer", "fcLayer", "options", "setting",
                     "validation_fraction", "sample_shape", "verbose"]
    # __init__ stores each argument, itself, and nothing else.
    assert vars(est) == est.get_params() and est.cLayer is table and est.options is options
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
    assert est.divideR_ == [1 - Fraction(n_held, len(X)), 0, Fraction(n_held, len(X))]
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
    # The held-out samples are the call's third set, predicted as one batch there.
    np.testing.assert_array_equal(est.predict(X[-n_held:]),
                                  np.reshape(foreData, y[-n_held:].shape))
    assert pickle.loads(pickle.dumps(est)).predict(X).tobytes() == predicted.tobytes()


def test_verbose_gives_the_calls_output(capsys):
    X, y = make_data(n=30)
    CNNRegressor(**SMALL, options={"MaxEpochs": 2}, setting={"seed": 1}, verbose=True).fit(X, y)
    out = capsys.readouterr().out
    assert "Epoch [2/2]" in out and "测试集评估指标:" in out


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
