"""Memory of one call as the data grow, against the same workflow written as
plain library calls, and the time of a call on the larger data.

    python bench/bench_memory.py [--samples 4000 32000] [--threads 1 4] [--rounds 3]
                                 [--channels 1] [--no-plain]

Samples of 1x32x32 float64 values (Cx32x32 with --channels C: with one
channel the channels-last layout of a sample is its default one), two
convolution rows of 32 and 64 filters each with 2x2 max pooling, fcLayer
[32], MiniBatchSize 256, one epoch, figures off. Every measurement is one call
in a fresh process:

1. Peak memory: the maximum resident set size of the process above what it
   held when the call started (the libraries and the caller's arrays), at each
   sample count, for FunRegCNNs (the diagram drawn) and for the plain sequence
   (tests/reference.py, which stops after the predictions), and for
   FunRegCNNs with setting channelsLast "on". The growth from
   the smallest to the largest count is divided by the growth of the input
   (8 bytes a value): 1.0 means one more byte held per byte of input. The
   float32 tensor of the samples, which the returned network keeps, is 0.5.
2. What a kept model holds: the resident set size after the call, once
   everything but the returned model is deleted (the caller's arrays
   included), above what the process held before the arrays were made.
3. Time of one call on the largest count at each thread count: FunRegCNNs
   with and without the diagram (torchview's draw_graph stubbed, the fair
   comparison) and the plain sequence, run in turn within each round; medians,
   and the median over the rounds of the ratio to the plain sequence.
"""

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))

TABLES = dict(
    cLayer=[[3, 3, 32, 1, 1], [3, 3, 64, 1, 1]],
    poolingLayer=[["maxPooling2dLayer", 2, 2, 2, 0], ["maxPooling2dLayer", 2, 2, 2, 0]],
    fcLayer=[32],
)
DIVIDE = [0.7, 0.15, 0.15]
OPTIONS = {"MaxEpochs": 1, "MiniBatchSize": 256}
SEED = 42
SHAPE = (1, 32, 32)


def peak_rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def rss_mb():
    """The resident set size now (Linux)."""
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def child(args):
    import contextlib
    import io

    import numpy as np
    import torch

    if args.threads:
        torch.set_num_threads(args.threads)
    np.seterr(divide="ignore", invalid="ignore")
    import qmCNNreg
    from reference import reference

    at_start = rss_mb()
    rng = np.random.default_rng(0)
    X = rng.random((args.samples, args.channels, *SHAPE[1:]))
    y = rng.random(args.samples) * 10 + 1
    if args.variant == "plain":
        def call():
            return reference(X, y, DIVIDE, *TABLES.values(), OPTIONS, SEED)
    else:
        if args.variant == "no-diagram":
            qmCNNreg.draw_graph = lambda *a, **k: None
        setting = {"seed": SEED, "deviceSel": "cpu"}
        if args.variant == "channels-last":
            setting["channelsLast"] = "on"

        def call():
            return qmCNNreg.FunRegCNNs(X, y, DIVIDE, *TABLES.values(), dict(OPTIONS), setting)
    # What the process holds when the call starts (the libraries, the caller's
    # arrays); the call's peak above it is the call's own.
    before = rss_mb()
    start = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        results = call()
    seconds = time.perf_counter() - start
    peak = peak_rss_mb()
    # The plain sequence returns a namespace, FunRegCNNs a tuple.
    model = results.model if hasattr(results, "model") else results[2]
    del results, X, y, call
    import gc

    gc.collect()
    kept = rss_mb() - at_start
    print(json.dumps({"before_mb": before, "peak_mb": peak, "seconds": seconds, "kept_mb": kept,
                      "model": type(model).__name__}))


def run_child(variant, samples, threads, channels=1):
    cmd = [sys.executable, __file__, "--child", "--variant", variant, "--samples", str(samples),
           "--threads", str(threads), "--channels", str(channels)]
    env = {**os.environ, "MPLBACKEND": "Agg"}
    with tempfile.TemporaryDirectory() as work:  # the diagram's folder
        out = subprocess.run(cmd, check=True, capture_output=True, text=True, env=env, cwd=work)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, nargs="+", default=[4000, 32000])
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 4],
                        help="torch thread counts of the time table (0: torch's default)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--no-time", action="store_true", help="only the memory table")
    parser.add_argument("--channels", type=int, default=1, help="channels of a sample")
    parser.add_argument("--no-plain", action="store_true",
                        help="no plain sequence in the memory table (it holds gigabytes)")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--variant", default="module", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        args.threads, args.samples = args.threads[0], args.samples[0]
        child(args)
        return

    import torch

    small, large = min(args.samples), max(args.samples)
    c = args.channels
    input_growth_mb = (large - small) * c * 1024 * 8 / 2**20
    print(f"torch {torch.__version__}, {os.cpu_count()} CPUs; samples of {c}x32x32 float64, "
          f"one epoch; input {small * c * 8 / 1024:.0f} MB to {large * c * 8 / 1024:.0f} MB")
    print(f"\n== peak memory of one call above what the process held before it "
          f"({args.threads[-1]} threads)")
    rows = (("module", "FunRegCNNs"), ("channels-last", "channelsLast on"),
            ("plain", "plain sequence"))
    for variant, label in rows[:2] if args.no_plain else rows:
        peaks = {n: run_child(variant, n, args.threads[-1], c) for n in args.samples}
        call_mb = {n: r["peak_mb"] - r["before_mb"] for n, r in peaks.items()}
        shown = "   ".join(f"{n}: {mb:7.0f} MB" for n, mb in call_mb.items())
        growth = (call_mb[large] - call_mb[small]) / input_growth_mb
        print(f"  {label:16s} {shown}   growth / input growth {growth:5.2f}")

    print("\n== what a kept model holds: memory after deleting all but the model, above the "
          "process before the data")
    for n in args.samples:
        kept = run_child("no-diagram", n, args.threads[-1], c)["kept_mb"]
        print(f"  FunRegCNNs, {n} samples (input {n * c * 8 / 1024:.0f} MB)   {kept:7.0f} MB")

    if args.no_time:
        return
    for threads in args.threads:
        print(f"\n== time of one call, {large} samples, {threads or 'default'} threads, "
              f"median of {args.rounds} rounds (ratio to plain)")
        names = ["plain", "no-diagram", "module"]
        times = {name: [] for name in names}
        for r in range(args.rounds):
            for name in names[r % 3:] + names[:r % 3]:
                times[name].append(run_child(name, large, threads, c)["seconds"])
        for name, label in (("plain", "plain sequence"), ("no-diagram", "FunRegCNNs, no diagram"),
                            ("module", "FunRegCNNs")):
            ratios = [t / p for t, p in zip(times[name], times["plain"])]
            print(f"  {label:24s} {statistics.median(times[name]):7.2f} s   "
                  f"{statistics.median(ratios):6.3f}x")


if __name__ == "__main__":
    main()
