#!/usr/bin/env bash
# Builds the sdist and the wheel, checks that they hold the extension, the type
# stubs and the licence, installs the wheel into a fresh virtual environment
# (torch pinned as in development) and runs one small call there.
# Run after scripts/setup.sh, which provides .venv with the build tools.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

.venv/bin/python - "$work/dist" <<'PY'
import sys
import tarfile
import zipfile
from fnmatch import fnmatch

from scikit_build_core import build

out = sys.argv[1]
sdist = f"{out}/{build.build_sdist(out)}"
wheel = f"{out}/{build.build_wheel(out)}"


def check(kind, names, wanted):
    missing = [w for w in wanted if not any(fnmatch(n, w) for n in names)]
    print(f"{kind}:", *sorted(names), sep="\n  ")
    if missing:
        sys.exit(f"{kind} lacks {missing}")


with zipfile.ZipFile(wheel) as z:
    check("wheel", z.namelist(), ["qmCNNreg.cpython-311-*.so", "qmCNNreg-stubs/__init__.pyi",
                                  "*.dist-info/licenses/LICENSE"])
with tarfile.open(sdist) as t:
    names = [n.split("/", 1)[1] for n in t.getnames() if "/" in n]
    check("sdist", names, ["LICENSE", "CHANGELOG.md", "pyproject.toml", "CMakeLists.txt",
                           "stubs/qmCNNreg-stubs/__init__.pyi", "src/module/module.cpp"])
PY

python=${PYTHON:-python3.11}
command -v "$python" >/dev/null 2>&1 || python=python3
"$python" -m venv "$work/venv"
"$work/venv/bin/python" -m pip install -q torch==2.13.0
"$work/venv/bin/python" -m pip install -q "$work"/dist/*.whl
cd "$work"
MPLBACKEND=Agg "$work/venv/bin/python" - <<'PY'
import contextlib
import io
import importlib.metadata

import numpy as np
import qmCNNreg

rng = np.random.default_rng(0)
with contextlib.redirect_stdout(io.StringIO()) as out:
    foreData, foreDataTrain, model, info = qmCNNreg.FunRegCNNs(
        rng.random((20, 1, 4, 4)), rng.random(20) + 1, [0.6, 0.2, 0.2], [[3, 3, 2, 1, 1]],
        [["none"]], [], {"MaxEpochs": 2}, {"seed": 1, "deviceSel": "cpu"})
assert qmCNNreg.__version__ == importlib.metadata.version("qmCNNreg")
assert foreData.shape == (4,) and foreDataTrain.shape == (12,) and len(info["train_losses"]) == 2
assert out.getvalue().startswith("当前设备为cpu\n")
print(f"installed wheel {qmCNNreg.__version__}: one call trained and predicted")
PY
# The wheel's onnx extra: what it installs lets export_onnx write a model the checker takes.
wheel=$(ls "$work"/dist/*.whl)
"$work/venv/bin/python" -m pip install -q "$wheel[onnx]"
MPLBACKEND=Agg "$work/venv/bin/python" - <<'PY'
import contextlib
import io

import numpy as np
import onnx
import qmCNNreg

rng = np.random.default_rng(0)
with contextlib.redirect_stdout(io.StringIO()):
    model = qmCNNreg.FunRegCNNs(
        rng.random((20, 1, 4, 4)), rng.random(20) + 1, [0.6, 0.2, 0.2], [[3, 3, 2, 1, 1]],
        [["none"]], [], {"MaxEpochs": 1}, {"seed": 1, "deviceSel": "cpu", "diagram": "off"})[2]
model.export_onnx("network.onnx")
onnx.checker.check_model("network.onnx", full_check=True)
print(f"onnx {onnx.__version__}: the extra exports a model that the checker takes")
PY
# The lowest Optuna the extras allow, with the wheel's sweep: one sweep with a
# pruner on worker processes, resumed.
"$work/venv/bin/python" -m pip install -q "optuna==4.0.0"
# In a file: the spawned workers import the script that calls sweep.
cat > "$work/lowest.py" <<'PY'
import numpy as np
import optuna
import qmCNNreg

if __name__ == "__main__":
    rng = np.random.default_rng(0)
    X = rng.random((40, 1, 4, 4))
    Y = X.sum(axis=(1, 2, 3))
    args = dict(cLayer=[[3, 3, 2, 1, 1]], poolingLayer=[["none"]], fcLayer=[4],
                options={"MaxEpochs": 3, "MiniBatchSize": 8, "ValidationFrequency": 1},
                engine="processes", workers=2, study_name="lowest", outdir="sweep-lowest",
                pruner="median", progress=False)
    space = {"InitialLearnRate": [0.01, 0.005, 0.002]}
    first = qmCNNreg.sweep(X, Y, [0.6, 0.2, 0.2], space, n_trials=2, **args)
    result = qmCNNreg.sweep(X, Y, [0.6, 0.2, 0.2], space, **args)
    states = [t["state"] for t in result.trials]
    assert optuna.__version__ == "4.0.0", optuna.__version__
    assert len(first.trials) == 2 and states == ["COMPLETE"] * 3, states
    assert result.best_model.predict(X[:2]).shape == (2,)
    print(f"optuna {optuna.__version__}: a sweep on worker processes ran and resumed")
PY
MPLBACKEND=Agg "$work/venv/bin/python" "$work/lowest.py"
