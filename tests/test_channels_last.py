"""setting["channelsLast"]: its own bits (the plain sequence with the same
layout calls), every face of the network it makes, and its refusals."""

import contextlib
import io
import os
import pickle
import re

import numpy as np
import onnxruntime
import pytest
import torch

import qmCNNreg
from conftest import make_data, run
from reference import reference
from test_after import round_trip_in_a_new_process, same
from test_onnx import ULPS, ulps
from test_training import direct_paths, library_paths, torch_threads  # noqa: F401 - fixtures

ON = {"channelsLast": "on"}
TWO_ROWS = dict(cLayer=[[3, 3, 4, 1, 1], [3, 3, 6, 1, 1]],
                poolingLayer=[["maxPooling2dLayer", 2, 2, 2, 0], ["none"]], fcLayer=[5])
CASES = {
    # Pooling at the end of the stack, one hidden width, validation and a schedule.
    "pooled-last-scaled": dict(c=1, k=None, minmax=True, divideR=(0.6, 0.2, 0.2),
                               tables=dict(cLayer=[[3, 3, 4, 1, 1]],
                                           poolingLayer=[["maxPooling2dLayer", 2, 2, 2, 0]],
                                           fcLayer=[3])),
    # Where the layout of a sample is not its default one: three channels, two targets.
    "three-channels-two-rows": dict(c=3, k=2, minmax=True, divideR=(0.6, 0.2, 0.2),
                                    tables=TWO_ROWS),
    "average-raw-no-validation": dict(c=3, k=None, minmax=False, divideR=(0.7, 0, 0.3),
                                      tables=dict(cLayer=[[2, 3, 5, 1, 0]],
                                                  poolingLayer=[["averagePooling2dLayer", 2, 2,
                                                                 1, 1]],
                                                  fcLayer=[])),
    "no-convolution": dict(c=2, k=None, minmax=True, divideR=(0.6, 0.2, 0.2),
                           tables=dict(cLayer=[], poolingLayer=[], fcLayer=[4])),
}
OPTIONS = {"MaxEpochs": 3, "MiniBatchSize": 8, "ValidationFrequency": 1,
           "LearnRateDropPeriod": 2, "LearnRateDropFactor": 0.5}


def in_channels_last(tensor):
    """Laid out as torch.channels_last makes it: by strides, as a tensor of one
    channel is contiguous either way."""
    return tensor.stride() == torch.empty(tensor.shape, memory_format=torch.channels_last).stride()


def in_default_layout(tensor):
    return tensor.stride() == torch.empty(tensor.shape).stride()


def assert_same_call(got, ref):
    foreData, foreDataTrain, model, info = got
    assert info["train_losses"] == ref.train_losses
    assert info["val_losses"] == ref.val_losses
    for a, b in ((foreData, ref.foreData), (foreDataTrain, ref.foreDataTrain)):
        assert a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a, b)
    state, ref_state = model.state_dict(), ref.model.state_dict()
    assert list(state) == [k.replace("conv.", "conv_layers.").replace("fc.", "fc_layers.")
                           for k in ref_state]
    for a, b in zip(state.values(), ref_state.values()):
        assert a.stride() == b.stride() and torch.equal(a, b)


@pytest.mark.parametrize("paths", ["direct_paths", "library_paths"])
@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_on_is_the_plain_sequence_in_channels_last(case, threads, paths, request, capsys):
    request.getfixturevalue(paths)
    X, y = make_data(n=40, h=8, w=8, seed=7, c=case["c"], k=case["k"])
    setting = {"seed": 2, "deviceSel": "cpu", "minmax": case["minmax"], **ON}
    with torch_threads(threads):
        got = run(X, y, divideR=case["divideR"], options=dict(OPTIONS), setting=setting,
                  **case["tables"])
        lines = capsys.readouterr().out.splitlines()
        ref = reference(X, y, case["divideR"], *case["tables"].values(), OPTIONS, 2,
                        case["minmax"], channels_last=True)
    assert lines[:len(ref.lines)] == ref.lines
    assert_same_call(got, ref)
    # The convolutions' weights are channels-last, the rest as torch makes it.
    for name, p in got[2].named_parameters():
        assert in_channels_last(p) if p.dim() == 4 else in_default_layout(p), name


@pytest.mark.parametrize("threads", [1, 4])
def test_the_training_set_in_pieces_is_the_plain_one_pass(threads, monkeypatch):
    monkeypatch.setattr(qmCNNreg, "_activation_budget", 1)  # pieces of 64 samples
    X, y = make_data(n=214, h=8, w=8, seed=3, c=3)
    divideR, options = (194 / 214, 0, 1), {"MaxEpochs": 1, "MiniBatchSize": 32}
    with torch_threads(threads):
        got = run(X, y, divideR=divideR, options=dict(options),
                  setting={"seed": 3, "deviceSel": "cpu", **ON}, **TWO_ROWS)
        ref = reference(X, y, divideR, *TWO_ROWS.values(), options, 3, channels_last=True)
    assert_same_call(got, ref)


def test_off_and_absent_are_todays_call_and_on_is_another_but_repeatable(capsys):
    X, y = make_data(n=40, h=8, w=8, seed=7, c=3)
    calls = {}
    for name, extra in (("absent", {}), ("off", {"channelsLast": "off"}), ("on", ON),
                        ("on again", ON)):
        calls[name] = run(X, y, options=dict(OPTIONS),
                          setting={"seed": 2, "deviceSel": "cpu", **extra}, **TWO_ROWS)
    outputs = {name: capsys.readouterr() for name in calls}  # noqa: F841 - quiet
    for name in ("off", "on", "on again"):
        same_bits = all(same(a, b) for a, b in zip(calls[name][:2], calls["absent"][:2]))
        assert same_bits == (name == "off"), name
    assert all(same(a, b) for a, b in zip(calls["on"][:2], calls["on again"][:2]))
    assert in_default_layout(calls["absent"][2].conv_layers[0].weight)


@pytest.mark.parametrize("value", ["ON", "On", " on", True, 1, None, "yes"])
def test_anything_but_on_or_off_is_refused_before_any_work(value, tmp_path, capsys):
    X, y = make_data()
    with pytest.raises(ValueError) as info:
        run(X, y, setting={"deviceSel": "cpu", "channelsLast": value,
                           "figdir": str(tmp_path / "figures")})
    assert str(info.value) == f"setting['channelsLast'] must be 'on' or 'off': got {value!r}"
    assert capsys.readouterr().out == ""
    assert not (tmp_path / "figures").exists()


def trained(c=1, k=None, minmax=True):
    X, y = make_data(n=30, h=6, w=6, seed=2, c=c, k=k)
    foreData, _, model, _ = run(X, y, divideR=(0.6, 0.2, 0.2), options={"MaxEpochs": 2,
                                "MiniBatchSize": 4}, setting={"seed": 1, "deviceSel": "cpu",
                                                              "minmax": minmax, **ON},
                                cLayer=[[3, 3, 4, 1, 1]],
                                poolingLayer=[["maxPooling2dLayer", 2, 2, 2, 0]], fcLayer=[5])
    return X, foreData, model


@pytest.mark.parametrize("c, k, minmax", [(1, None, True), (3, 2, True), (3, None, False)])
def test_predict_save_load_and_export_give_foreDatas_bits(c, k, minmax, tmp_path):
    X, foreData, model = trained(c, k, minmax)
    test = X[24:]
    assert same(model.predict(test), foreData)
    loaded = [pickle.loads(pickle.dumps(model))]
    torch.save(model, tmp_path / "network.pt")
    loaded.append(torch.load(tmp_path / "network.pt"))
    for again in loaded:
        assert in_channels_last(again.conv_layers[0].weight)
        assert same(again.predict(test), foreData)
        assert again.__reduce__()[1][0]["channelsLast"] is True
    program = model.export()
    assert same(program.module()(torch.from_numpy(test)).numpy(), model.predict(test, 6))
    # In a new process, from a file: predict and the network's own forward.
    done, paths = round_trip_in_a_new_process(model, X, tmp_path)
    assert same(np.load(paths[2]), model.predict(X))
    with torch.no_grad():
        assert same(np.load(paths[3]), model(torch.tensor(X, dtype=torch.float32)).numpy())


def test_a_network_of_todays_layout_saves_as_before():
    X, y = make_data(n=30, h=6, w=6, seed=2)
    model = run(X, y, setting={"seed": 1, "deviceSel": "cpu"})[2]
    assert "channelsLast" not in model.__reduce__()[1][0]


@pytest.mark.parametrize("value", [1, "on", None])
def test_a_payload_whose_channelsLast_is_not_a_bool_is_refused(value):
    _, _, model = trained()
    data = dict(model.__reduce__()[1][0], channelsLast=value)
    message = f"not a saved qmCNNreg network: its channelsLast is {value!r}, not True or False"
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        qmCNNreg._rebuild_network(data)


@pytest.mark.parametrize("c, k", [(1, None), (3, 2)])
def test_onnx_runtime_gives_predicts_values(c, k, tmp_path):
    X, _, model = trained(c, k)
    model.export_onnx(tmp_path / "network.onnx")
    runtime = onnxruntime.InferenceSession(str(tmp_path / "network.onnx"),
                                           providers=["CPUExecutionProvider"])
    for n in (1, 7, 30):
        samples = X[:n]
        want = model.predict(samples)
        got = runtime.run(["y"], {"x": samples})[0]
        assert got.dtype == want.dtype and got.shape == want.shape
        assert ulps(got, want).max() <= ULPS


def test_the_estimator_is_the_call_with_it():
    X, y = make_data(n=40, h=6, w=6, seed=5)
    setting = {"seed": 4, **ON}
    est = qmCNNreg.CNNRegressor(cLayer=[[3, 3, 4, 1, 1]], poolingLayer=[["none"]], fcLayer=[4],
                                options={"MaxEpochs": 2, "MiniBatchSize": 8}, setting=setting)
    est.fit(X, y)
    assert in_channels_last(est.model_.conv_layers[0].weight)
    with contextlib.redirect_stdout(io.StringIO()):
        foreData, _, model, _ = qmCNNreg.FunRegCNNs(
            X, y, est.divideR_, [[3, 3, 4, 1, 1]], [["none"]], [4],
            {"MaxEpochs": 2, "MiniBatchSize": 8, "Verbose": False},
            dict(setting, figflag="off", diagram="off"))
    for a, b in zip(est.model_.state_dict().values(), model.state_dict().values()):
        assert torch.equal(a, b)
    assert np.array_equal(est.predict(X), model.predict(X))  # float64, as sklearn gives it


def sweep_of(space, tmp_path, **kw):
    X, y = make_data(n=40, h=6, w=6, seed=5)
    args = dict(cLayer=[[3, 3, 2, 1, 1]], poolingLayer=[["none"]], fcLayer=[4],
                options={"MaxEpochs": 2, "MiniBatchSize": 8}, engine="serial",
                outdir=str(tmp_path / "out"), study_name="s", keep_models="all", progress=False)
    args.update(kw)
    return X, y, qmCNNreg.sweep(X, y, [0.6, 0.2, 0.2], space, **args)


def lone_call(X, y, trial, setting):
    """The trial's call, alone, at the trial's thread count."""
    with contextlib.redirect_stdout(io.StringIO()), torch_threads(1):
        return qmCNNreg.FunRegCNNs(X, y, [0.6, 0.2, 0.2], [[3, 3, 2, 1, 1]], [["none"]], [4],
                                   {"MaxEpochs": 2, "MiniBatchSize": 8, "Verbose": False},
                                   {"seed": trial["seed"], "diagram": "off", **setting})


def test_a_sweep_takes_it_as_a_dimension_and_as_a_setting(tmp_path):
    X, y, result = sweep_of({"channelsLast": ["on", "off"]}, tmp_path)
    assert [t["params"] for t in result.trials] == [{"channelsLast": "on"},
                                                    {"channelsLast": "off"}]
    for t in result.trials:
        foreData = lone_call(X, y, t, t["params"])[0]
        saved = np.load(os.path.join(result.outdir, f"trial-{t['number']}", "predictions.npz"))
        assert same(saved["foreData"], foreData)
        kept = result.model(t["number"]).conv_layers[0].weight
        assert in_channels_last(kept) == (t["params"]["channelsLast"] == "on")
    X, y, result = sweep_of({"InitialLearnRate": [0.01]}, tmp_path, setting=ON, study_name="t")
    (t,) = result.trials
    assert in_channels_last(result.model(t["number"]).conv_layers[0].weight)


def test_a_sweep_refuses_a_value_it_does_not_take_before_any_trial(tmp_path):
    with pytest.raises(ValueError, match=r"channelsLast"):
        sweep_of({"channelsLast": ["on", "yes"]}, tmp_path)
    assert not (tmp_path / "out" / "trial-0").exists()


@pytest.mark.parametrize("value, steps", [
    ("off", ["Conv2d", "ReLU", "MaxPool2d", "view", "Linear", "ReLU", "Linear"]),
    ("on", ["contiguous", "Conv2d", "ReLU", "MaxPool2d", "contiguous", "view", "Linear", "ReLU",
            "Linear"]),
])
def test_the_diagram_shows_the_layouts_steps(value, steps, monkeypatch, capsys):
    graphs = []
    real = qmCNNreg.draw_graph

    def draw_graph(model, **kwargs):
        graph = real(model, **kwargs)
        graphs.append(graph.visual_graph.source)
        return graph

    monkeypatch.setattr(qmCNNreg, "draw_graph", draw_graph)
    X, y = make_data(n=30, h=6, w=6, seed=2, c=3)
    run(X, y, setting={"seed": 1, "deviceSel": "cpu", "channelsLast": value},
        cLayer=[[3, 3, 4, 1, 1]], poolingLayer=[["maxPooling2dLayer", 2, 2, 2, 0]], fcLayer=[5])
    assert "绘制或显示模型网络结构图时出现异常" not in capsys.readouterr().out
    (graph,) = graphs
    assert re.findall(r"<TD[^>]*>([A-Za-z_0-9]+)<", graph) == steps
