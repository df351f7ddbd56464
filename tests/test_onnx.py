"""The network as an ONNX model: ONNX Runtime, without torch, gives what
predict gives."""

import contextlib
import errno
import io
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np
import onnx
import onnxruntime
import pytest
import torch
from sklearn.datasets import load_digits

import qmCNNreg
from conftest import make_data, run

# The digits network of the README (fewer epochs), and smaller ones on 6x6 samples.
DIGITS_LAYERS = dict(cLayer=np.array([[3, 3, 16, 1, 1], [3, 3, 32, 1, 1]]),
                     poolingLayer=[["maxPooling2dLayer", 2, 2, 2, 0], ["none", 0, 0, 0, 0]],
                     fcLayer=[64])
THREE_LAYERS = dict(cLayer=[[3, 3, 4, 1, 1]], poolingLayer=[["averagePooling2dLayer", 2, 2, 2, 0]],
                    fcLayer=[5])
NETWORKS = {
    "digits": dict(layers=DIGITS_LAYERS),
    "three-layer": dict(layers=THREE_LAYERS),
    "three-channels-two-targets": dict(layers=THREE_LAYERS, c=3, k=2),
    "unscaled": dict(layers=THREE_LAYERS, minmax=False),
}
# Two float32 evaluations of the same network: the matrix products sum in an
# order of their own in each (MKL's blocking in torch, which changes with the
# batch size too, MLAS's in ONNX Runtime), so a value may be a few units in
# the last place away, as predict's are from themselves at another batch size.
ULPS = 8
# Everything a network of the call is made of, as ONNX runs it: nothing that
# trains, nothing outside the default domain.
INFERENCE_OPS = {"Add", "AveragePool", "Cast", "Conv", "Div", "Flatten", "Gemm", "MatMul",
                 "MaxPool", "Mul", "Relu", "Reshape", "Sub", "Transpose"}


@pytest.fixture(scope="module")
def digits():
    return load_digits().images.reshape(-1, 1, 8, 8)


def trained(name, digits, pooling=None, centred=False):
    """(samples in the caller's units, the trained network) for NETWORKS[name],
    its pooling type replaced by `pooling` if given; with `centred`, its
    targets less their mean, so that many outputs lie near zero."""
    net = NETWORKS[name]
    layers = dict(net["layers"])
    if pooling:
        layers["poolingLayer"] = [[pooling, *row[1:]] if row[0] != "none" else row
                                  for row in layers["poolingLayer"]]
    if name == "digits":
        X, y = digits, load_digits().target.astype(float)
    else:
        X, y = make_data(30, 6, 6, seed=2, c=net.get("c", 1), k=net.get("k"))
    if centred:
        y = y - y.mean(axis=0)
    with contextlib.redirect_stdout(io.StringIO()):
        model = run(X, y, divideR=(0.7, 0.15, 0.15),
                    options={"MaxEpochs": 3, "MiniBatchSize": 128 if name == "digits" else 4,
                             "Verbose": False},
                    setting={"seed": 1, "deviceSel": "cpu", "diagram": "off",
                             "minmax": net.get("minmax", True)},
                    **layers)[2]
    if centred:
        return X, y, model
    return X, model


def new_samples(X, n, seed=5):
    """n samples like X's, some beyond the range X spans."""
    rng = np.random.default_rng(seed)
    low, high = X.min(), X.max()
    return rng.uniform(low - 0.2 * (high - low), high + 0.2 * (high - low), (n, *X.shape[1:]))


def session(path):
    return onnxruntime.InferenceSession(str(path), providers=["CPUExecutionProvider"])


def ulps(a, b):
    """How many float32 values lie between a and b, value by value."""
    def ordered(v):
        i = np.asarray(v, np.float32).view(np.int32).astype(np.int64)
        return np.where(i < 0, -(i & 0x7FFFFFFF), i)
    return np.abs(ordered(a) - ordered(b))


@pytest.mark.parametrize("name", NETWORKS)
def test_onnx_runtime_gives_predicts_values(name, digits, tmp_path):
    X, model = trained(name, digits)
    path = tmp_path / "network.onnx"
    model.export_onnx(path)
    runtime = session(path)
    seen = []
    for n in (1, 7, 500):
        samples = new_samples(X, n) if n > len(X) // 2 else X[:n]
        want = model.predict(samples)
        got = runtime.run(["y"], {"x": samples})[0]
        assert got.dtype == want.dtype == np.float32 and got.shape == want.shape
        apart = ulps(got, want)
        assert apart.max() <= ULPS, (n, apart.max())
        seen.append(f"{n}: {apart.max()} ulp, {np.mean(apart == 0):.0%} bit-equal")
    print(name, "; ".join(seen))


# How far ONNX Runtime's outputs may lie from predict's, in the outputs'
# units: ULPS units in the last place of a float32 of |y| + R, R the target's
# range in dataY. The error of a float32 sum is in proportion to its terms,
# whose scale is the targets' (the scaled network's outputs span 0 to 1
# before the conversion back), not to the output's: an output near zero,
# where the terms cancel, is thousands of its own ulps away and still within
# this bound.
EPS32 = 2.0 ** -23


@pytest.mark.parametrize("name", NETWORKS)
def test_onnx_runtime_keeps_to_the_bound_on_outputs_near_zero(name, digits, tmp_path):
    X, y, model = trained(name, digits, centred=True)
    R = np.ptp(np.asarray(y, np.float64).reshape(len(y), -1), axis=0)
    if model.scaler_y is not None:
        np.testing.assert_allclose(model.scaler_y.data_range_, R)
    model.export_onnx(tmp_path / "network.onnx")
    runtime = session(tmp_path / "network.onnx")
    near_zero, seen = 0, []
    for n in (1, 7, 500):
        samples = new_samples(X, n) if n > len(X) // 2 else X[:n]
        want = model.predict(samples).astype(np.float64).reshape(n, -1)
        got = runtime.run(["y"], {"x": samples})[0].astype(np.float64).reshape(n, -1)
        ratio = np.abs(got - want) / (EPS32 * (np.abs(want) + R))
        assert ratio.max() <= ULPS, (n, ratio.max())
        near_zero += np.count_nonzero(np.abs(want) < R / 20)
        seen.append(f"{n}: {ratio.max():.2f} of the bound's ulps, {ulps(got, want).max()} ulp")
    assert near_zero > 0  # the case the bound is for
    print(name, "; ".join(seen))


def one_hot(model):
    """Weights that pass one scaled sample value through to each output
    (convolutions copy the first channel, each output of a Linear one of its
    inputs): every sum of the network has one term that is not zero, so every
    order of summing gives the same bits, and max pooling picks a value."""
    with torch.no_grad():
        for layer in model.modules():
            if isinstance(layer, (torch.nn.Conv2d, torch.nn.Linear)):
                layer.weight.zero_()
                layer.bias.zero_()
                if isinstance(layer, torch.nn.Conv2d):
                    h, w = layer.kernel_size
                    layer.weight[:, 0, h // 2, w // 2] = 1
                else:
                    for j in range(layer.out_features):
                        layer.weight[j, (7 * j) % layer.in_features] = 1
    return model


@pytest.mark.parametrize("name", NETWORKS)
@pytest.mark.parametrize("example", [None, torch.zeros(2, 1, 1, 1), np.zeros((1, 1, 1, 1), int)],
                         ids=["float64", "float32-tensor", "int64-array"])
def test_where_sums_are_exact_onnx_runtime_gives_predicts_bits(name, example, digits, tmp_path):
    # The scaling, the layers and the conversion back, to the bit: only the
    # order of the sums is left out.
    X, model = trained(name, digits, pooling="maxPooling2dLayer")
    one_hot(model)
    dtype = np.float64 if example is None else np.asarray(example).dtype
    if example is not None:  # of the network's sample shape, of the dtype given
        example = (example.expand(2, *X.shape[1:]) if torch.is_tensor(example)
                   else np.zeros((1, *X.shape[1:]), dtype))
    model.export_onnx(tmp_path / "network.onnx", example)
    runtime = session(tmp_path / "network.onnx")
    onnx_type = {np.float64: "double", np.float32: "float", np.int64: "int64"}[np.dtype(dtype).type]
    assert runtime.get_inputs()[0].type == f"tensor({onnx_type})"
    for n in (1, 7, 500):
        # The scalers' own arithmetic on values in and beyond the fitted range.
        samples = (new_samples(X, n) * (10 if dtype == np.int64 else 1)).astype(dtype)
        want = model.predict(samples)
        got = runtime.run(["y"], {"x": samples})[0]
        assert got.dtype == want.dtype and got.shape == want.shape
        assert got.tobytes() == want.tobytes()


def test_the_model_is_valid_and_holds_only_inference(digits, tmp_path, capsys):
    X, model = trained("digits", digits)
    modes = [m.training for m in model.modules()]
    capsys.readouterr()
    path = tmp_path / "network.onnx"
    assert model.export_onnx(str(path)) is None
    assert capsys.readouterr().out == ""  # torch's exporter asked to say nothing
    assert [m.training for m in model.modules()] == modes
    proto = onnx.load(path)
    onnx.checker.check_model(proto, full_check=True)
    assert {n.op_type for n in proto.graph.node} <= INFERENCE_OPS
    assert {n.domain for n in proto.graph.node} == {""}
    assert [o.domain for o in proto.opset_import] == [""]
    # One input and one output, their batch axis free.
    (x,), (y,) = proto.graph.input, proto.graph.output
    assert (x.name, [d.dim_param or d.dim_value for d in x.type.tensor_type.shape.dim]) == \
        ("x", ["batch", 1, 8, 8])
    assert (y.name, [d.dim_param or d.dim_value for d in y.type.tensor_type.shape.dim]) == \
        ("y", ["batch"])
    # The weights are in the file, as the network holds them now.
    weights = {i.name: onnx.numpy_helper.to_array(i) for i in proto.graph.initializer}
    for name, value in model.state_dict().items():
        assert np.array_equal(weights["network." + name], value.numpy())


WITHOUT_TORCH = """
import sys
# torch and qmCNNreg cannot be imported here: the model runs on ONNX Runtime alone.
for name in ("torch", "qmCNNreg"):
    sys.modules[name] = None
import numpy as np
import onnxruntime

model_path, samples_path, out_path = sys.argv[1:]
runtime = onnxruntime.InferenceSession(model_path, providers=["CPUExecutionProvider"])
np.save(out_path, runtime.run(["y"], {"x": np.load(samples_path)})[0])
print(sorted(m for m, module in sys.modules.items()
             if module is not None and m.split(".")[0] in ("torch", "qmCNNreg", "onnx")))
"""


def test_a_process_without_torch_runs_the_model(digits, tmp_path):
    X, model = trained("three-channels-two-targets", digits)
    paths = [tmp_path / name for name in ("network.onnx", "X.npy", "y.npy")]
    model.export_onnx(paths[0])
    samples = new_samples(X, 50)
    np.save(paths[1], samples)
    done = subprocess.run([sys.executable, "-c", WITHOUT_TORCH, *map(str, paths)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["[]"]
    got = np.load(paths[2])
    assert got.tobytes() == session(paths[0]).run(["y"], {"x": samples})[0].tobytes()
    assert got.shape == (50, 2) and ulps(got, model.predict(samples)).max() <= ULPS


def test_export_onnx_refuses_before_any_work(digits, tmp_path, monkeypatch):
    X, model = trained("three-layer", digits)
    calls = []
    monkeypatch.setattr(torch.onnx, "export", lambda *a, **k: calls.append(a))
    path = tmp_path / "network.onnx"
    with pytest.raises(TypeError, match="expected str, bytes or os.PathLike object, not int"):
        model.export_onnx(3)
    with pytest.raises(ValueError, match=r"example must be samples of 6x6 values"):
        model.export_onnx(path, torch.zeros(2, 1, 5, 6))
    # Samples the exporter would trace for long and fail on, or a model ONNX Runtime refuses.
    for dtype, what in ((torch.complex64, "complex64, which is complex"),
                        (np.complex128, "complex128, which is complex"),
                        (torch.float8_e4m3fn, "float8_e4m3fn, an 8-bit float"),
                        (torch.float8_e5m2, "float8_e5m2, an 8-bit float")):
        example = (torch.zeros(2, 1, 6, 6, dtype=dtype) if isinstance(dtype, torch.dtype)
                   else np.zeros((2, 1, 6, 6), dtype))
        with pytest.raises(ValueError, match=r"example must be samples of real numbers whose "
                                             r"dtype an ONNX model takes \(float16, bfloat16, "
                                             r"float32, float64, an integer type or bool\): got "
                                             r"torch\." + what):
            model.export_onnx(path, example)
    with monkeypatch.context() as m:
        m.setitem(sys.modules, "onnxscript", None)
        with pytest.raises(ImportError, match=r"export_onnx needs the packages onnx and "
                                              r"onnxscript .*: pip install 'qmCNNreg\[onnx\]'"):
            model.export_onnx(path)
    assert calls == [] and not path.exists()


def test_a_path_open_refuses_gets_opens_error_and_a_failed_export_leaves_no_file(digits,
                                                                                 tmp_path,
                                                                                 monkeypatch):
    X, model = trained("three-layer", digits)
    with pytest.raises(FileNotFoundError):
        model.export_onnx(tmp_path / "no-such-folder" / "network.onnx")
    with pytest.raises(IsADirectoryError):
        model.export_onnx(tmp_path)
    # The caller's path as it is: no expansion of any kind.
    model.export_onnx(str(tmp_path / "$HOME ~ `x`.onnx").encode())
    assert [p.name for p in tmp_path.iterdir()] == ["$HOME ~ `x`.onnx"]

    def fails(*args, **kwargs):
        raise RuntimeError("the exporter failed")

    monkeypatch.setattr(torch.onnx, "export", fails)
    with pytest.raises(RuntimeError, match="the exporter failed"):
        model.export_onnx(tmp_path / "failed.onnx")
    assert not (tmp_path / "failed.onnx").exists()


def test_a_full_disk_leaves_the_existing_file_as_it_was_and_no_new_one(digits, small_disk):
    X, model = trained("three-layer", digits)
    disk, fill = small_disk
    keep = disk / "keep.onnx"
    model.export_onnx(keep)
    kept = keep.read_bytes()
    keep.chmod(0o640)
    fill()
    for path in (keep, disk / "new.onnx"):
        with pytest.raises(OSError) as full:
            model.export_onnx(path)
        assert full.value.errno == errno.ENOSPC
    assert keep.read_bytes() == kept and keep.stat().st_mode & 0o777 == 0o640
    assert sorted(p.name for p in disk.iterdir()) == ["filler", "keep.onnx"]
    # With room again, the file is replaced whole, its mode kept.
    (disk / "filler").unlink()
    model.export_onnx(keep)
    assert keep.stat().st_mode & 0o777 == 0o640
    assert np.array_equal(session(keep).run(["y"], {"x": X})[0], session_of(kept).run(["y"], {"x": X})[0])


def session_of(data):
    return onnxruntime.InferenceSession(data, providers=["CPUExecutionProvider"])


def test_exports_from_several_threads_take_turns(digits, tmp_path):
    X, model = trained("three-layer", digits)
    model.export_onnx(tmp_path / "alone.onnx")
    errors = []

    def export(i):
        try:
            if i == 3:
                model.export()  # torch.export, which the ONNX export runs on too
            else:
                model.export_onnx(tmp_path / f"thread-{i}.onnx")
        except Exception as e:  # noqa: BLE001 - what a thread raised, for the assertion
            errors.append(e)

    threads = [threading.Thread(target=export, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    want = session(tmp_path / "alone.onnx").run(["y"], {"x": X})[0]
    for i in range(3):
        assert session(tmp_path / f"thread-{i}.onnx").run(["y"], {"x": X})[0].tobytes() == \
            want.tobytes()


QUIET_EXPORT = """
import contextlib, io, logging, sys, warnings
import numpy as np
sys.path.insert(0, {tests!r})
from conftest import make_data, run
X, y = make_data(30, 6, 6, seed=2)
with contextlib.redirect_stdout(io.StringIO()):
    model = run(X, y, options={{"MaxEpochs": 1, "Verbose": False}},
                setting={{"deviceSel": "cpu", "diagram": "off"}})[2]
warnings.simplefilter("default")  # every warning shown once, as python -W default shows them
import onnx, onnxscript  # their own filters, which importing them adds, in place first
filters, level = list(warnings.filters), logging.getLogger("torch.onnx").level
model.export_onnx("network.onnx")
# As they were: what the caller's own code warns of or logs is shown as before.
assert (list(warnings.filters), logging.getLogger("torch.onnx").level) == (filters, level)
try:
    model.export_onnx("network.onnx", np.zeros((1, 1, 6, 6), complex))
except ValueError as e:
    print("refused:", e)
"""


def test_export_onnx_says_nothing_but_its_errors(tmp_path):
    # A process of its own: torch's exporter says what it skips at its first export.
    done = subprocess.run([sys.executable, "-c", QUIET_EXPORT.format(tests=str(Path(__file__).parent))],
                          capture_output=True, text=True, cwd=tmp_path, timeout=600)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    assert done.stdout.startswith("refused: example must be samples of real numbers")
    assert (tmp_path / "network.onnx").stat().st_size > 0
