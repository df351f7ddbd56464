"""Wall time of one FunRegCNNs call on the 8x8 digit images, against the same
workflow written as a plain sequence of library calls in Python.

    python bench/bench_workflow.py [--repeat 5] [--epochs 30] [--threads N]

Figures are off. "FunRegCNNs" is the whole call, network diagram included;
"without diagram" replaces torchview's draw_graph so that the rest can be
compared with the plain sequence, which stops after the predictions. The three
run in turn in every round, so that drift of the machine touches all alike;
each row is the median over the rounds, after one warm-up round.
"""

import argparse
import contextlib
import io
import statistics
import sys
import time
from pathlib import Path

import numpy as np
import qmCNNreg
import torch
from sklearn.datasets import load_digits

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from reference import reference  # noqa: E402

TABLES = dict(
    cLayer=np.array([[3, 3, 16, 1, 1], [3, 3, 32, 1, 1]]),
    poolingLayer=[["maxPooling2dLayer", 2, 2, 2, 0], ["none", 0, 0, 0, 0]],
    fcLayer=[64],
)
DIVIDE = [0.7, 0.15, 0.15]


def median_seconds(variants, repeat):
    """Runs every variant once per round; the median seconds of each."""
    times = {name: [] for name in variants}
    with contextlib.redirect_stdout(io.StringIO()):
        for round_ in range(repeat + 1):
            for name, fn in variants.items():
                start = time.perf_counter()
                fn()
                if round_:
                    times[name].append(time.perf_counter() - start)
                qmCNNreg.plt.close("all")  # the call leaves its figures open
    return {name: statistics.median(t) for name, t in times.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--epochs", type=int, default=30)
    parser.add_argument("--threads", type=int, help="torch's intra-op threads (default: torch's)")
    args = parser.parse_args()
    if args.threads:
        torch.set_num_threads(args.threads)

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

    rows = median_seconds(
        {
            "FunRegCNNs": module_call,
            "FunRegCNNs without diagram": without_diagram,
            "plain library sequence": plain,
        },
        args.repeat,
    )
    print(f"{len(X)} samples of 8x8, {args.epochs} epochs, batch 128, "
          f"torch {torch.__version__}, {torch.get_num_threads()} threads, "
          f"median of {args.repeat}")
    for name, seconds in rows.items():
        print(f"{name:28s} {seconds:8.3f} s  {seconds / args.epochs * 1000:8.1f} ms/epoch")
    ratio = rows["FunRegCNNs without diagram"] / rows["plain library sequence"]
    print(f"without diagram / plain sequence: {ratio:.3f}")


if __name__ == "__main__":
    main()
