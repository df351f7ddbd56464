"""Files and payloads that are not a saved network, however they are made,
end in one refusal, "not a saved qmCNNreg network: ...", quickly and in
little memory; torch's weights-only loader refuses what it never reads."""

import json
import os
import pickle
import random
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest
import qmCNNreg
import torch
from conftest import make_data, run

REFUSAL = "not a saved qmCNNreg network: "

# Each kind of hostile file, made from a real network's data: (name, what it
# changes, a piece of the refusal). Shared references make them small: one list
# referenced ten times at each of fifteen levels is a file of about 2 KB.
HOSTILE_FILES = textwrap.dedent(r'''
    import json, resource, sys, time
    import numpy as np, torch, qmCNNreg
    sys.path.insert(0, sys.argv[1])
    from conftest import make_data, run

    def fan_out(levels, width=10):
        value = 5
        for _ in range(levels):
            value = [value] * width
        return value

    def nested(depth):
        value = 5
        for _ in range(depth):
            value = [value]
        return value

    X, y = make_data(30, 6, 6, seed=2)
    model = run(X, y, options={"MaxEpochs": 1},
                setting={"seed": 1, "deviceSel": "cpu", "diagram": "off"},
                cLayer=[[3, 3, 4, 1, 1]], poolingLayer=[["none"]], fcLayer=[5])[2]
    base = model.__reduce__()[1][0]

    def changed(**items):
        data = dict(base)
        data.update(items)
        return data

    scaler = dict(base["scaler_x"])
    stride0 = dict(scaler, min_={"__numpy__": "<f8", "array": torch.zeros(1).double().expand(2**27)})
    tuple_key = dict(scaler, **{"n_features_in_": 36})
    tuple_key[(1, 2)] = fan_out(15)
    kinds = {
        "fan-out": changed(fcLayer=fan_out(15)),
        "shared-format": changed(format=fan_out(15), scaler_x=tuple_key),
        "huge-samples": changed(dataX_shape=[1, 1, 6000, 6000]),
        "wide-fc": changed(fcLayer=[20000, 20000, 20000]),
        "many-filters": changed(cLayer=[[3, 3, 8192, 1, 1]] * 2, poolingLayer=[["none"]] * 2),
        "stride-0-scaler": changed(scaler_x=stride0),
        "deep-format": changed(format=nested(1000)),
        "hostile-tag": changed(fcLayer=[{"__numpy__": "|V8", "item": 5}]),
    }
    # torch.save and torch.load once, for whatever their first use loads; then
    # an address-space limit of 1 GB above the process as it is, so that a load
    # that runs away fails here and not on the machine.
    torch.save(base, "base.pt")
    qmCNNreg._rebuild_network(torch.load("base.pt"))
    vm = int([l for l in open("/proc/self/status") if l.startswith("VmSize")][0].split()[1])
    resource.setrlimit(resource.RLIMIT_AS, (vm * 1024 + (1 << 30), resource.RLIM_INFINITY))
    results = {}
    for name, data in kinds.items():
        path = f"{name}.pt"
        sys.setrecursionlimit(5000)  # pickle's writer recurses into the 1,000 levels; its reader does not
        torch.save(data, path)
        sys.setrecursionlimit(1000)
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        start = time.perf_counter()
        try:
            qmCNNreg._rebuild_network(torch.load(path))
            outcome = "loaded"
        except ValueError as e:
            outcome = str(e)[:300]
        results[name] = {
            "seconds": time.perf_counter() - start,
            "grew_mb": (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024,
            "outcome": outcome,
        }
    print(json.dumps(results))
''')

# What each kind is refused for, the start of the message after REFUSAL.
HOSTILE_KINDS = {
    "fan-out": "fcLayer holds more values than a saved network ever does",
    "shared-format": "its format is [[[[[[[...], [...], [...]",
    "huge-samples": "its state_dict['fc_layers.0.weight'] has shape (5, 144), where its tables "
                    "and dataX_shape make (5, 144000000)",
    "wide-fc": "its state_dict['fc_layers.0.weight'] has shape (5, 144), where its tables and "
               "dataX_shape make (20000, 144)",
    "many-filters": "its state_dict['conv_layers.0.weight'] has shape (4, 1, 3, 3), where its "
                    "tables and dataX_shape make (8192, 1, 3, 3)",
    "stride-0-scaler": "scaler_x.min_ holds a tensor whose values are not all in its storage",
    "deep-format": "its format is [[[[[[[...]]]]]]], and qmCNNreg 0.1.0 reads format 1",
    "hostile-tag": "fcLayer holds {'__numpy__': '|V8', 'item': 5}, which a saved network never",
}


@pytest.fixture(scope="module")
def hostile_results(tmp_path_factory):
    """The kinds, each saved with torch.save and loaded with torch's default
    loader, in a process of their own under a memory limit."""
    work = tmp_path_factory.mktemp("hostile")
    done = subprocess.run([sys.executable, "-c", HOSTILE_FILES, str(Path(__file__).parent)], cwd=work,
                          capture_output=True, text=True, timeout=300,
                          env={**os.environ, "MPLBACKEND": "Agg"})
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("kind", HOSTILE_KINDS)
def test_a_hostile_file_is_refused_quickly_in_little_memory(hostile_results, kind):
    result = hostile_results[kind]
    assert result["outcome"].startswith(REFUSAL + HOSTILE_KINDS[kind]), result["outcome"]
    assert result["seconds"] < 2 and result["grew_mb"] < 200, result


# ---------------------------------------------------------------- the fuzzer


def trained():
    X, y = make_data(30, 6, 6, seed=2)
    setting = {"seed": 1, "deviceSel": "cpu", "diagram": "off"}
    return X, run(X, y, options={"MaxEpochs": 1}, setting=setting,
                  cLayer=[[3, 3, 4, 1, 1]], poolingLayer=[["maxPooling2dLayer", 2, 2, 2, 0]],
                  fcLayer=[5])[2]


def values_to_try(rng):
    """Values a mutation puts somewhere: the kinds a file can hold, and some it cannot."""
    return [
        None, True, 0, -1, 1, 3, 2**70, 10**400, 1.5, float("nan"), float("inf"), "none",
        "maxPooling2dLayer", "evil", b"x", [], [1], [[3, 3, 4, 1]], [[[[[5]]]]], (1, 2), {},
        {"a": 1}, {"__numpy__": "<f8", "item": 1.0}, {"__numpy__": "<i8", "item": 2**70},
        {"__numpy__": "<f8", "array": torch.zeros(3)}, {"__numpy__": "|O", "item": 1},
        {"__numpy__": 5, "item": 1}, torch.zeros(rng.randrange(0, 4), rng.randrange(1, 40)),
        torch.full((5, 36), float("nan")), torch.zeros(2, dtype=torch.int64),
        torch.zeros(5, 16, device="meta"), torch.zeros(1).expand(5, 16),
        torch.zeros(4, 1, 3, 3, dtype=torch.bfloat16), torch.zeros(5, dtype=torch.complex64),
        np.float64(2.0), np.int64(-3), np.zeros(3),
    ]


def mutate(data, rng):
    """data with one to three random changes at random places: a value
    replaced, a key dropped or added, a list shortened or lengthened."""
    def places(value, path=()):
        yield path
        if isinstance(value, dict):
            for k, v in value.items():
                yield from places(v, path + (k,))
        elif isinstance(value, list):
            for i, v in enumerate(value):
                yield from places(v, path + (i,))

    def copy(value):
        if isinstance(value, dict):
            return {k: copy(v) for k, v in value.items()}
        if isinstance(value, list):
            return [copy(v) for v in value]
        return value

    data = copy(data)
    pool = values_to_try(rng)
    for _ in range(rng.randrange(1, 4)):
        path = rng.choice([p for p in places(data) if p])
        parent = data
        for step in path[:-1]:
            parent = parent[step]
        last = path[-1]
        action = rng.random()
        if action < 0.6:
            parent[last] = rng.choice(pool)
        elif action < 0.75 and isinstance(parent, dict):
            del parent[last]
        elif action < 0.85 and isinstance(parent, list):
            del parent[last]
        elif isinstance(parent, list):
            parent.append(rng.choice(pool))
        else:
            parent[rng.choice(["extra", "__class__", 7, (1, 2)])] = rng.choice(pool)
    return data


def outcome(load, data, X):
    """What loading gives: the refusal, torch's unpickler error, or a network that predicts."""
    try:
        network = load(data)
    except ValueError as e:
        assert str(e).startswith(REFUSAL), repr(e)
        return "refused"
    except pickle.UnpicklingError as e:
        assert "Weights only load failed" in str(e), repr(e)
        return "torch"
    predicted = network.predict(X)
    assert predicted.shape[0] == len(X) and np.isfinite(predicted).all()
    return "predicts"


def through_a_file(tmp_path):
    path = tmp_path / "fuzzed.pt"

    def load(data):
        torch.save({"network": data}, path)
        return qmCNNreg._rebuild_network(torch.load(path)["network"])
    return load


@pytest.mark.filterwarnings("ignore")
def test_fuzzed_payloads_are_refused_or_load_into_a_network_that_predicts(tmp_path):
    X, model = trained()
    base = model.__reduce__()[1][0]
    rng = random.Random(20261225)
    seen = {"refused": 0, "torch": 0, "predicts": 0}
    file_load = through_a_file(tmp_path)
    for _ in range(300):
        data = mutate(base, rng)
        seen[outcome(qmCNNreg._rebuild_network, data, X)] += 1
        seen[outcome(file_load, data, X)] += 1
    # The fuzzer reaches each outcome, the refusal most.
    assert seen["refused"] > 300 and seen["predicts"] > 0, seen


def test_a_payload_whose_keys_misbehave_is_refused():
    class Flaky(str):
        """Equal to 'item' the first time it is asked, then to nothing."""
        asked = 0

        def __eq__(self, other):
            Flaky.asked += 1
            return Flaky.asked == 1 and other == "item"

        __hash__ = str.__hash__

    data = trained()[1].__reduce__()[1][0]
    data["fcLayer"] = [{"__numpy__": "<i8", Flaky("item"): 5}]
    with pytest.raises(ValueError, match="^" + REFUSAL):
        qmCNNreg._rebuild_network(data)


@pytest.mark.parametrize("change, message", [
    (dict(cLayer=[[3, 3, 4, 1]]), "cLayer row 0 is [3, 3, 4, 1], not a row of 5 values"),
    (dict(poolingLayer=[]), "it has 0 poolingLayer rows for 1 cLayer rows"),
    (dict(poolingLayer=[["evil", 2, 2, 2, 0]]), "poolingLayer row 0: pool_type 'evil' is not one of"),
    (dict(fcLayer=[5.5]), "fcLayer value 0 is 5.5, not a whole number of 1 or more"),
    (dict(dataX_shape=[30, 2, 6, 6]), "its state_dict['conv_layers.0.weight'] has shape "
     "(4, 1, 3, 3), where its tables and dataX_shape make (4, 2, 3, 3)"),
    (dict(dataX_shape=[30, 0, 6, 6]), "its dataX_shape [30, 0, 6, 6] is of samples of no channel"),
    (dict(dataX_shape=[30, 2**31 + 1, 6, 6]), "its samples are larger than any network's"),
    (dict(MiniBatchSize="4"), "its MiniBatchSize is '4', not a whole number of 1 or more"),
    (dict(extra=1), "it has a key 'extra', which a saved network never has"),
], ids=["short-row", "no-pooling-rows", "pool-type", "fractional-width", "two-channels",
        "no-channel", "huge-samples", "text-batch-size", "extra-key"])
def test_tables_that_build_no_network_are_refused(change, message):
    data = {**trained()[1].__reduce__()[1][0], **change}
    with pytest.raises(ValueError) as info:
        qmCNNreg._rebuild_network(data)
    assert str(info.value).startswith(REFUSAL + message)


def states(data):
    """States that no network of the data's tables can predict with."""
    state = data["state_dict"]
    first = next(iter(state))
    nan = dict(state, **{first: torch.full_like(state[first], float("nan"))})
    meta = dict(state, **{first: state[first].to("meta")})
    scaler = dict(data["scaler_x"], n_features_in_=35)
    return {
        "NaN weights": (dict(data, state_dict=nan), "holds NaN or infinite values"),
        "meta state": (dict(data, state_dict=meta), "holds a tensor whose values are not all"),
        "scaler of other features": (dict(data, scaler_x=scaler),
                                     "scaler_x.n_features_in_ is 35 for samples of 36 values"),
        # The call scales both or neither: predict would scale only one side.
        "targets' scaler only": (dict(data, scaler_x=None), "it has a scaler_y but no scaler_x"),
        "samples' scaler only": (dict(data, scaler_y=None), "it has a scaler_x but no scaler_y"),
    }


@pytest.mark.parametrize("case", ["NaN weights", "meta state", "scaler of other features",
                                  "targets' scaler only", "samples' scaler only"])
def test_a_network_that_could_not_predict_is_refused(case):
    data, message = states(trained()[1].__reduce__()[1][0])[case]
    with pytest.raises(ValueError) as info:
        qmCNNreg._rebuild_network(data)
    assert str(info.value).startswith(REFUSAL) and message in str(info.value)


# ------------------------------------------- files of an earlier build, other formats

DATA = Path(__file__).parent / "data"
SAVED = ["minmax", "unscaled"]  # tests/data/make_saved_networks.py, run with an earlier build


def saved_samples():
    return make_data(24, 4, 4, seed=7)[0]


class PayloadOnly(pickle.Unpickler):
    """The plain data a network file holds, as the saver wrote it."""

    def find_class(self, module, name):
        if (module, name) == ("qmCNNreg", "_rebuild_network"):
            return lambda data: data
        if (module, name) in {("torch._utils", "_rebuild_tensor_v2"), ("collections", "OrderedDict")}:
            return super().find_class(module, name)
        raise pickle.UnpicklingError(f"{module}.{name}")


class payload_pickle:
    Unpickler = PayloadOnly

    @staticmethod
    def load(file, **kwargs):
        return PayloadOnly(file, **kwargs).load()


def payload_of(path):
    return torch.load(path, pickle_module=payload_pickle, weights_only=False)


def same_plain(a, b):
    """The same plain data: types, keys, values; tensors of the same dtype, shape and bits."""
    if isinstance(a, torch.Tensor):
        return (type(a) is type(b) and a.dtype == b.dtype and a.shape == b.shape
                and a.numpy().tobytes() == b.numpy().tobytes())
    if isinstance(a, dict):
        return type(b) is dict and list(a) == list(b) and all(same_plain(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(map(same_plain, a, b))
    return type(a) is type(b) and a == b


@pytest.mark.parametrize("name", SAVED)
def test_a_network_an_earlier_build_saved_predicts_its_bits_and_saves_the_same_data(name, tmp_path):
    predicted = np.load(DATA / "saved-predictions.npz")[name]
    network = torch.load(DATA / f"saved-{name}.pt")
    got = network.predict(saved_samples())
    assert got.dtype == predicted.dtype and got.tobytes() == predicted.tobytes()
    # This build writes what the earlier one wrote.
    torch.save(network, tmp_path / "again.pt")
    assert same_plain(payload_of(DATA / f"saved-{name}.pt"), payload_of(tmp_path / "again.pt"))


LEGACY = textwrap.dedent(r'''
    import sys
    import torch, qmCNNreg
    for load in (dict(), dict(weights_only=False), dict(map_location="cpu")):
        try:
            torch.load(sys.argv[1], **load)
            print("loaded")
        except ValueError as e:
            print(e)
''')
LEGACY_REFUSAL = (
    REFUSAL + "it is read from a file in torch's legacy format (torch.save(..., "
    "_use_new_zipfile_serialization=False)), whose tensors torch.load fills only after the network "
    "is made from them; save the network with torch.save(model, path), in torch's default format")


@pytest.mark.parametrize("name", SAVED)
def test_a_network_in_torchs_legacy_format_is_refused_naming_it(name, tmp_path):
    """torch.load fills that format's tensors after unpickling: in fresh
    processes, whatever the allocator left, the same refusal, with no value."""
    legacy = tmp_path / "legacy.pt"
    torch.save(torch.load(DATA / f"saved-{name}.pt"), legacy, _use_new_zipfile_serialization=False)
    runs = [subprocess.Popen([sys.executable, "-c", LEGACY, str(legacy)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True) for _ in range(4)]
    for process in runs:
        out, err = process.communicate(timeout=300)
        assert process.returncode == 0, err[-3000:]
        assert out.splitlines() == [LEGACY_REFUSAL] * 3
    # Read whole, once torch.load has filled its tensors, the data is the network.
    network = qmCNNreg._rebuild_network(payload_of(legacy))
    assert network.predict(saved_samples()).tobytes() == np.load(DATA / "saved-predictions.npz")[name].tobytes()


def f8(values):
    return {"__numpy__": "<f8", "array": torch.tensor(values, dtype=torch.float64)}


def unsound_files():
    """Payloads that torch.load reads whole and that no network predicts
    with as it was saved: (what changes, a piece of the refusal)."""
    data = torch.load(DATA / "saved-minmax.pt").__reduce__()[1][0]
    state = data["state_dict"]
    weight, bias = "conv_layers.0.weight", "conv_layers.0.bias"
    huge = state[weight].double()
    huge[0, 0, 0, 0] = 1e300
    both = torch.cat([state[weight].flatten(), state[bias]])
    # Strides (1, 1, 1, 1): every element a few places after the first.
    repeating = torch.as_strided(state[weight].flatten().clone(), state[weight].shape, (1, 1, 1, 1))
    scaler_x, scaler_y = data["scaler_x"], data["scaler_y"]

    def changed(**items):
        return {**data, **items}

    return {
        "float64-1e300": (changed(state_dict={**state, weight: huge}),
                          "its state_dict['conv_layers.0.weight'] holds values beyond float32's "
                          "range (the largest of magnitude 1e+300)"),
        "scale-0": (changed(scaler_y={**scaler_y, "scale_": f8([0.0])}),
                    "scaler_y.scale_ holds 0, which a fitted scaler's scale never does"),
        "scale-1e-300": (changed(scaler_y={**scaler_y, "scale_": f8([1e-300])}),
                         "scaler_y.scale_ array([1.e-300]) and .min_ array([-0.21920111]) take the "
                         "scaled targets' range, 0 to 1, beyond float32's range"),
        "output-config-1": (changed(scaler_x={**scaler_x, "_sklearn_output_config": 1}),
                            "scaler_x has an attribute '_sklearn_output_config', which a fitted "
                            "MinMaxScaler does not hold"),
        "output-config-text": (changed(scaler_y={**scaler_y, "_sklearn_output_config": "transform"}),
                               "scaler_y has an attribute '_sklearn_output_config'"),
        "no-data-range": (changed(scaler_x={k: v for k, v in scaler_x.items() if k != "data_range_"}),
                          "scaler_x has no data_range_"),
        "clip-text": (changed(scaler_x={**scaler_x, "clip": "yes"}), "scaler_x.clip is 'yes', not a bool"),
        "range-reversed": (changed(scaler_y={**scaler_y, "feature_range": (1, 0)}),
                           "scaler_y.feature_range is (1, 0), not two finite numbers, the smaller"),
        "overlapping-view": (changed(state_dict={**state, weight: repeating}),
                             "its state_dict['conv_layers.0.weight'] holds a view that repeats "
                             "values: shape (2, 1, 3, 3), strides (1, 1, 1, 1)"),
        "one-storage-twice": (changed(state_dict={**state, weight: both[:18].view(2, 1, 3, 3),
                                                  bias: both[:2]}),
                              "its state_dict['conv_layers.0.bias'] holds values that its "
                              "state_dict['conv_layers.0.weight'] holds too"),
        "scaler-in-a-weight": (changed(scaler_x={**scaler_x, "min_": {"__numpy__": "<f8", "array":
                                                                     both[2:18]}},
                                       state_dict={**state, weight: both[:18].view(2, 1, 3, 3),
                                                   bias: both[18:]}),
                               "scaler_x.min_ holds values that its state_dict['conv_layers.0."
                               "weight'] holds too"),
    }


@pytest.mark.parametrize("case", list(unsound_files()))
def test_a_file_that_would_not_predict_as_saved_is_refused_before_anything_is_built(
        case, tmp_path, monkeypatch):
    data, message = unsound_files()[case]
    torch.save(data, tmp_path / "unsound.pt")
    loaded = torch.load(tmp_path / "unsound.pt")
    # Nothing of the network is made: the layers' library is not even looked up.
    monkeypatch.setattr(qmCNNreg, "nn", None)
    with pytest.raises(ValueError) as info:
        qmCNNreg._rebuild_network(loaded)
    assert str(info.value).startswith(REFUSAL + message), str(info.value)


def test_tensors_in_places_of_their_own_load_and_predict_the_same_bits(tmp_path):
    """One storage for disjoint parameters, and layouts other than contiguous."""
    network = torch.load(DATA / "saved-minmax.pt")
    data = network.__reduce__()[1][0]
    state = data["state_dict"]
    weight, bias = "conv_layers.0.weight", "conv_layers.0.bias"
    both = torch.cat([state[weight].flatten(), state[bias]])
    fc = "fc_layers.0.weight"
    transposed = state[fc].t().contiguous().t()  # column-major
    last = state[weight].contiguous(memory_format=torch.channels_last)
    for changed in ({weight: both[:18].view(2, 1, 3, 3), bias: both[18:]},
                    {fc: transposed, weight: last}):
        torch.save({**data, "state_dict": {**state, **changed}}, tmp_path / "network.pt")
        again = qmCNNreg._rebuild_network(torch.load(tmp_path / "network.pt"))
        assert again.predict(saved_samples()).tobytes() == network.predict(saved_samples()).tobytes()
