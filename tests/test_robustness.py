"""Bad input ends the call with the error of whatever rejected it, never a
crash, and leaves the caller's arrays and dictionaries as they were."""

import copy
import os
from fractions import Fraction

import numpy as np
import pytest
import qmCNNreg
import torch
from conftest import SMALL_LAYERS, make_data

pytestmark = pytest.mark.filterwarnings("ignore:All-NaN slice encountered")

X, Y = make_data()


class NoFloat(Fraction):
    """A number that compares, but has no float."""

    def __float__(self):
        raise TypeError("no float here")
BASE = dict(dataX=X, dataY=Y, divideR=[0.6, 0.2, 0.2], **SMALL_LAYERS,
            options={"MaxEpochs": 1}, setting={"deviceSel": "cpu"})

# (what is wrong, the arguments that differ, the error, a piece of its message)
CASES = [
    ("text targets", dict(dataY=np.array(["a"] * 20)), ValueError, "could not convert string"),
    ("short convolution row", dict(cLayer=[[3, 3, 2, 1]]), IndexError, "list index out of range"),
    ("negative filter count", dict(cLayer=[[3, 3, -2, 1, 1]]), RuntimeError, "negative dimension"),
    ("pooling too large", dict(poolingLayer=[["maxPooling2dLayer", 9, 9, 1, 0]]), RuntimeError,
     "Output size is too small"),
    ("options without get", dict(options=[]), AttributeError, "no attribute 'get'"),
    ("setting not a mapping", dict(setting=5), AttributeError, "no attribute 'get'"),
    # Still the interpreter's AttributeError, in words that name the argument.
    ("options None", dict(options=None), AttributeError,
     "options must be a dict of option keys (any mapping with get(key, default)): got None "
     "('NoneType' object has no attribute 'get'); {} takes every default"),
    ("options a list", dict(options=[{"MaxEpochs": 1}]), AttributeError,
     "options must be a dict of option keys (any mapping with get(key, default)): got "),
    ("setting a string", dict(setting="seed"), AttributeError,
     "setting must be a dict of setting keys (any mapping with get(key, default)): got 'seed' "
     "('str' object has no attribute 'get')"),
    ("seed out of range", dict(setting={"seed": -1}), ValueError, "Seed must be between"),
    ("ambiguous minmax", dict(setting={"minmax": np.array([1, 2])}), ValueError,
     "truth value of an array"),
]


@pytest.mark.parametrize("over, error, message", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_bad_input_raises_the_rejecting_library_error(over, error, message):
    args = {**BASE, **over}
    before = copy.deepcopy(args)
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        qmCNNreg.FunRegCNNs(**args)
    assert all(same(args[name], before[name]) for name in args)


X40, Y40 = make_data(40)
NAN_X = X.copy()
NAN_X[3, 0, 1, 1] = np.nan
INF_Y = Y.copy()
INF_Y[5] = np.inf
NONE_Y = Y.tolist()
NONE_Y[4] = None
HUGE_X = X.copy()
HUGE_X[3, 0, 1, 1] = 1e300
WIDE_X = X.copy()
WIDE_X[3, 0, 1, 2], WIDE_X[7, 0, 1, 2] = 1e308, -1e308  # max - min overflows float64
HALF_Y = Y.astype(np.float16)
HALF_Y[:2] = 60000, -60000  # max - min overflows float16
NO_MINMAX = {"deviceSel": "cpu", "minmax": False}


def opts(**more):
    return {"MaxEpochs": 1, **more}


# Arguments that cannot train correctly, refused before anything runs:
# (what is wrong, the arguments that differ, the argument named, a piece of the message)
REFUSALS = [
    ("targets in no column", dict(dataY=np.ones((20, 0))), "dataY",
     "must hold one row of targets per sample: got shape (20, 0) for 20 samples, need (20,) or "
     "(20, 1), or (20, k) for k targets"),
    ("two targets for too many samples", dict(dataY=np.ones((21, 2))), "dataY", "got shape (21, 2)"),
    ("targets as a row", dict(dataY=Y.reshape(1, 20)), "dataY", "need (20,) or (20, 1)"),
    ("targets in three dimensions", dict(dataY=Y.reshape(20, 1, 1)), "dataY", "(20, 1, 1)"),
    ("one target too many", dict(dataY=np.ones(21)), "dataY", "got shape (21,)"),
    ("targets in three dimensions of two", dict(dataY=np.ones((20, 2, 2))), "dataY",
     "got shape (20, 2, 2)"),
    ("NaN in samples", dict(dataX=NAN_X), "dataX", "NaN or infinite values (1 of 320)"),
    ("NaN in samples, minmax off", dict(dataX=NAN_X, setting={"minmax": False}), "dataX",
     "NaN or infinite"),
    ("all samples NaN", dict(dataX=np.full((20, 1, 4, 4), np.nan)), "dataX", "(320 of 320)"),
    ("infinite target", dict(dataY=INF_Y), "dataY", "NaN or infinite values (1 of 20)"),
    ("empty validation set", dict(dataX=X40, dataY=Y40, divideR=[0.7, 0.01, 0.29]), "divideR",
     "leaves the validation set empty: 40 samples give 28 for training, 0 for validation and 12"
     " for testing"),
    ("empty training set", dict(divideR=[0, 0.5, 0.5]), "divideR",
     "leaves the training set empty: 20 samples give 0 for training, 10 for validation and 10"),
    # A test ratio of 0 asks for no test set; above 0 it asks for one.
    ("empty test set", dict(divideR=(0.8, 0.5, 0.1)), "divideR",
     "leaves the test set empty: 20 samples give 16 for training, 4 for validation and 0"
     " for testing; a test ratio of 0 asks for no test set"),
    ("everything for training", dict(divideR=(1, 0, 0.1)), "divideR",
     "20 samples give 20 for training, no validation set and 0 for testing"),
    ("pool type typo", dict(poolingLayer=[["maxpooling2dLayer", 2, 2, 2, 0]]), "poolingLayer row 0",
     "'maxpooling2dLayer' is not one of 'maxPooling2dLayer', 'averagePooling2dLayer', 'none'"),
    ("pool type in another case", dict(poolingLayer=[["MaxPooling2dLayer", 2, 2, 2, 0]]),
     "poolingLayer row 0", "'MaxPooling2dLayer' is not one of"),
    ("pool type None", dict(poolingLayer=[[None]]), "poolingLayer row 0", "None is not one of"),
    ("second pool type", dict(cLayer=[[3, 3, 2, 1, 1]] * 2, poolingLayer=[["none"], [7]]),
     "poolingLayer row 1", "7 is not one of"),
    # Samples the network cannot take, said before the device line.
    ("samples not an array", dict(dataX=None), "dataX",
     "must be samples of shape (samples, channels, height, width): got None"),
    ("three-dimensional samples", dict(dataX=X[:, 0]), "dataX",
     "got shape (20, 4, 4); add the channel axis to samples of shape (samples, height, width): "
     "dataX[:, None] (an array or a tensor) or np.expand_dims(dataX, 1) (a list)"),
    ("three-dimensional samples as lists", dict(dataX=X[:, 0].tolist()), "dataX",
     "got shape (20, 4, 4); add the channel axis"),
    ("no channel", dict(dataX=np.ones((20, 0, 4, 4))), "dataX",
     "got shape (20, 0, 4, 4), samples of no channel"),
    ("two-dimensional samples", dict(dataX=X[:, 0, 0]), "dataX",
     "must be samples of shape (samples, channels, height, width): got shape (20, 4)"),
    ("five-dimensional samples", dict(dataX=X[:, None]), "dataX", "got shape (20, 1, 1, 4, 4)"),
    ("ragged samples", dict(dataX=[[[[0.0]]], [[[0.0, 1.0]]]]), "dataX",
     "; NumPy cannot read it as an array: setting an array element with a sequence"),
    # Values that would train to NaN or to constant predictions.
    ("NaN in object samples", dict(dataX=NAN_X.astype(object)), "dataX",
     "NaN or infinite values (1 of 320)"),
    ("NaN in samples that require grad", dict(dataX=torch.tensor(NAN_X, requires_grad=True)),
     "dataX", "NaN or infinite values (1 of 320)"),
    ("None in a list of targets", dict(dataY=NONE_Y), "dataY", "NaN or infinite values (1 of 20)"),
    ("None in a list of targets, minmax off", dict(dataY=NONE_Y, setting=NO_MINMAX), "dataY",
     "NaN or infinite values (1 of 20)"),
    ("samples beyond float32, minmax off", dict(dataX=HUGE_X, setting=NO_MINMAX), "dataX",
     "holds values beyond float32's range (1 of 320, the largest of magnitude 1e+300) with "
     "setting 'minmax' off"),
    ("targets beyond float32", dict(dataY=np.r_[Y[:-1], 1e300]), "dataY",
     "holds values beyond float32's range (1 of 20, the largest of magnitude 1e+300)"),
    ("samples too wide to scale", dict(dataX=WIDE_X), "dataX",
     "spans a range too wide to scale at 1 of 16 positions: max - min overflows float64 (the "
     "first at (channel, row, column) (0, 1, 2), from -1e+308 to 1e+308)"),
    ("float32 samples too wide to scale", dict(dataX=np.where(WIDE_X > 1, 3e38, np.where(
        WIDE_X < -1, -3e38, WIDE_X)).astype(np.float32)), "dataX", "max - min overflows float32"),
    ("targets too wide to scale", dict(dataY=HALF_Y), "dataY",
     "spans a range too wide to scale: max - min overflows float16 (from -6e+04 to 6e+04); "
     "min-max scaling (setting 'minmax') cannot map that into 0..1: rescale the targets or give "
     "them as float64"),
    # divideR that the split cannot use.
    ("divideR not iterable", dict(divideR=None), "divideR",
     "must be three ratios [train_ratio, val_ratio, test_ratio]: got None (cannot unpack "
     "non-iterable NoneType object)"),
    ("divideR a string", dict(divideR="0.6, 0.2, 0.2"), "divideR", "not a string: got '0.6, 0.2, 0.2'"),
    ("two ratios", dict(divideR=[0.6, 0.4]), "divideR",
     "(not enough values to unpack (expected 3, got 2))"),
    ("four ratios", dict(divideR=[0.6, 0.2, 0.1, 0.1]), "divideR",
     "(too many values to unpack (expected 3))"),
    ("ratio as text", dict(divideR=["1", 0, 0]), "divideR[0]",
     "must be a number, not a string: got '1'"),
    ("NaN ratio", dict(divideR=[float("nan"), 0.2, 0.2]), "divideR[0]",
     "must be a finite number: got nan (cannot convert float NaN to integer)"),
    ("infinite validation ratio", dict(divideR=[0.6, float("inf"), 0.2]), "divideR[1]",
     "must be a finite number: got inf"),
    ("test ratio None", dict(divideR=[0.6, 0.2, None]), "divideR[2]",
     "must be a finite number: got None"),
    # Tables the constructor cannot read.
    ("pooling table a string", dict(poolingLayer="none"), "poolingLayer",
     "must be a table of rows ['pool_type', pool_height, pool_width, stride, padding], one per "
     "cLayer row, not a string: got 'none'; a table of one row without pooling is [['none']]"),
    ("pooling row a string", dict(poolingLayer=["none"]), "poolingLayer row 0",
     "must be a row ['pool_type', pool_height, pool_width, stride, padding], not a string: got "
     "'none'"),
    ("pooling table None", dict(poolingLayer=None), "poolingLayer", "one per cLayer row: got None"),
    ("too few pooling rows", dict(cLayer=[[3, 3, 2, 1, 1]] * 3, poolingLayer=[["none"]]),
     "poolingLayer", "one per cLayer row: it has 1 row for 3 cLayer rows"),
    ("no pooling row", dict(poolingLayer=[]), "poolingLayer", "it has 0 rows for 1 cLayer row"),
    ("pooling row None", dict(poolingLayer=[None]), "poolingLayer row 0", "stride, padding]: got None"),
    ("fcLayer a number", dict(fcLayer=4), "fcLayer",
     "must be a list of the hidden layers' widths, [] for none: got 4"),
    ("fcLayer None", dict(fcLayer=None), "fcLayer", "got None (object of type 'NoneType' has no len())"),
    # Option values that a later stage would fail on.
    ("batch size 0", dict(options=opts(MiniBatchSize=0)), "options['MiniBatchSize']",
     "must be a whole number of 1 or more, an int: got 0"),
    ("batch size True", dict(options=opts(MiniBatchSize=True)), "options['MiniBatchSize']", "got True"),
    ("batch size text", dict(options=opts(MiniBatchSize="x")), "options['MiniBatchSize']", "got 'x'"),
    ("batch size float", dict(options=opts(MiniBatchSize=2.5)), "options['MiniBatchSize']", "got 2.5"),
    ("batch size NumPy integer", dict(options=opts(MiniBatchSize=np.int64(8))),
     "options['MiniBatchSize']", "an int: got np.int64(8)"),
    ("whole float epochs", dict(options={"MaxEpochs": 2.0}), "options['MaxEpochs']",
     "must be a whole number, an int: got 2.0"),
    ("text epochs", dict(options={"MaxEpochs": "3"}), "options['MaxEpochs']", "got '3'"),
    ("text learning rate", dict(options=opts(InitialLearnRate="0.01")),
     "options['InitialLearnRate']", "must be a number: got '0.01'"),
    ("learning rate None", dict(options=opts(InitialLearnRate=None)),
     "options['InitialLearnRate']", "must be a number: got None"),
    ("text drop period", dict(options=opts(LearnRateDropPeriod="10")),
     "options['LearnRateDropPeriod']", "must be a number: got '10'"),
    ("bytes drop factor", dict(options=opts(LearnRateDropFactor=b"0.5")),
     "options['LearnRateDropFactor']", "must be a number: got b'0.5'"),
    ("object samples, minmax off", dict(dataX=X.astype(object), setting={"minmax": False}),
     "dataX", "is an array of dtype object, which torch cannot make a tensor of with setting "
     "'minmax' off: give it as numbers, for instance np.asarray(dataX, dtype=float)"),
    ("ragged targets", dict(dataY=[[v] for v in Y[:-1]] + [[1.0, 2.0]]), "dataY",
     "must hold one row of targets per sample, every row as long; NumPy cannot read it as an "
     "array: setting an array element with a sequence"),
    ("object targets, minmax off", dict(dataY=Y.astype(object), setting={"minmax": False}),
     "dataY", "np.asarray(dataY, dtype=float)"),
    ("NaN in bfloat16 samples", dict(dataX=torch.tensor(NAN_X, dtype=torch.bfloat16)), "dataX",
     "NaN or infinite values (1 of 320)"),
    # Numbers in their ranges that torch cannot take: read as floats before any work.
    ("epsilon beyond floats", dict(options=opts(Epsilon=10**400)), "options['Epsilon']",
     "(int too large to convert to float)"),
    ("L2 beyond float32", dict(options=opts(L2Regularization=1e300)),
     "options['L2Regularization']", "a number of 0 or more, below float32's largest number: got "
                                    "1e+300"),
    ("L2 infinite", dict(options=opts(L2Regularization=float("inf"))),
     "options['L2Regularization']", "below float32's largest number: got inf"),
    ("threshold beyond floats", dict(options=opts(GradientThreshold=10**400)),
     "options['GradientThreshold']", "(int too large to convert to float)"),
    ("threshold without a float", dict(options=opts(GradientThreshold=NoFloat(1))),
     "options['GradientThreshold']", "a number above 0, or inf: got NoFloat(1, 1) (no float here)"),
    ("figdir with a NUL", dict(setting={"deviceSel": "cpu", "figdir": "a\0b"}),
     "setting['figdir']", "'a\\x00b' cannot hold the figures: its path holds a NUL character"),
    ("figdir too deep", dict(setting={"deviceSel": "cpu", "figdir": "/".join(["d"] * 2500)}),
     "setting['figdir']", "cannot hold the figures: maximum recursion depth exceeded"),
]


@pytest.mark.parametrize("over, argument, message", [c[1:] for c in REFUSALS],
                         ids=[c[0] for c in REFUSALS])
def test_untrainable_arguments_are_refused_before_anything_runs(over, argument, message, capsys):
    args = {**BASE, **over}
    before = copy.deepcopy(args)
    with pytest.raises(ValueError) as info:
        qmCNNreg.FunRegCNNs(**args)
    assert str(info.value).startswith(argument) and message in str(info.value)
    assert capsys.readouterr().out == ""
    assert all(same(args[name], before[name]) for name in args)


def test_targets_that_cannot_fit_in_memory_are_refused_before_any_work(monkeypatch, capsys):
    # A broadcast view: 8 bytes to the caller, 1.3 TB of float32 values and copies to the call.
    huge = np.broadcast_to(np.float64(1.0), (20, 2**31))
    with pytest.raises(ValueError, match=r"^dataY of shape \(20, 2147483648\) holds "
                                         r"42,949,672,960 target values, for which the call needs "
                                         r"about 1280\.0 GiB \(32 bytes a value: its float32 "
                                         r"tensor and the copies that scaling, predicting and "
                                         r"scoring make\), more than this machine's .* of memory"):
        qmCNNreg.FunRegCNNs(**{**BASE, "dataY": huge})
    assert capsys.readouterr().out == ""
    # Against the machine's memory: on one of 1 MiB, 20 x 2,000 targets (1.2 MiB) are refused
    # and 20 x 1,000 train.
    real = os.sysconf
    pages = {"SC_PHYS_PAGES": 256, "SC_PAGE_SIZE": 4096}
    monkeypatch.setattr(os, "sysconf", lambda name: pages[name] if name in pages else real(name))
    with pytest.raises(ValueError, match=r"^dataY of shape \(20, 2000\) holds 40,000 target "
                                         r"values, for which the call needs about 1\.2 MiB .*, "
                                         r"more than this machine's 1\.0 MiB of memory"):
        qmCNNreg.FunRegCNNs(**{**BASE, "dataY": make_data(k=2000)[1]})
    assert capsys.readouterr().out == ""
    foreData = qmCNNreg.FunRegCNNs(**{**BASE, "dataY": make_data(k=1000)[1],
                                      "setting": {"deviceSel": "cpu", "diagram": "off"}})[0]
    assert foreData.shape == (4, 1000)


SEEDED = {"deviceSel": "cpu", "seed": 1}

# Forms that train exactly as a plain one: those taken now (lists of samples,
# tensors that require grad, a batch size beyond any set) and some that trained
# before the checks and must go on training so:
# (what differs, the arguments, the plain arguments it trains as)
EQUIVALENTS = [
    ("samples as nested lists", dict(dataX=X.tolist()), {}),
    ("samples as a tuple of lists", dict(dataX=tuple(X.tolist())), {}),
    ("samples as lists, minmax off", dict(dataX=X.tolist(), setting={**SEEDED, "minmax": False}),
     dict(setting={**SEEDED, "minmax": False})),
    ("samples as an object array", dict(dataX=X.astype(object)), {}),
    ("samples that require grad", dict(dataX=torch.tensor(X, requires_grad=True)),
     dict(dataX=torch.tensor(X))),
    ("targets that require grad", dict(dataY=torch.tensor(Y, requires_grad=True)),
     dict(dataY=torch.tensor(Y))),
    ("batch size 2**63", dict(options=opts(MiniBatchSize=2**63)),
     dict(options=opts(MiniBatchSize=1000))),
    ("ratios as fractions", dict(divideR=[Fraction(3, 5), Fraction(1, 5), Fraction(1, 5)]), {}),
    ("ratios as an array", dict(divideR=np.array([0.6, 0.2, 0.2])), {}),
    ("validation ratio False", dict(divideR=[0.8, False, 0.2]), dict(divideR=[0.8, 0, 0.2])),
    ("pooling row a mapping", dict(poolingLayer=[{0: "none"}]), {}),
    ("pooling table an array", dict(poolingLayer=np.array([["none"]])), {}),
    ("fcLayer an empty string", dict(fcLayer=""), {}),
    ("epochs an integer tensor", dict(options={"MaxEpochs": torch.tensor(1)}), {}),
    ("epochs True", dict(options={"MaxEpochs": True}), {}),
    ("text drop period, constant rate",
     dict(options=opts(LearnRateSchedule="none", LearnRateDropPeriod="x")),
     dict(options=opts(LearnRateSchedule="none"))),
    # The solver's numbers are handed to torch as floats.
    ("Adam's numbers as fractions",
     dict(options=opts(GradientDecayFactor=Fraction(1, 2), SquaredGradientDecayFactor=Fraction(3, 4),
                       Epsilon=Fraction(1, 1000), L2Regularization=Fraction(1, 100))),
     dict(options=opts(GradientDecayFactor=0.5, SquaredGradientDecayFactor=0.75, Epsilon=0.001,
                       L2Regularization=0.01))),
    ("momentum a fraction", dict(options=opts(solverName="sgdm", Momentum=Fraction(1, 2))),
     dict(options=opts(solverName="sgdm", Momentum=0.5))),
    ("threshold an int beyond int64", dict(options=opts(GradientThreshold=2**70)),
     dict(options=opts(GradientThreshold=float(2**70)))),
    # Choices in any case, as MATLAB takes them.
    ("choices in other cases",
     dict(options=opts(solverName="SGDM", LearnRateSchedule="Piecewise", Shuffle="Never",
                       GradientThresholdMethod="L2Norm", GradientThreshold=1,
                       OutputNetwork="Best-Validation-Loss")),
     dict(options=opts(solverName="sgdm", LearnRateSchedule="piecewise", Shuffle="never",
                       GradientThresholdMethod="l2norm", GradientThreshold=1,
                       OutputNetwork="best-validation-loss"))),
    ("Adam in another case", dict(options=opts(solverName="Adam")), {}),
    ("patience beyond floats", dict(options=opts(ValidationPatience=10**400)),
     dict(options=opts(ValidationPatience=1000))),
]


@pytest.mark.parametrize("over, plain", [c[1:] for c in EQUIVALENTS], ids=[c[0] for c in EQUIVALENTS])
def test_other_forms_train_as_the_plain_one(over, plain):
    args = {**BASE, "setting": SEEDED, **over}
    before = copy.deepcopy(args)
    got = qmCNNreg.FunRegCNNs(**args)
    want = qmCNNreg.FunRegCNNs(**{**BASE, "setting": SEEDED, **plain})
    for a, b in zip(got[:2], want[:2]):
        assert a.dtype == b.dtype and np.array_equal(a, b)
    assert got[3] == want[3]
    assert np.array_equal(got[2].predict(X), want[2].predict(X))
    assert all(same(args[name], before[name]) for name in args)


def same(a, b):
    if isinstance(a, torch.Tensor):
        return (a.dtype == b.dtype and a.requires_grad == b.requires_grad
                and torch.equal(a.isnan(), b.isnan()) and torch.equal(a.nan_to_num(), b.nan_to_num()))
    if isinstance(a, np.ndarray) and a.dtype == object:
        return b.dtype == object and a.shape == b.shape and same(a.ravel().tolist(), b.ravel().tolist())
    if isinstance(a, np.ndarray):
        return a.dtype == b.dtype and np.array_equal(a, b, equal_nan=a.dtype.kind == "f")
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b or (a != a and b != b)  # NaN stays NaN


# Hostile objects that once crashed the interpreter, each in a process of its
# own so that a crash fails one case instead of ending the run. Each script
# prints the error the call ended with (or "ok") on its last line.
HOSTILE_PRELUDE = """
import os, sys
os.environ["MPLBACKEND"] = "Agg"
import numpy as np, qmCNNreg, torch
args = dict(dataX=np.random.rand(40, 1, 4, 4), dataY=np.random.rand(40), divideR=[0.6, 0.2, 0.2],
            cLayer=[[3, 3, 2, 1, 1]], poolingLayer=[["none"]], fcLayer=[4],
            options={"MaxEpochs": 1}, setting={"deviceSel": "cpu"})

class Clearing:
    # A key (or value) whose comparison empties the mapping it sits in.
    def __init__(self, target):
        self.target = target
    def __hash__(self):
        return 1
    def __eq__(self, other):
        self.target.clear()
        return False

def outcome(f):
    try:
        f()
        print("ok")
    except Exception as e:
        print(type(e).__name__ + ": " + str(e).splitlines()[0])
"""

HOSTILE = {
    "options-key-empties-options": (
        "o = {}; o[Clearing(o)] = 0; args['options'] = o\n"
        "outcome(lambda: qmCNNreg.FunRegCNNs(**args))",
        "RuntimeError: dictionary changed size during iteration"),
    "setting-key-empties-setting": (
        "s = {'deviceSel': 'cpu'}; s[Clearing(s)] = 0; args['setting'] = s\n"
        "outcome(lambda: qmCNNreg.FunRegCNNs(**args))",
        "RuntimeError: dictionary changed size during iteration"),
    "solver-value-empties-options": (
        "o = {'MaxEpochs': 1}; o['solverName'] = Clearing(o); args['options'] = o\n"
        "outcome(lambda: qmCNNreg.FunRegCNNs(**args))",
        "ValueError: options['solverName'] must be one of 'adam', 'sgdm', 'rmsprop'"),
    "mapping-proxy-key-empties-its-dict": (
        "import types\n"
        "o = {'MaxEpochs': 1}; o[Clearing(o)] = 0; args['options'] = types.MappingProxyType(o)\n"
        "outcome(lambda: qmCNNreg.FunRegCNNs(**args))",
        "RuntimeError: dictionary changed size during iteration"),
    "ratio-error-that-cannot-be-written": (
        "class Mute(Exception):\n"
        "    def __str__(self): raise RuntimeError('no text')\n"
        "class Ratio:\n"
        "    def __rmul__(self, other): raise Mute()\n"
        "args['divideR'] = [Ratio(), 0.2, 0.2]\n"
        "outcome(lambda: qmCNNreg.FunRegCNNs(**args))",
        "ValueError: divideR[0] must be a finite number: got <__main__.Ratio object at"),
    # An int that passes every comparison but is below 1: the batches are left
    # to the loader, which refuses it, instead of being counted out forever.
    "batch-size-that-lies": (
        "class Liar(int):\n"
        "    def __ge__(self, other): return True\n"
        "    def __le__(self, other): return False\n"
        "args['options'] = {'MaxEpochs': 1, 'MiniBatchSize': Liar(-5)}\n"
        "outcome(lambda: qmCNNreg.FunRegCNNs(**args))",
        "ValueError: Indices for islice() must be None or an integer"),
    "forward-wrapped-is-itself": (
        "model = qmCNNreg.FunRegCNNs(**args)[2]\n"
        "type(model).forward.__wrapped__ = type(model).forward\n"
        "x = torch.zeros(3, 1, 4, 4)\n"
        "outcome(lambda: [model(x), model(x), type(model).forward.__doc__])",
        "ok"),
}


@pytest.mark.parametrize("script, last_line", HOSTILE.values(), ids=HOSTILE.keys())
def test_hostile_objects_end_in_an_error_not_a_crash(script, last_line, tmp_path):
    import subprocess
    import sys

    done = subprocess.run([sys.executable, "-c", HOSTILE_PRELUDE + script], capture_output=True,
                          text=True, timeout=300, cwd=tmp_path)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.splitlines()[-1].startswith(last_line)
