"""The trained network after the call: predict in the caller's units, save and
load it whole, copy it, export it."""

import concurrent.futures
import copy
import enum
import io
import multiprocessing
import operator
import pickle
import subprocess
import sys
import warnings

import numpy as np
import pytest
import torch
from sklearn.preprocessing import MinMaxScaler

import qmCNNreg
from conftest import make_data, run

RAW = {"seed": 1, "deviceSel": "cpu", "minmax": False}
# 30 samples: 18 for training, 6 for validation, 6 for testing.
N, DIVIDE = 30, (0.6, 0.2, 0.2)
VAL, TEST = slice(18, 24), slice(24, 30)
LAYERS = dict(cLayer=np.array([[3, 3, 4, 1, 1]]), poolingLayer=[["maxPooling2dLayer", 2, 2, 2, 0]],
              fcLayer=[5])


def train(minmax=True, column=False, batch=4, dtype=np.float64, c=1, k=None, **layers):
    X, y = make_data(N, 6, 6, seed=2, column=column, c=c, k=k)
    X = X.astype(dtype)
    setting = {"seed": 1, "deviceSel": "cpu", "minmax": minmax}
    foreData, _, model, _ = run(X, y, divideR=DIVIDE, setting=setting,
                                options={"MaxEpochs": 2, "MiniBatchSize": batch},
                                **{**LAYERS, **layers})
    return X, y, foreData, model


def plain_predictions(model, X, batch, minmax):
    """The network on X in batches, scaled as the call scaled all of its samples."""
    X_all, y_all = make_data(N, 6, 6, seed=2)
    if minmax:
        X = MinMaxScaler().fit(X_all.reshape(N, -1)).transform(X.reshape(len(X), -1))
        X = X.reshape(-1, 1, 6, 6)
    rows = []
    model.eval()
    with torch.no_grad():
        for start in range(0, len(X), batch):
            rows.extend(model(torch.tensor(X[start:start + batch], dtype=torch.float32)).numpy())
    rows = np.array(rows)
    if not minmax:
        return rows
    return model.scaler_y.inverse_transform(rows.reshape(-1, 1)).flatten()


def same(a, b):
    """Equal bit for bit, of the same dtype and shape."""
    a, b = np.asarray(a), np.asarray(b)
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


def generators():
    return torch.get_rng_state(), np.random.get_state()[1].copy()


def same_generators(a, b):
    return torch.equal(a[0], b[0]) and np.array_equal(a[1], b[1])


# ---------------------------------------------------------------- predict


@pytest.mark.parametrize("minmax", [True, False], ids=["scaled", "raw"])
@pytest.mark.parametrize("column", [False, True], ids=["vector", "column"])
@pytest.mark.parametrize("batch", [3, 4], ids=["batch-divides", "batch-does-not-divide"])
def test_predict_gives_the_calls_bits(minmax, column, batch):
    X, y, foreData, model = train(minmax, column, batch)
    assert same(model.predict(X[TEST]), foreData)
    assert same(model.predict(X[VAL]), plain_predictions(model, X[VAL], batch, minmax))
    # Another batch size is the same loop in other batches.
    assert same(model.predict(X[VAL], batch_size=5), plain_predictions(model, X[VAL], 5, minmax))
    # A list and a tensor of the same values are the same samples.
    assert same(model.predict(X[TEST].tolist()), foreData)
    assert same(model.predict(torch.tensor(X[TEST])), foreData)


def test_predict_float32_samples_of_a_float32_scaler_says_nothing():
    # The scaler fitted on float32 samples gives float32 bounds: checking them
    # against float32's range must not overflow a cast.
    X, _, foreData, model = train(dtype=np.float32)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert same(model.predict(X[TEST]), foreData)


def test_predict_over_many_samples_is_the_plain_loop():
    # 70,000 samples of 36 values: scaled in several pieces of whole batches.
    X, _, _, model = train()
    many = np.random.default_rng(3).random((70_000, 1, 6, 6))
    assert same(model.predict(many, batch_size=64), plain_predictions(model, many, 64, True))


def test_predict_leaves_mode_generators_and_samples_alone():
    X, _, foreData, model = train()
    model.train()
    model.fc_layers.eval()
    modes = [m.training for m in model.modules()]
    kept, before = X.copy(), generators()
    assert same(model.predict(X[TEST]), foreData)  # evaluation mode inside
    assert [m.training for m in model.modules()] == modes
    assert same_generators(before, generators())
    assert same(X, kept)


@pytest.mark.parametrize("X, message", [
    (np.zeros((3, 6, 6)), "X must be samples of shape (n, 1, 6, 6), as the network was trained on: "
                          "got shape (3, 6, 6)"),
    (np.zeros((3, 2, 6, 6)), "X must be samples of 1 channel, shape (n, 1, 6, 6): got shape "
                             "(3, 2, 6, 6)"),
    (np.zeros((3, 1, 6, 5)), "X must be samples of 6x6 values, the height and width the network "
                             "was trained on (shape (n, 1, 6, 6)): got shape (3, 1, 6, 5)"),
    (np.zeros((0, 1, 6, 6)), "X holds no sample: got shape (0, 1, 6, 6)"),
    (np.full((2, 1, 6, 6), np.inf), "X contains NaN or infinite values (72 of 72)"),
    (5.0, "X must be samples of shape (n, 1, 6, 6), as the network was trained on: got shape ()"),
    # Finite, but beyond float32 once scaled: the network would see infinities.
    (np.full((2, 1, 6, 6), 1e40), "X holds values that the call's scaler_x scales beyond "
                                  "float32's range, at 36 of 36 positions (the first at (channel, "
                                  "row, column) (0, 0, 0), where X spans 1e+40 to 1e+40)"),
    (np.zeros((2, 1, 6, 6), dtype=complex), "X must hold real numbers: got values of dtype "
                                            "complex128"),
    (np.zeros((2, 1, 6, 6), dtype=[("a", float)]), "X must hold real numbers: got values of dtype"),
    (np.full((2, 1, 6, 6), "1"), "X must hold real numbers: got values of dtype <U1"),
    (torch.zeros(2, 1, 6, 6, device="meta"), "X is a tensor on the meta device, which holds no "
                                             "values"),
    (torch.zeros(2, 1, 6, 6, dtype=torch.complex64), "X must hold real numbers: got values of "
                                                     "dtype complex64"),
], ids=["3-d", "2-channels", "6x5", "none", "infinite", "scalar", "scaled-beyond-float32",
        "complex", "structured", "text", "meta-tensor", "complex-tensor"])
def test_predict_refuses_samples_the_network_cannot_take(X, message):
    model = train()[3]
    with pytest.raises(ValueError) as info:
        model.predict(X)
    assert str(info.value).startswith(message)


def test_predict_refuses_values_beyond_float32_without_scaling():
    model = train(minmax=False)[3]
    X = np.zeros((2, 1, 6, 6))
    X[1, 0, 2, 3] = -1e39
    with pytest.raises(ValueError, match=r"^X holds values beyond float32's range \(1 of 72, the "
                                         r"largest of magnitude 1e\+39\): the network computes"):
        model.predict(X)


@pytest.mark.parametrize("dtype", [np.float32, np.float16])
def test_narrow_float_samples_predict_without_a_warning_and_are_refused_beyond(dtype):
    X, _, _, model = train()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert model.predict(X.astype(dtype)).dtype == np.float32
    # Scaled in their own type, the largest overflow: still refused.
    with pytest.raises(ValueError, match=r"scales beyond float32's range, at 36 of 36 positions"):
        model.predict(np.full((2, 1, 6, 6), np.finfo(dtype).max, dtype))


def tensor_forms(t):
    """Tensors torch holds in other forms, each with the values of t."""
    q = torch.quantize_per_tensor(t.float(), 0.25, 0, torch.qint8)
    return {"sparse": (t.to_sparse(), t), "negative view": (torch._neg_view(-t), t),
            "bfloat16": (t.bfloat16(), t.bfloat16().float()),
            "quantized": (q, q.dequantize())}


@pytest.mark.parametrize("form", ["sparse", "negative view", "bfloat16", "quantized"])
def test_predict_takes_tensors_in_other_forms_as_their_values(form):
    X, _, _, model = train()
    given, values = tensor_forms(torch.from_numpy(X[:8]))[form]
    assert same(model.predict(given), model.predict(values.numpy()))


@pytest.mark.parametrize("batch_size", [0, -3, 2.5, True, "4"])
def test_predict_refuses_a_batch_size_that_is_not_a_count(batch_size):
    X, _, _, model = train()
    with pytest.raises(ValueError, match=r"batch_size must be a whole number above 0: got "):
        model.predict(X, batch_size=batch_size)


def test_values_that_numpy_refuses_give_numpys_error():
    model = train()[3]
    with pytest.raises(ValueError, match="inhomogeneous"):
        model.predict([[[[1.0] * 6] * 6], [[[1.0] * 5] * 6]])


def test_the_methods_belong_to_the_class_of_the_call():
    import inspect

    CNN = type(train()[3])
    assert {name: (getattr(CNN, name).__qualname__, str(inspect.signature(getattr(CNN, name))))
            for name in ("predict", "export", "export_onnx")} == {
        "predict": ("FunRegCNNs.<locals>.CNN.predict", "(self, /, X, batch_size=None)"),
        "export": ("FunRegCNNs.<locals>.CNN.export", "(self, /, example=None)"),
        "export_onnx": ("FunRegCNNs.<locals>.CNN.export_onnx", "(self, /, path, example=None)"),
    }


def test_scalers_stay_with_the_model_outside_its_state():
    X, y, _, model = train()
    assert np.array_equal(model.scaler_x.data_min_, X.reshape(N, -1).min(axis=0))
    assert np.array_equal(model.scaler_y.data_max_, [y.max()])
    assert list(model.state_dict()) == ["conv_layers.0.weight", "conv_layers.0.bias",
                                        "fc_layers.0.weight", "fc_layers.0.bias",
                                        "fc_layers.2.weight", "fc_layers.2.bias"]
    raw = train(minmax=False)[3]
    assert raw.scaler_x is None and raw.scaler_y is None


# ---------------------------------------------------------------- saving and copying


def through_torch(model):
    buffer = io.BytesIO()
    torch.save(model, buffer)
    buffer.seek(0)
    return torch.load(buffer)  # weights_only=True, torch's default


def through_pickle(model):
    return pickle.loads(pickle.dumps(model))


def through_a_process(model):
    """The model handed to a worker process, which predicts with it there."""
    X = make_data(N, 6, 6, seed=2)[0]
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=context) as pool:
        done = pool.submit(operator.methodcaller("predict", X), model).result(timeout=300)
    return done


def scaler_state(scaler):
    return None if scaler is None else {k: (type(v), np.asarray(v).dtype, np.asarray(v).tobytes())
                                        for k, v in vars(scaler).items()}


@pytest.mark.parametrize("load", [through_torch, through_pickle], ids=["torch", "pickle"])
@pytest.mark.parametrize("case", [
    dict(),
    dict(minmax=False, column=True),
    dict(dtype=np.float32),  # scalers fitted in float32
    dict(cLayer=[[3, 3, 2, 1, "same"], [2, 2, 3, (1, 2), 0]],
         poolingLayer=[["none"], ["averagePooling2dLayer", 2, 1, 1, 0]], fcLayer=[]),
], ids=["numpy-tables", "raw", "float32-samples", "list-tables"])
def test_a_saved_network_comes_back_whole(load, case, capsys):
    X, _, foreData, model = train(**case)
    capsys.readouterr()
    before = generators()
    loaded = load(model)
    assert capsys.readouterr().out == ""
    assert same_generators(before, generators())
    assert type(loaded) is not type(model)  # made afresh ...
    assert type(loaded).__qualname__ == type(model).__qualname__ == "FunRegCNNs.<locals>.CNN"
    assert repr(loaded) == repr(model)  # ... from the same table values, NumPy's included
    assert not loaded.training
    state = model.state_dict()
    assert all(torch.equal(v, state[k]) for k, v in loaded.state_dict().items())
    assert list(loaded.state_dict()) == list(state)
    assert scaler_state(loaded.scaler_x) == scaler_state(model.scaler_x)
    assert scaler_state(loaded.scaler_y) == scaler_state(model.scaler_y)
    assert loaded.get_conv_output_size() == model.get_conv_output_size()
    assert same(loaded.predict(X[TEST]), foreData)
    x = torch.tensor(X[:7], dtype=torch.float32)
    with torch.no_grad():
        assert torch.equal(loaded(x), model(x))
    # And again: a loaded network saves like the one it came from.
    assert same(load(loaded).predict(X), model.predict(X))


def test_a_worker_process_predicts_with_the_network():
    X, _, _, model = train()
    assert same(through_a_process(model), model.predict(X))


def test_copies_keep_the_class():
    X, _, foreData, model = train()
    deep, shallow = copy.deepcopy(model), copy.copy(model)
    assert type(deep) is type(shallow) is type(model)
    assert deep.conv_layers[0].weight is not model.conv_layers[0].weight
    assert shallow.conv_layers is model.conv_layers
    assert same(deep.predict(X[TEST]), foreData)


ROUND_TRIP = """
import sys
import numpy as np
import torch
torch.set_num_threads({threads})
before = torch.get_rng_state()
try:
    torch.load(sys.argv[1])
except Exception as e:  # torch does not know the rebuilding function yet
    print(type(e).__name__)
import qmCNNreg
model = torch.load(sys.argv[1])
assert torch.equal(before, torch.get_rng_state())
X = np.load(sys.argv[2])
np.save(sys.argv[3], model.predict(X))
with torch.no_grad():
    np.save(sys.argv[4], model(torch.tensor(X, dtype=torch.float32)).numpy())
print(type(model).__qualname__, model.training)
"""


def round_trip_in_a_new_process(model, X, tmp_path):
    """The model saved, loaded by ROUND_TRIP in a new process and run on X there."""
    paths = [tmp_path / name for name in ("network.pt", "X.npy", "predict.npy", "forward.npy")]
    torch.save(model, paths[0])
    np.save(paths[1], X)
    script = ROUND_TRIP.format(threads=torch.get_num_threads())
    done = subprocess.run([sys.executable, "-c", script, *map(str, paths)], capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return done, paths


def test_a_saved_network_loads_in_a_new_process(tmp_path):
    X, _, _, model = train()
    done, paths = round_trip_in_a_new_process(model, X, tmp_path)
    assert done.stdout.splitlines() == ["UnpicklingError", "FunRegCNNs.<locals>.CNN False"]
    assert same(np.load(paths[2]), model.predict(X))
    with torch.no_grad():
        assert same(np.load(paths[3]), model(torch.tensor(X, dtype=torch.float32)).numpy())


@pytest.mark.parametrize("minmax", [True, False], ids=["scaled", "raw"])
@pytest.mark.parametrize("layers", [{}, dict(cLayer=[], poolingLayer=[], fcLayer=[4])],
                         ids=["conv", "no-conv"])
@pytest.mark.parametrize("k", [None, 2], ids=["k1", "k2"])
def test_a_network_of_three_channels_predicts_saves_and_exports(k, minmax, layers, tmp_path):
    X, _, foreData, model = train(minmax, c=3, k=k, **layers)
    assert foreData.shape == ((6, 2) if k else (6,) if minmax else (6, 1))
    assert same(model.predict(X[TEST]), foreData)
    for load in (through_torch, through_pickle):
        loaded = load(model)
        assert next(iter(loaded.state_dict().values())).shape[1] == (3 if layers == {} else 108)
        assert same(loaded.predict(X[TEST]), foreData)
    program = model.export()
    assert same(program.module()(torch.from_numpy(X[TEST])).numpy(), model.predict(X[TEST], 6))
    with pytest.raises(ValueError, match=r"X must be samples of 3 channels, shape \(n, 3, 6, 6\)"):
        model.predict(X[:, :1])
    # In a new process, from a file.
    done, paths = round_trip_in_a_new_process(model, X, tmp_path)
    assert same(np.load(paths[2]), model.predict(X))


class Width(enum.IntEnum):
    FIVE = 5


def holding_itself():
    loop = []
    loop.append(loop)
    return loop


@pytest.mark.parametrize("layers, scaler_extra, message", [
    (dict(fcLayer=[Width.FIVE]), None, "fcLayer holds <Width.FIVE: 5> of type Width"),
    ({}, holding_itself(), "scaler_x.extra nests lists or tuples deeper"),
    ({}, "kept by hand", "its scaler_x has an attribute 'extra', which a fitted MinMaxScaler "
                         "does not hold"),
    ({}, "no scaler_x", "it has a scaler_y but no scaler_x"),
], ids=["int-subclass", "list-holding-itself", "attribute-of-its-own", "one-scaler"])
def test_a_value_a_file_cannot_carry_is_said_when_saving(layers, scaler_extra, message):
    model = train(**layers)[3]
    if scaler_extra == "no scaler_x":  # a file of it would not load
        model.scaler_x = None
    elif scaler_extra is not None:
        model.scaler_x.extra = scaler_extra
    with pytest.raises(pickle.PicklingError, match="cannot save the network: " + message):
        pickle.dumps(model)


def payload():
    """The plain data a network pickles as."""
    return train()[3].__reduce__()[1][0]


def nested(depth):
    value = 5
    for _ in range(depth):
        value = [value]
    return value


def changed(**items):
    data = payload()
    for key, value in items.items():
        if value is None:
            del data[key]
        else:
            data[key] = value
    return data


@pytest.mark.parametrize("data, message", [
    ([1, 2], "its data is not a dict"),
    (changed(format=None), "it has no 'format'"),
    (changed(format=2), "its format is 2, and qmCNNreg 0.1.0 reads format 1: it was saved by a "
                        "newer release"),
    (changed(state_dict={"w": [1.0]}), "its state_dict is not a dict of named tensors"),
    (changed(dataX_shape=[30, 1, 6]), "its dataX_shape is not four sizes"),
    (changed(scaler_x={"__class__": 1}), "scaler_x has an attribute '__class__'"),
    (changed(scaler_y={"transform": 1}), "scaler_y has an attribute 'transform'"),
    (changed(fcLayer=[nested(100_000)]), "fcLayer nests lists or tuples deeper than it ever does"),
    (changed(fcLayer=[{"__numpy__": "|O", "item": 5}]), "fcLayer holds {'__numpy__': '|O', "
                                                        "'item': 5}, which a saved network never"),
    (changed(cLayer=[[3, 3, 4, 1, 1.5j]]), "cLayer holds 1.5j"),
], ids=["not-a-dict", "no-format", "newer-format", "state-not-tensors", "short-shape",
        "dunder-attribute", "method-attribute", "deep-nesting", "object-dtype", "complex-value"])
def test_data_that_is_not_a_saved_network_is_refused(data, message):
    with pytest.raises(ValueError) as info:
        qmCNNreg._rebuild_network(data)
    assert str(info.value).startswith("not a saved qmCNNreg network: " + message)


def test_bad_files_get_torchs_errors(tmp_path):
    X, _, _, model = train()
    path = tmp_path / "network.pt"
    torch.save(model, path)
    whole = path.read_bytes()
    path.write_bytes(whole[: len(whole) // 2])
    with pytest.raises(OSError):  # torch's archive reader, before any unpickling
        torch.load(path)
    # Anything but plain data stays refused by the weights-only loader.
    torch.save({"network": model, "extra": MinMaxScaler()}, path)
    with pytest.raises(pickle.UnpicklingError, match="Weights only load failed"):
        torch.load(path)
    # A state that does not fit the tables is not a saved network, said before anything is built.
    torch.save(changed(state_dict={"fc_layers.0.weight": torch.zeros(1)}), path)
    with pytest.raises(ValueError, match=r"^not a saved qmCNNreg network: its state_dict\['fc_"
                                         r"layers.0.weight'\] has shape \(1,\), where its tables "
                                         r"and dataX_shape make \(5, 36\)"):
        qmCNNreg._rebuild_network(torch.load(path))


# ---------------------------------------------------------------- export


@pytest.mark.parametrize("minmax", [True, False], ids=["scaled", "raw"])
def test_export_predicts_in_the_callers_units_for_any_batch(minmax, tmp_path):
    X, _, _, model = train(minmax)
    modes = [m.training for m in model.modules()]
    program = model.export()
    assert isinstance(program, torch.export.ExportedProgram)
    assert [m.training for m in model.modules()] == modes
    assert all(p.requires_grad for p in model.parameters())
    torch.export.save(program, tmp_path / "program.pt2")
    loaded = torch.export.load(tmp_path / "program.pt2").module()
    rng = np.random.default_rng(5)
    for n in (1, 7, 300):
        samples = rng.random((n, 1, 6, 6)) * 2 - 0.5  # beyond the fitted range too
        want = model.predict(samples, batch_size=n)
        for module in (program.module(), loaded):
            got = module(torch.from_numpy(samples))
            assert not got.requires_grad
            # The same operations in the same batch: bit for bit.
            assert same(got.numpy(), want)


@pytest.mark.parametrize("example", [
    torch.zeros(3, 1, 6, 6, dtype=torch.float32),
    np.zeros((3, 1, 6, 6), dtype=np.int64),
], ids=["float32-tensor", "int64-array"])
def test_export_takes_the_examples_dtype(example):
    X, _, _, model = train()
    program = model.export(example)
    samples = (X * 10).astype(np.asarray(example).dtype)
    got = program.module()(torch.from_numpy(samples)).numpy()
    assert same(got, model.predict(samples, batch_size=N))


def test_export_refuses_an_example_of_another_shape():
    model = train()[3]
    with pytest.raises(ValueError, match=r"example must be samples of 6x6 values"):
        model.export(torch.zeros(2, 1, 5, 6))
