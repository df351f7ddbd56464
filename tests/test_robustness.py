"""Bad input ends the call with the error of whatever rejected it, never a
crash, and leaves the caller's arrays and dictionaries as they were."""

import copy

import numpy as np
import pytest
import qmCNNreg
import torch
from conftest import SMALL_LAYERS, make_data

pytestmark = pytest.mark.filterwarnings("ignore:All-NaN slice encountered")

X, Y = make_data()
BASE = dict(dataX=X, dataY=Y, divideR=[0.6, 0.2, 0.2], **SMALL_LAYERS,
            options={"MaxEpochs": 1}, setting={"deviceSel": "cpu"})

# (what is wrong, the arguments that differ, the error, a piece of its message)
CASES = [
    ("samples not an array", dict(dataX=None), AttributeError, "no attribute 'shape'"),
    ("three-dimensional samples", dict(dataX=X[:, 0]), RuntimeError, "to have 1 channels"),
    ("text targets", dict(dataY=np.array(["a"] * 20)), ValueError, "could not convert string"),
    ("divideR not iterable", dict(divideR=None), TypeError, "cannot unpack non-iterable NoneType"),
    ("NaN ratio", dict(divideR=[float("nan"), 0.2, 0.2]), ValueError, "cannot convert float NaN"),
    ("short convolution row", dict(cLayer=[[3, 3, 2, 1]]), IndexError, "list index out of range"),
    ("negative filter count", dict(cLayer=[[3, 3, -2, 1, 1]]), RuntimeError, "negative dimension"),
    ("pooling too large", dict(poolingLayer=[["maxPooling2dLayer", 9, 9, 1, 0]]), RuntimeError,
     "Output size is too small"),
    ("fcLayer not sized", dict(fcLayer=None), TypeError, "has no len()"),
    ("options without get", dict(options=[]), AttributeError, "no attribute 'get'"),
    ("setting not a mapping", dict(setting=5), AttributeError, "no attribute 'get'"),
    ("batch size 0", dict(options={"MaxEpochs": 1, "MiniBatchSize": 0}), ValueError,
     "batch_size should be a positive integer value, but got batch_size=0"),
    ("batch size True", dict(options={"MaxEpochs": 1, "MiniBatchSize": True}), ValueError,
     "batch_size should be a positive integer value, but got batch_size=True"),
    ("batch size text", dict(options={"MaxEpochs": 1, "MiniBatchSize": "x"}), ValueError,
     "batch_size should be a positive integer value, but got batch_size=x"),
    ("batch size float", dict(options={"MaxEpochs": 1, "MiniBatchSize": 2.5}), ValueError,
     "batch_size should be a positive integer value, but got batch_size=2.5"),
    ("negative learning rate", dict(options={"MaxEpochs": 1, "InitialLearnRate": -1}), ValueError,
     "Invalid learning rate"),
    ("text validation interval", dict(options={"MaxEpochs": 1, "ValidationFrequency": "x"}),
     TypeError, "unsupported operand type(s) for %"),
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

# Arguments that cannot train correctly, refused before anything runs:
# (what is wrong, the arguments that differ, the argument named, a piece of the message)
REFUSALS = [
    ("targets in two columns", dict(dataY=np.ones((20, 2))), "dataY", "got shape (20, 2) for 20 samples"),
    ("targets as a row", dict(dataY=Y.reshape(1, 20)), "dataY", "need (20,) or (20, 1)"),
    ("targets in three dimensions", dict(dataY=Y.reshape(20, 1, 1)), "dataY", "(20, 1, 1)"),
    ("one target too many", dict(dataY=np.ones(21)), "dataY", "got shape (21,)"),
    ("tensor targets in two columns", dict(dataY=torch.ones(20, 2)), "dataY", "got shape (20, 2)"),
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
    ("empty test set", dict(divideR=(0.8, 0.5, 0)), "divideR",
     "leaves the test set empty: 20 samples give 16 for training, 4 for validation and 0"),
    ("everything for training", dict(divideR=(1, 0, 0)), "divideR",
     "20 samples give 20 for training, no validation set and 0 for testing"),
    ("pool type typo", dict(poolingLayer=[["maxpooling2dLayer", 2, 2, 2, 0]]), "poolingLayer row 0",
     "'maxpooling2dLayer' is not one of 'maxPooling2dLayer', 'averagePooling2dLayer', 'none'"),
    ("pool type in another case", dict(poolingLayer=[["MaxPooling2dLayer", 2, 2, 2, 0]]),
     "poolingLayer row 0", "'MaxPooling2dLayer' is not one of"),
    ("pool type None", dict(poolingLayer=[[None]]), "poolingLayer row 0", "None is not one of"),
    ("second pool type", dict(cLayer=[[3, 3, 2, 1, 1]] * 2, poolingLayer=[["none"], [7]]),
     "poolingLayer row 1", "7 is not one of"),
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


def same(a, b):
    if isinstance(a, torch.Tensor):
        return torch.equal(a, b)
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
