"""Training set-up, the epoch loop with its progress lines, predictions and results."""

import contextlib
import os
import re
import subprocess
import sys
import types
import warnings
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pytest
import torch
import torch.optim.adam as torch_adam

import qmCNNreg
from conftest import make_data, record, run
from reference import reference

DEVICE_LINE = "当前设备为cpu"
REPORT_HEADER = "训练集评估指标:"


def progress_lines(out):
    """The lines between the device line and the report."""
    lines = out.splitlines()
    assert lines[0] == DEVICE_LINE
    return lines[1 : lines.index(REPORT_HEADER)]


FIDELITY = {
    "minmax-validation-shuffled-batches": dict(
        data=dict(n=20, h=4, w=4, seed=0),
        divideR=(0.6, 0.2, 0.2), seed=1, minmax=True,
        options={"MaxEpochs": 4, "MiniBatchSize": 4, "InitialLearnRate": 0.01,
                 "ValidationFrequency": 2, "LearnRateDropPeriod": 2, "LearnRateDropFactor": 0.5},
        cLayer=[[3, 3, 2, 1, 1]], poolingLayer=[["none"]], fcLayer=[],
    ),
    "raw-no-validation-pooling-hidden-layer": dict(
        data=dict(n=20, h=8, w=8, seed=3, column=True),
        divideR=(0.7, 0, 0.3), seed=5, minmax=False,
        options={"MaxEpochs": 3, "MiniBatchSize": 5, "InitialLearnRate": 0.02},
        cLayer=[[3, 3, 4, 1, 1]], poolingLayer=[["maxPooling2dLayer", 2, 2, 2, 0]], fcLayer=[3],
    ),
    "raw-vector-two-convolutions-average-pooling": dict(
        data=dict(n=24, h=8, w=8, seed=4),
        divideR=(0.5, 0.25, 0.25), seed=9, minmax=False,
        options={"MaxEpochs": 3, "MiniBatchSize": 5, "ValidationFrequency": 1},
        cLayer=np.array([[3, 3, 4, 1, 1], [2, 2, 3, 1, 0]]),
        poolingLayer=[["averagePooling2dLayer", 2, 2, 2, 0], ["none", 0, 0, 0, 0]],
        fcLayer=[5, 4],
    ),
}
TABLES = ("cLayer", "poolingLayer", "fcLayer")


def force_library_adam(monkeypatch):
    """An Adam function that torch's Adam calls, but whose parameters the
    module does not recognise, so that it uses the optimiser and schedule objects."""
    real = torch_adam._single_tensor_adam
    monkeypatch.setattr(torch_adam, "_single_tensor_adam", lambda *a, **k: real(*a, **k))


@pytest.fixture
def library_paths(monkeypatch):
    """Makes every step of the training go through the library objects: a DataLoader
    subclass is iterated, a (no-op) global forward hook needs the module calls, and
    Adam comes from torch.optim."""
    class Loader(torch.utils.data.DataLoader):
        pass

    monkeypatch.setattr(qmCNNreg, "DataLoader", Loader)
    force_library_adam(monkeypatch)
    hook = torch.nn.modules.module.register_module_forward_hook(lambda *args: None)
    yield
    hook.remove()


@pytest.fixture
def direct_paths():
    yield


@pytest.mark.parametrize("paths", ["direct_paths", "library_paths"])
@pytest.mark.parametrize("case", FIDELITY.values(), ids=FIDELITY.keys())
def test_matches_plain_library_sequence(case, paths, request, monkeypatch, capsys):
    request.getfixturevalue(paths)
    fetches = record(monkeypatch, torch.utils.data.TensorDataset, "__getitem__")
    linear_calls = record(monkeypatch, torch.nn.Linear, "forward")
    adams = record(monkeypatch, torch.optim.Adam, "__init__")
    X, y = make_data(**case["data"])
    tables = {name: case[name] for name in TABLES}
    foreData, foreDataTrain, model, info = run(
        X, y, divideR=case["divideR"], options=dict(case["options"]),
        setting={"seed": case["seed"], "deviceSel": "cpu", "minmax": case["minmax"]},
        **tables,
    )
    lines = capsys.readouterr().out.splitlines()
    linears = sum(isinstance(m, torch.nn.Linear) for m in model.modules())
    fetches, linear_calls, adams = len(fetches), len(linear_calls), len(adams)
    if paths == "direct_paths":
        # Batches replayed (the one fetch is the whole training set for its predictions),
        # no layer called as a module but in the diagram, no optimiser object.
        assert (fetches, linear_calls, adams) == (1, linears, 0)
    else:
        assert fetches > len(X) and linear_calls > 10 * linears and adams == 1

    ref = reference(X, y, case["divideR"], *tables.values(), case["options"], case["seed"],
                    case["minmax"])
    assert lines[: len(ref.lines)] == ref.lines
    assert lines[len(ref.lines)] == REPORT_HEADER
    assert info["train_losses"] == ref.train_losses
    assert info["val_losses"] == ref.val_losses
    for got, want in ((foreData, ref.foreData), (foreDataTrain, ref.foreDataTrain)):
        assert got.dtype == want.dtype and np.array_equal(got, want)
    params, ref_params = list(model.parameters()), list(ref.model.parameters())
    assert len(params) == len(ref_params)
    assert all(torch.equal(a, b) for a, b in zip(params, ref_params))


def assert_matches_reference(X, y, divideR, tables, options, seed, minmax, capsys):
    """One call against the plain sequence for the same data: printed lines,
    histories, predictions and weights, bit for bit."""
    foreData, foreDataTrain, model, info = run(
        X, y, divideR=divideR, options=dict(options),
        setting={"seed": seed, "deviceSel": "cpu", "minmax": minmax}, **tables)
    lines = capsys.readouterr().out.splitlines()
    ref = reference(X, y, divideR, *tables.values(), options, seed, minmax)
    assert lines[: len(ref.lines)] == ref.lines
    assert lines[len(ref.lines)] == REPORT_HEADER
    assert info["train_losses"] == ref.train_losses
    assert info["val_losses"] == ref.val_losses
    for got, want in ((foreData, ref.foreData), (foreDataTrain, ref.foreDataTrain)):
        assert got.dtype == want.dtype and got.shape == want.shape and np.array_equal(got, want)
    state, ref_state = model.state_dict(), ref.model.state_dict()
    assert [v.shape for v in state.values()] == [v.shape for v in ref_state.values()]
    assert all(torch.equal(a, b) for a, b in zip(state.values(), ref_state.values()))
    return model


CONV_ROWS = dict(cLayer=[[3, 3, 4, 1, 1]], poolingLayer=[["maxPooling2dLayer", 2, 2, 2, 0]],
                 fcLayer=[3])
NO_CONV_ROWS = dict(cLayer=[], poolingLayer=[], fcLayer=[4])


@pytest.mark.parametrize("divideR", [(0.6, 0.2, 0.2), (0.7, 0, 0.3)], ids=["val", "no-val"])
@pytest.mark.parametrize("minmax", [True, False], ids=["minmax", "raw"])
@pytest.mark.parametrize("tables", [CONV_ROWS, NO_CONV_ROWS], ids=["conv", "no-conv"])
@pytest.mark.parametrize("k", [None, 2, 5], ids=["k1", "k2", "k5"])
@pytest.mark.parametrize("c", [1, 3])
def test_channels_and_targets_match_plain_library_sequence(c, k, tables, minmax, divideR, capsys):
    X, y = make_data(n=20, h=6, w=5, seed=7, c=c, k=k)
    X[:, -1] *= 40  # channels of different ranges: each position scaled on its own
    if k:
        y[:, -1] *= -100  # targets of different ranges: each scaled on its own
    options = {"MaxEpochs": 3, "MiniBatchSize": 4, "ValidationFrequency": 1}
    model = assert_matches_reference(X, y, divideR, tables, options, 2, minmax, capsys)
    params = list(model.state_dict().values())
    # The first layer reads every channel: C input channels of the convolution,
    # or C * H * W features of the first Linear; the last gives k outputs.
    assert params[0].shape[1] == (c if tables["cLayer"] else c * 6 * 5)
    assert params[-1].shape == ((k or 1),)


def test_generators_are_left_as_the_plain_sequence_leaves_them():
    # Every draw is replayed: the loaders' seeds and permutations, and the random
    # input of the diagram's full-size forward pass.
    case = FIDELITY["minmax-validation-shuffled-batches"]
    X, y = make_data(**case["data"])
    tables = {name: case[name] for name in TABLES}
    run(X, y, divideR=case["divideR"], options=dict(case["options"]),
        setting={"seed": case["seed"], "deviceSel": "cpu"}, **tables)
    after_call = torch.get_rng_state()
    reference(X, y, case["divideR"], *tables.values(), case["options"], case["seed"])
    torch.rand(*X.shape)
    assert torch.equal(after_call, torch.get_rng_state())


def test_a_first_call_does_not_import_the_compiler(tmp_path):
    script = f"""
import sys
import types
sys.path.insert(0, {str(Path(__file__).parent)!r})
from conftest import run
run()
print(sorted(m for m in sys.modules if m.startswith("torch._dynamo")))
"""
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                         cwd=tmp_path, env={**os.environ, "MPLBACKEND": "Agg"}, check=True)
    assert out.stdout.splitlines()[-1] == "[]"


# The errors of Adam's and StepLR's constructors and steps, as the libraries raise them.
OPTIMISER_ERRORS = {
    # Refused before any work, whichever Adam would have run.
    "negative-rate": ({"InitialLearnRate": -0.1}, ValueError,
                      "options['InitialLearnRate'] must be a number above 0: got -0.1"),
    "drop-period-zero": ({"LearnRateDropPeriod": 0}, ValueError,
                         "options['LearnRateDropPeriod'] must be a whole number of 1 or more: got 0"),
    "text-rate": ({"InitialLearnRate": "0.1"}, ValueError,
                  "options['InitialLearnRate'] must be a number: got '0.1'"),
    "text-drop-factor": ({"LearnRateDropPeriod": 1, "LearnRateDropFactor": "x"}, ValueError,
                         "options['LearnRateDropFactor'] must be a number: got 'x'"),
}


@pytest.mark.parametrize("options, error, message", OPTIMISER_ERRORS.values(),
                         ids=OPTIMISER_ERRORS.keys())
def test_optimiser_errors_come_at_the_same_point_either_way(options, error, message, monkeypatch,
                                                            capsys):
    outcomes = []
    for library in (False, True):
        with monkeypatch.context() as m:
            if library:
                force_library_adam(m)
            with pytest.raises(error) as info:
                run(options={"MaxEpochs": 3, "ValidationFrequency": 1, **options})
        outcomes.append((type(info.value), str(info.value), capsys.readouterr().out))
    assert outcomes[0] == outcomes[1]
    assert str(outcomes[0][1]) == message


# ---------------------------------------------------------------------------
# Observing the optimiser and schedule through the module's `optim`.


@pytest.fixture
def optim_spy(monkeypatch):
    """Real Adam and StepLR, recording their arguments and the rate of every step."""
    spy = SimpleNamespace(adam=None, steplr=None, optimizer=None, scheduler=None, lrs=[])

    def adam(params, *args, **kwargs):
        params = list(params)
        spy.adam = (params, args, kwargs)
        spy.optimizer = torch.optim.Adam(params, *args, **kwargs)
        spy.optimizer.register_step_pre_hook(
            lambda opt, a, k: spy.lrs.append(opt.param_groups[0]["lr"])
        )
        return spy.optimizer

    def steplr(*args, **kwargs):
        spy.steplr = (args, kwargs)
        spy.scheduler = torch.optim.lr_scheduler.StepLR(*args, **kwargs)
        return spy.scheduler

    fake = SimpleNamespace(Adam=adam, lr_scheduler=SimpleNamespace(StepLR=steplr))
    monkeypatch.setattr(qmCNNreg, "optim", fake)
    return spy


# ---------------------------------------------------------------------------
# Validation schedule and progress lines.

SCHEDULE = {
    # name: (divideR, MaxEpochs, ValidationFrequency, epochs validated after training starts)
    "interval-beyond-epochs": ((0.6, 0.2, 0.2), 3, 50, []),
    "every-epoch": ((0.6, 0.2, 0.2), 3, 1, [1, 2, 3]),
    "every-fifth-of-twelve": ((0.6, 0.2, 0.2), 12, 5, [5, 10]),
    "numpy-integers": ((0.6, 0.2, 0.2), np.int64(3), np.int64(2), [2]),
    "no-validation-set": ((0.8, 0, 0.2), 2, 1, None),
    "no-epochs": ((0.6, 0.2, 0.2), 0, 1, []),
}


@pytest.mark.parametrize("divideR, epochs, freq, validated", SCHEDULE.values(), ids=SCHEDULE.keys())
def test_validation_schedule_and_progress_lines(divideR, epochs, freq, validated, capsys):
    *_, info = run(divideR=divideR, options={"MaxEpochs": epochs, "ValidationFrequency": freq})
    train, val = info["train_losses"], info["val_losses"]
    assert len(train) == int(epochs)
    assert len(val) == (0 if validated is None else 1 + len(validated))
    assert all(type(v) is float for v in train + val)

    expected = []
    vals = iter(val)
    if validated is not None:
        expected.append("Initial Validation, Val Loss: " + format(next(vals), ".4f"))
    for e in range(1, int(epochs) + 1):
        head = "Epoch [" + str(e) + "/" + str(int(epochs)) + "], "
        expected.append(head + "Train Loss: " + format(train[e - 1], ".4f"))
        if validated and e in validated:
            expected.append(head + "Val Loss: " + format(next(vals), ".4f"))
    assert progress_lines(capsys.readouterr().out) == expected


def test_diverging_run_prints_non_finite_losses_and_keeps_training(capsys):
    # The non-finite predictions are then rejected by the metric library.
    with pytest.raises(ValueError, match="NaN"):
        run(options={"MaxEpochs": 3, "ValidationFrequency": 1, "InitialLearnRate": 1e30})
    lines = capsys.readouterr().out.splitlines()[1:]
    heads = [line.rsplit(": ", 1)[0] for line in lines]
    assert heads == ["Initial Validation, Val Loss"] + [
        f"Epoch [{e}/3], {kind} Loss" for e in (1, 2, 3) for kind in ("Train", "Val")
    ]
    assert lines[-1].endswith("Loss: nan")
    assert all(re.fullmatch(r"\d+\.\d{4}|inf|nan", line.rsplit(": ", 1)[1]) for line in lines)


# ---------------------------------------------------------------------------
# Optimiser and learning-rate schedule.


@pytest.mark.parametrize(
    "options, lr, period, factor, epochs",
    [
        ({"MaxEpochs": 5, "InitialLearnRate": 0.01, "LearnRateDropPeriod": 2,
          "LearnRateDropFactor": 0.5}, 0.01, 2, 0.5, 5),
        ({}, 0.005, 10, 0.95, 30),
    ],
    ids=["halving-every-two", "defaults"],
)
def test_learning_rate_per_epoch(options, lr, period, factor, epochs, optim_spy):
    # 12 training samples in batches of 5, 5 and 2: three steps per epoch.
    *_, model, _ = run(options={**options, "MiniBatchSize": 5})
    params, args, kwargs = optim_spy.adam
    assert args == () and kwargs == {"lr": lr}
    assert [id(p) for p in params] == [id(p) for p in model.parameters()]
    assert optim_spy.steplr == ((optim_spy.optimizer,), {"step_size": period, "gamma": factor})
    expected = [lr * factor ** ((e - 1) // period) for e in range(1, epochs + 1) for _ in range(3)]
    assert optim_spy.lrs == pytest.approx(expected, rel=1e-12)
    assert optim_spy.scheduler.last_epoch == epochs


# ---------------------------------------------------------------------------
# Results.


@pytest.fixture
def metric_args(monkeypatch):
    """The (true, predicted) pairs handed to the metrics: training set first, then test set."""
    return record(monkeypatch, qmCNNreg, "mean_absolute_error")


@pytest.mark.parametrize("minmax", [True, False], ids=["normalised", "raw"])
def test_results_shapes_order_and_model(minmax, metric_args):
    X, y = make_data(n=20, column=not minmax)
    n_train, n_test = 12, 4
    foreData, foreDataTrain, model, info = run(
        X, y, options={"MaxEpochs": 2, "MiniBatchSize": 4, "ValidationFrequency": 1},
        setting={"seed": 1, "deviceSel": "cpu", "minmax": minmax},
    )
    assert list(info) == ["train_losses", "val_losses"]
    assert type(info["train_losses"]) is list and len(info["train_losses"]) == 2
    assert type(info["val_losses"]) is list and len(info["val_losses"]) == 3

    assert not any(m.training for m in model.modules())
    assert all(p.device.type == "cpu" for p in model.parameters())

    (train_true, train_pred), (test_true, test_pred) = [args for args, _, _ in metric_args]
    assert train_pred is foreDataTrain and test_pred is foreData
    if minmax:
        assert foreData.shape == (n_test,) and foreDataTrain.shape == (n_train,)
        # Back in the caller's units and order, although the training loader shuffles.
        assert train_true.shape == (n_train,) and test_true.shape == (n_test,)
        np.testing.assert_allclose(train_true, y[:n_train], rtol=1e-5)
        np.testing.assert_allclose(test_true, y[-n_test:], rtol=1e-5)
    else:
        assert foreData.shape == (n_test, 1) and foreDataTrain.shape == (n_train, 1)
        assert foreData.dtype == foreDataTrain.dtype == np.float32
        assert np.array_equal(train_true, y[:n_train].astype(np.float32))
        assert len(test_true) == n_test
        assert np.array_equal(np.array(test_true), y[-n_test:].astype(np.float32))
        # The predictions are those of the returned model, sample for sample.
        with torch.no_grad():
            inputs = torch.tensor(X, dtype=torch.float32)
            assert np.array_equal(model(inputs[:n_train]).numpy(), foreDataTrain)
            assert np.array_equal(model(inputs[-n_test:]).numpy(), foreData)


def test_same_seed_gives_identical_runs():
    options = {"MaxEpochs": 3, "MiniBatchSize": 4, "ValidationFrequency": 1}
    first, second = run(options=options), run(options=options)
    assert first[2] is not second[2]
    assert first[3] == second[3]
    assert np.array_equal(first[0], second[0]) and np.array_equal(first[1], second[1])


def test_nothing_of_a_call_outlives_its_results(monkeypatch):
    import gc
    import weakref

    datasets = record(monkeypatch, qmCNNreg, "TensorDataset")
    results = run()
    # The network keeps the call's sample tensor (the base of every split) while it lives.
    train_samples = datasets[0][0][0]
    refs = [weakref.ref(o) for o in (results[2], type(results[2]), train_samples._base)]
    del results, train_samples
    datasets.clear()  # the recorder's own references
    gc.collect()
    assert [r() for r in refs] == [None] * len(refs)


def test_the_model_keeps_no_sample_tensor(monkeypatch):
    import gc
    import weakref

    datasets = record(monkeypatch, qmCNNreg, "TensorDataset")
    X, y = make_data()
    foreData, _, model, _ = run(X, y)
    samples = weakref.ref(datasets[0][0][0]._base)  # the call's float32 samples
    datasets.clear()
    gc.collect()
    # Gone while the model lives; the model still predicts the call's bits.
    assert samples() is None
    assert np.array_equal(model.predict(X[-4:]), foreData)


# The last epoch validated where the best network or early stopping needs its
# loss and the schedule leaves it out: (options, epochs validated after training starts).
LAST_EPOCH = {
    "best-network": ({"MaxEpochs": 3, "OutputNetwork": "best-validation-loss"}, [3]),
    "patience": ({"MaxEpochs": 3, "ValidationPatience": 5}, [3]),
    "already-on-schedule": ({"MaxEpochs": 4, "ValidationFrequency": 2,
                             "OutputNetwork": "best-validation-loss"}, [2, 4]),
    "off-schedule": ({"MaxEpochs": 5, "ValidationFrequency": 2, "ValidationPatience": 9}, [2, 4, 5]),
    "neither": ({"MaxEpochs": 3}, []),
}


@pytest.mark.filterwarnings("ignore:options\\['ValidationPatience'\\]")
@pytest.mark.parametrize("options, validated", LAST_EPOCH.values(), ids=LAST_EPOCH.keys())
def test_the_last_epoch_is_validated_for_the_best_network_and_patience(options, validated,
                                                                          optim_spy, capsys):
    *_, info = run(options=options)
    lines = progress_lines(capsys.readouterr().out)
    epochs = options["MaxEpochs"]
    val = iter(info["val_losses"][1:])
    expected = ["Initial Validation, Val Loss: " + format(info["val_losses"][0], ".4f")]
    for e in range(1, epochs + 1):
        head = f"Epoch [{e}/{epochs}], "
        expected.append(head + "Train Loss: " + format(info["train_losses"][e - 1], ".4f"))
        if e in validated:
            expected.append(head + "Val Loss: " + format(next(val), ".4f"))
    assert lines == expected and len(info["val_losses"]) == 1 + len(validated)
    # Every epoch's schedule step still comes after its validation.
    assert optim_spy.scheduler.last_epoch == epochs


@pytest.mark.parametrize("options, warns", [
    ({"MaxEpochs": 3, "ValidationPatience": 2}, True),
    ({"MaxEpochs": 3, "ValidationPatience": 2, "ValidationFrequency": 3}, False),
    ({"MaxEpochs": 3}, False),
], ids=["interval-beyond-epochs", "interval-within", "no-patience"])
def test_patience_that_cannot_act_is_said(options, warns):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        run(options=options)
    said = [str(w.message) for w in caught if "ValidationPatience" in str(w.message)]
    assert said == (["options['ValidationPatience'] 2 cannot stop training: ValidationFrequency "
                     "50 puts no validation within MaxEpochs 3 but the one after the last epoch"]
                    if warns else [])


# ---------------------------------------------------------------------------
# Where an error came from.

class NoRemainder(int):
    """A whole number that no epoch number can be divided by."""

    def __rmod__(self, other):
        raise ArithmeticError("no remainder")


NOTED_FAILURES = {
    "kernel-larger-than-feature-map": (
        dict(cLayer=[[3, 3, 2, 1, 1], [5, 5, 2, 1, 0]], poolingLayer=[["none"], ["none"]]),
        RuntimeError, "while building convolution 2 of cLayer (kernel 5x5 on a 4x4 feature map)"),
    "validation-interval-without-remainder": (
        dict(options={"MaxEpochs": 2, "ValidationFrequency": NoRemainder(2)}), ArithmeticError,
        "while deciding by option 'ValidationFrequency' whether to validate after epoch 1 of 2"),
    "diverging-run": (
        dict(options={"MaxEpochs": 3, "InitialLearnRate": 1e30}), ValueError,
        "while computing the training-set metrics: the predictions contain NaN; the training "
        "loss became inf in epoch 2: a lower InitialLearnRate may help"),
}


@pytest.mark.parametrize("kwargs, error, note", NOTED_FAILURES.values(), ids=NOTED_FAILURES.keys())
def test_an_error_leaving_a_stage_says_where(kwargs, error, note):
    with pytest.raises(error) as info:
        run(**kwargs)
    assert info.value.__notes__ == [note]


def test_an_interrupt_passes_without_a_note(monkeypatch):
    def interrupting_loss():
        def criterion(outputs, labels):
            raise KeyboardInterrupt
        return criterion

    layers = {name: getattr(torch.nn, name) for name in dir(torch.nn) if not name.startswith("_")}
    monkeypatch.setattr(qmCNNreg, "nn", types.SimpleNamespace(**{**layers,
                                                                 "MSELoss": interrupting_loss}))
    with pytest.raises(KeyboardInterrupt) as info:
        run()
    assert not hasattr(info.value, "__notes__")


# ---------------------------------------------------------------------------
# The training set predicted in pieces, with the one pass's bits.

PIECE_TABLES = {
    "conv-to-one-output": dict(cLayer=[[3, 3, 4, 1, 1]],
                               poolingLayer=[["maxPooling2dLayer", 2, 2, 2, 0]], fcLayer=[]),
    "hidden-widths": dict(cLayer=[[3, 3, 8, 1, 1], [3, 3, 16, 1, 1]],
                          poolingLayer=[["maxPooling2dLayer", 2, 2, 2, 0], ["none"]],
                          fcLayer=[64, 10]),
    "average-strides-padding": dict(cLayer=[[5, 3, 6, 2, 2]],
                                    poolingLayer=[["averagePooling2dLayer", 2, 2, 1, 1, ]],
                                    fcLayer=[7]),
    "no-convolution": dict(cLayer=[], poolingLayer=[], fcLayer=[50]),
}


@contextlib.contextmanager
def torch_threads(n):
    before = torch.get_num_threads()
    torch.set_num_threads(n)
    try:
        yield
    finally:
        torch.set_num_threads(before)


def linear_rows(monkeypatch):
    """The number of rows of every F.linear call, in order."""
    rows = []
    real = torch.nn.functional.linear

    def linear(x, *args):
        rows.append(x.shape[0])
        return real(x, *args)

    monkeypatch.setattr(torch.nn.functional, "linear", linear)
    return rows


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("n_train, pieces", [
    (297, [64, 64, 64, 64, 41]),  # an odd tail of its own
    (194, [64, 64, 66]),          # a tail of 2 joins the piece before it
])
@pytest.mark.parametrize("tables", PIECE_TABLES.values(), ids=PIECE_TABLES.keys())
def test_training_set_in_pieces_is_the_plain_one_pass(tables, n_train, pieces, threads,
                                                      monkeypatch):
    # A budget of one byte: pieces of the fewest samples, 64.
    monkeypatch.setattr(qmCNNreg, "_activation_budget", 1)
    rows = linear_rows(monkeypatch)
    X, y = make_data(n_train + 20, 8, 8, seed=7)
    divideR = (n_train / (n_train + 20), 0, 1)
    options = {"MaxEpochs": 1, "MiniBatchSize": 32}
    with torch_threads(threads):
        foreDataTrain = run(X, y, divideR=divideR, options=dict(options), setting={
            "seed": 3, "deviceSel": "cpu"}, **tables)[1]
        rows = rows[:]  # the call's, not the reference's
        ref = reference(X, y, divideR, *tables.values(), options, seed=3)
    assert np.array_equal(foreDataTrain, ref.foreDataTrain)
    # The last calls are the diagram's, on a batch of all samples.
    layers = len(tables["fcLayer"]) + 1
    assert rows[-(len(pieces) + 1) * layers:-layers] == [s for s in pieces for _ in range(layers)]


@pytest.mark.parametrize("threads", [1, 4])
def test_other_pieces_would_change_bits(threads):
    # What the piece rule avoids, shown on the table without convolutions: pieces
    # of 37 samples, and a last piece of 2 on its own, change the last bits of
    # some predictions against one pass.
    X, y = make_data(40, 16, 16, seed=7)
    model = run(X, y, **PIECE_TABLES["no-convolution"])[2]
    data = torch.rand(64 * 4 + 2, 1, 16, 16, generator=torch.Generator().manual_seed(0))

    def in_pieces(starts):
        ends = starts[1:] + [len(data)]
        return torch.cat([model(data[a:b].clone()) for a, b in zip(starts, ends)])

    with torch_threads(threads), torch.inference_mode():
        whole = model(data)
        assert not torch.equal(in_pieces(list(range(0, len(data), 37))), whole)
        assert not torch.equal(in_pieces([0, 64, 128, 192, 256]), whole)
        assert torch.equal(in_pieces([0, 64, 128, 192]), whole)  # the tail joined


def test_the_default_budget_predicts_a_small_set_in_one_pass(monkeypatch):
    rows = linear_rows(monkeypatch)
    run(*make_data(300, 8, 8), divideR=(0.9, 0, 0.1), **PIECE_TABLES["conv-to-one-output"])
    assert rows[-2:] == [270, 300]  # the training set, then the diagram


def test_what_numpy_holds_during_a_call_hardly_grows_with_the_samples(monkeypatch):
    # Python's and NumPy's allocations (tracemalloc sees both; torch's are its
    # own): no float64 copy of the samples, no mask of them all.
    import tracemalloc

    monkeypatch.setattr(qmCNNreg, "draw_graph", lambda *a, **k: None)

    def traced_peak(n):
        X, y = make_data(n, 16, 16, seed=1)
        tracemalloc.start()
        try:
            start = tracemalloc.get_traced_memory()[0]
            run(X, y, divideR=(0.8, 0.1, 0.1), options={"MaxEpochs": 1, "MiniBatchSize": 256})
            return tracemalloc.get_traced_memory()[1] - start, X.nbytes
        finally:
            tracemalloc.stop()

    traced_peak(500)  # whatever a first call imports
    # Both with several pieces of samples to scale: 2 and 8 million values.
    (small, small_input), (large, large_input) = traced_peak(8000), traced_peak(32_000)
    assert (large - small) / (large_input - small_input) < 0.1


# ---------------------------------------------------------------------------
# Options that choose how the workflow runs.

OPTION_CASES = {
    "shuffle-never": {"Shuffle": "never"},
    "shuffle-once": {"Shuffle": "once"},
    "shuffle-every-epoch": {"Shuffle": "every-epoch"},
    "quiet": {"Verbose": False},
    "quiet-by-zero-and-shuffled-once": {"Verbose": 0, "Shuffle": "once"},
    "adam-given-defaults": {"solverName": "adam", "LearnRateSchedule": "piecewise"},
    "adam-own-betas-eps-decay": {"GradientDecayFactor": 0.8, "SquaredGradientDecayFactor": 0.99,
                                 "Epsilon": 1e-6, "L2Regularization": 0.01},
    "adam-one-beta": {"SquaredGradientDecayFactor": 0.95},
    "adam-constant-rate": {"LearnRateSchedule": "none", "InitialLearnRate": 0.02},
    "sgdm": {"solverName": "sgdm", "InitialLearnRate": 0.05},
    "sgdm-own-momentum-decay": {"solverName": "sgdm", "Momentum": 0.5, "L2Regularization": 0.1,
                                "LearnRateDropPeriod": 1, "LearnRateDropFactor": 0.5},
    "rmsprop": {"solverName": "rmsprop", "LearnRateSchedule": "none"},
    "rmsprop-own-decay-eps": {"solverName": "rmsprop", "SquaredGradientDecayFactor": 0.7,
                              "Epsilon": 1e-4, "L2Regularization": 1e-3},
    "clip-each-parameter": {"GradientThreshold": 0.05, "InitialLearnRate": 0.05},
    "clip-globally": {"GradientThreshold": 0.05, "GradientThresholdMethod": "global-l2norm"},
    "clip-values": {"GradientThreshold": 0.01, "GradientThresholdMethod": "absolute-value"},
    "no-clipping-at-inf": {"GradientThreshold": float("inf")},
    "patience-reached": {"ValidationPatience": 1, "InitialLearnRate": 0.1, "MaxEpochs": 8},
    "patience-not-reached": {"ValidationPatience": 50, "MaxEpochs": 4},
    "best-network": {"OutputNetwork": "best-validation-loss", "InitialLearnRate": 0.1,
                     "MaxEpochs": 8},
    "best-network-and-patience": {"OutputNetwork": "best-validation-loss",
                                  "ValidationPatience": 2.0, "InitialLearnRate": 0.1,
                                  "MaxEpochs": 8, "Verbose": False},
}


@pytest.mark.parametrize("paths", ["direct_paths", "library_paths"])
@pytest.mark.parametrize("extra", OPTION_CASES.values(), ids=OPTION_CASES.keys())
def test_options_match_the_plain_sequence_with_them(extra, paths, request, capsys):
    request.getfixturevalue(paths)
    X, y = make_data(24, 6, 6, seed=4)
    options = {"MaxEpochs": 3, "MiniBatchSize": 5, "ValidationFrequency": 1, **extra}
    foreData, foreDataTrain, model, info = run(X, y, options=dict(options),
                                               setting={"seed": 2, "deviceSel": "cpu"})
    lines = capsys.readouterr().out.splitlines()
    after_call = torch.get_rng_state()
    ref = reference(X, y, (0.6, 0.2, 0.2), [[3, 3, 2, 1, 1]], [["none"]], [], options, seed=2)
    assert lines[: len(ref.lines) + 1] == ref.lines + [REPORT_HEADER]
    assert (info["train_losses"], info["val_losses"]) == (ref.train_losses, ref.val_losses)
    assert np.array_equal(foreData, ref.foreData)
    assert np.array_equal(foreDataTrain, ref.foreDataTrain)
    assert all(torch.equal(a, b) for a, b in zip(model.parameters(), ref.model.parameters()))
    torch.rand(*X.shape)  # the diagram's random input, which the reference does not draw
    assert torch.equal(after_call, torch.get_rng_state())
    if not ref.lines[1:]:
        assert lines[0] == DEVICE_LINE and lines[1] == REPORT_HEADER  # no progress lines


def test_the_training_order_differs_by_shuffle():
    # The three orders train three different networks, from the same seed.
    X, y = make_data(24, 6, 6, seed=4)
    losses = [run(X, y, options={"MaxEpochs": 2, "MiniBatchSize": 5, "Shuffle": s})[3]
              ["train_losses"] for s in ("every-epoch", "once", "never")]
    assert len({tuple(x) for x in losses}) == 3


@pytest.mark.parametrize("extra, error, message", [
    ({"Shuffle": "always"}, ValueError,
     "options['Shuffle'] must be one of 'every-epoch', 'once', 'never': got 'always'"),
    ({"Shuffle": None}, ValueError, "options['Shuffle'] must be one of"),
    ({"Verbose": np.array([1, 2])}, ValueError,
     "options['Verbose'] must be true or false: got array([1, 2]) (The truth value of an array"),
    ({"solverName": "sgd"}, ValueError,
     "options['solverName'] must be one of 'adam', 'sgdm', 'rmsprop': got 'sgd'"),
    ({"LearnRateSchedule": "step"}, ValueError,
     "options['LearnRateSchedule'] must be one of 'piecewise', 'none': got 'step'"),
    ({"Momentum": 1.5}, ValueError, "options['Momentum'] must be a number in [0, 1]: got 1.5"),
    ({"Momentum": "0.9"}, ValueError, "options['Momentum'] must be a number in [0, 1]: got '0.9'"),
    ({"GradientDecayFactor": 1}, ValueError,
     "options['GradientDecayFactor'] must be a number in [0, 1): got 1"),
    ({"SquaredGradientDecayFactor": -0.1}, ValueError,
     "options['SquaredGradientDecayFactor'] must be a number in [0, 1): got -0.1"),
    ({"Epsilon": 0}, ValueError, "options['Epsilon'] must be a number above 0: got 0"),
    ({"L2Regularization": float("nan")}, ValueError,
     "options['L2Regularization'] must be a number of 0 or more: got nan"),
    ({"L2Regularization": True}, ValueError,
     "options['L2Regularization'] must be a number of 0 or more: got True"),
    ({"GradientThreshold": 0}, ValueError,
     "options['GradientThreshold'] must be a number above 0, or inf: got 0"),
    ({"GradientThresholdMethod": "l1norm"}, ValueError,
     "options['GradientThresholdMethod'] must be one of 'l2norm', 'global-l2norm', "
     "'absolute-value': got 'l1norm'"),
    ({"ValidationPatience": 0}, ValueError,
     "options['ValidationPatience'] must be a number of 1 or more, whole, or inf: got 0"),
    ({"ValidationPatience": 2.5}, ValueError,
     "options['ValidationPatience'] must be a number of 1 or more, whole, or inf: got 2.5"),
    ({"OutputNetwork": "best"}, ValueError,
     "options['OutputNetwork'] must be one of 'last-iteration', 'best-validation-loss'"),
    # Numbers that would train nonsense or fail after training started.
    ({"MaxEpochs": -1}, ValueError, "options['MaxEpochs'] must be a whole number of 0 or more, "
                                    "an int: got -1"),
    ({"ValidationFrequency": 0}, ValueError,
     "options['ValidationFrequency'] must be a whole number of 1 or more: got 0"),
    ({"ValidationFrequency": 2.5}, ValueError,
     "options['ValidationFrequency'] must be a whole number of 1 or more: got 2.5"),
    ({"ValidationFrequency": -1}, ValueError, "options['ValidationFrequency'] must be a whole"),
    ({"ValidationFrequency": True}, ValueError, "options['ValidationFrequency'] must be a whole"),
    ({"ValidationFrequency": "x"}, ValueError,
     "options['ValidationFrequency'] must be a number: got 'x'"),
    ({"LearnRateDropPeriod": 2.5}, ValueError,
     "options['LearnRateDropPeriod'] must be a whole number of 1 or more: got 2.5"),
    ({"LearnRateSchedule": "Piecewise", "LearnRateDropPeriod": 0}, ValueError,
     "options['LearnRateDropPeriod'] must be a whole number of 1 or more: got 0"),
    ({"InitialLearnRate": 0}, ValueError,
     "options['InitialLearnRate'] must be a number above 0: got 0"),
    ({"InitialLearnRate": -0.01}, ValueError,
     "options['InitialLearnRate'] must be a number above 0: got -0.01"),
    ({"LearnRateDropFactor": -1}, ValueError,
     "options['LearnRateDropFactor'] must be a number in [0, 1]: got -1"),
    ({"LearnRateDropFactor": 1.5}, ValueError,
     "options['LearnRateDropFactor'] must be a number in [0, 1]: got 1.5"),
], ids=["unknown-order", "no-order", "ambiguous-verbose", "unknown-solver", "unknown-schedule",
        "momentum-above-1", "momentum-text", "beta1-of-1", "beta2-negative", "epsilon-zero",
        "decay-nan", "decay-bool", "threshold-zero", "unknown-clipping", "patience-zero",
        "patience-fraction", "unknown-output", "negative-epochs", "interval-zero",
        "interval-fraction", "interval-negative", "interval-bool", "interval-text",
        "drop-period-fraction", "drop-period-zero-any-case", "rate-zero", "rate-negative",
        "drop-factor-negative", "drop-factor-above-one"])

def test_option_values_are_refused_before_any_work(extra, error, message, capsys):
    with pytest.raises(error) as info:
        run(options={"MaxEpochs": 1, **extra})
    assert str(info.value).startswith(message)
    assert capsys.readouterr().out == ""


def test_the_best_network_needs_a_validation_set(capsys):
    with pytest.raises(ValueError, match=r"options\['OutputNetwork'\] 'best-validation-loss' "
                                         r"needs a validation set: divideR\[1\] is 0"):
        run(divideR=(0.8, 0, 0.2), options={"MaxEpochs": 1,
                                            "OutputNetwork": "best-validation-loss"})
    assert capsys.readouterr().out == ""


# Validation losses of this run: 0.0183 before training, then 0.0093, 0.0083 (the
# lowest), 0.0151, 0.0475, ...: no improvement after epoch 3 and after epoch 4.
EARLY = {"MaxEpochs": 8, "MiniBatchSize": 5, "ValidationFrequency": 1, "InitialLearnRate": 0.1}


def test_early_stopping_and_the_best_network():
    X, y = make_data(24, 6, 6, seed=4)
    base = EARLY

    def call(**extra):
        return run(X, y, options={**base, **extra}, setting={"seed": 2, "deviceSel": "cpu"})

    last = call()
    best = call(OutputNetwork="best-validation-loss")
    assert len(last[3]["train_losses"]) == 8
    for patience, epochs in ((1, 3), (2, 4)):
        stopped = call(ValidationPatience=patience)[3]
        assert stopped["train_losses"] == last[3]["train_losses"][:epochs]
        assert stopped["val_losses"] == last[3]["val_losses"][:epochs + 1]
    # The best network is the one of the lowest validation loss, not the last one.
    val = last[3]["val_losses"]
    assert val.index(min(val)) not in (0, len(val) - 1)
    assert not np.array_equal(best[0], last[0])
    assert best[3] == last[3]  # the same training, another network returned


def test_the_patience_line_and_the_loss_figure_of_the_epochs_that_ran(monkeypatch, capsys):
    plotted = record(monkeypatch, qmCNNreg.plt, "plot")
    X, y = make_data(24, 6, 6, seed=4)
    info = run(X, y, options={**EARLY, "ValidationPatience": 1},
               setting={"seed": 2, "deviceSel": "cpu", "figflag": "on"})[3]
    lines = progress_lines(capsys.readouterr().out)
    assert lines[-2:] == ["Epoch [3/8], Val Loss: 0.0151",
                          "Validation patience 1 reached: training stopped after epoch [3/8]"]
    epochs, losses = plotted[0][0]
    assert list(epochs) == [0, 1, 2] and losses == info["train_losses"]


# ---------------------------------------------------------------------------
# Progress bars on standard error


class Bars:
    """Stands in for tqdm: records each bar's arguments and its updates."""

    def __init__(self):
        self.made = []

    def __call__(self, **kwargs):
        bar = SimpleNamespace(kwargs=kwargs, steps=[], closed=False, disable=False)
        bar.update = bar.steps.append
        bar.close = lambda: setattr(bar, "closed", True)
        self.made.append(bar)
        return bar


@pytest.mark.parametrize("budget, train_steps", [(None, [12]), (1, [64, 64, 22])],
                         ids=["one-pass", "in-pieces"])
def test_bars_count_the_batches_of_each_epoch_and_the_predictions(monkeypatch, budget, train_steps):
    bars = Bars()
    monkeypatch.setattr(qmCNNreg, "tqdm", bars)
    if budget:
        monkeypatch.setattr(qmCNNreg, "_activation_budget", budget)
    n = 20 if budget is None else 250
    X, y = make_data(n)
    run(X, y, options={"MaxEpochs": 3, "MiniBatchSize": 5})
    n_train, n_test = int(n * 0.6), n - int(n * 0.6) - int(n * 0.2)
    epoch_batches = -(-n_train // 5)
    assert [(b.kwargs["desc"], b.kwargs["total"], b.kwargs["unit"]) for b in bars.made] == [
        *[(f"Epoch {e}/3", epoch_batches, "batch") for e in (1, 2, 3)],
        ("Predicting the test set", -(-n_test // 5), "batch"),
        ("Predicting the training set", n_train, "sample"),
    ]
    assert all(b.kwargs["leave"] is False and b.kwargs["disable"] is None for b in bars.made)
    assert [b.steps for b in bars.made[:4]] == [[1] * b.kwargs["total"] for b in bars.made[:4]]
    assert bars.made[4].steps == train_steps and all(b.closed for b in bars.made)


def test_verbose_false_turns_the_bars_off(monkeypatch):
    bars = Bars()
    monkeypatch.setattr(qmCNNreg, "tqdm", bars)
    run(options={"MaxEpochs": 2, "Verbose": False})
    assert {b.kwargs["disable"] for b in bars.made} == {True}


# A call whose standard error is a terminal, and the same call with a pipe.
ON_A_TERMINAL = """
import os, sys
sys.path.insert(0, {tests!r})
from conftest import make_data, run
X, y = make_data(400)
run(X, y, options={{"MaxEpochs": 2, "MiniBatchSize": 16, "Verbose": {verbose}}})
"""


def run_with_stderr(script, on_terminal):
    import fcntl
    import pty
    import struct
    import termios

    env = {**os.environ, "MPLBACKEND": "Agg"}
    if not on_terminal:
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, env=env,
                              check=True)
        return done.stdout, done.stderr
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
    process = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE,
                               stderr=slave, env=env)
    os.close(slave)
    err = b""
    while True:
        try:
            chunk = os.read(master, 1 << 16)
        except OSError:  # the terminal closes with the process
            break
        if not chunk:
            break
        err += chunk
    os.close(master)
    out = process.communicate()[0]
    assert process.returncode == 0, err
    return out, err


@pytest.mark.skipif(sys.platform == "win32", reason="needs a pseudo-terminal")
def test_bars_show_on_a_terminal_and_leave_standard_output_as_it_is():
    tests = str(Path(__file__).parent)
    out, err = run_with_stderr(ON_A_TERMINAL.format(tests=tests, verbose=True), on_terminal=True)
    piped_out, piped_err = run_with_stderr(ON_A_TERMINAL.format(tests=tests, verbose=True),
                                           on_terminal=False)
    quiet_out, quiet_err = run_with_stderr(ON_A_TERMINAL.format(tests=tests, verbose=False),
                                           on_terminal=True)
    shown = err.decode()
    # Each bar's first line (later ones come as often as tqdm's clock allows).
    for bar in ("Epoch 1/2: ", "Epoch 2/2: ", "| 0/15 [", "Predicting the test set: ", "| 0/5 [",
                "Predicting the training set: ", "| 0/240 ["):
        assert bar in shown, shown
    # Nothing on a pipe, nothing with Verbose off; standard output the same either way.
    assert piped_err == b"" and quiet_err == b""
    assert out == piped_out and out.startswith("当前设备为cpu\n".encode())
    assert b"Epoch [2/2], Train Loss: " in out and b"Epoch [2/2]" not in quiet_out


# ---------------------------------------------------------------------------
# options['OutputFcn']: MATLAB's hook, called with the training's progress.

class Recording:
    """An OutputFcn that records every info it gets, and stops at one (State, Iteration)."""

    def __init__(self, stop_at=None):
        self.infos, self.stop_at = [], stop_at

    def __call__(self, info):
        self.infos.append(dict(info))
        return (info["State"], info["Iteration"]) == self.stop_at


HOOKED = {"MaxEpochs": 4, "MiniBatchSize": 4, "ValidationFrequency": 2, "LearnRateDropPeriod": 1,
          "LearnRateDropFactor": 0.5}


def call_results(options, capsys):
    torch.manual_seed(0)
    X, y = make_data()
    foreData, foreDataTrain, model, info = run(X, y, options=dict(options))
    printed = capsys.readouterr().out
    return (printed, info, foreData, foreDataTrain,
            {k: v.clone() for k, v in model.state_dict().items()}, torch.get_rng_state())


@pytest.mark.parametrize("paths", ["direct_paths", "library_paths"])
def test_an_output_fcn_that_never_stops_changes_no_bit(paths, request, capsys):
    request.getfixturevalue(paths)
    plain = call_results(HOOKED, capsys)
    hooked = call_results({**HOOKED, "OutputFcn": [Recording(), lambda info: None]}, capsys)
    assert plain[0] == hooked[0] and plain[1] == hooked[1]
    for a, b in zip(plain[2:4], hooked[2:4]):
        assert a.dtype == b.dtype and np.array_equal(a, b)
    assert plain[4].keys() == hooked[4].keys()
    assert all(torch.equal(plain[4][k], hooked[4][k]) for k in plain[4])
    assert torch.equal(plain[5], hooked[5])


def test_an_output_fcn_sees_every_iteration():
    fcn = Recording()
    *_, info = run(options={**HOOKED, "OutputFcn": fcn})
    states = [i["State"] for i in fcn.infos]
    batches = 3  # 12 training samples in batches of 4
    assert states == ["start"] + ["iteration"] * (4 * batches) + ["done"]
    assert [i["Iteration"] for i in fcn.infos] == [0, *range(1, 13), 12]
    assert [i["Epoch"] for i in fcn.infos] == [0, *[e for e in (1, 2, 3, 4) for _ in range(3)], 4]
    assert list(fcn.infos[0]) == ["Epoch", "Iteration", "TimeSinceStart", "TrainingLoss",
                                  "ValidationLoss", "BaseLearnRate", "State"]
    # The validation losses at start and at the iterations ending a validated epoch.
    vals = [i["ValidationLoss"] for i in fcn.infos]
    assert vals[0] == info["val_losses"][0] and vals[6] == info["val_losses"][1]
    assert vals[12] == info["val_losses"][2] and vals[-1] == info["val_losses"][2]
    assert [v for n, v in enumerate(vals) if n not in (0, 6, 12, 13)] == [None] * 10
    # Each batch's loss as a float; the rate halves after every epoch.
    losses = [i["TrainingLoss"] for i in fcn.infos[1:-1]]
    assert fcn.infos[0]["TrainingLoss"] is None and all(type(v) is float for v in losses)
    assert np.isclose(sum(losses[:3]) / 3, info["train_losses"][0], rtol=0.3)
    assert [i["BaseLearnRate"] for i in fcn.infos[1::3]][:4] == [0.005, 0.0025, 0.00125, 0.000625]
    times = [i["TimeSinceStart"] for i in fcn.infos]
    assert times == sorted(times) and times[0] >= 0


@pytest.mark.parametrize("stop_at, epochs, validations, last_line", [
    (("iteration", 5), 2, 1, "Training stopped by OutputFcn: epoch [2/4], iteration 5"),
    (("iteration", 6), 2, 2, "Training stopped by OutputFcn: epoch [2/4], iteration 6"),
    (("start", 0), 0, 1, "Training stopped by OutputFcn: epoch [0/4], iteration 0"),
], ids=["mid-epoch", "after-a-validation", "before-training"])
def test_an_output_fcn_stops_training(stop_at, epochs, validations, last_line, optim_spy, capsys):
    fcn = Recording(stop_at)
    X, y = make_data()
    foreData, _, model, info = run(X, y, options={**HOOKED, "OutputFcn": fcn})
    lines = progress_lines(capsys.readouterr().out)
    assert lines[-1] == last_line
    assert len(info["train_losses"]) == epochs and len(info["val_losses"]) == validations
    assert fcn.infos[-1]["State"] == "done" and len(foreData) == 4
    # No schedule step for the stopped epoch.
    assert optim_spy.scheduler.last_epoch == max(epochs - 1, 0)
    if stop_at == ("iteration", 5):
        # The stopped epoch's mean is over the 8 samples of its two batches.
        seen = [i["TrainingLoss"] for i in fcn.infos if i["Epoch"] == 2 and i["State"] == "iteration"]
        assert np.isclose(info["train_losses"][-1], sum(seen) / 2)
        assert lines[-2] == "Epoch [2/4], Train Loss: " + format(info["train_losses"][-1], ".4f")


def test_an_output_fcn_that_raises_ends_the_call_with_a_note():
    def failing(info):
        if info["Iteration"] == 4:
            raise RuntimeError("stop here")

    with pytest.raises(RuntimeError, match="stop here") as raised:
        run(options={**HOOKED, "OutputFcn": failing})
    assert raised.value.__notes__ == [
        "while calling options['OutputFcn'] at epoch 2, iteration 4 (State 'iteration')"]


@pytest.mark.parametrize("given", [5, "print", [print, 3], (None,)])
def test_an_output_fcn_that_is_not_callable_is_refused(given, capsys):
    with pytest.raises(ValueError, match=r"^options\['OutputFcn'\] must be a callable, or a list "
                                         r"or tuple of callables: got "):
        run(options={"MaxEpochs": 1, "OutputFcn": given})
    assert capsys.readouterr().out == ""
