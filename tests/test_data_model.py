"""Data preparation (scaling, tensors, split, loaders) and the network built from the layer tables."""

import copy
import inspect
from fractions import Fraction

import numpy as np
import pytest
import torch
from sklearn.preprocessing import MinMaxScaler

import qmCNNreg
from conftest import make_data, record, run

RAW = {"seed": 1, "deviceSel": "cpu", "minmax": False}
# An empty test set reaches the inverse transform / metrics, which refuse it.
EMPTY_TEST = (ValueError, "0 sample(s)")

EXAMPLE = dict(
    cLayer=[[3, 3, 16, 1, 1], [3, 3, 32, 1, 1]],
    poolingLayer=[["maxPooling2dLayer", 2, 2, 2, 0], ["none", 0, 0, 0, 0]],
    fcLayer=[64],
)


class LibProxy:
    """Stands in for a library namespace; attributes set on it shadow the library's own."""

    def __init__(self, lib):
        self._lib = lib

    def __getattr__(self, name):
        return getattr(self._lib, name)


@pytest.fixture
def loaders(monkeypatch):
    """Records the TensorDataset and DataLoader calls of a run."""
    return record(monkeypatch, qmCNNreg, "TensorDataset"), record(monkeypatch, qmCNNreg, "DataLoader")


@pytest.fixture
def nn(monkeypatch):
    proxy = LibProxy(qmCNNreg.nn)
    monkeypatch.setattr(qmCNNreg, "nn", proxy)
    return proxy


ROLES = ("train", "test", "val")  # the order in which the data sets are made


def datasets(tensor_calls):
    """The recorded (samples, targets) of each data set, by role."""
    return {role: args for role, (args, _, _) in zip(ROLES, tensor_calls)}


def loader_arguments(tensor_calls, loader_calls):
    """The (args, kwargs) of each DataLoader call, by the role of the data set it was given."""
    role_of = {id(result): role for role, (_, _, result) in zip(ROLES, tensor_calls)}
    return {role_of[id(args[0])]: (args[1:], kwargs) for args, kwargs, _ in loader_calls}


def in_sample_order(sets):
    """Samples and targets of all sets joined in the order training, validation, test."""
    order = [sets[r] for r in ("train", "val", "test") if r in sets]
    return torch.cat([x for x, _ in order]), torch.cat([y for _, y in order])


def run_expecting(expected_error=None, **kwargs):
    if expected_error is None:
        return run(**kwargs)
    kind, text = expected_error
    with pytest.raises(kind) as info:
        run(**kwargs)
    assert text in str(info.value)


def describe(modules):
    """Module types with the arguments that matter, for comparing a stack with a table."""
    out = []
    for m in modules:
        kind = type(m).__name__
        if isinstance(m, torch.nn.Conv2d):
            out.append((kind, m.in_channels, m.out_channels, m.kernel_size, m.stride, m.padding))
        elif isinstance(m, (torch.nn.MaxPool2d, torch.nn.AvgPool2d)):
            out.append((kind, m.kernel_size, m.stride, m.padding))
        elif isinstance(m, torch.nn.Linear):
            out.append((kind, m.in_features, m.out_features))
        else:
            out.append((kind,))
    return out


def conv(i, o, k=3, s=1, p=1):
    return ("Conv2d", i, o, (k, k), (s, s), (p, p))


RELU = ("ReLU",)


# ---------------------------------------------------------------- split and loaders


@pytest.mark.parametrize(
    "n, divideR, sizes, error",
    [
        (90, (0.7, 0.15, 0.15), (62, 13, 15), None),  # 90 * 0.7 = 62.999..., truncated
        (100, (0.8, 0.1, 0.1), (80, 10, 10), None),
        (100, (0.8, 0, 0.2), (80, None, 20), None),
        (100, (0.8, 0, 0), (80, None, 20), None),  # the test ratio plays no part
        # ... but where nothing is left, 0 asks for no test set (its loader is made empty).
        (100, (0.8, 0.2, 0), (80, 20, 0), None),
        (10, (0.8, 0.5, 0), (8, 2, 0), None),
        (90, (Fraction(7, 10), 0, Fraction(3, 10)), (63, None, 27), None),  # exact arithmetic
    ],
)
def test_split_is_contiguous_in_caller_order(loaders, n, divideR, sizes, error):
    tensor_calls, loader_calls = loaders
    X, _ = make_data(n)
    y = np.arange(1.0, n + 1)
    run_expecting(error, X=X, y=y, divideR=divideR, setting=RAW)

    sets = datasets(tensor_calls)
    train, val, test = sizes
    assert {r: len(x) for r, (x, _) in sets.items()} == {
        "train": train, "test": test, **({} if val is None else {"val": val})}
    # Together the sets are the caller's samples, in order: the test set is the tail.
    xs, ys = in_sample_order(sets)
    assert torch.equal(xs, torch.tensor(X, dtype=torch.float32))
    assert torch.equal(ys, torch.tensor(y.reshape(-1, 1), dtype=torch.float32))

    # One loader per set; only the training loader shuffles.
    want = {r: ((), {"batch_size": 128}) for r in sets}
    want["train"] = ((), {"batch_size": 128, "shuffle": True})
    assert loader_arguments(tensor_calls, loader_calls) == want


class BatchSizeSequence(dict):
    """Options whose MiniBatchSize is a new value at every read."""

    def __init__(self, sizes, **items):
        super().__init__(**items)
        self._sizes = iter(sizes)

    def get(self, key, default=None):
        if key == "MiniBatchSize":
            return next(self._sizes)
        return super().get(key, default)


def test_each_loader_reads_batch_size_anew(loaders):
    tensor_calls, loader_calls = loaders
    X, y = make_data(100)
    # The first value is the one checked before any work; each loader then reads its own.
    run(X, y, divideR=(0.8, 0.1, 0.1), options=BatchSizeSequence([6, 7, 8, 9], MaxEpochs=1))
    got = loader_arguments(tensor_calls, loader_calls)
    assert {role: kwargs["batch_size"] for role, (_, kwargs) in got.items()} == {"train": 7, "test": 8, "val": 9}


def test_training_batches_keep_the_remainder(nn, monkeypatch):
    sizes = []
    real = nn.MSELoss

    def counting_loss():
        loss = real()

        def criterion(outputs, labels):
            sizes.append(len(labels))
            return loss(outputs, labels)

        return criterion

    monkeypatch.setattr(nn, "MSELoss", counting_loss)
    X, y = make_data(400)
    run(X, y, divideR=(0.75, 0, 0.25))  # 300 training samples
    assert sizes == [128, 128, 44] * 2


def one_pass_each(loader, passes=2):
    """Real passes and replayed passes over loader from the same generator state:
    (real batches, real state after, replayed batches, replayed state after)."""
    torch.manual_seed(3)
    real = [[tuple(batch) for batch in loader] for _ in range(passes)]
    real_state = torch.get_rng_state()
    torch.manual_seed(3)
    replayed = [qmCNNreg._loader_batches(loader) for _ in range(passes)]
    return real, real_state, replayed, torch.get_rng_state()


@pytest.mark.parametrize(
    "n, batch_size, shuffle",
    [(12, 4, True), (14, 5, True), (3, 8, True), (12, 4, False), (14, 5, False), (0, 4, False)],
)
def test_replayed_pass_is_a_real_loader_pass(n, batch_size, shuffle):
    # Built as the workflow builds its loaders; shuffle only for the training loader.
    X, y = make_data(n=n, h=3, w=2)
    dataset = torch.utils.data.TensorDataset(
        torch.tensor(X, dtype=torch.float32), torch.tensor(y, dtype=torch.float32).reshape(-1, 1))
    extra = {"shuffle": True} if shuffle else {}
    loader = torch.utils.data.DataLoader(dataset, batch_size=batch_size, **extra)

    real, real_state, replayed, replayed_state = one_pass_each(loader)
    # The same draws from the global generator: one base seed per pass, plus the shuffle.
    assert torch.equal(replayed_state, real_state)
    assert [[len(d) for d, _ in p] for p in replayed] == [[len(d) for d, _ in p] for p in real]
    for got, want in zip(sum(replayed, []), sum(real, [])):
        for a, b in zip(got, want):
            assert (a.shape, a.stride(), a.dtype, a.device) == (b.shape, b.stride(), b.dtype, b.device)
            assert torch.equal(a, b)
    if shuffle and n > batch_size:  # the passes really are shuffled, and differently
        assert not torch.equal(real[0][0][0], real[1][0][0])


class OwnLoader(torch.utils.data.DataLoader):
    pass


@pytest.mark.parametrize(
    "make",
    [
        lambda ds: OwnLoader(ds, batch_size=4),
        lambda ds: torch.utils.data.DataLoader(ds, batch_size=4, collate_fn=lambda b: b),
        lambda ds: torch.utils.data.DataLoader(ds, batch_size=4, shuffle=True,
                                               generator=torch.Generator()),
        lambda ds: torch.utils.data.DataLoader(ds, batch_size=4, drop_last=True),
        lambda ds: torch.utils.data.DataLoader(list(zip(ds.tensors[0], ds.tensors[1])), batch_size=4),
    ],
    ids=["subclass", "own-collate", "own-generator", "drop-last", "not-a-tensor-dataset"],
)
def test_other_loaders_are_iterated_as_they_are(make):
    dataset = torch.utils.data.TensorDataset(torch.zeros(10, 1, 2, 2), torch.zeros(10, 1))
    with pytest.raises(ValueError, match="iterated, not replayed"):
        qmCNNreg._loader_batches(make(dataset))


# ---------------------------------------------------------------- normalisation and tensors


@pytest.mark.parametrize("column", [False, True])
def test_minmax_scales_each_position_and_the_targets(loaders, column):
    tensor_calls, _ = loaders
    X, y = make_data(20, column=column)
    X[:, 0, 1, 2] = 5.0  # the same value in every sample
    y[3] = -50.0  # smallest, a training sample
    y[-1] = 500.0  # largest, a test sample
    run(X, y)
    xs, ys = in_sample_order(datasets(tensor_calls))
    assert xs.dtype == ys.dtype == torch.float32
    assert torch.all(xs[:, 0, 1, 2] == 0)
    assert 0 <= xs.min() and xs.max() <= 1
    assert ys.shape == (20, 1)
    assert ys[3, 0] == 0 and ys[-1, 0] == 1 and ys.min() == 0 and ys.max() == 1


@pytest.mark.parametrize("dtype", [np.int64, np.float64])
@pytest.mark.parametrize("column", [False, True])
def test_without_minmax_tensors_hold_the_caller_values(loaders, dtype, column):
    tensor_calls, _ = loaders
    X, y = make_data(20, column=column)
    X = (X * 100).astype(dtype)
    run(X, y, setting=RAW)
    xs, ys = in_sample_order(datasets(tensor_calls))
    assert xs.dtype == ys.dtype == torch.float32
    assert torch.equal(xs, torch.from_numpy(X.astype(np.float32)))
    # A vector of targets becomes a column, so each label pairs with its output row.
    assert torch.equal(ys, torch.from_numpy(y.astype(np.float32).reshape(-1, 1)))


@pytest.mark.parametrize("minmax", [True, False])
def test_caller_arrays_are_not_modified(minmax):
    X, y = make_data(20)
    X0, y0 = X.copy(), y.copy()
    run(X, y, setting={"seed": 1, "deviceSel": "cpu", "minmax": minmax})
    assert np.array_equal(X, X0) and X.dtype == X0.dtype
    assert np.array_equal(y, y0) and y.shape == y0.shape


@pytest.mark.parametrize("minmax", [True, False])
@pytest.mark.parametrize("y_shape", [(20, 0), (21,), (21, 1), (21, 2), (20, 2, 1)])
def test_targets_must_be_one_per_sample(capsys, minmax, y_shape):
    X, _ = make_data(20)
    y = np.ones(y_shape)
    with pytest.raises(ValueError) as info:
        run(X, y, setting={"seed": 1, "deviceSel": "cpu", "minmax": minmax})
    message = str(info.value)
    assert str(y_shape) in message
    assert "(20,)" in message or "(20, 1)" in message
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("minmax", [True, False])
def test_targets_as_a_vector_a_column_or_a_tensor_train_alike(minmax):
    X, y = make_data(20)
    setting = {"seed": 1, "deviceSel": "cpu", "minmax": minmax}
    base = run(X, y, setting=dict(setting))
    for targets in [y.reshape(20, 1), torch.tensor(y), torch.tensor(y).reshape(20, 1), list(y)]:
        other = run(X, targets, setting=dict(setting))
        assert other[3] == base[3]
        assert np.array_equal(other[0], base[0]) and np.array_equal(other[1], base[1])


# ---------------------------------------------------------------- the network


def test_worked_example_network():
    X, y = make_data(20, 8, 8)
    model = run(X, y, **EXAMPLE)[2]
    assert describe(model.conv_layers) == [
        conv(1, 16), RELU, ("MaxPool2d", (2, 2), 2, 0), conv(16, 32), RELU]
    assert describe(model.fc_layers) == [("Linear", 512, 64), RELU, ("Linear", 64, 1)]
    F = model.get_conv_output_size()
    assert isinstance(F, np.integer) and F == 512
    assert list(model.state_dict()) == [
        "conv_layers.0.weight", "conv_layers.0.bias", "conv_layers.3.weight", "conv_layers.3.bias",
        "fc_layers.0.weight", "fc_layers.0.bias", "fc_layers.2.weight", "fc_layers.2.bias"]
    assert [name for name, _ in model.named_children()] == ["conv_layers", "pool_layers", "fc_layers"]
    with torch.no_grad():
        assert model(torch.zeros(10, 1, 8, 8)).shape == (10, 1)
        assert model(torch.zeros(1, 1, 8, 8)).shape == (1, 1)


def test_network_class_identity():
    models = [run()[2] for _ in range(2)]
    CNN = type(models[0])
    assert type(models[1]) is not CNN  # a class of its own per call
    assert (CNN.__name__, CNN.__qualname__, CNN.__module__) == ("CNN", "FunRegCNNs.<locals>.CNN", "qmCNNreg")
    assert CNN.__bases__ == (torch.nn.Module,)
    assert CNN.__doc__ is None
    methods = {name: getattr(CNN, name) for name in ("__init__", "get_conv_output_size", "forward")}
    assert {n: m.__qualname__ for n, m in methods.items()} == {
        n: "FunRegCNNs.<locals>.CNN." + n for n in methods}
    assert methods["__init__"].__doc__ is None
    assert methods["get_conv_output_size"].__doc__ == "\n            计算卷积层输出的特征图大小\n            "
    assert methods["forward"].__doc__ == "\n            前向传播\n            "
    assert isinstance(models[0].pool_layers, torch.nn.ModuleList) and len(models[0].pool_layers) == 0
    # Signatures for tools that read them; self is positional-only, as for any builtin method.
    assert {n: str(inspect.signature(m)) for n, m in methods.items()} == {
        "__init__": "(self, /, cLayer, poolingLayer, fcLayer)",
        "get_conv_output_size": "(self, /)",
        "forward": "(self, /, x)",
    }
    assert str(inspect.signature(models[0].forward)) == "(x)"


@pytest.mark.filterwarnings("ignore:`torch.jit.trace.*` is deprecated:DeprecationWarning")
def test_trained_network_copies_traces_exports_and_reloads():
    X, y = make_data(20)
    model = run(X, y)[2]
    x = torch.tensor(X[:5], dtype=torch.float32)
    with torch.no_grad():
        want = model(x)
        assert torch.equal(copy.deepcopy(model)(x), want)
        assert torch.equal(torch.jit.trace(model, (x,))(x), want)
        rebuilt = type(model)([[3, 3, 2, 1, 1]], [["none"]], [])
        rebuilt.load_state_dict(model.state_dict())
        assert torch.equal(rebuilt.eval()(x), want)
    program = torch.export.export(model, (x,))
    with torch.no_grad():
        assert torch.equal(program.module()(x), want)
        torch.testing.assert_close(torch.compile(model)(x), want)
        torch.testing.assert_close(torch.compile(model)(x[:3]), want[:3])
    # forward reads as a bound method of the network, without being a Python function
    bound = model.forward
    assert repr(bound).startswith("<bound method FunRegCNNs.<locals>.CNN.forward of CNN(")
    assert bound.__self__ is model and bound == model.forward and hash(bound) == hash(model.forward)
    assert bound != copy.copy(model).forward
    assert (bound.__name__, bound.__code__.co_name) == ("forward", "forward")


POOL_2 = [2, 2, 2, 0]


@pytest.mark.parametrize(
    "cLayer, poolingLayer, fcLayer, conv_stack, fc_stack",
    [
        # no convolution: the samples are flattened as they come, F = 1 * 4 * 4
        ([], [], [], [], [("Linear", 16, 1)]),
        ([], [], [5], [], [("Linear", 16, 5), RELU, ("Linear", 5, 1)]),
        ([[3, 3, 2, 1, 1]], [["none"]], [5, 3], [conv(1, 2), RELU],
         [("Linear", 32, 5), RELU, ("Linear", 5, 3), RELU, ("Linear", 3, 1)]),
        # the three pooling types (anything else is refused)
        ([[3, 3, 2, 1, 1]], [["maxPooling2dLayer", *POOL_2]], [],
         [conv(1, 2), RELU, ("MaxPool2d", (2, 2), 2, 0)], [("Linear", 8, 1)]),
        ([[3, 3, 2, 1, 1]], [["averagePooling2dLayer", *POOL_2]], [],
         [conv(1, 2), RELU, ("AvgPool2d", (2, 2), 2, 0)], [("Linear", 8, 1)]),
        # rows beyond cLayer are never read, even unusable ones
        ([[3, 3, 2, 1, 1]], [["none"], ["maxPooling2dLayer"], "junk"], [], [conv(1, 2), RELU],
         [("Linear", 32, 1)]),
        # the second convolution takes the first one's filters as input channels
        ([[3, 3, 2, 1, 1], [1, 2, 4, 1, 0]], [["maxPooling2dLayer", *POOL_2], ["none"]], [],
         [conv(1, 2), RELU, ("MaxPool2d", (2, 2), 2, 0), ("Conv2d", 2, 4, (1, 2), (1, 1), (0, 0)), RELU],
         [("Linear", 4 * 2 * 1, 1)]),
    ],
)
def test_layer_tables(cLayer, poolingLayer, fcLayer, conv_stack, fc_stack):
    model = run(cLayer=cLayer, poolingLayer=poolingLayer, fcLayer=fcLayer)[2]
    assert describe(model.conv_layers) == conv_stack
    assert describe(model.fc_layers) == fc_stack
    assert model.get_conv_output_size() == fc_stack[0][1]


def test_table_values_reach_torch_unchanged(nn, monkeypatch):
    convs = record(monkeypatch, nn, "Conv2d")
    linears = record(monkeypatch, nn, "Linear")
    run(cLayer=np.array([[3, 3, 2, 1, 1], [3, 3, 5, 1, 1]]), poolingLayer=[["none"], ["none"]],
        fcLayer=np.array([6]))
    (first, kw1, _), (second, kw2, _) = convs
    assert kw1 == kw2 == {}
    assert first == (1, 2, (3, 3), 1, 1) and second == (2, 5, (3, 3), 1, 1)
    assert type(first[0]) is int  # the first convolution's constant input channel
    row_values = [first[1], *first[2], *first[3:], second[1], *second[2], *second[3:]]
    assert all(type(v) is np.int64 for v in row_values)
    # F from the probe and the fcLayer widths are passed on as they are.
    assert [args for args, _, _ in linears] == [(80, 6), (6, 1)]
    assert isinstance(linears[0][0][0], np.integer) and type(linears[0][0][1]) is np.int64


def test_later_in_channels_is_the_previous_rows_value(nn, monkeypatch):
    convs = record(monkeypatch, nn, "Conv2d")
    run(cLayer=np.array([[3, 3, 2, 1, 1], [3, 3, 5, 1, 1]]), poolingLayer=[["none"], ["none"]])
    assert type(convs[1][0][0]) is np.int64


def _conv_error(shape, kernel, padding):
    torch.nn.Conv2d(1, 2, kernel, 1, padding)(torch.zeros(shape))


@pytest.mark.parametrize(
    "kwargs, reference",
    [
        (dict(cLayer=[[5, 5, 2, 1, 0]]), lambda: _conv_error((1, 1, 4, 4), (5, 5), 0)),
        (dict(cLayer=[[2.5, 3, 2, 1, 1]]), lambda: torch.nn.Conv2d(1, 2, (2.5, 3), 1, 1)),
        # Too few poolingLayer rows are refused before any work (test_robustness.py).
    ],
    ids=["kernel-too-large", "float-kernel"],
)
def test_errors_reach_the_caller_unchanged(kwargs, reference):
    with pytest.raises(Exception) as expected:
        reference()
    with pytest.raises(type(expected.value)) as got:
        run(**kwargs)
    assert type(got.value) is type(expected.value)
    assert str(got.value) == str(expected.value)


# ---------------------------------------------------------------- normalisation in pieces


@pytest.mark.parametrize("minmax", [True, False], ids=["scaled", "raw"])
@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int64])
def test_samples_become_the_tensor_of_the_whole_array(loaders, dtype, minmax):
    # 20,000 samples of 64 values: fitted and scaled in two pieces.
    tensor_calls, _ = loaders
    X, y = make_data(20_000, 8, 8, seed=5)
    X = (X * 1000).astype(dtype)
    setting = {"seed": 1, "deviceSel": "cpu", "minmax": minmax}
    model = run(X, y, divideR=(0.98, 0.01, 0.01), setting=setting,
                options={"MaxEpochs": 1, "MiniBatchSize": 4096})[2]
    xs, _ = in_sample_order(datasets(tensor_calls))
    if minmax:
        scaler = MinMaxScaler()
        want = torch.tensor(scaler.fit_transform(X.reshape(len(X), -1)).reshape(X.shape),
                            dtype=torch.float32)
        assert vars(model.scaler_x).keys() == vars(scaler).keys()
        for key, value in vars(scaler).items():
            got = getattr(model.scaler_x, key)
            assert np.asarray(got).dtype == np.asarray(value).dtype
            assert np.array_equal(got, value), key
    else:
        want = torch.tensor(X, dtype=torch.float32)
    assert xs.dtype == torch.float32 and torch.equal(xs, want)


def test_non_finite_values_are_counted_in_every_piece(capsys):
    X, y = make_data(20_000, 8, 8, seed=5)
    X[3, 0, 1, 1] = np.nan
    X[-1, 0, 7, 7] = -np.inf  # in the second piece
    with pytest.raises(ValueError, match=r"dataX contains NaN or infinite values \(2 of 1280000\)"):
        run(X, y)
    assert capsys.readouterr().out == ""
