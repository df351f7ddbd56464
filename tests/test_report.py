"""Metrics, the printed report, the result figures and the network diagram."""

import copy
import errno
import os
import re
import shutil
import warnings
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field
from pathlib import Path

import matplotlib.pyplot as pyplot
from matplotlib import font_manager
import numpy as np
import pytest
import torch
from sklearn.metrics import mean_absolute_error, mean_squared_error, r2_score
from sklearn.preprocessing import MinMaxScaler

import qmCNNreg
from conftest import make_data, record, run

TRAIN_HEADER = "训练集评估指标:"
TEST_HEADER = "测试集评估指标:"
LABELS = ("MAE: ", "MSE: ", "RMSE: ", "MAPE: ", "R: ")
# Each call renders its diagram into a temporary folder of its own.
IMAGE = re.compile(re.escape(tempfile.gettempdir()) + r"/qmCNNreg-[^/]+/torchview\.png")
FAILURE_HEAD = "绘制或显示模型网络结构图时出现异常:"
FAILURE_CHECK = re.compile("请检查是否已成功生成网络结构图文件 '(" + IMAGE.pattern + ")'")
FAILURE_HELP = "如果文件不存在,请参考以下教程进行环境配置:"
CPU = {"seed": 1, "deviceSel": "cpu"}

# The captions' font need not be installed where the tests run.
pytestmark = pytest.mark.filterwarnings("ignore:Glyph .* missing from font")

# True values 1, 2, 3, 4 against predictions 1.5, 2, 2, 4.
EXAMPLE = ([1, 2, 3, 4], [1.5, 2, 2, 4])
EXAMPLE_LINES = ["MAE: 0.3750", "MSE: 0.3125", "RMSE: 0.5590", "MAPE: 20.8333%", "R: 0.7500"]


def metric_lines(true, pred):
    """The five report lines for one set, worked out here from the two arrays."""
    t = np.asarray(true, dtype=float).ravel()
    p = np.asarray(pred, dtype=float).ravel()
    mse = mean_squared_error(t, p)
    with np.errstate(divide="ignore", invalid="ignore"):
        mape = np.mean(np.abs((t - p) / t)) * 100
    return [
        f"MAE: {mean_absolute_error(t, p):.4f}",
        f"MSE: {mse:.4f}",
        f"RMSE: {np.sqrt(mse):.4f}",
        f"MAPE: {mape:.4f}%",
        f"R: {r2_score(t, p):.4f}",
    ]


def block(lines, header):
    i = lines.index(header)
    return lines[i + 1 : i + 6]


def report_end(lines):
    """Index of the line after the report."""
    return lines.index(TEST_HEADER) + 6


@dataclass
class Call:
    name: str
    args: tuple
    kwargs: dict
    result: object = None


@dataclass
class Recorder:
    """Stands in for a library module: logs every call made through it, then makes it."""

    target: object
    before: object = None
    calls: list = field(default_factory=list)

    def __getattr__(self, name):
        attr = getattr(self.target, name)
        if not callable(attr):
            return attr

        def call(*args, **kwargs):
            if self.before is not None:
                self.before()
            entry = Call(name, args, kwargs)
            self.calls.append(entry)
            entry.result = attr(*args, **kwargs)
            return entry.result

        return call


@pytest.fixture(autouse=True)
def _keep_interactive_mode():
    was = pyplot.isinteractive()
    yield
    pyplot.interactive(was)


@pytest.fixture
def plt_calls(monkeypatch):
    recorder = Recorder(pyplot)
    monkeypatch.setattr(qmCNNreg, "plt", recorder)
    return recorder.calls


@pytest.fixture
def force(monkeypatch):
    """Makes the target scaler hand back chosen values where predictions and true values
    are converted back to the caller's units, so the report sees exactly those arrays."""
    pending = []

    class Scaler(MinMaxScaler):
        def inverse_transform(self, X):
            return np.asarray(pending.pop(0), dtype=float).reshape(-1, 1)

    monkeypatch.setattr(qmCNNreg, "MinMaxScaler", Scaler)

    def values(train, test):
        # Converted back in this order: test predictions, test truth,
        # training predictions, training truth.
        pending[:] = [test[1], test[0], train[1], train[0]]
        return pending

    return values


def run_forced(setting=None):
    """Ten samples cut 4 / 2 / 4, so both forced sets hold four values."""
    X, y = make_data(n=10)
    return run(X, y, divideR=(0.4, 0.2, 0.4), setting={**CPU, **(setting or {})})


# ---------------------------------------------------------------------------
# Metrics and report


@pytest.mark.parametrize(
    "true, pred, pinned",
    [
        # Truth and predictions swapped would print R: 0.6610 here, and a
        # finite MAPE in the zero-true-value case below.
        pytest.param(*EXAMPLE, EXAMPLE_LINES, id="example"),
        pytest.param(
            [1, 2, 3, 4], [1, 2, 3, 4],
            ["MAE: 0.0000", "MSE: 0.0000", "RMSE: 0.0000", "MAPE: 0.0000%", "R: 1.0000"],
            id="perfect",
        ),
        pytest.param(
            [0, 2, 3, 4], [1, 2, 3, 4],
            ["MAE: 0.2500", "MSE: 0.2500", "RMSE: 0.5000", "MAPE: inf%", "R: 0.8857"],
            id="zero-true-value",
            marks=pytest.mark.filterwarnings("ignore:divide by zero:RuntimeWarning"),
        ),
        pytest.param(
            [0, 2, 3, 4], [0, 2, 3, 5],
            ["MAE: 0.2500", "MSE: 0.2500", "RMSE: 0.5000", "MAPE: nan%", "R: 0.8857"],
            id="zero-over-zero",
            marks=pytest.mark.filterwarnings("ignore:invalid value:RuntimeWarning"),
        ),
        # Slightly worse than predicting the mean: r = -8e-7.
        pytest.param([1, 2, 3, 4], [2.501] * 4, ["MAE: 1.0000", "R: -0.0000"], id="negative-zero-r"),
        pytest.param(
            [1e6, 2e6, 3e6, 4e6], [1e6 + 123456.789, 2e6 + 123456.789, 3e6 + 123456.789, 4e6 + 123456.789],
            ["MAE: 123456.7890", "RMSE: 123456.7890"],
            id="large-values",
        ),
    ],
)
def test_report_of_given_values(force, capsys, true, pred, pinned):
    pending = force(train=(true, pred), test=EXAMPLE)
    run_forced()
    lines = capsys.readouterr().out.splitlines()
    assert pending == []
    train = block(lines, TRAIN_HEADER)
    assert train == metric_lines(true, pred)
    assert set(pinned) <= set(train)
    assert block(lines, TEST_HEADER) == EXAMPLE_LINES


@pytest.mark.parametrize("minmax, column", [(True, False), (True, True), (False, False), (False, True)])
def test_metric_functions_see_truth_then_predictions(monkeypatch, capsys, minmax, column):
    seen = {
        name: record(monkeypatch, qmCNNreg, name)
        for name in ("mean_absolute_error", "mean_squared_error", "r2_score")
    }

    X, y = make_data(column=column)
    foreData, foreDataTrain, _, _ = run(X, y, setting={**CPU, "minmax": minmax})
    lines = capsys.readouterr().out.splitlines()

    # 20 samples cut 12 / 4 / 4: training first, then test.
    wanted = [(y[:12], foreDataTrain), (y[16:], foreData)]
    for name, log in seen.items():
        assert len(log) == 2, name
        for (args, kwargs, _), (true, pred) in zip(log, wanted):
            assert kwargs == {} and len(args) == 2, name
            np.testing.assert_allclose(np.asarray(args[0], dtype=float).ravel(), np.ravel(true), rtol=1e-5)
            np.testing.assert_array_equal(np.asarray(args[1]).ravel(), np.ravel(pred))
    # The printed figures are those of the arrays the functions were given,
    # sample i of the truth paired with sample i of the predictions.
    (train_args, _, _), (test_args, _, _) = seen["mean_absolute_error"]
    assert block(lines, TRAIN_HEADER) == metric_lines(*train_args)
    assert block(lines, TEST_HEADER) == metric_lines(*test_args)


@pytest.mark.parametrize("figflag", ["off", "on"])
def test_report_layout_and_place(monkeypatch, capsys, figflag):
    # Whatever comes after the report (figures or the diagram) takes a snapshot
    # of standard output when it starts.
    snapshot = []

    def before():
        if not snapshot:
            snapshot.append(capsys.readouterr().out.splitlines())

    monkeypatch.setattr(qmCNNreg, "plt", Recorder(pyplot, before=before))
    real_draw_graph = qmCNNreg.draw_graph

    def draw_graph(*args, **kwargs):
        before()
        return real_draw_graph(*args, **kwargs)

    monkeypatch.setattr(qmCNNreg, "draw_graph", draw_graph)
    run(setting={**CPU, "figflag": figflag})

    lines = snapshot[0]
    start = lines.index(TRAIN_HEADER)
    report = lines[start:]
    assert len(report) == 12
    assert lines[start - 1].startswith("Epoch [2/2], Train Loss: ")
    for offset, header in ((0, TRAIN_HEADER), (6, TEST_HEADER)):
        assert report[offset] == header
        for label, line in zip(LABELS, report[offset + 1 : offset + 6]):
            suffix = "%" if label == "MAPE: " else ""
            assert re.fullmatch(re.escape(label) + r"-?\d+\.\d{4}" + re.escape(suffix), line), line
    # A successful diagram prints nothing.
    assert capsys.readouterr().out == ""


# ---------------------------------------------------------------------------
# Figures


def same(actual, expected):
    if isinstance(expected, re.Pattern):
        return isinstance(actual, str) and expected.fullmatch(actual) is not None
    if isinstance(expected, (str, bool, tuple)):
        return type(actual) is type(expected) and actual == expected
    a = np.asarray(actual, dtype=float).ravel()
    e = np.asarray(expected, dtype=float).ravel()
    return a.shape == e.shape and np.allclose(a, e, rtol=1e-5)


def assert_calls(calls, expected):
    assert [c.name for c in calls] == [name for name, _, _ in expected]
    for call, (name, args, kwargs) in zip(calls, expected):
        assert len(call.args) == len(args), (name, call.args)
        assert all(same(a, e) for a, e in zip(call.args, args)), (name, call.args, args)
        assert call.kwargs.keys() == kwargs.keys(), (name, call.kwargs)
        assert all(same(call.kwargs[k], v) for k, v in kwargs.items()), (name, call.kwargs)


def by_figure(calls):
    """The calls made after plt.ion(), cut where each figure starts."""
    figures = []
    for call in calls:
        assert call.name == "figure" or figures, call.name
        if call.name == "figure":
            figures.append([])
        figures[-1].append(call)
    return figures


SHOW = ("show", (), {"block": True})


def loss_figure(epochs, val_epochs, info):
    plots = [("plot", (range(epochs), info["train_losses"]), {"label": "训练损失"})]
    if val_epochs:
        plots.append(("plot", (val_epochs, info["val_losses"]), {"label": "验证损失"}))
    return [
        ("figure", (), {"figsize": (8, 4)}), *plots,
        ("xlabel", ("迭代次数",), {}), ("ylabel", ("损失",), {}), ("title", ("损失曲线",), {}),
        ("legend", (), {}), ("tight_layout", (), {}), SHOW,
    ]


def versus_figure(true, pred, title):
    return [
        ("figure", (), {"figsize": (8, 6)}),
        ("plot", (true, "b"), {"label": "真实值"}), ("plot", (pred, "r"), {"label": "预测值"}),
        ("xlabel", ("样本编号",), {}), ("ylabel", ("值",), {}), ("title", (title,), {}),
        ("legend", (), {}), ("grid", (True,), {}), SHOW,
    ]


def bar_figure(errors, title):
    return [
        ("figure", (), {"figsize": (8, 6)}),
        ("bar", (range(len(errors)), errors), {}),
        ("xlabel", ("样本编号",), {}), ("ylabel", ("相对误差 (%)",), {}), ("title", (title,), {}),
        ("grid", (True,), {}), SHOW,
    ]


def diagram_figure(image):
    return [
        ("figure", (), {"figsize": (12, 12)}), ("imread", (IMAGE,), {}),
        ("imshow", (image,), {}), ("axis", ("off",), {}), ("title", ("模型网络结构图",), {}), SHOW,
    ]


@pytest.mark.parametrize(
    "n, divideR, options, minmax, column, val_epochs",
    [
        pytest.param(20, (0.6, 0.2, 0.2), {"MaxEpochs": 30}, True, False, [0], id="30-epochs-every-50"),
        pytest.param(
            10, (0.6, 0.2, 0.2), {"MaxEpochs": 100, "ValidationFrequency": 10}, False, False,
            [0, *range(9, 100, 10)], id="100-epochs-every-10-raw-vector",
        ),
        pytest.param(20, (0.8, 0, 0.2), {"MaxEpochs": 2}, False, True, [], id="no-validation-raw-column"),
    ],
)
def test_figures(plt_calls, n, divideR, options, minmax, column, val_epochs):
    X, y = make_data(n=n, column=column)
    foreData, foreDataTrain, _, info = run(
        X, y, divideR=divideR, options=options, setting={**CPU, "minmax": minmax, "figflag": "on"}
    )
    assert len(val_epochs) == len(info["val_losses"])
    n_train, n_test = len(foreDataTrain), len(foreData)
    train_true, test_true = np.ravel(y[:n_train]), np.ravel(y[n - n_test :])
    train_error = (np.ravel(foreDataTrain) - train_true) / train_true * 100
    test_error = (np.ravel(foreData) - test_true) / test_true * 100

    assert plt_calls[0].name == "ion" and plt_calls[0].args == () and plt_calls[0].kwargs == {}
    assert pyplot.isinteractive()
    figures = by_figure(plt_calls[1:])
    expected = [
        loss_figure(options["MaxEpochs"], val_epochs, info),
        versus_figure(train_true, foreDataTrain, "训练集 - 真实值 vs 预测值"),
        versus_figure(test_true, foreData, "测试集 - 真实值 vs 预测值"),
        bar_figure(train_error, "训练集相对误差"),
        bar_figure(test_error, "测试集相对误差"),
    ]
    assert len(figures) == 6
    for got, want in zip(figures, expected):
        assert_calls(got, want)
    # One height per sample, as a flat array, in both normalisation modes.
    assert [np.shape(f[1].args[1]) for f in figures[3:5]] == [(n_train,), (n_test,)]

    # The legend of the loss figure names only the curves drawn.
    legend = figures[0][0].result.axes[0].get_legend()
    assert [t.get_text() for t in legend.get_texts()] == ["训练损失", "验证损失"][: 1 + bool(val_epochs)]

    diagram = figures[5]
    assert_calls(diagram, diagram_figure(diagram[1].result))
    assert diagram[2].args[0] is diagram[1].result


@pytest.mark.parametrize(
    "options, validated_after",
    [({"ValidationFrequency": 2}, [0, 1, 3]), ({"ValidationFrequency": 3.0}, [0, 2]),
     # The last epoch too, where the best network or early stopping needs it.
     ({"ValidationFrequency": 2, "OutputNetwork": "best-validation-loss"}, [0, 1, 3, 4]),
     ({"ValidationFrequency": 4, "ValidationPatience": 9}, [0, 3, 4])],
    ids=["every-second", "every-third", "best-network", "patience"],
)
def test_validation_losses_are_drawn_where_they_ran(plt_calls, options, validated_after):
    foreData, _, _, info = run(options={"MaxEpochs": 5, **options},
                               setting={**CPU, "figflag": "on"})
    [curve] = [c for c in plt_calls if c.name == "plot" and c.kwargs.get("label") == "验证损失"]
    positions, losses = curve.args
    assert list(positions) == validated_after and losses is info["val_losses"]
    assert len(foreData) == 4


def test_a_zero_target_is_reported_as_documented_without_warnings(capsys):
    X, y = make_data()
    y[0] = y[-1] = 0  # one in the training set, one in the test set
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        run(X, y, setting={**CPU, "figflag": "on"})
    report = capsys.readouterr().out.splitlines()
    assert [line for line in report if line.startswith("MAPE")] == ["MAPE: inf%", "MAPE: inf%"]


def test_relative_error_sign(force, plt_calls):
    force(train=([100, 100, 50, 200], [110, 90, 50, 250]), test=EXAMPLE)
    run_forced({"figflag": "on"})
    bars = [c.args[1] for c in plt_calls if c.name == "bar"]
    np.testing.assert_allclose(bars[0], [10, -10, 0, 25])
    np.testing.assert_allclose(bars[1], [50, 0, -100 / 3, 0])


@pytest.mark.parametrize("setting, said", [
    ({}, None), ({"figflag": "off"}, None),
    ({"figflag": "ON"}, "'figflag' 'ON' as 'off' (it takes 'on' or 'off')"),
    ({"figflag": True}, "'figflag' True as 'off'"),
])
def test_no_figures_unless_on(plt_calls, capsys, recwarn, setting, said):
    interactive = pyplot.isinteractive()
    run(setting={**CPU, **setting})
    # A value that is none of the choices is said, once.
    values = [str(w.message) for w in recwarn if "none of their choices" in str(w.message)]
    assert len(values) == (said is not None) and (said is None or said in values[0])
    assert pyplot.isinteractive() == interactive
    # Only the diagram's own figure follows the report.
    assert_calls(plt_calls, diagram_figure(plt_calls[1].result))
    assert capsys.readouterr().out.splitlines()[-1].startswith("R: ")


# ---------------------------------------------------------------------------
# Network diagram


@pytest.mark.parametrize(
    "n, c, h, w, k, device",
    [(20, 1, 6, 5, None, "cpu"), (4200, 1, 8, 8, None, "meta"),  # 4200 * 64 values: beyond the CPU's share
     (20, 3, 6, 5, 2, "cpu")],
    ids=["small-input-on-cpu", "large-input-on-meta", "three-channels-two-targets"],
)
def test_diagram_of_trained_model(monkeypatch, plt_calls, tmp_path, n, c, h, w, k, device):
    graphs = []
    real_draw_graph = qmCNNreg.draw_graph

    def draw_graph(*args, **kwargs):
        graph = real_draw_graph(*args, **kwargs)
        graphs.append((args, kwargs, args[0].training, graph, os.listdir(kwargs["directory"])))
        return graph

    monkeypatch.setattr(qmCNNreg, "draw_graph", draw_graph)
    X, y = make_data(n=n, c=c, h=h, w=w, k=k)
    _, _, model, _ = run(X, y, options={"MaxEpochs": 1})

    [(args, kwargs, training, graph, rendered)] = graphs
    # A copy of the trained network on `device`, fed an input of the samples' shape.
    network = args[0]
    assert len(args) == 1 and type(network) is type(model) and network is not model
    assert not training and {p.device.type for p in network.parameters()} == {device}
    assert kwargs.keys() == {"input_data", "device", "expand_nested", "save_graph", "filename",
                             "directory"}
    assert tuple(kwargs["input_data"].shape) == (n, c, h, w) and kwargs["device"] == device
    assert [kwargs[k] for k in ("expand_nested", "save_graph", "filename")] == [
        True, True, "torchview"]
    # Rendered into a folder of the call's own, read back from there, and the folder removed;
    # nothing is written where the call runs.
    folder = kwargs["directory"]
    assert sorted(rendered) == ["torchview", "torchview.png"]
    assert plt_calls[1].args == (os.path.join(folder, "torchview.png"),)
    assert not os.path.exists(folder) and list(tmp_path.iterdir()) == []
    # The same diagram as a forward pass of the returned model over a random input of the
    # whole sample set's shape, which leaves that model where it is and in evaluation mode.
    full = real_draw_graph(copy.deepcopy(model), input_size=torch.Size((n, c, h, w)),
                           expand_nested=True)
    assert graph.visual_graph.source == full.visual_graph.source
    # It shows the samples' channels going in and a value per target coming out.
    assert f"({n}, {c}, {h}, {w})" in full.visual_graph.source
    assert f"({n}, {k or 1})" in full.visual_graph.source
    assert {p.device.type for p in model.parameters()} == {"cpu"} and not model.training

    assert_calls(plt_calls, diagram_figure(plt_calls[1].result))
    assert plt_calls[2].args[0] is plt_calls[1].result
    figure = pyplot.gcf()
    assert tuple(figure.get_size_inches()) == (12, 12)
    [ax] = figure.axes
    assert not ax.axison and ax.get_title() == "模型网络结构图" and len(ax.get_images()) == 1


def raising(error):
    def draw_graph(*args, **kwargs):
        raise error

    return draw_graph


class RenderError(Exception):
    pass


def missing_image_text(path):
    try:
        pyplot.imread(path)
    except Exception as error:  # noqa: BLE001 - whatever the reader raises
        return str(error)
    raise AssertionError("the image should not exist")


@pytest.mark.parametrize(
    "draw_graph, text, open_figures",
    [
        pytest.param(raising(RuntimeError("render failed")), "render failed", [], id="runtime-error"),
        pytest.param(raising(ValueError("")), "", [], id="empty-text"),
        pytest.param(
            raising(FileNotFoundError(2, "No such file or directory")), "[Errno 2] No such file or directory", [],
            id="os-error",
        ),
        pytest.param(raising(RenderError("dot: bad graph")), "dot: bad graph", [], id="own-subclass"),
        pytest.param(lambda *a, **k: None, missing_image_text, [(12, 12)], id="no-image-file"),
    ],
)
def test_diagram_failure_is_reported(monkeypatch, capsys, draw_graph, text, open_figures):
    monkeypatch.setattr(qmCNNreg, "draw_graph", draw_graph)
    foreData, foreDataTrain, model, info = run()

    lines = capsys.readouterr().out.splitlines()
    failure = lines[report_end(lines) :]
    # The check line names the image the call rendered to, in its folder, which
    # stays with what the render left there.
    used = FAILURE_CHECK.fullmatch(failure[2])
    assert used, failure
    assert os.path.isdir(os.path.dirname(used[1]))
    shutil.rmtree(os.path.dirname(used[1]))
    if callable(text):
        text = text(used[1])
    assert failure[:4] == [FAILURE_HEAD, text, failure[2], FAILURE_HELP]
    assert len(failure) == 5 and re.fullmatch(r"https://\S+", failure[4]), failure
    # The results come back all the same.
    assert (foreData.shape, foreDataTrain.shape) == ((4,), (12,))
    assert isinstance(model, torch.nn.Module) and not model.training
    assert list(info) == ["train_losses", "val_losses"] and len(info["train_losses"]) == 2
    # Steps after the failing one are skipped, and nothing made is closed.
    sizes = [tuple(pyplot.figure(n).get_size_inches()) for n in pyplot.get_fignums()]
    assert sizes == open_figures
    assert all(not pyplot.figure(n).axes for n in pyplot.get_fignums())


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
def test_interrupt_from_diagram_passes_out(monkeypatch, capsys, interrupt):
    monkeypatch.setattr(qmCNNreg, "draw_graph", raising(interrupt()))
    with pytest.raises(interrupt):
        run()
    assert FAILURE_HEAD not in capsys.readouterr().out


@pytest.fixture
def windows(monkeypatch, tmp_path):
    # "C:/temp" is relative here, so the Windows path lands in the working
    # directory, and goes with the test.
    monkeypatch.setattr(sys, "platform", "win32")
    yield
    shutil.rmtree(tmp_path / "C:", ignore_errors=True)


@pytest.mark.filterwarnings("ignore:FigureCanvasAgg is non-interactive")
def test_windows_keeps_the_image_at_the_fixed_path(windows, plt_calls, tmp_path):
    (tmp_path / "C:" / "temp").mkdir(parents=True)
    (tmp_path / "C:" / "temp" / "torchview.png").write_bytes(b"an older, broken image")
    run()
    # The call's own image replaced the old one whole; nothing else is left beside it.
    assert os.listdir(tmp_path / "C:" / "temp") == ["torchview.png"]
    np.testing.assert_array_equal(pyplot.imread(tmp_path / "C:" / "temp" / "torchview.png"),
                                  plt_calls[1].result)
    assert IMAGE.fullmatch(plt_calls[1].args[0]) and not os.path.exists(plt_calls[1].args[0])


def test_windows_failure_names_the_fixed_path(windows, capsys, tmp_path):
    (tmp_path / "C:").mkdir()
    (tmp_path / "C:" / "temp").write_text("a file where the folder should be")
    run()
    failure = capsys.readouterr().out.splitlines()[-5:]
    assert failure[0] == FAILURE_HEAD and "File exists" in failure[1]
    assert failure[2] == "请检查是否已成功生成网络结构图文件 'C:/temp/torchview.png'"


# Each process draws a network of its own width at the same moment, in one
# working directory, and checks the image it showed against the one it renders
# afterwards, alone.
OWN_DIAGRAM = """
import os, sys, tempfile
sys.path.insert(0, {tests!r})
import numpy as np, torch, qmCNNreg
from conftest import make_data, run
shown = []
qmCNNreg.plt.imshow = lambda image, *a, **k: shown.append(image)
X, y = make_data()
model = run(X, y, options={{"MaxEpochs": 1}}, fcLayer=[int(sys.argv[1])])[2]
folder = tempfile.mkdtemp()
graph = qmCNNreg.draw_graph(model, input_size=tuple(X.shape), expand_nested=True,
                            save_graph=True, filename="alone", directory=folder)
alone = qmCNNreg.plt.imread(os.path.join(folder, "alone.png"))
print(len(shown) == 1 and shown[0].shape == alone.shape and bool(np.array_equal(shown[0], alone)))
"""


def test_concurrent_calls_each_show_their_own_diagram(tmp_path):
    script = OWN_DIAGRAM.format(tests=str(Path(__file__).parent))
    env = {**os.environ, "MPLBACKEND": "Agg"}
    for pair in range(2):
        processes = [subprocess.Popen([sys.executable, "-c", script, str(width)], cwd=tmp_path,
                                      env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                      text=True)
                     for width in (3 + pair, 30 + pair)]
        outputs = [p.communicate(timeout=300) for p in processes]
        assert [out.splitlines()[-1:] for out, _ in outputs] == [["True"], ["True"]], outputs
    assert list(tmp_path.iterdir()) == []


# ---------------------------------------------------------------------------
# Settings of the figures: figdir, diagram, and values that are none of the choices

SAVED = {
    "loss_curve.png": (8, 4), "train_true_vs_predicted.png": (8, 6),
    "test_true_vs_predicted.png": (8, 6), "train_relative_error.png": (8, 6),
    "test_relative_error.png": (8, 6), "network_diagram.png": (12, 12),
}


@pytest.mark.parametrize("as_path", [True, False], ids=["pathlib", "str"])
def test_figdir_saves_every_figure_before_it_is_shown_and_closes_it(monkeypatch, tmp_path, as_path):
    folder = tmp_path / "figures" / "run 1"  # made as needed
    seen = []
    real_show = pyplot.show

    def show(*args, **kwargs):
        seen.append((sorted(os.listdir(folder)), pyplot.gcf().get_size_inches().tolist()))
        return real_show(*args, **kwargs)

    monkeypatch.setattr(pyplot, "show", show)
    run(setting={**CPU, "figflag": "on", "figdir": folder if as_path else str(folder)})
    # Each file is there by the time its figure is shown, in the order drawn.
    names = list(SAVED)
    assert [files for files, _ in seen] == [sorted(names[: i + 1]) for i in range(6)]
    for name, (w, h) in SAVED.items():
        image = pyplot.imread(folder / name)
        assert image.shape[:2] == (h * 100, w * 100), name  # at the figure's 100 dpi
    assert [size for _, size in seen] == [list(size) for size in SAVED.values()]
    assert pyplot.get_fignums() == []


def test_a_full_disk_leaves_the_figures_of_the_last_call_as_they_were(small_disk, capsys):
    disk, fill = small_disk
    setting = {**CPU, "figflag": "on", "figdir": disk}
    run(setting=setting)
    before = {name: (disk / name).read_bytes() for name in SAVED}
    fill()
    # The first figure cannot be saved: the call ends there, as an error of that stage does.
    with pytest.raises(OSError) as full:
        run(setting=setting)
    assert full.value.errno == errno.ENOSPC
    assert "while drawing the figure '损失曲线'" in full.value.__notes__[0]
    # The diagram's failure is reported and the call returns.
    capsys.readouterr()
    assert len(run(setting={**CPU, "figdir": disk})) == 4
    assert "绘制或显示模型网络结构图时出现异常:" in capsys.readouterr().out
    assert {name: (disk / name).read_bytes() for name in SAVED} == before
    assert sorted(p.name for p in disk.iterdir()) == sorted([*SAVED, "filler"])


def test_figdir_with_figures_off_saves_the_diagram_only(tmp_path):
    run(setting={**CPU, "figdir": tmp_path / "out"})
    assert os.listdir(tmp_path / "out") == ["network_diagram.png"] and pyplot.get_fignums() == []


def test_diagram_off_draws_nothing_for_it(monkeypatch, plt_calls, tmp_path):
    monkeypatch.setattr(qmCNNreg, "draw_graph", raising(AssertionError("not to be drawn")))
    foreData, _, _, _ = run(setting={**CPU, "diagram": "off", "figdir": tmp_path / "none"})
    assert plt_calls == [] and not (tmp_path / "none").exists()
    assert foreData.shape == (4,)


@pytest.mark.parametrize("setting, said", [
    ({"diagram": "On"}, ["'diagram' 'On' as 'on' (it takes 'on' or 'off')"]),
    ({"deviceSel": "GPU", "figflag": 1},
     ["'figflag' 1 as 'off' (it takes 'on' or 'off')", "'deviceSel' 'GPU' as 'cpu' (it takes 'cpu' or 'gpu')"]),
    ({"deviceSel": None}, ["'deviceSel' None as 'cpu'"]),
])
def test_values_none_of_the_choices_are_said_once(monkeypatch, setting, said):
    monkeypatch.setattr(qmCNNreg, "draw_graph", raising(RenderError("skipped")))
    with pytest.warns(UserWarning, match="none of their choices") as caught:
        run(setting={"seed": 1, "deviceSel": "cpu", **setting})
    [warning] = [w for w in caught if "none of their choices" in str(w.message)]
    text = str(warning.message)
    assert all(part in text for part in said) and text.count(" as '") == len(said), text


@pytest.mark.parametrize("figdir, message", [
    (5, "setting['figdir'] must be the path of a folder, as a str or os.PathLike: got 5"),
    (b"bytes", "setting['figdir'] must be the path of a folder"),
    ("file.txt/sub", "setting['figdir'] 'file.txt/sub' cannot hold the figures: "),
])
def test_unusable_figdir_is_refused_before_anything_runs(capsys, tmp_path, figdir, message):
    (tmp_path / "file.txt").write_text("")
    with pytest.raises(ValueError) as info:
        run(setting={**CPU, "figflag": "on", "figdir": figdir})
    assert str(info.value).startswith(message) and capsys.readouterr().out == ""


# ---------------------------------------------------------------------------
# The captions' font, chosen at import: each case in a fresh interpreter.

FIGURES_ON_CALL = """
import sys, warnings
sys.path.insert(0, {tests!r})
{before_import}
import qmCNNreg
from conftest import run
print("family:", qmCNNreg.plt.rcParams["font.family"])
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    # Saved, so that every caption is drawn.
    run(setting={{"seed": 1, "deviceSel": "cpu", "figflag": "on", "figdir": "figures"}})
advice = [w for w in caught if str(w.message).startswith("No Chinese font")]
print("advice:", len(advice))
for w in caught:
    print("warning:", w.message, file=sys.stderr)
"""

NO_CHINESE_FONT = """
from matplotlib import font_manager
CJK = ("SimHei", "Microsoft YaHei", "PingFang SC", "Heiti SC", "WenQuanYi", "Noto Sans CJK",
       "Source Han Sans")
font_manager.fontManager.ttflist[:] = [
    f for f in font_manager.fontManager.ttflist if not f.name.startswith(CJK)]
font_manager.findSystemFonts = lambda *args, **kwargs: []
"""


def figures_on_call(tmp_path, before_import=""):
    script = FIGURES_ON_CALL.format(tests=str(Path(__file__).parent), before_import=before_import)
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          cwd=tmp_path, env={**os.environ, "MPLBACKEND": "Agg"}, check=True)


@pytest.mark.skipif(not any("wqy-zenhei" in p for p in font_manager.findSystemFonts()),
                    reason="WenQuanYi Zen Hei is not installed (scripts/setup.sh installs it)")
def test_an_installed_chinese_font_draws_the_captions(tmp_path):
    out = figures_on_call(tmp_path)
    assert "family: ['WenQuanYi Zen Hei']" in out.stdout and "advice: 0" in out.stdout
    assert "findfont" not in out.stderr and "Glyph" not in out.stderr, out.stderr


def test_without_a_chinese_font_the_advice_comes_once(tmp_path):
    out = figures_on_call(tmp_path, NO_CHINESE_FONT)
    # matplotlib's own font, not a missing one to look for at every caption, and no
    # warning for each character it lacks.
    assert f"family: {pyplot.rcParamsDefault['font.family']}" in out.stdout, out.stdout
    assert "advice: 1" in out.stdout
    assert "fonts-wqy-zenhei" in out.stderr and "font-noto-sans-cjk-sc" in out.stderr
    assert "findfont" not in out.stderr and "Glyph" not in out.stderr, out.stderr
    assert len(os.listdir(tmp_path / "figures")) == 6


def five(true, pred):
    """The five metrics of the report, as scikit-learn and NumPy give them by default."""
    mse = mean_squared_error(true, pred)
    return dict(MAE=mean_absolute_error(true, pred), MSE=mse, RMSE=np.sqrt(mse),
                MAPE=np.mean(np.abs((true - pred) / true)) * 100, R=r2_score(true, pred))


def report_block(header, m):
    return [header, f"MAE: {m['MAE']:.4f}", f"MSE: {m['MSE']:.4f}", f"RMSE: {m['RMSE']:.4f}",
            f"MAPE: {m['MAPE']:.4f}%", f"R: {m['R']:.4f}"]


@pytest.mark.parametrize("minmax", [True, False], ids=["minmax", "raw"])
def test_several_targets_are_reported_averaged_then_one_by_one(minmax, capsys):
    X, y = make_data(n=30, k=3)
    y[:, 1] *= 50
    setting = {"seed": 1, "deviceSel": "cpu", "minmax": minmax}
    foreData, foreDataTrain, model, info = run(X, y, divideR=(0.6, 0.2, 0.2), setting=setting,
                                               options={"MaxEpochs": 3, "MiniBatchSize": 4})
    assert foreData.shape == (6, 3) and foreDataTrain.shape == (18, 3)
    lines = capsys.readouterr().out.splitlines()
    start = lines.index("训练集评估指标:")
    # The labels as the call holds them: float32, and back in the caller's units.
    labels = (model.scaler_y.transform(y) if minmax else y).astype(np.float32)
    labels = model.scaler_y.inverse_transform(labels) if minmax else labels
    train, test = labels[:18], labels[24:]
    want = report_block("训练集评估指标:", five(train, foreDataTrain))
    want += report_block("测试集评估指标:", five(test, foreData))
    expected = {"train": [], "test": []}
    for name, key, true, pred in (("训练集", "train", train, foreDataTrain),
                                  ("测试集", "test", test, foreData)):
        for j in range(3):
            m = five(true[:, j], pred[:, j])
            expected[key].append(m)
            want.append(f"{name}目标{j + 1}评估指标: MAE: {m['MAE']:.4f}, MSE: {m['MSE']:.4f}, "
                        f"RMSE: {m['RMSE']:.4f}, MAPE: {m['MAPE']:.4f}%, R: {m['R']:.4f}")
    assert lines[start:start + len(want)] == want
    got = info["target_metrics"]
    assert all(type(v) is float for key in got for m in got[key] for v in m.values())
    assert got == {key: [{n: float(v) for n, v in m.items()} for m in ms]
                   for key, ms in expected.items()}
    # The model predicts the k targets in the caller's units.
    assert np.array_equal(model.predict(X[24:]), foreData)


@pytest.mark.parametrize("n, divideR", [(400, (0.6, 0.2, 0.2)), (10, (0.8, 0.1, 0.1))],
                         ids=["sums-of-hundreds", "one-test-sample"])
@pytest.mark.filterwarnings("ignore:R\\^2 score is not well-defined")
def test_each_targets_metrics_are_a_lone_targets_to_the_bit(n, divideR, capsys):
    # Computed for all targets at once: the same sums, in the same order, as a
    # lone target's (NumPy's pairwise sums of hundreds of values included).
    X, y = make_data(n=n, k=14)
    y[1, 2] = 0  # that target's MAPE is inf
    setting = {"seed": 1, "deviceSel": "cpu", "minmax": False, "diagram": "off"}
    foreData, foreDataTrain, _, info = run(X, y, divideR=divideR, setting=setting,
                                           options={"MaxEpochs": 1, "Verbose": False})
    lines = capsys.readouterr().out.splitlines()
    labels = y.astype(np.float32)
    train_end = int(n * divideR[0])
    train, test = labels[:train_end], labels[train_end + int(n * divideR[1]):]
    want, expected = [], {"train": [], "test": []}
    with np.errstate(divide="ignore"):
        for name, key, true, pred in (("训练集", "train", train, foreDataTrain),
                                      ("测试集", "test", test, foreData)):
            for j in range(14):
                m = five(true[:, j], pred[:, j])
                expected[key].append({k: float(v) for k, v in m.items()})
                want.append(f"{name}目标{j + 1}评估指标: MAE: {m['MAE']:.4f}, MSE: {m['MSE']:.4f}, "
                            f"RMSE: {m['RMSE']:.4f}, MAPE: {m['MAPE']:.4f}%, R: {m['R']:.4f}")
    start = lines.index(want[0])
    assert lines[start:start + len(want)] == want
    got = info["target_metrics"]
    assert all(type(v) is float for key in got for m in got[key] for v in m.values())
    # Bit for bit, NaN where a lone target's is NaN (R of one sample).
    assert repr(got) == repr(expected)
    assert got["train"][2]["MAPE"] == float("inf")


def test_a_figure_draws_the_first_twelve_targets(tmp_path):
    pyplot.close("all")
    X, y = make_data(n=20, k=14)
    with pytest.warns(UserWarning, match=r"^the figures draw the first 12 of the 14 targets, one "
                                         r"panel each; the report and info\['target_metrics'\] "
                                         r"hold the metrics of every target$"):
        run(X, y, setting={**CPU, "minmax": False, "figflag": "on", "diagram": "off"})
    loss, *by_target = [pyplot.figure(n) for n in pyplot.get_fignums()]
    assert len(by_target) == 4
    for figure in by_target:
        shown = [ax for ax in figure.axes if ax.get_visible()]
        assert [ax.get_title() for ax in shown] == [f"目标{j + 1}" for j in range(12)]
        assert len(figure.axes) == 12 and (figure.get_size_inches() * figure.dpi).tolist() == [1800, 1800]
    pyplot.close("all")


def test_one_target_keeps_its_twelve_lines_and_info(capsys):
    _, _, _, info = run()
    assert set(info) == {"train_losses", "val_losses"}
    lines = capsys.readouterr().out.splitlines()
    start = lines.index("训练集评估指标:")
    assert lines[start + 6] == "测试集评估指标:"
    assert not any("目标" in line for line in lines)


@pytest.mark.parametrize("k, rows, columns", [(2, 1, 2), (5, 2, 3)], ids=["two-in-a-row", "five-in-a-grid"])
def test_several_targets_are_drawn_one_panel_each(k, rows, columns, tmp_path):
    pyplot.close("all")
    X, y = make_data(n=20, k=k)
    y[:, 0] *= 20
    foreData, foreDataTrain, _, info = run(
        X, y, setting={**CPU, "minmax": False, "figflag": "on", "figdir": str(tmp_path)})
    train, test = y[:12].astype(np.float32), y[16:].astype(np.float32)
    # Each figure, panels and all, saved under its one-target name, and closed.
    saved = sorted(p.name for p in tmp_path.iterdir())
    assert saved == sorted(["loss_curve.png", "train_true_vs_predicted.png",
                            "test_true_vs_predicted.png", "train_relative_error.png",
                            "test_relative_error.png", "network_diagram.png"])
    assert pyplot.get_fignums() == []
    # Without figdir they stay open to be looked at.
    run(X, y, setting={**CPU, "minmax": False, "figflag": "on"})
    loss, *by_target, _diagram = [pyplot.figure(n) for n in pyplot.get_fignums()]
    assert len(loss.axes) == 1 and loss.axes[0].get_title() == "损失曲线"
    expected = [("训练集 - 真实值 vs 预测值", train, foreDataTrain),
                ("测试集 - 真实值 vs 预测值", test, foreData),
                ("训练集相对误差", train, foreDataTrain), ("测试集相对误差", test, foreData)]
    assert len(by_target) == len(expected)
    for figure, (title, true, pred) in zip(by_target, expected):
        assert figure._suptitle.get_text() == title
        shown = [ax for ax in figure.axes if ax.get_visible()]
        assert len(figure.axes) == rows * columns and len(shown) == k
        assert [ax.get_title() for ax in shown] == [f"目标{j + 1}" for j in range(k)]
        for j, ax in enumerate(shown):
            assert ax.get_subplotspec().get_geometry()[:2] == (rows, columns)
            if "相对误差" in title:
                heights = [bar.get_height() for bar in ax.patches]
                np.testing.assert_allclose(heights, (pred[:, j] - true[:, j]) / true[:, j] * 100)
            else:
                drawn_true, drawn_pred = (line.get_ydata() for line in ax.get_lines())
                assert np.array_equal(drawn_true, true[:, j])
                assert np.array_equal(drawn_pred, pred[:, j])
                assert [t.get_text() for t in ax.get_legend().get_texts()] == ["真实值", "预测值"]
    pyplot.close("all")


# ------------------------------------------------- no test set, and the parity figures


def parity_figure(true, pred, title):
    ends = [min(np.min(true), np.min(pred)), max(np.max(true), np.max(pred))]
    return [
        ("figure", (), {"figsize": (6, 6)}),
        ("plot", (true, pred, "b."), {"label": "样本"}), ("plot", (ends, ends, "k--"), {"label": "对角线"}),
        ("xlabel", ("真实值",), {}), ("ylabel", ("预测值",), {}), ("title", (title,), {}),
        ("legend", (), {}), ("grid", (True,), {}), SHOW,
    ]


def r_line(lines, header):
    return block(lines, header)[4].removeprefix("R: ")


@pytest.mark.parametrize("divideR", [(0.8, 0.2, 0), (0.6, 0.2, 0.2)], ids=["no-test-set", "test-set"])
def test_parity_figures_follow_the_five_with_the_reports_r2(plt_calls, capsys, divideR):
    X, y = make_data(n=20)
    foreData, foreDataTrain, _, info = run(X, y, divideR=divideR,
                                           setting={**CPU, "figflag": "on", "parity": "on"})
    lines = capsys.readouterr().out.splitlines()
    figures = by_figure(plt_calls[1:])
    n_train, test = len(foreDataTrain), len(foreData) > 0
    # The five (the training set's three without a test set), the parity
    # figures, then the diagram.
    titles = [next(c.args[0] for c in f if c.name == "title") for f in figures]
    assert titles[:-1] == [
        "损失曲线", "训练集 - 真实值 vs 预测值", *["测试集 - 真实值 vs 预测值"] * test,
        "训练集相对误差", *["测试集相对误差"] * test,
        f"训练集 - 预测值 vs 真实值 (R² = {r_line(lines, TRAIN_HEADER)})",
        *([f"测试集 - 预测值 vs 真实值 (R² = {r_line(lines, TEST_HEADER)})"] if test else [])]
    assert_calls(figures[3 + 2 * test], parity_figure(y[:n_train], foreDataTrain, titles[3 + 2 * test]))
    if test:
        assert_calls(figures[6], parity_figure(y[16:], foreData, titles[6]))


def test_several_targets_have_a_parity_panel_each(tmp_path, capsys):
    pyplot.close("all")
    X, y = make_data(n=20, k=2)
    run(X, y, setting={**CPU, "figflag": "on", "parity": "on"})
    lines = capsys.readouterr().out.splitlines()
    parity = [f for f in map(pyplot.figure, pyplot.get_fignums())
              if f._suptitle is not None and "预测值 vs 真实值" in f._suptitle.get_text()]
    assert [f._suptitle.get_text() for f in parity] == ["训练集 - 预测值 vs 真实值",
                                                        "测试集 - 预测值 vs 真实值"]
    for figure, name in zip(parity, ["训练集", "测试集"]):
        r = [line.rsplit("R: ", 1)[1] for line in lines if line.startswith(name + "目标")]
        assert [ax.get_title() for ax in figure.axes] == [f"目标{j + 1} (R² = {r[j]})" for j in range(2)]
    # Saved under their own names with the others.
    run(X, y, setting={**CPU, "figflag": "on", "parity": "on", "figdir": str(tmp_path)})
    assert {"train_parity.png", "test_parity.png"} <= {p.name for p in tmp_path.iterdir()}


@pytest.mark.parametrize("setting, said", [
    ({"figflag": "on"}, None), ({"figflag": "on", "parity": "off"}, None),
    ({"parity": "on"}, None),  # figures off: none at all
    ({"figflag": "on", "parity": "ON"}, "'parity' 'ON' as 'off' (it takes 'on' or 'off')"),
])
def test_no_parity_figure_unless_on_with_the_figures(plt_calls, recwarn, setting, said):
    run(setting={**CPU, **setting})
    assert not any(c.name == "title" and "预测值 vs 真实值" in c.args[0] for c in plt_calls)
    values = [str(w.message) for w in recwarn if "none of their choices" in str(w.message)]
    assert len(values) == (said is not None) and (said is None or said in values[0])


@pytest.mark.parametrize("k, minmax, shape", [(None, True, (0,)), (None, False, (0, 1)),
                                              (3, True, (0, 3))], ids=["one", "raw", "three"])
def test_a_test_ratio_of_0_is_a_call_without_a_test_set(tmp_path, capsys, k, minmax, shape):
    X, y = make_data(n=20, k=k)
    foreData, foreDataTrain, model, info = run(
        X, y, divideR=(0.8, 0.2, 0), options={"MaxEpochs": 2, "MiniBatchSize": 5},
        setting={**CPU, "minmax": minmax, "figflag": "on", "figdir": str(tmp_path)})
    assert foreData.shape == shape and foreData.dtype == foreDataTrain.dtype
    assert len(foreDataTrain) == 16 and len(info["val_losses"]) == 1
    # The report's training lines only.
    lines = capsys.readouterr().out.splitlines()
    start = lines.index(TRAIN_HEADER)
    assert TEST_HEADER not in lines and not any(line.startswith("测试集") for line in lines)
    if k is None:
        assert lines[start + 1:start + 6] == metric_lines(y[:16], foreDataTrain)
    assert len(lines) == start + 6 + (k or 0)
    if k:
        assert list(info["target_metrics"]) == ["train"]
    # The test set's figures are not drawn.
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([
        "loss_curve.png", "train_true_vs_predicted.png", "train_relative_error.png",
        "network_diagram.png"])
    # The network predicts new samples as after any call.
    assert model.predict(X[:7]).shape == (7, *shape[1:])
