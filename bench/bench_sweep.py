"""sweep() on the 8x8 digit images: its speed-up over the same trials run one
after another, its cost per trial beyond the call itself, on a database too,
what sending a trial's files back costs, and what the median pruner saves.

    python bench/bench_sweep.py [--measure speedup|overhead|throughput|files|pruning|warm|all]
                                [--rounds 3] [--configs 56] [--epochs 30] [--workers 4 8 14]
                                [--engines processes dask ray] [--trials 24]
                                [--storage journal postgres] [--trials-fast 300]
                                [--fast-pruners none median]
                                [--file-sizes 0 1 10 100] [--files-trials 8]
                                [--prune-workers 2] [--prune-startup N]
                                [--warm-configs 48] [--warm-engines processes dask ray]
                                [--against DIR]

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
   The Dask workers get docs/sweeps.md's malloc setting. "first call at" is when
   the earliest call began, counted from the sweep's start, against the
   module's import time in a fresh interpreter, measured once a round.
   "trials" is the sum of the records' seconds (the calls themselves, which
   slow down when many share the machine); "outside trials" is sweep seconds
   - trials / workers, an estimate of the time a worker spent on anything but
   a call: its start and imports, scheduling, the storage, the last trials'
   idle slots and the pictures drawn at the end.
2. overhead: engine="serial" on a tiny network for 1 epoch, at --trials and
   twice as many trials, on each of --storage: the default journal file, and
   a PostgreSQL server of the bench's own on 127.0.0.1 (the tests' throwaway
   one, tests/services.py: Debian's postgresql, scripts/setup.sh): (sweep
   seconds - sum of the records' seconds) / trials in milliseconds, and the
   slope between the two sizes, the cost of one more trial with the study's
   fixed costs (its creation, the pictures) taken out.
   throughput: --trials-fast trials of that network and epoch (a grid of as
   many learning rates) on engine="processes" at the first --workers count,
   with that PostgreSQL server, for each of --fast-pruners (with "median",
   every worker reports each epoch to the server too): trials a second, the
   driver's CPU milliseconds a trial (its process's CPU time over the whole
   call / trials; the calls run in the workers, so this is what the driver
   itself spends, the study's start and the pictures included), how much of
   it Optuna's own study.ask and study.tell took (their thread CPU time,
   timed around them), and the most connections the server held (sampled
   every 20 ms). Then the same ask and tell alone, on the same grid and
   server with as many trials running at once: what Optuna costs a trial
   whatever drives it.
   files: a trial's files sent back by Dask (a LocalCluster of 1 worker on
   127.0.0.1) against the same trials written in place by engine="processes"
   (1 worker), --files-trials trials of 1 epoch a run, keep_models="all",
   with a hidden layer as wide as makes model.pt about each of --file-sizes
   MB (0: none, a few KB): the seconds a trial beyond its call on each, and
   the difference of their growth from the first size, the cost of reading,
   sending and writing the files.
3. pruning: pruner="median" against pruner=None on a grid of 8 learning rates
   of which the upper half diverges, by 4 hidden widths, validation every epoch, on
   engine="processes" with --prune-workers workers: the sum of the records'
   epochs and its ratio pruned / unpruned, and whether both find the same best
   trial. Optuna's MedianPruner prunes nothing before 5 trials have completed,
   so what it saves depends on the order the grid runs in and on how many
   trials run at once; --prune-startup N passes a MedianPruner that waits for
   N instead.
4. warm: a grid of --warm-configs configurations, --epochs epochs, one thread
   a trial, at each --workers count, against the same trials as plain lone
   FunRegCNNs calls on a spawn pool of as many processes (each call at one
   torch thread, with the trial's seed). Four variants a round, their order
   rotated: the pool cold (its start counted), the pool warm (started, every
   process through its imports, before the clock), and a sweep twice in this
   process: the first cold (its workers started inside it), the second right
   after it on the workers the first kept (then ended, so that the next
   round's first sweep is cold again). "ratio" is the median over the rounds
   of sweep seconds / pool seconds of the same round. With --warm-engines
   dask or ray it also runs two sweeps on one Dask LocalCluster or one Ray
   and shows when each one's first call began.

With --against DIR (another build of qmCNNreg, installed by
`pip install --no-deps --target DIR <checkout>`), --measure overhead,
throughput and warm compare this build with that one instead, side by side: each
round runs the measurement once for each build, in turn (the order rotated),
each in a fresh process that imports its build (its worker processes too),
and the table shows the medians and the median over the rounds of this
build's figure / the other's.
"""

import argparse
import contextlib
import io
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import uuid

import numpy as np

import qmCNNreg
from builds import child_json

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


QUIET_LIMIT = 90.0


def quiet(limit=None):
    """Waits until the previous run's processes are gone (a closed Dask cluster
    or a shut-down Ray ends its workers a little later) and the machine has
    calmed down (under 10% of its CPUs busy), for up to `limit` s."""
    import psutil

    me = psutil.Process()
    mine = {me.pid} | {p.pid for p in me.parents()}
    workers = ("spawn_main", "ray::", "raylet", "gcs_server", "default_worker.py")
    deadline = time.time() + (QUIET_LIMIT if limit is None else limit)
    while time.time() < deadline:
        others = [p for p in psutil.process_iter(["username", "cmdline"])
                  if p.pid not in mine and p.info["username"] == me.username()
                  and any(k in " ".join(p.info["cmdline"] or []) for k in workers)]
        if not others and psutil.cpu_percent(interval=0.5) < 10:
            return
        time.sleep(0.5)


def run(X, y, space, engine="serial", workers=None, wait=True, inspect=None, **kw):
    """One sweep in a fresh folder: its seconds, the engine's start-up apart,
    the load at the start and the records. wait=False: no waiting for a quiet
    machine (the workers kept for this sweep are this process's own).
    inspect(result), called before the folder goes, gives "inspected"."""
    if wait:
        quiet()
    at_start = load()
    startup = 0.0
    with tempfile.TemporaryDirectory() as work, contextlib.ExitStack() as stack:
        start = time.perf_counter()
        if isinstance(engine, str) and engine == "dask":
            import dask
            from distributed import Client, LocalCluster

            # The workers' malloc as docs/sweeps.md sets it (a nanny's default halves
            # a trial's speed, and the sweep warns of it).
            stack.enter_context(dask.config.set(DASK_MALLOC))
            cluster = stack.enter_context(LocalCluster(
                n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                dashboard_address=None))
            engine = stack.enter_context(Client(cluster))
        elif engine == "ray" and wait:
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
        cpu = time.process_time()
        result = qmCNNreg.sweep(X, y, DIVIDE, space, engine=engine, workers=workers,
                                outdir=os.path.join(work, "out"),
                                study_name=f"bench-{uuid.uuid4().hex[:8]}", **kw)
        seconds = time.perf_counter() - start
        cpu = time.process_time() - cpu
        first = first_trial_start(result) - wall
        inspected = inspect(result) if inspect else None
    return {"seconds": seconds, "startup": startup, "load": at_start, "result": result,
            "trials": sum(t["seconds"] or 0 for t in result.trials), "first": first, "cpu": cpu,
            "inspected": inspected}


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


def overhead_sizes(args):
    return [args.trials, 2 * args.trials]


# A PostgreSQL server of this process's own (the tests' throwaway one, on
# 127.0.0.1), started at its first use and stopped at the exit.
POSTGRES = []


def postgres():
    if not POSTGRES:
        import atexit

        sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
        import services

        POSTGRES.append(services.Postgres().start())
        atexit.register(POSTGRES[0].stop)
    return POSTGRES[0]


STORAGES = {"journal": "journal file", "postgres": "PostgreSQL (127.0.0.1)"}


def storage_url(name):
    """The sweeps' storage: None (the journal file in outdir) or the URL of
    the PostgreSQL server of this process."""
    return None if name == "journal" else postgres().url


def overhead_round(X, y, args, r):
    """One round of the overhead measurement: each storage and size once, in
    turn; keyed "storage:trials"."""
    sizes = overhead_sizes(args)
    kw = dict(TINY, options=options(1, every=1), engine="serial")
    spaces = {n: {"InitialLearnRate": [float(f"{r:.4g}") for r in np.geomspace(1e-3, 1e-2, n)]}
              for n in sizes}
    variants = [(s, n) for s in args.storage for n in sizes]
    return {f"{s}:{n}": run(X, y, spaces[n], storage=storage_url(s), **kw)
            for s, n in rotated(variants, r)}


def beyond(v):
    return v["seconds"] - v["trials"]


def slopes_of(runs, sizes):
    """Per round: the slope between the two sizes, and what is left at none."""
    slopes = [(beyond(b) - beyond(a)) / (sizes[1] - sizes[0])
              for a, b in zip(runs[sizes[0]], runs[sizes[1]])]
    fixed = [beyond(a) - s * sizes[0] for a, s in zip(runs[sizes[0]], slopes)]
    return slopes, fixed


def overhead(X, y, args):
    sizes = overhead_sizes(args)
    runs = {f"{s}:{n}": [] for s in args.storage for n in sizes}
    for r in range(args.rounds):
        for k, v in overhead_round(X, y, args, r).items():
            runs[k].append(v)

    print(f"\n### Cost per trial beyond the call: engine=\"serial\", a 4-filter network, 1 epoch, "
          f"median of {args.rounds} rounds\n")
    print("| storage | trials | sweep s | trials s | beyond the calls, ms a trial | load at start |")
    print("|---|---:|---:|---:|---:|---|")
    for storage in args.storage:
        for n in sizes:
            rs = runs[f"{storage}:{n}"]
            ms = statistics.median(beyond(v) / n * 1000 for v in rs)
            print(f"| {STORAGES[storage]} | {n} | {med(rs, 'seconds'):.3f} | "
                  f"{med(rs, 'trials'):.3f} | {ms:.1f} | {loads(rs)} |")
    print()
    for storage in args.storage:
        slopes, fixed = slopes_of({n: runs[f"{storage}:{n}"] for n in sizes}, sizes)
        print(f"{STORAGES[storage]}: one more trial costs {statistics.median(slopes) * 1000:.1f} ms "
              f"beyond its call (the slope between {sizes[0]} and {sizes[1]} trials; by round "
              f"{'/'.join(f'{x * 1000:.1f}' for x in slopes)}); the study's fixed cost is "
              f"{statistics.median(fixed):.3f} s.")


@contextlib.contextmanager
def optuna_spent():
    """The CPU seconds this process's threads spend inside Optuna's Study.ask
    and Study.tell while the with-block runs (a dict, read after it)."""
    import optuna

    study = optuna.study.Study
    spent = {"ask": 0.0, "tell": 0.0}
    originals = {name: getattr(study, name) for name in spent}

    def timed(name):
        original = originals[name]

        def call(*a, **kw):
            start = time.thread_time()
            try:
                return original(*a, **kw)
            finally:
                spent[name] += time.thread_time() - start
        return call

    for name in spent:
        setattr(study, name, timed(name))
    try:
        yield spent
    finally:
        for name, original in originals.items():
            setattr(study, name, original)


def fast_space(n):
    return {"InitialLearnRate": [float(f"{r:.6g}") for r in np.geomspace(1e-4, 1e-1, n)]}


WARM = []


def throughput_run(X, y, args):
    """One throughput round: --trials-fast trials of a 4-filter network for 1
    epoch on engine="processes" at the first --workers count, with this
    process's PostgreSQL server, once for each of --fast-pruners (in turn,
    rotated by the round: with a pruner every worker reports to the server
    too); keyed by pruner."""
    server = postgres()
    kw = dict(TINY, options=options(1, every=1), engine="processes", workers=args.workers[0],
              storage=server.url, keep_workers=0)
    if not WARM:
        # The fork server, started by the first processes sweep of the process.
        run(X, y, fast_space(args.workers[0]), **kw)
        WARM.append(True)
    out = {}
    for pruner in rotated(args.fast_pruners, args.round):
        with server.most_connections(every=0.02) as peak, optuna_spent() as optuna_cpu:
            v = run(X, y, fast_space(args.trials_fast), pruner=None if pruner == "none" else pruner,
                    **kw)
        n = len(v["result"].trials)
        out[pruner] = {"rate": n / v["seconds"], "cpu": v["cpu"] / n * 1000,
                       "optuna": (optuna_cpu["ask"] + optuna_cpu["tell"]) / n * 1000,
                       "connections": peak[0], "load": v["load"], "trials": n}
    return out


def optuna_alone(args, rounds):
    """Optuna's own study.ask and study.tell on the same grid and server, with
    as many trials running at once as the sweep has workers, and nothing
    else: the CPU milliseconds a trial, the median of `rounds`."""
    import optuna

    verbosity = optuna.logging.get_verbosity()
    optuna.logging.set_verbosity(optuna.logging.WARNING)
    space = fast_space(args.trials_fast)
    choices = {"InitialLearnRate": optuna.distributions.CategoricalDistribution(
        space["InitialLearnRate"])}
    storage = optuna.storages.RDBStorage(postgres().url,
                                         engine_kwargs={"pool_size": 1, "max_overflow": 1})
    out = []
    try:
        for _ in range(rounds):
            study = optuna.create_study(storage=storage, study_name=f"alone-{uuid.uuid4().hex[:8]}",
                                        sampler=optuna.samplers.GridSampler(space, seed=1))
            study.stop = lambda: None  # the grid's end, as the sweep takes it
            start = time.thread_time()
            running = [study.ask(choices) for _ in range(args.workers[0])]
            for i in range(args.trials_fast):
                study.tell(running.pop(0), 0.5)
                if i + len(running) < args.trials_fast - 1:
                    running.append(study.ask(choices))
            out.append((time.thread_time() - start) / args.trials_fast * 1000)
    finally:
        optuna.logging.set_verbosity(verbosity)
    return statistics.median(out), out


def throughput(X, y, args):
    """--trials-fast very short trials on PostgreSQL: the trials a second, the
    driver's CPU milliseconds a trial (its process's, the calls run in the
    workers; the study's start and the pictures included), how much of it
    Optuna's ask and tell took, and the most connections the server held
    (sampled every 20 ms, the sampler's own left out)."""
    rows = []
    for r in range(args.rounds):
        args.round = r
        rows.append(throughput_run(X, y, args))
    alone, by_round = optuna_alone(args, args.rounds)
    print(f"\n### Throughput: {args.trials_fast} trials of 1 epoch, engine=\"processes\", "
          f"{args.workers[0]} workers, PostgreSQL (127.0.0.1), median of {args.rounds} rounds\n")
    print("| pruner | trials/s | driver CPU ms a trial | of it Optuna's ask and tell "
          "| most connections | trials | loads at start |")
    print("|---|---:|---:|---:|---:|---:|---|")
    for pruner in args.fast_pruners:
        rs = [r[pruner] for r in rows]
        at_start = "/".join(f"{r['load']:.1f}" for r in rs)
        print(f"| {pruner} | {statistics.median(r['rate'] for r in rs):.1f} | "
              f"{statistics.median(r['cpu'] for r in rs):.1f} | "
              f"{statistics.median(r['optuna'] for r in rs):.1f} | "
              f"{max(r['connections'] for r in rs)} | {rs[0]['trials']} | {at_start} |")
    print(f"\nOptuna's study.ask and study.tell alone on the same grid and server, "
          f"{args.workers[0]} trials running at once: {alone:.1f} ms of CPU a trial (by round "
          f"{'/'.join(f'{x:.1f}' for x in by_round)}).")


def files_space(n):
    return {"InitialLearnRate": [float(f"{r:.4g}") for r in np.geomspace(1e-3, 1e-2, n)]}


# The network of the files measurement: TINY's 4 filters of 3x3 on the 8x8
# digits give 144 features, and one hidden layer of `width` units made
# model.pt about 8 * 146 bytes a unit (measured: 1.86 MB at 1796).
FILES_BYTES_PER_UNIT = 8 * (144 + 2)


def files_width(megabytes):
    return max(1, round(megabytes * 2**20 / FILES_BYTES_PER_UNIT))


def trial_bytes(result):
    """The median over the trials of the bytes in each one's folder."""
    sizes = []
    for t in result.trials:
        folder = os.path.join(result.outdir, f"trial-{t['number']}")
        sizes.append(sum(os.path.getsize(os.path.join(root, f))
                         for root, _, files in os.walk(folder) for f in files))
    return statistics.median(sizes)


def files(X, y, args):
    """A trial's files sent back by Dask against the same trials written in
    place by the processes engine: one worker each, --files-trials trials a
    run, the network's hidden width set so that model.pt holds about each of
    --file-sizes MB (0: no hidden layer, a few KB). Per trial, the seconds
    beyond the call; the cost of sending the files back is Dask's figure less
    its figure at 0 MB, less the same for processes (the saving of the
    network, its digest and the rest of the trial are the same on both)."""
    engines = ["dask", "processes"]
    variants = [(e, mb) for mb in args.file_sizes for e in engines]
    runs = {v: [] for v in variants}
    # The fork server, started by the first processes sweep of the process.
    run(X, y, files_space(1), "processes", 1, keep_workers=0, **TINY, options=options(1))
    for r in range(args.rounds):
        for engine, mb in rotated(variants, r):
            kw = dict(TINY, options=options(1, every=1), threads_per_trial=1,
                      keep_models="all", fcLayer=[files_width(mb)] if mb else [])
            if engine == "processes":
                kw["keep_workers"] = 0
            v = run(X, y, files_space(args.files_trials), engine, 1, inspect=trial_bytes, **kw)
            v["bytes"] = v["inspected"]
            v["not complete"] = not_complete([v])
            runs[engine, mb].append(v)

    def per_trial(v):
        return beyond(v) / len(v["result"].trials)

    base = {e: [per_trial(v) for v in runs[e, args.file_sizes[0]]] for e in engines}
    print(f"\n### A trial's files sent back: Dask LocalCluster (1 worker, 127.0.0.1) against "
          f"engine=\"processes\" (1 worker, files written in place), {args.files_trials} trials "
          f"of 1 epoch a run, median of {args.rounds} rounds, against the {args.file_sizes[0]} MB "
          f"row\n")
    print("| model.pt, MB asked | a trial's files, MB | Dask: beyond the call, s a trial "
          "| processes: beyond the call, s a trial | sending back, s a trial | call s "
          "| not complete | load at start |")
    print("|---:|---:|---:|---:|---:|---:|---:|---|")
    for mb in args.file_sizes:
        dask, proc = runs["dask", mb], runs["processes", mb]
        sent = [(per_trial(d) - bd) - (per_trial(p) - bp)
                for d, p, bd, bp in zip(dask, proc, base["dask"], base["processes"])]
        calls = statistics.median(v["trials"] / len(v["result"].trials) for v in dask + proc)
        print(f"| {mb} | {med(dask, 'bytes') / 2**20:.2f} | "
              f"{statistics.median(per_trial(v) for v in dask):.3f} | "
              f"{statistics.median(per_trial(v) for v in proc):.3f} | "
              f"{statistics.median(sent):.3f} ({'/'.join(f'{x:.3f}' for x in sent)}) | "
              f"{calls:.2f} | {sum(v['not complete'] for v in dask + proc)} | "
              f"{loads(dask)} / {loads(proc)} |", flush=True)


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


def lone_call(X, y, overrides, seed, epochs):
    """One configuration as a plain FunRegCNNs call at one torch thread, its
    report thrown away: what a trial of the warm measurement stands for."""
    import torch

    params = dict(overrides)
    opts = dict(options(epochs), Verbose=False)
    fc = params.pop("fcLayer")
    opts.update(params)
    before = torch.get_num_threads()
    torch.set_num_threads(1)
    try:
        with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
            out = qmCNNreg.FunRegCNNs(X, y, DIVIDE, LAYERS["cLayer"], LAYERS["poolingLayer"], fc,
                                      opts, {"seed": seed, "diagram": "off"})
    finally:
        torch.set_num_threads(before)
    return out[3]["val_losses"]


def started():
    """A pool process's warm-up: its imports are done (the module came with
    this script), and it waits so that every process of the pool gets one."""
    time.sleep(0.5)
    return os.getpid()


def pool_run(X, y, space, workers, epochs, warm):
    """The grid's configurations as lone calls on a spawn pool of `workers`
    processes, in the grid's order (seed 1 + i, as a sweep's trial i). Cold:
    the pool's start is in the seconds; warm: it is not."""
    import itertools
    import multiprocessing
    from concurrent.futures import ProcessPoolExecutor

    quiet()
    at_start = load()
    names = list(space)
    configs = [dict(zip(names, c)) for c in itertools.product(*space.values())]
    start = time.perf_counter()
    pool = ProcessPoolExecutor(workers, mp_context=multiprocessing.get_context("spawn"))
    try:
        if warm:
            for f in [pool.submit(started) for _ in range(workers)]:
                f.result()
            start = time.perf_counter()
        futures = [pool.submit(lone_call, X, y, c, 1 + i, epochs) for i, c in enumerate(configs)]
        for f in futures:
            f.result()
        seconds = time.perf_counter() - start
    finally:
        pool.shutdown(wait=True)
    return {"seconds": seconds, "load": at_start}


def sweep_pair(X, y, space, workers, epochs):
    """A first sweep (cold) and a second (warm, on the workers the first kept)
    in this process; the second ends its workers."""
    kw = dict(LAYERS, options=options(epochs), threads_per_trial=1)
    first = run(X, y, space, "processes", workers, keep_workers=300, **kw)
    second = run(X, y, space, "processes", workers, keep_workers=0, wait=False, **kw)
    return first, second


def warm(X, y, args):
    space = grid_space(args.warm_configs)
    variants = ["pool cold", "pool warm", "sweeps"]
    print(f"\n### First and second sweep against a pool of lone calls: {args.warm_configs} "
          f"configurations, {args.epochs} epochs, 1 thread a trial, median of {args.rounds} "
          f"rounds\n")
    print("| workers | pool cold s | sweep 1st s | ratio 1st / cold | pool warm s | sweep 2nd s "
          "| ratio 2nd / warm | 2nd sweep's first call at s | load at start: pool cold / sweep "
          "1st / pool warm / sweep 2nd |")
    print("|---:|---:|---:|---:|---:|---:|---:|---:|---|")
    for workers in args.workers:
        runs = {k: [] for k in ("pool cold", "pool warm", "sweep 1st", "sweep 2nd")}
        for r in range(args.rounds):
            for v in rotated(variants, r):
                if v == "sweeps":
                    first, second = sweep_pair(X, y, space, workers, args.epochs)
                    runs["sweep 1st"].append(first)
                    runs["sweep 2nd"].append(second)
                else:
                    runs[v].append(pool_run(X, y, space, workers, args.epochs, v == "pool warm"))
        cold = statistics.median(s["seconds"] / p["seconds"]
                                 for s, p in zip(runs["sweep 1st"], runs["pool cold"]))
        hot = statistics.median(s["seconds"] / p["seconds"]
                                for s, p in zip(runs["sweep 2nd"], runs["pool warm"]))
        print(f"| {workers} | {med(runs['pool cold'], 'seconds'):.2f} | "
              f"{med(runs['sweep 1st'], 'seconds'):.2f} | {cold:.3f} | "
              f"{med(runs['pool warm'], 'seconds'):.2f} | {med(runs['sweep 2nd'], 'seconds'):.2f} | "
              f"{hot:.3f} | {med(runs['sweep 2nd'], 'first'):.2f} | "
              + " / ".join(loads(runs[k]) for k in ("pool cold", "sweep 1st", "pool warm",
                                                    "sweep 2nd")) + " |", flush=True)
    if set(args.warm_engines) - {"processes"}:
        print("\n| engine | workers | 1st sweep s | 1st sweep's first call at s | 2nd sweep s "
              "| 2nd sweep's first call at s | load at start |")
        print("|---|---:|---:|---:|---:|---:|---|")
        for engine in args.warm_engines:
            if engine == "processes":
                continue
            workers = args.workers[0]
            for r in range(args.rounds):
                both = twice_on(X, y, space, engine, workers, args.epochs)
                print(f"| {engine} | {workers} | {both[0]['seconds']:.2f} | "
                      f"{both[0]['first']:.2f} | {both[1]['seconds']:.2f} | "
                      f"{both[1]['first']:.2f} | {loads(both)} |", flush=True)


def twice_on(X, y, space, engine, workers, epochs):
    """Two sweeps on one Dask LocalCluster or one Ray, started before them."""
    kw = dict(LAYERS, options=options(epochs), threads_per_trial=1)
    quiet()
    with contextlib.ExitStack() as stack:
        if engine == "dask":
            import dask
            from distributed import Client, LocalCluster

            stack.enter_context(dask.config.set(DASK_MALLOC))
            cluster = stack.enter_context(LocalCluster(
                n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                dashboard_address=None))
            on = stack.enter_context(Client(cluster))
        else:
            os.environ["RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER"] = "0"
            import ray

            ray.init(address="local", num_cpus=os.cpu_count(), include_dashboard=False,
                     log_to_driver=False)
            stack.callback(ray.shutdown)
            on = "ray"
        return [run(X, y, space, on, workers, wait=False, **kw) for _ in range(2)]


# ---------------------------------------------------------------- against another build


def child_round(args):
    """--child: one round of --measure overhead, throughput or warm with the
    qmCNNreg this process imports, its figures as JSON on the last line."""
    X, y = digits()
    run(X, y, {"InitialLearnRate": [1e-3]}, **TINY, options=options(1, every=1))
    if args.child == "overhead":
        out = {k: {f: v[f] for f in ("seconds", "trials", "load")}
               for k, v in overhead_round(X, y, args, args.round).items()}
    elif args.child == "throughput":
        out = throughput_run(X, y, args)
    else:
        space = grid_space(args.warm_configs)
        out = {}
        for workers in args.workers:
            first, second = sweep_pair(X, y, space, workers, args.epochs)
            out[str(workers)] = {"first": first["seconds"], "second": second["seconds"],
                                 "second starts": second["first"], "load": first["load"]}
    print(json.dumps(out), flush=True)


def child(args, build, r):
    """One round in a fresh process; `build` a folder of another qmCNNreg, or None."""
    cmd = [sys.executable, os.path.abspath(__file__), "--child", args.measure, "--round", str(r),
           "--trials", str(args.trials), "--epochs", str(args.epochs),
           "--warm-configs", str(args.warm_configs), "--quiet-limit", str(args.quiet_limit),
           "--trials-fast", str(args.trials_fast), "--storage", *args.storage,
           "--fast-pruners", *args.fast_pruners,
           "--workers", *map(str, args.workers)]
    return child_json(cmd, build)


def side_by_side(label, this, other):
    ratios = [a / b for a, b in zip(this, other)]
    print(f"| {label} | {statistics.median(this):.3f} | {statistics.median(other):.3f} | "
          f"{statistics.median(ratios):.3f}x | {'/'.join(f'{x:.3f}' for x in ratios)} |")


def against(args):
    """This build against args.against, a fresh process for each build and round."""
    builds = {"this": None, "other": os.path.abspath(args.against)}
    rounds = {b: [] for b in builds}
    for r in range(args.rounds):
        for b in rotated(list(builds), r):
            rounds[b].append(child(args, builds[b], r))
    where = subprocess.run([sys.executable, "-c", "import qmCNNreg; print(qmCNNreg.__file__)"],
                           capture_output=True, text=True, check=True).stdout.strip()
    print(f"\n### {args.measure}: this build ({os.path.dirname(where)}) against "
          f"{builds['other']}, {args.rounds} rounds, each build in turn\n")
    print("| figure | this | other | ratio this / other, median | by round |")
    print("|---|---:|---:|---:|---|")
    if args.measure == "overhead":
        sizes = overhead_sizes(args)
        for storage in args.storage:
            per = {b: {n: [dict(x[f"{storage}:{n}"]) for x in rounds[b]] for n in sizes}
                   for b in builds}
            for n in sizes:
                side_by_side(f"{STORAGES[storage]}, {n} trials, beyond the calls, ms a trial",
                             *[[beyond(v) / n * 1000 for v in per[b][n]] for b in builds])
                side_by_side(f"{STORAGES[storage]}, {n} trials, sweep s",
                             *[[v["seconds"] for v in per[b][n]] for b in builds])
            side_by_side(f"{STORAGES[storage]}, one more trial, ms beyond its call",
                         *[[s * 1000 for s in slopes_of(per[b], sizes)[0]] for b in builds])
    elif args.measure == "throughput":
        for pruner in args.fast_pruners:
            for key, label in (("rate", "trials/s"), ("cpu", "driver CPU ms a trial"),
                               ("optuna", "of it Optuna's ask and tell, ms"),
                               ("connections", "most connections")):
                side_by_side(f"pruner {pruner}, {label}",
                             *[[x[pruner][key] for x in rounds[b]] for b in builds])
    else:
        for workers in args.workers:
            for key in ("first", "second", "second starts"):
                side_by_side(f"{workers} workers, {key if key != 'second starts' else 'second sweep first call at'} s",
                             *[[x[str(workers)][key] for x in rounds[b]] for b in builds])
    print("\nloads at start, this / other: "
          + "; ".join("/".join(f"{next(iter(x.values()))['load']:.2f}" for x in rounds[b])
                      for b in builds))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--measure",
                        choices=["speedup", "overhead", "throughput", "files", "pruning", "warm",
                                 "all"],
                        default="all")
    parser.add_argument("--storage", nargs="+", choices=list(STORAGES),
                        default=list(STORAGES),
                        help="the overhead's storages: the journal file, and a PostgreSQL "
                             "server of the bench's own on 127.0.0.1")
    parser.add_argument("--trials-fast", type=int, default=300,
                        help="trials of the throughput run")
    parser.add_argument("--fast-pruners", nargs="+", choices=["none", "median"],
                        default=["none", "median"],
                        help="the throughput run's pruners: with one, every worker connects to "
                             "the server too")
    parser.add_argument("--file-sizes", type=float, nargs="+", default=[0, 1, 10, 100],
                        help="the files measurement's sizes of model.pt, in MB; the first is "
                             "the baseline")
    parser.add_argument("--files-trials", type=int, default=8,
                        help="trials of each run of the files measurement")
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
    parser.add_argument("--warm-configs", type=int, default=48,
                        help="configurations of the warm measurement's grid")
    parser.add_argument("--warm-engines", nargs="+", choices=["processes", "dask", "ray"],
                        default=["processes"])
    parser.add_argument("--quiet-limit", type=float, default=90.0,
                        help="seconds to wait, before each run, for a quiet machine")
    parser.add_argument("--against", metavar="DIR",
                        help="another build of qmCNNreg (pip install --target DIR) to compare "
                             "with, for --measure overhead or warm")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--round", type=int, default=0, help=argparse.SUPPRESS)
    args = parser.parse_args()
    global QUIET_LIMIT
    QUIET_LIMIT = args.quiet_limit
    if args.child:
        child_round(args)
        return
    if args.against:
        if args.measure not in ("overhead", "throughput", "warm"):
            parser.error("--against compares --measure overhead, throughput or warm")
        against(args)
        return

    import torch

    X, y = digits()
    print(f"torch {torch.__version__}, {os.cpu_count()} CPUs, {len(X)} samples of 1x8x8")
    # The first call in a process pays for what the libraries load lazily.
    run(X, y, {"InitialLearnRate": [1e-3]}, **TINY, options=options(1, every=1))
    for name, measure in (("speedup", speedup), ("overhead", overhead),
                          ("throughput", throughput), ("files", files), ("pruning", pruning),
                          ("warm", warm)):
        if args.measure in (name, "all"):
            measure(X, y, args)


if __name__ == "__main__":
    main()
