"""The module object and the FunRegCNNs entry: import, binding, option reads, seeding, device."""
import copy
import importlib
import importlib.metadata
import inspect
import json
import os
import subprocess
import sys
import types
import warnings
from collections.abc import Mapping
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pytest
import torch

import qmCNNreg
from conftest import SMALL_LAYERS, make_data, run

PARAMS = ["dataX", "dataY", "divideR", "cLayer", "poolingLayer", "fcLayer", "options", "setting"]

# The help text of FunRegCNNs, one (indent, text) row per line.
DOC_LINES = [
    (0, ''),
    (4, '使用CNN进行回归预测的快速实现函数'),
    (4, ''),
    (4, '参数:'),
    (4, '- dataX: 输入数据,形状为(num_samples, num_channels, height, width)的numpy数组'),
    (4, '- dataY: 输出结果,考虑可以为多维的numpy数组'),
    (4, '- divideR: 数据集划分比例,形如[train_ratio, val_ratio, test_ratio]的列表'),
    (4, '- cLayer: 卷积层结构,形状为(num_conv_layers, 5)的numpy数组,每一行代表一个卷积层的参数[filter_height, filter_width, num_filters, stride, padding]'),
    (4, "- poolingLayer: 池化层结构,形状为(num_conv_layers, 5)的列表,每一行代表一个池化层的参数['pool_type', pool_height, pool_width, stride, padding],其中pool_type可以是'maxPooling2dLayer'或'averagePooling2dLayer'或'none'"),
    (4, '- fcLayer: 全连接层结构,形状为(num_fc_layers,)的列表,每一个元素代表一个全连接层的输出维度,如果为空列表则只有一个输出维度等于1的全连接层'),
    (4, '- options: 网络训练相关的选项,字典类型,包含以下键值对:'),
    (6, "- 'solverName': 优化器类型,可以是'sgdm'或'rmsprop'或'adam',默认为'adam'"),
    (6, "- 'MaxEpochs': 最大迭代次数,默认为30"),
    (6, "- 'MiniBatchSize': 批量大小,默认为128"),
    (6, "- 'InitialLearnRate': 初始学习率,默认为0.005"),
    (6, "- 'ValidationFrequency': 验证频率,即每多少次迭代进行一次验证,默认为50"),
    (6, "- 'LearnRateSchedule': 学习率调度方式,可以是'piecewise'或'none',默认为'none'"),
    (6, "- 'LearnRateDropPeriod': 学习率下降周期,默认为10"),
    (6, "- 'LearnRateDropFactor': 学习率下降因子,默认为0.95"),
    (4, '- setting: 其他选项,字典类型,包含以下键值对:'),
    (6, "- figflag: 是否绘制图像,'on'为绘制,'off'为不绘制"),
    (6, "- deviceSel: 训练设备选择,可以是'cpu'或'gpu',默认为'gpu',当设置为'gpu'时,如果gpu硬件不可用,则会自动切换到cpu"),
    (6, '- seed: 随机种子,整数,设置为0时不启用,设置为其他整数时启用,不同的整数为不同的种子值,变换种子值会影响结果,相同种子的计算结果是一致的,缺省时为不设置随机种子'),
    (6, '- minmax: 是否进行归一化,布尔值,默认为True'),
    (6, ''),
    (4, '返回值:'),
    (4, '- foreData: 测试集的回归预测结果'),
    (4, '- foreDataTrain: 训练集的回归预测结果'),
    (4, '- model: 训练好的PyTorch模型'),
    (4, '- info: 包含训练过程中的损失和准确率信息的字典'),
    (4, ''),

]


def test_help_text_and_identity():
    f = qmCNNreg.FunRegCNNs
    assert f.__doc__ == "\n".join(" " * indent + text for indent, text in DOC_LINES)
    assert list(inspect.signature(f).parameters) == [
        "dataX", "dataY", "divideR", "cLayer", "poolingLayer", "fcLayer", "options", "setting"]
    assert f.__qualname__ == "FunRegCNNs"
    assert f.__module__ == "qmCNNreg"
    assert isinstance(f, types.BuiltinFunctionType)
    assert f.__self__ is qmCNNreg
    import qmCNNreg as again

    assert again is qmCNNreg
    assert importlib.import_module("qmCNNreg") is qmCNNreg


@pytest.mark.parametrize(
    "name, source, attr",
    [
        ("np", "numpy", None),
        ("torch", "torch", None),
        ("nn", "torch.nn", None),
        ("optim", "torch.optim", None),
        ("DataLoader", "torch.utils.data", "DataLoader"),
        ("TensorDataset", "torch.utils.data", "TensorDataset"),
        ("plt", "matplotlib.pyplot", None),
        ("draw_graph", "torchview", "draw_graph"),
        ("MinMaxScaler", "sklearn.preprocessing", "MinMaxScaler"),
        ("mean_absolute_error", "sklearn.metrics", "mean_absolute_error"),
        ("mean_squared_error", "sklearn.metrics", "mean_squared_error"),
        ("r2_score", "sklearn.metrics", "r2_score"),
    ],
)
def test_library_names_are_the_real_objects(name, source, attr):
    lib = importlib.import_module(source)
    assert getattr(qmCNNreg, name) is (lib if attr is None else getattr(lib, attr))


def test_version_is_the_installed_distributions():
    assert qmCNNreg.__version__ == importlib.metadata.version("qmCNNreg")


def test_fresh_import_is_silent_and_sets_plot_defaults(tmp_path):
    # A fresh interpreter, so that no other test has touched the plotting state.
    out = tmp_path / "rc.json"
    probe = (
        "import qmCNNreg, json, sys\n"
        "rc = qmCNNreg.plt.rcParams\n"
        "open(sys.argv[1], 'w').write(json.dumps([rc['font.family'], rc['axes.unicode_minus']]))\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", probe, str(out)], capture_output=True, text=True, timeout=300
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == ""
    family, unicode_minus = json.loads(out.read_text())
    # Which Chinese font depends on the machine (tests/test_report.py checks the choice).
    assert family in [["SimHei"], ["Microsoft YaHei"], ["PingFang SC"], ["Heiti SC"],
                      ["WenQuanYi Zen Hei"], ["Noto Sans CJK SC"], ["Source Han Sans SC"]]
    assert unicode_minus is False


@pytest.mark.parametrize("blocker, error", [
    # A library that cannot be imported at all.
    ("sys.modules['torchview'] = None", "ModuleNotFoundError: import of torchview halted"),
    # A library without one of the names the module takes from it.
    ("import types; sys.modules['sklearn.metrics'] = types.ModuleType('sklearn.metrics')",
     "ImportError: cannot import name 'mean_absolute_error' from 'sklearn.metrics'"),
])
def test_import_fails_with_the_interpreters_import_error(blocker, error):
    probe = (
        f"import sys\n{blocker}\n"
        "try:\n    import qmCNNreg\n"
        "except ImportError as e:\n    print(type(e).__name__ + ': ' + str(e))\n"
        "print('qmCNNreg' in sys.modules)\n"
    )
    done = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    first, second = done.stdout.splitlines()
    assert first.startswith(error)
    assert second == "False"


class Recorder:
    """A read-only mapping that logs every read: ("get", key, *default), ("in", key), ("[]", key)."""

    def __init__(self, name, data, log):
        self.name, self.data, self.log = name, data, log

    def get(self, key, *default):
        self.log.append((self.name, "get", key, *default))
        return self.data.get(key, *default)

    def __contains__(self, key):
        self.log.append((self.name, "in", key))
        return key in self.data

    def __getitem__(self, key):
        self.log.append((self.name, "[]", key))
        return self.data[key]


def shown(log):
    # repr keeps True apart from 1 and 128 apart from 128.0.
    return [tuple(repr(v) if i >= 3 else v for i, v in enumerate(entry)) for entry in log]


@pytest.mark.parametrize(
    "args, kwargs",
    [
        (7, {}),
        (9, {}),
        (7, {"Setting": "misspelt"}),
        (8, {"dataX": "again"}),
    ],
    ids=["seven", "nine", "unknown keyword", "given twice"],
)
def test_binding_errors_run_no_stage(args, kwargs, capsys):
    log = []
    X, y = make_data()
    values = [X, y, [0.6, 0.2, 0.2], *SMALL_LAYERS.values(),
              Recorder("options", {}, log), Recorder("setting", {"seed": 1}, log), "ninth"]
    with pytest.raises(TypeError, match="FunRegCNNs"):
        qmCNNreg.FunRegCNNs(*values[:args], **kwargs)
    assert capsys.readouterr().out == ""
    assert log == []


@pytest.mark.filterwarnings("ignore:.*(not used|not one that FunRegCNNs reads)")
def test_keywords_in_reverse_order_match_positional_call(capsys):
    X, y = make_data()
    options = {"MaxEpochs": 2, "MiniBatchSize": 4, "solverName": "sgdm"}
    setting = {"seed": 5, "deviceSel": "cpu", "unknown": [1]}
    kept = copy.deepcopy((options, setting))
    values = [X, y, [0.6, 0.2, 0.2], *SMALL_LAYERS.values(), options, setting]

    by_position = qmCNNreg.FunRegCNNs(*values)
    printed_by_position = capsys.readouterr().out
    by_keyword = qmCNNreg.FunRegCNNs(**dict(reversed(list(zip(PARAMS, values)))))
    printed_by_keyword = capsys.readouterr().out

    assert printed_by_position.startswith("当前设备为cpu\n")
    assert printed_by_keyword == printed_by_position
    np.testing.assert_array_equal(by_keyword[0], by_position[0])
    np.testing.assert_array_equal(by_keyword[1], by_position[1])
    assert by_keyword[3] == by_position[3]
    # The caller's dictionaries are only read.
    assert (options, setting) == kept


@pytest.mark.parametrize("divideR, batch_reads", [((0.6, 0.2, 0.2), 3), ((0.8, 0, 0.2), 2)])
def test_option_and_setting_reads_in_stage_order(divideR, batch_reads):
    """Every read of options and setting, in order, with its default. The
    caller's mapping sees each read (a mapping that computes, logs or counts
    what is read, say), so their order is part of what a call does: the checks
    read their keys once before any work, then each stage reads the keys it
    uses when it runs. Pinned read by read, so that a change of it is made on
    purpose, here, and not by the way."""
    log = []
    options = Recorder("options", {"MaxEpochs": 1, "MiniBatchSize": 8, "solverName": "sgdm",
                                   "LearnRateSchedule": "none"}, log)
    setting = Recorder("setting", {"seed": 3, "deviceSel": "cpu"}, log)
    run(divideR=divideR, options=options, setting=setting)
    expected = (
        # The options that choose how the workflow runs, checked before any work.
        [("options", "get", "Shuffle", "every-epoch"), ("options", "get", "Verbose", True),
         ("options", "get", "solverName", "adam"),
         ("options", "get", "LearnRateSchedule", "piecewise")]
        + [("options", "get", key) for key in ("Momentum", "GradientDecayFactor",
                                               "SquaredGradientDecayFactor", "Epsilon",
                                               "L2Regularization", "GradientThreshold")]
        + [("options", "get", "GradientThresholdMethod", "l2norm"),
           ("options", "get", "ValidationPatience"),
           ("options", "get", "OutputNetwork", "last-iteration"), ("options", "get", "OutputFcn")]
        # The numbers that later stages read anew, checked too; with the 'none'
        # schedule the two schedule numbers are not read at all.
        + [("options", "get", "MiniBatchSize", 128), ("options", "get", "InitialLearnRate", 0.005),
           ("options", "get", "MaxEpochs", 30), ("options", "get", "ValidationFrequency", 50)]
        # The settings of the figures, and the values that have two choices.
        + [("setting", "get", "figflag", "off"), ("setting", "get", "diagram", "on"),
           ("setting", "get", "deviceSel", "gpu"), ("setting", "get", "channelsLast", "off"),
           ("setting", "get", "figdir")]
        + [("setting", "in", "seed")]
        + [("setting", "[]", "seed")] * 3
        + [("setting", "get", "minmax", True),
           ("setting", "get", "deviceSel", "gpu"),
           ("setting", "get", "deviceSel")]
        + [("options", "get", "MiniBatchSize", 128)] * batch_reads
        + [("options", "get", "InitialLearnRate", 0.005),
           ("options", "get", "MaxEpochs", 30),
           ("options", "get", "ValidationFrequency", 50),
           ("options", "get", "LearnRateDropPeriod", 10),
           ("options", "get", "LearnRateDropFactor", 0.95)]
        + [("setting", "get", "minmax", True)] * 2
        + [("setting", "get", "figflag", "off")]
    )
    assert shown(log) == shown(expected)


@pytest.fixture
def seed_calls(monkeypatch):
    """Calls of the two seeding functions, in order; each still seeds."""
    calls = []

    def forward(label, real):
        def seed(*args, **kwargs):
            calls.append((label, args, kwargs))
            return real(*args, **kwargs)
        return seed

    monkeypatch.setattr(qmCNNreg.torch, "manual_seed", forward("torch", torch.manual_seed))
    monkeypatch.setattr(qmCNNreg.np.random, "seed", forward("numpy", np.random.seed))
    return calls


@pytest.mark.parametrize(
    "setting, expected",
    [
        ({"deviceSel": "cpu"}, []),
        ({"deviceSel": "cpu", "seed": 0}, []),
        ({"deviceSel": "cpu", "seed": 7}, [("torch", (7,), {}), ("numpy", (7,), {})]),
    ],
    ids=["absent", "zero", "seven"],
)
def test_seeding_calls(setting, expected, seed_calls):
    run(setting=setting)
    assert seed_calls == expected


def test_same_seed_gives_same_run_with_a_fresh_model():
    setting = {"seed": 7, "deviceSel": "cpu"}
    first = run(options={"MaxEpochs": 2, "MiniBatchSize": 4}, setting=setting)
    torch.manual_seed(123)
    np.random.seed(123)
    second = run(options={"MaxEpochs": 2, "MiniBatchSize": 4}, setting=setting)
    assert second[3] == first[3]
    np.testing.assert_array_equal(second[0], first[0])
    np.testing.assert_array_equal(second[1], first[1])
    assert second[2] is not first[2]
    assert type(second[2]) is not type(first[2])


class DeviceChosen(Exception):
    pass


class FakeTorch:
    """The real torch with a faked CUDA; the call stops at torch.device, once the device is chosen."""

    def __init__(self, available, current):
        self.calls = []
        self.cuda = SimpleNamespace(
            is_available=self._logged("is_available", lambda: available),
            current_device=self._logged("current_device", lambda: current),
            get_device_name=self._logged("get_device_name", lambda i: f"Fake GPU {i}"),
        )

    def _logged(self, name, answer):
        def call(*args):
            self.calls.append((name, *args))
            return answer(*args)
        return call

    def device(self, dev):
        self.calls.append(("device", dev))
        raise DeviceChosen

    def __getattr__(self, name):
        return getattr(torch, name)


HINT = "如果选择使用gpu但显示使用CPU,可能是硬件设备不可用。可以参考下述链接解决:"
CPU_CALLS = [("is_available",), ("device", "cpu")]


@pytest.mark.parametrize(
    "setting, available, lines, calls",
    [
        ({}, True, ["当前设备为:cuda:1---Fake GPU 0"],
         [("is_available",), ("current_device",), ("get_device_name", 0), ("device", "cuda:1")]),
        ({}, False, ["当前设备为cpu"], CPU_CALLS),
        ({"deviceSel": "gpu"}, False, ["当前设备为cpu", HINT, "link", "link"], CPU_CALLS),
        ({"deviceSel": "cpu"}, True, ["当前设备为cpu"], CPU_CALLS),
        ({"deviceSel": "GPU"}, True, ["当前设备为cpu"], CPU_CALLS),
        ({"deviceSel": "GPU"}, False, ["当前设备为cpu"], CPU_CALLS),
    ],
    ids=["empty-cuda", "empty-no-cuda", "gpu-no-cuda", "cpu-cuda", "upper-cuda", "upper-no-cuda"],
)
def test_device_choice(setting, available, lines, calls, monkeypatch, capsys):
    fake = FakeTorch(available, current=1)
    monkeypatch.setattr(qmCNNreg, "torch", fake)
    with pytest.raises(DeviceChosen):
        run(setting=setting)
    printed = capsys.readouterr().out.split("\n")
    assert printed[-1] == ""
    printed = printed[:-1]
    assert len(printed) == len(lines)
    for got, want in zip(printed, lines):
        if want == "link":
            assert got.startswith("https://") and " " not in got
        else:
            assert got == want
    assert len(set(printed[2:])) == len(printed[2:])  # two different links
    assert fake.calls == calls


@pytest.mark.parametrize(
    "options, setting, message",
    [
        ({"MaxEpoch": 3}, {}, "options key 'MaxEpoch' is not one that FunRegCNNs reads and is "
         "ignored; it reads 'MaxEpochs', 'MiniBatchSize', 'InitialLearnRate'"),
        ({}, {"figFlag": "on"}, "setting key 'figFlag' is not one that FunRegCNNs reads"),
        # The closest known key, MATLAB's habit of another case first, then difflib's.
        ({"maxEpochs": 3}, {}, "options key 'maxEpochs' is not one that FunRegCNNs reads and is "
         "ignored; it reads 'MaxEpochs', 'MiniBatchSize', "),
        ({"maxEpochs": 3}, {}, "; did you mean 'MaxEpochs'?"),
        ({"Momentm": 0.5}, {}, "; did you mean 'Momentum'?"),
        ({"figflag": "on"}, {}, "; it is a key of setting, not of options"),
        ({}, {"MaxEpochs": 3}, "; it is a key of options, not of setting"),
        # Numbers the chosen solver does not use.
        ({"Momentum": 0.5}, {}, "options 'Momentum' is not used by solverName 'adam' and is ignored"),
    ],
    ids=["option-typo", "setting-typo", "other-case", "other-case-suggested", "close-spelling",
         "setting-in-options", "option-in-setting", "momentum-with-adam"],
)
def test_unknown_and_unused_keys_are_warned_about(options, setting, message, capsys):
    with pytest.warns(UserWarning) as caught:
        warned = run(options={"MaxEpochs": 1, **options},
                     setting={"seed": 1, "deviceSel": "cpu", **setting})
    said = [str(w.message) for w in caught]
    assert [m for m in said if m.startswith(message) or m.endswith(message)], said
    printed = capsys.readouterr().out
    # The key changes nothing, and the warning goes to the warnings machinery, not stdout.
    plain = run(options={"MaxEpochs": 1}, setting={"seed": 1, "deviceSel": "cpu"})
    assert capsys.readouterr().out == printed and warned[3] == plain[3]


def test_numbers_another_solver_uses_are_warned_about_once():
    sgdm = {"MaxEpochs": 1, "solverName": "SGDM"}
    with pytest.warns(UserWarning) as caught:
        warned = run(options={**sgdm, "GradientDecayFactor": 0.5, "Epsilon": 1e-7})
    assert [str(w.message) for w in caught] == [
        "options 'GradientDecayFactor', 'Epsilon' are not used by solverName 'sgdm' and are "
        "ignored"]
    assert warned[3] == run(options=sgdm)[3]


FORK = """
import os, sys
import torch
sys.path.insert(0, {tests!r})
from conftest import run
torch.set_num_threads({threads})
run(setting={{"seed": 1, "deviceSel": "cpu", "diagram": "off"}})
pid = os.fork()
if pid == 0:
    os._exit(0)  # the child's warning, if any, is written at the fork
os.waitpid(pid, 0)
"""


@pytest.mark.parametrize("threads, warns", [(2, True), (1, False)], ids=["threads", "one-thread"])
def test_a_fork_after_torch_worked_on_threads_is_said_in_the_child(threads, warns, tmp_path):
    script = FORK.format(tests=str(Path(__file__).parent), threads=threads)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          cwd=tmp_path, env={**os.environ, "MPLBACKEND": "Agg"}, timeout=300)
    assert done.returncode == 0, done.stderr
    said = done.stderr.count(f"torch worked on {threads} threads; torch's thread pool does not "
                             "survive a fork")
    assert said == (1 if warns else 0), done.stderr


class ReadOnly(Mapping):
    def __init__(self, data):
        self._data = data

    def __getitem__(self, key):
        return self._data[key]

    def __iter__(self):
        return iter(self._data)

    def __len__(self):
        return len(self._data)


@pytest.mark.parametrize("mapping", [types.MappingProxyType, ReadOnly], ids=["proxy", "abc"])
def test_unknown_keys_are_warned_about_in_any_mapping(mapping):
    X, y = make_data()
    # divideR None ends the call right after the keys are looked at.
    with pytest.warns(UserWarning) as caught, pytest.raises(ValueError, match="^divideR"):
        qmCNNreg.FunRegCNNs(X, y, None, *SMALL_LAYERS.values(), mapping({"MaxEpoch": 3}),
                            mapping({"deviceSel": "cpu", "figFlag": "on"}))
    assert [str(w.message).split(";")[0] for w in caught] == [
        "options key 'MaxEpoch' is not one that FunRegCNNs reads and is ignored",
        "setting key 'figFlag' is not one that FunRegCNNs reads and is ignored"]


def test_known_keys_give_no_warning():
    options = {"MaxEpochs": 1, "MiniBatchSize": 8, "InitialLearnRate": 0.01,
               "ValidationFrequency": 1, "LearnRateDropPeriod": 1, "LearnRateDropFactor": 0.5,
               "solverName": "adam", "LearnRateSchedule": "piecewise", "Shuffle": "once",
               "Verbose": True}
    setting = {"seed": 1, "deviceSel": "cpu", "minmax": True, "figflag": "off"}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        foreData, _, _, info = run(options=options, setting=setting)
    assert [str(w.message) for w in caught if issubclass(w.category, UserWarning)] == []
    assert len(info["train_losses"]) == 1 and foreData.shape == (4,)


def test_stubs_match_the_module(tmp_path):
    out = subprocess.run([sys.executable, "-m", "mypy.stubtest", "qmCNNreg"], capture_output=True,
                         text=True, cwd=tmp_path)
    assert out.returncode == 0, out.stdout + out.stderr


TYPED_SCRIPT = """\
import numpy as np
import qmCNNreg

foreData, foreDataTrain, model, info = qmCNNreg.FunRegCNNs(
    np.zeros((20, 1, 4, 4)), np.zeros(20), [0.6, 0.2, 0.2], [[3, 3, 2, 1, 1]], [["none"]], [],
    {"MaxEpochs": 1}, {"seed": 1})
reveal_type(info["train_losses"])
reveal_type(model)
qmCNNreg.FunRegCNNs(np.zeros(3), np.zeros(3), 0.6, [], [], [], {}, {})
info["val_losses"].upper()
reveal_type(model.predict(np.zeros((2, 1, 4, 4))))
model.predict(np.zeros((2, 1, 4, 4)), batch_size="4")
reveal_type(model.export())
"""


def test_type_checkers_see_the_signature_and_results(tmp_path):
    # One mypy run: the correct calls pass, the three mistakes (lines 9, 10, 12) are flagged.
    script = tmp_path / "script.py"
    script.write_text(TYPED_SCRIPT)
    out = subprocess.run([sys.executable, "-m", "mypy", str(script)], capture_output=True,
                         text=True, cwd=tmp_path).stdout
    assert 'script.py:7: note: Revealed type is "list[float]"' in out
    assert 'script.py:8: note: Revealed type is "qmCNNreg._CNN"' in out
    assert 'script.py:11: note: Revealed type is "numpy.ndarray[' in out
    assert 'script.py:13: note: Revealed type is "torch.export.exported_program.ExportedProgram"' in out
    errors = [line for line in out.splitlines() if ": error:" in line]
    assert errors == [
        'script.py:9: error: Argument 3 to "FunRegCNNs" has incompatible type "float"; expected '
        '"Sequence[float]"  [arg-type]',
        'script.py:10: error: "list[float]" has no attribute "upper"  [attr-defined]',
        'script.py:12: error: Argument "batch_size" to "predict" of "_CNN" has incompatible type '
        '"str"; expected "int | None"  [arg-type]',
    ], out
