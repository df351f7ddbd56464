"""Wall time of one FunRegCNNs call on the 8x8 digit images, against the same
workflow written as a plain sequence of library calls in Python.

    python bench/bench_workflow.py [--repeat 5] [--epochs 30]

Figures are off. "FunRegCNNs" is the whole call, network diagram included;
"without diagram" replaces the diagram's draw_graph so that the rest can be
compared with the plain sequence, which stops after the predictions. Each row
is the median over the repeats, after one warm-up call.
"""

import argparse
import contextlib
import io
import statistics
import sys
import time
from pathlib import Path

import numpy as np
import torch
from sklearn.datasets import load_digits

import qmCNNreg

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from reference import reference  # noqa: E402

TABLES = dict(
    cLayer=np.array([[3, 3, 16, 1, 1], [3, 3, 32, 1, 1]]),
    poolingLayer=[["maxPooling2dLayer", 2, 2, 2, 0], ["none", 0, 0, 0, 0]],
    fcLayer=[64],
)
DIVIDE = [0.7, 0.15, 0.15]


def median_seconds(fn, repeat):
    with contextlib.redirect_stdout(io.StringIO()):
        fn()
        times = []
        for _ in range(repeat):
            start = time.perf_counter()
            fn()
            times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--epochs", type=int, default=30)
    args = parser.parse_args()

    digits = load_digits()
    X = digits.images.reshape(-1, 1, 8, 8)
    y = digits.target.astype(float)
    options = {"MaxEpochs": args.epochs, "ValidationFrequency": 5}
    setting = {"seed": 42, "deviceSel": "cpu"}
    np.seterr(divide="ignore", invalid="ignore")  # the digit 0 makes MAPE infinite

    def module_call():
        qmCNNreg.FunRegCNNs(X, y, DIVIDE, *TABLES.values(), options, setting)

    def without_diagram():
        real = qmCNNreg.draw_graph
        qmCNNreg.draw_graph = lambda *a, **k: None
        try:
            module_call()
        finally:
            qmCNNreg.draw_graph = real

    def plain():
        reference(X, y, DIVIDE, *TABLES.values(), options, seed=42)

    rows = [
        ("FunRegCNNs", median_seconds(module_call, args.repeat)),
        ("FunRegCNNs without diagram", median_seconds(without_diagram, args.repeat)),
        ("plain library sequence", median_seconds(plain, args.repeat)),
    ]
    print(f"{len(X)} samples of 8x8, {args.epochs} epochs, batch 128, "
          f"torch {torch.__version__}, {torch.get_num_threads()} threads, "
          f"median of {args.repeat}")
    for name, seconds in rows:
        print(f"{name:28s} {seconds:8.3f} s  {seconds / args.epochs * 1000:8.1f} ms/epoch")
    ratio = rows[1][1] / rows[2][1]
    print(f"without diagram / plain sequence: {ratio:.3f}")


if __name__ == "__main__":
    main()
