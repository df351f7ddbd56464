"""Bad input ends the call with the error of whatever rejected it, never a
crash, and leaves the caller's arrays and dictionaries as they were."""

import copy

import numpy as np
import pytest
import qmCNNreg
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
    ("setting not a mapping", dict(setting=5), TypeError, "is not iterable"),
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
    ("NaN samples", dict(dataX=np.full((20, 1, 4, 4), np.nan)), ValueError, "Input contains NaN"),
]


@pytest.mark.parametrize("over, error, message", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_bad_input_raises_the_rejecting_library_error(over, error, message):
    args = {**BASE, **over}
    before = copy.deepcopy(args)
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        qmCNNreg.FunRegCNNs(**args)
    assert all(same(args[name], before[name]) for name in args)


def same(a, b):
    if isinstance(a, np.ndarray):
        return a.dtype == b.dtype and np.array_equal(a, b, equal_nan=a.dtype.kind == "f")
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b or (a != a and b != b)  # NaN stays NaN
