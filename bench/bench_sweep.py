"""sweep() on the 8x8 digit images: its speed-up over the same trials run one
after another, its cost per trial beyond the call itself, and what the median
pruner saves.

    python bench/bench_sweep.py [--measure speedup|overhead|pruning|all] [--rounds 3]
                                [--configs 56] [--epochs 30] [--workers 4 8 14]
                                [--engines processes dask ray] [--trials 24]
                                [--prune-workers 2] [--prune-startup N]

Every variant of a table runs once per round, in turn (the order rotated from
round to round), so that drift of a shared machine touches all alike; each run
has a fresh outdir in a temporary folder and a fresh study name. The 1-minute
load average (os.getloadavg) at the start of each run is shown, round by
round, next to the figures. Run it on a quiet machine.

1. speedup: a grid of --configs configurations (fcLayer x MiniBatchSize x
   InitialLearnRate; 56 = 4 x 2 x 7), --epochs epochs each, one torch thread a
   trial. The baseline is engine="serial" in this process; against it
   engine="processes", a Dask LocalCluster (one single-threaded worker process
   each) and engine="ray", at each --workers count. "speed-up" is the median
   over the rounds of serial seconds / variant seconds. "engine start" is the
   LocalCluster and Client's creation (its worker processes included) or
   ray.init, timed apart and not in the sweep's seconds; the sweep's seconds of
   "processes" include the start of its worker processes, as a user pays it.
   The Dask workers get the README's malloc setting. "first call at" is when
   the earliest call began, counted from the sweep's start, against the
   module's import time in a fresh interpreter, measured once a round.
   "trials" is the sum of the records' seconds (the calls themselves, which
   slow down when many share the machine); "outside trials" is sweep seconds
   - trials / workers, an estimate of the time a worker spent on anything but
   a call: its start and imports, scheduling, the storage, the last trials'
   idle slots and the pictures drawn at the end.
2. overhead: engine="serial" on a tiny network for 1 epoch, with the default
   journal file storage, at --trials and twice as many trials: (sweep seconds
   - sum of the records' seconds) / trials in milliseconds, and the slope
   between the two sizes, the cost of one more trial with the study's fixed
   costs (its creation, the pictures) taken out.
3. pruning: pruner="median" against pruner=None on a grid of 8 learning rates
   of which the upper half diverges, by 4 hidden widths, validation every epoch, on
   engine="processes" with --prune-workers workers: the sum of the records'
   epochs and its ratio pruned / unpruned, and whether both find the same best
   trial. Optuna's MedianPruner prunes nothing before 5 trials have completed,
   so what it saves depends on the order the grid runs in and on how many
   trials run at once; --prune-startup N passes a MedianPruner that waits for
   N instead.
"""

import argparse
import contextlib
import io
import os
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

import numpy as np

import qmCNNreg

DIVIDE = [0.7, 0.15, 0.15]
LAYERS = dict(cLayer=[[3, 3, 16, 1, 1], [3, 3, 32, 1, 1]],
              poolingLayer=[["maxPooling2dLayer", 2, 2, 2, 0], ["none", 0, 0, 0, 0]])
TINY = dict(cLayer=[[3, 3, 4, 1, 1]], poolingLayer=[["none", 0, 0, 0, 0]], fcLayer=[])
DASK_MALLOC = {"distributed.nanny.pre-spawn-environ.MALLOC_MMAP_THRESHOLD_": 2**25,
               "distributed.nanny.pre-spawn-environ.MALLOC_TRIM_THRESHOLD_": 2**27}
DIVERGING = [1e-3, 3e-3, 1e-2, 3e-2, 5.0, 10.0, 20.0, 50.0]
WIDTHS = [[32], [64], [128], [256]]


def digits():
    from sklearn.datasets import load_digits

    d = load_digits()
    return d.images.reshape(-1, 1, 8, 8), d.target.astype(float)


def options(epochs, every=5):
    return {"MaxEpochs": epochs, "MiniBatchSize": 128, "ValidationFrequency": every}


def grid_space(n):
    """A grid of exactly n configurations: 4 widths x 2 batch sizes x n / 8
    learning rates when 8 divides n, fewer widths and batch sizes otherwise."""
    widths, batches = [[], [32], [64], [128]], [64, 128]
    w, b = next((w, b) for w, b in ((4, 2), (4, 1), (2, 1), (1, 1)) if n % (w * b) == 0)
    rates = [float(f"{r:.3g}") for r in np.geomspace(1e-3, 2e-2, n // (w * b))]
    return {"fcLayer": widths[:w], "MiniBatchSize": batches[:b], "InitialLearnRate": rates}


def load():
    return os.getloadavg()[0]


def quiet(limit=90.0):
    """Waits until the previous run's processes are gone (a closed Dask cluster
    or a shut-down Ray ends its workers a little later) and the machine has
    calmed down (under 10% of its CPUs busy), for up to `limit` s."""
    import psutil

    me = psutil.Process()
    mine = {me.pid} | {p.pid for p in me.parents()}
    workers = ("spawn_main", "ray::", "raylet", "gcs_server", "default_worker.py")
    deadline = time.time() + limit
    while time.time() < deadline:
        others = [p for p in psutil.process_iter(["username", "cmdline"])
                  if p.pid not in mine and p.info["username"] == me.username()
                  and any(k in " ".join(p.info["cmdline"] or []) for k in workers)]
        if not others and psutil.cpu_percent(interval=0.5) < 10:
            return
        time.sleep(0.5)


def run(X, y, space, engine="serial", workers=None, **kw):
    """One sweep in a fresh folder: its seconds, the engine's start-up apart,
    the load at the start and the records."""
    quiet()
    at_start = load()
    startup = 0.0
    with tempfile.TemporaryDirectory() as work, contextlib.ExitStack() as stack:
        start = time.perf_counter()
        if engine == "dask":
            import dask
            from distributed import Client, LocalCluster

            # The workers' malloc as the README sets it (a nanny's default halves
            # a trial's speed, and the sweep warns of it).
            stack.enter_context(dask.config.set(DASK_MALLOC))
            cluster = stack.enter_context(LocalCluster(
                n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                dashboard_address=None))
            engine = stack.enter_context(Client(cluster))
        elif engine == "ray":
            # On loopback only, as the sweep's own Ray: read at Ray's import.
            os.environ["RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER"] = "0"
            import ray

            # A Ray of its own, as the sweep starts one when it finds none; the
            # sweep then uses this connection and leaves it open.
            ray.init(address="local", num_cpus=os.cpu_count(), include_dashboard=False,
                     log_to_driver=False)
            stack.callback(ray.shutdown)
        startup = time.perf_counter() - start
        stack.enter_context(contextlib.redirect_stderr(io.StringIO()))  # the progress bar
        wall = time.time()
        start = time.perf_counter()
        result = qmCNNreg.sweep(X, y, DIVIDE, space, engine=engine, workers=workers,
                                outdir=os.path.join(work, "out"),
                                study_name=f"bench-{uuid.uuid4().hex[:8]}", **kw)
        seconds = time.perf_counter() - start
        first = first_trial_start(result) - wall
    return {"seconds": seconds, "startup": startup, "load": at_start, "result": result,
            "trials": sum(t["seconds"] or 0 for t in result.trials), "first": first}


def first_trial_start(result):
    """When the earliest call began, as wall-clock time: its trial's end as the
    study has it, less the call's seconds (a little late, by the saving of the
    trial's files and the trip back)."""
    ended = {t.number: t.datetime_complete for t in result.study.trials}
    return min(ended[t["number"]].timestamp() - t["seconds"] for t in result.trials
               if t["seconds"] and ended.get(t["number"]))


def import_seconds(rounds):
    """The module's import in a fresh interpreter, the median of `rounds`."""
    code = ("import time; t = time.perf_counter(); import qmCNNreg; "
            "print(time.perf_counter() - t)")
    times = []
    for _ in range(rounds):
        quiet()
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                             check=True)
        times.append(float(out.stdout))
    return statistics.median(times), times


def rotated(names, r):
    return names[r % len(names):] + names[:r % len(names)]


def loads(runs):
    return "/".join(f"{r['load']:.2f}" for r in runs)


def med(runs, key):
    return statistics.median(r[key] for r in runs)


def not_complete(runs):
    return sum(t["state"] != "COMPLETE" for r in runs for t in r["result"].trials)


# ---------------------------------------------------------------- the three measurements


def speedup(X, y, args):
    space = grid_space(args.configs)
    kw = dict(LAYERS, options=options(args.epochs), threads_per_trial=1)
    variants = [("serial", 1)] + [(e, w) for w in args.workers for e in args.engines]
    runs = {v: [] for v in variants}
    for r in range(args.rounds):
        for engine, workers in rotated(variants, r):
            runs[engine, workers].append(
                run(X, y, space, engine, None if engine == "serial" else workers, **kw))
    shape = " x ".join(str(len(v)) for v in space.values())
    print(f"\n### Speed-up over serial: {args.configs} configurations ({shape} of "
          f"{', '.join(space)}), {args.epochs} epochs, 1 thread a trial, median of "
          f"{args.rounds} rounds\n")
    imported, imports = import_seconds(args.rounds)
    print("| engine | workers | sweep s | speed-up | engine start s | first call at s | trials s "
          "| outside trials, est. s | not complete | load at start |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---|")
    base = runs["serial", 1]
    for (engine, workers), rs in runs.items():
        ratios = [b["seconds"] / v["seconds"] for b, v in zip(base, rs)]
        outside = statistics.median(v["seconds"] - v["trials"] / workers for v in rs)
        print(f"| {engine} | {workers} | {med(rs, 'seconds'):.2f} | "
              f"{statistics.median(ratios):.2f}x | {med(rs, 'startup'):.2f} | "
              f"{med(rs, 'first'):.2f} | {med(rs, 'trials'):.2f} | {outside:.2f} | "
              f"{not_complete(rs)} | {loads(rs)} |")
    print(f"\nThe module's import in a fresh interpreter: {imported:.2f} s (median; rounds "
          f"{'/'.join(f'{t:.2f}' for t in imports)}). \"first call at\" is when the earliest "
          f"call began, from the sweep's start.")


def overhead(X, y, args):
    sizes = [args.trials, 2 * args.trials]
    kw = dict(TINY, options=options(1, every=1), engine="serial")
    spaces = {n: {"InitialLearnRate": [float(f"{r:.4g}") for r in np.geomspace(1e-3, 1e-2, n)]}
              for n in sizes}
    runs = {n: [] for n in sizes}
    for r in range(args.rounds):
        for n in rotated(sizes, r):
            runs[n].append(run(X, y, spaces[n], **kw))

    def beyond(v):
        return v["seconds"] - v["trials"]

    print(f"\n### Cost per trial beyond the call: engine=\"serial\", a 4-filter network, 1 epoch, "
          f"journal file storage, median of {args.rounds} rounds\n")
    print("| trials | sweep s | trials s | beyond the calls, ms a trial | load at start |")
    print("|---:|---:|---:|---:|---|")
    for n, rs in runs.items():
        ms = statistics.median(beyond(v) / n * 1000 for v in rs)
        print(f"| {n} | {med(rs, 'seconds'):.3f} | {med(rs, 'trials'):.3f} | {ms:.1f} | "
              f"{loads(rs)} |")
    # Per round: the slope between the two sizes, and what is left at none.
    slopes = [(beyond(b) - beyond(a)) / (sizes[1] - sizes[0]) for a, b in zip(*runs.values())]
    fixed = [beyond(a) - s * sizes[0] for a, s in zip(runs[sizes[0]], slopes)]
    print(f"\nOne more trial costs {statistics.median(slopes) * 1000:.1f} ms beyond its call "
          f"(the slope between {sizes[0]} and {sizes[1]} trials); the study's fixed cost is "
          f"{statistics.median(fixed):.3f} s.")


def pruning(X, y, args):
    kw = dict(LAYERS, options=options(args.epochs, every=1), sampler="grid",
              engine="processes", workers=args.prune_workers)
    # 32 configurations: the median pruner's first 5 are a small share of them.
    space = {"InitialLearnRate": DIVERGING, "fcLayer": WIDTHS}
    median = "median"
    if args.prune_startup is not None:
        import optuna

        median = optuna.pruners.MedianPruner(n_startup_trials=args.prune_startup)
    pruners = {"none": None, "median": median}
    runs = {p: [] for p in pruners}
    for r in range(args.rounds):
        for p in rotated(list(pruners), r):
            runs[p].append(run(X, y, space, pruner=pruners[p], **kw))

    def epochs(v):
        return sum(t["epochs"] or 0 for t in v["result"].trials)

    def best(v):
        b = v["result"].best
        return None if b is None else b["params"]

    ratios = [epochs(p) / epochs(n) for p, n in zip(runs["median"], runs["none"])]
    same = [best(p) == best(n) for p, n in zip(runs["median"], runs["none"])]
    startup = 5 if args.prune_startup is None else args.prune_startup
    print(f"\n### Median pruner (after {startup} completed trials): InitialLearnRate in {DIVERGING} by fcLayer in {WIDTHS}, {args.epochs} epochs, validation "
          f"every epoch, engine=\"processes\" at {args.prune_workers} workers, "
          f"{args.rounds} rounds\n")
    print("| pruner | epochs run, by round | sweep s | states, last round | best params, last round "
          "| load at start |")
    print("|---|---|---:|---|---|---|")
    for p, rs in runs.items():
        states = {}
        for t in rs[-1]["result"].trials:
            states[t["state"]] = states.get(t["state"], 0) + 1
        print(f"| {p} | {'/'.join(str(epochs(v)) for v in rs)} | {med(rs, 'seconds'):.2f} | "
              f"{', '.join(f'{k} {n}' for k, n in sorted(states.items()))} | {best(rs[-1])} | "
              f"{loads(rs)} |")
    print(f"\nEpochs pruned / unpruned: median {statistics.median(ratios):.0%} "
          f"(by round {'/'.join(f'{x:.0%}' for x in ratios)}); "
          f"the same best trial in {sum(same)} of {len(same)} rounds.")
    print("\n| learning rate (4 widths) | epochs, none | epochs, median | states, median |")
    print("|---:|---:|---:|---|")
    for rate in DIVERGING:
        def of(p):
            return [t for t in runs[p][-1]["result"].trials
                    if t["params"]["InitialLearnRate"] == rate]
        states = {}
        for t in of("median"):
            states[t["state"]] = states.get(t["state"], 0) + 1
        print(f"| {rate:g} | {sum(t['epochs'] for t in of('none'))} | "
              f"{sum(t['epochs'] for t in of('median'))} | "
              f"{', '.join(f'{k} {n}' for k, n in sorted(states.items()))} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--measure", choices=["speedup", "overhead", "pruning", "all"], default="all")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--configs", type=int, default=56, help="configurations of the speed-up grid")
    parser.add_argument("--epochs", type=int, default=30)
    parser.add_argument("--workers", type=int, nargs="+", default=[4, 8, 14])
    parser.add_argument("--engines", nargs="+", choices=["processes", "dask", "ray"],
                        default=["processes", "dask", "ray"])
    parser.add_argument("--trials", type=int, default=24, help="trials of the smaller overhead run")
    parser.add_argument("--prune-workers", type=int, default=2)
    parser.add_argument("--prune-startup", type=int, metavar="N",
                        help="a MedianPruner that prunes after N completed trials, in place of "
                             "pruner='median' (Optuna's default, 5)")
    args = parser.parse_args()

    import torch

    X, y = digits()
    print(f"torch {torch.__version__}, {os.cpu_count()} CPUs, {len(X)} samples of 1x8x8")
    # The first call in a process pays for what the libraries load lazily.
    run(X, y, {"InitialLearnRate": [1e-3]}, **TINY, options=options(1, every=1))
    for name, measure in (("speedup", speedup), ("overhead", overhead), ("pruning", pruning)):
        if args.measure in (name, "all"):
            measure(X, y, args)


if __name__ == "__main__":
    main()
