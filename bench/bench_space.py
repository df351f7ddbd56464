"""sweep()'s time to its first trial over a space of many choices: how much of
it is the sweep's own reading and checking of the space, and how much is
Optuna's (making the study, and asking for the trial over that many choices).

    python bench/bench_space.py [--choices 1000 10000 100000] [--rounds 3]
                                [--kinds rate table] [--samplers random grid]

Each run is one sweep() with n_trials=1 and engine="serial" in this process,
in a fresh temporary folder: a space of one name with that many choices,
"rate" (InitialLearnRate, random floats) or "table" (fcLayer, [[1], [2], ...]).
"to first trial" runs from the call of sweep() to the call of FunRegCNNs that
is the first trial; "sweep's checks" to the study's creation (the arguments,
the reading of the space, the call's early checks on each choice); "Optuna"
is the rest, nearly all of it Optuna's (create_study, the sampler, study.ask over the
categorical distribution, the storage's writes). The medians over the rounds are shown,
with the load average at the start.
"""

import argparse
import contextlib
import io
import os
import statistics
import tempfile
import time
import warnings

import numpy as np
import optuna

import qmCNNreg

RNG = np.random.default_rng(0)
X = RNG.random((60, 1, 6, 6))
Y = X.sum(axis=(1, 2, 3))
LAYERS = dict(cLayer=[[3, 3, 2, 1, 1]], poolingLayer=[["none"]])


def space_of(kind, n):
    if kind == "rate":
        return {"InitialLearnRate": [float(v) for v in RNG.random(n) * 0.01 + 1e-4]}
    return {"fcLayer": [[k] for k in range(1, n + 1)]}


def one_run(kind, n, sampler):
    """Seconds to the study's creation and to the first trial's call."""
    marks = {}
    call, create = qmCNNreg.FunRegCNNs, optuna.create_study

    def first_call(*args, **kwargs):
        marks.setdefault("trial", time.perf_counter())
        return call(*args, **kwargs)

    def creating(*args, **kwargs):
        marks.setdefault("study", time.perf_counter())
        return create(*args, **kwargs)

    space = space_of(kind, n)
    fixed = dict(LAYERS, fcLayer=[]) if kind == "rate" else dict(LAYERS)
    with tempfile.TemporaryDirectory() as where:
        qmCNNreg.FunRegCNNs, optuna.create_study = first_call, creating
        try:
            start = time.perf_counter()
            with contextlib.redirect_stderr(io.StringIO()), warnings.catch_warnings():
                warnings.simplefilter("ignore")
                qmCNNreg.sweep(X, Y, [0.6, 0.2, 0.2], space, **fixed,
                               options={"MaxEpochs": 1, "MiniBatchSize": 16}, sampler=sampler,
                               n_trials=1, engine="serial", outdir=os.path.join(where, "out"),
                               study_name="bench")
        finally:
            qmCNNreg.FunRegCNNs, optuna.create_study = call, create
    return marks["study"] - start, marks["trial"] - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--choices", type=int, nargs="+", default=[1000, 10000, 100000])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--kinds", nargs="+", default=["rate", "table"], choices=["rate", "table"])
    parser.add_argument("--samplers", nargs="+", default=["random", "grid"])
    args = parser.parse_args()
    optuna.logging.set_verbosity(optuna.logging.WARNING)
    one_run("rate", 10, "random")  # imports and first-use costs out of the figures
    print(f"load average at start: {os.getloadavg()[0]:.2f}")
    print(f"{'space':<28} {'sampler':<8} {'to first trial':>15} {'sweep checks':>13} "
          f"{'Optuna':>8}")
    for kind in args.kinds:
        for n in args.choices:
            for sampler in args.samplers:
                runs = [one_run(kind, n, sampler) for _ in range(args.rounds)]
                checks = statistics.median(r[0] for r in runs)
                first = statistics.median(r[1] for r in runs)
                name = f"{n:,} {'InitialLearnRate' if kind == 'rate' else 'fcLayer'}"
                print(f"{name:<28} {sampler:<8} {first:>14.2f}s {checks:>12.2f}s "
                      f"{first - checks:>7.2f}s", flush=True)


if __name__ == "__main__":
    main()
