"""Writes the networks that test_loading.py loads as files of an earlier
build: run with that build installed, from this folder.

    python make_saved_networks.py

saved-minmax.pt and saved-unscaled.pt hold two small networks (scaled, and
with 'minmax' off); saved-predictions.npz what each predicted on its
samples at 2 torch threads, the count the tests run at."""

import contextlib
import io
import sys
from pathlib import Path

import numpy as np
import torch

import qmCNNreg

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
from conftest import make_data  # noqa: E402

torch.set_num_threads(2)
CASES = {
    "minmax": dict(minmax=True, cLayer=[[3, 3, 2, 1, 1]], poolingLayer=[["maxPooling2dLayer", 2, 2, 2, 0]],
                   fcLayer=[3]),
    "unscaled": dict(minmax=False, cLayer=[[2, 2, 2, 1, 0]], poolingLayer=[["none"]], fcLayer=[]),
}


def main():
    predictions = {}
    for name, case in CASES.items():
        X, y = make_data(24, 4, 4, seed=7)
        setting = {"seed": 3, "deviceSel": "cpu", "diagram": "off", "minmax": case["minmax"]}
        with contextlib.redirect_stdout(io.StringIO()):
            model = qmCNNreg.FunRegCNNs(X, y, [0.6, 0.2, 0.2], case["cLayer"], case["poolingLayer"],
                                        case["fcLayer"], {"MaxEpochs": 2, "MiniBatchSize": 8},
                                        setting)[2]
        torch.save(model, HERE / f"saved-{name}.pt")
        predictions[name] = model.predict(X)
    np.savez(HERE / "saved-predictions.npz", **predictions)


if __name__ == "__main__":
    main()
