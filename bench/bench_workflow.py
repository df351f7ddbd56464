"""FunRegCNNs against the same workflow written as plain library calls, on the
8x8 digit images (30 epochs, batch 128, validation every 5 epochs, figures off).

    python bench/bench_workflow.py [--rounds 5] [--threads 1 4] [--epochs 30] [--no-memory]
                                   [--against DIR] [--data digits|digits3|photos]
    python bench/bench_workflow.py --channels-last [--rounds 5] [--threads 1 4] [--cl-data digits]
                                   [--later-only]

--data runs tables 1 to 3 (and 5) on samples of several channels and targets
instead: digits3, the digits in three channels (the image, mirrored, and
transposed) with two targets (the digit and the image's ink), as much work per
channel as the digits; photos, the 3710 12x12 colour patches of scikit-learn's
two photos, each with its centre cut out, and the centre's mean red, green and
blue (the README's example), about seven times the digits' training work.

Four tables. Every variant runs once per round, in turn, so that drift of a
shared machine touches all alike; a table shows the median seconds and the
median over the rounds of each variant's ratio to the baseline of its round:

1. A script's single call: each variant in a fresh process, its imports not
   timed (the first call in a process pays for whatever the libraries load
   lazily on first use).
2. A later call in the same process, after one warm-up call of each variant;
   "bars shown" draws the progress bars, as on a terminal.
3. The training, validation and prediction stages of that call against a
   compute floor: the same network stepped by torch.optim.Adam over batches
   sliced beforehand, with no loader, no validation and no report.
4. Peak memory (maximum resident set size) of one call on 8,000 samples of
   1x32x32, each variant in a fresh process: the network diagram as drawn,
   torchview's draw_graph replaced by a stub, and the diagram drawn from a
   forward pass over the whole sample set (torchview's input_size).

With --against DIR (another build of qmCNNreg, installed by
`pip install --no-deps --target DIR <checkout>`), a fifth table compares this
build with that one, round by round in turn: a single call in a fresh process
and a later call, each with and without the diagram, as the ratio of this
build's seconds to the other's; then what a later call without the diagram
does in each build, which no machine's noise changes: the torch operators it
dispatches and the Python functions it calls (each counted once per call, at
one thread), and where the two builds differ.

With --channels-last, only the compute-bound table: 8,000 synthetic samples
of 1x32x32 (blobs on noise; the target is their mass), 10 epochs, the same
network (its first Linear takes 8192 features), diagram off. At each thread
count, a single call in a fresh process and a later call in one process (after
a warm-up call of each), every variant in every round, in turn: the plain
sequence, the plain sequence in channels-last (tests/reference.py with
channels_last=True), FunRegCNNs with setting channelsLast "off" and with "on".
It gives the median seconds, the medians of the ratios within a round ("on"
over "off", and each over its plain sequence), the test R^2 of each, and
whether the later "on" calls (same seed) gave the same bits every round; and,
in the later calls' rounds, the compute floor (table 3's training arithmetic
alone) in channels-last over the default layout: what the layout itself gives.
--cl-data digits runs the same table on the digits (--epochs, 30 by default).

"plain" is tests/reference.py, the sequence the fidelity tests compare with;
it stops after the predictions, so the ratios are taken against FunRegCNNs
with draw_graph stubbed out ("no diagram"); the whole call is shown beside.
torch's thread count is set per process, for the plain sequence as for the module.
"""

import argparse
import contextlib
import io
import json
import os
import resource
import statistics
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))

from builds import child_json  # noqa: E402 - beside this script

TABLES = dict(
    cLayer=[[3, 3, 16, 1, 1], [3, 3, 32, 1, 1]],
    poolingLayer=[["maxPooling2dLayer", 2, 2, 2, 0], ["none", 0, 0, 0, 0]],
    fcLayer=[64],
)
DIVIDE = [0.7, 0.15, 0.15]
SEED = 42
BATCH = 128


# ---------------------------------------------------------------- inside one process


def setup(threads):
    import numpy as np
    import torch

    if threads:
        torch.set_num_threads(threads)
    np.seterr(divide="ignore", invalid="ignore")  # the digit 0 makes MAPE infinite


def digits():
    from sklearn.datasets import load_digits

    d = load_digits()
    return d.images.reshape(-1, 1, 8, 8), d.target.astype(float)


def digits3():
    import numpy as np

    X, y = digits()
    images = X[:, 0]
    X = np.stack([images, images[:, :, ::-1], images.transpose(0, 2, 1)], axis=1)
    return X, np.stack([y, images.sum(axis=(1, 2))], axis=1)


def photos(size=12):
    import numpy as np
    from sklearn.datasets import load_sample_images

    patches = np.concatenate([
        photo[i:i + size, j:j + size][None]
        for photo in load_sample_images().images
        for i in range(0, photo.shape[0] - size + 1, size)
        for j in range(0, photo.shape[1] - size + 1, size)
    ]).transpose(0, 3, 1, 2) / 255
    centre = (slice(None), slice(None), slice(4, 8), slice(4, 8))
    y = patches[centre].mean(axis=(2, 3))
    X = patches.copy()
    X[centre] = 0
    order = np.random.default_rng(0).permutation(len(X))
    return X[order], y[order]


def samples(data):
    return {"digits": digits, "digits3": digits3, "photos": photos}[data]()


def options(epochs):
    return {"MaxEpochs": epochs, "ValidationFrequency": 5, "MiniBatchSize": BATCH}


def quiet(fn):
    import qmCNNreg

    with contextlib.redirect_stdout(io.StringIO()):
        result = fn()
    qmCNNreg.plt.close("all")  # the diagram's figure stays open on Agg
    return result


@contextlib.contextmanager
def replaced(owner, name, value):
    real = getattr(owner, name)
    setattr(owner, name, value)
    try:
        yield real
    finally:
        setattr(owner, name, real)


class Terminal(io.TextIOBase):
    """Standard error as tqdm sees a terminal: bars are drawn, and thrown away."""

    def isatty(self):
        return True

    def write(self, text):
        return len(text)


def module_call(X, y, epochs, diagram=True, bars=False):
    import functools

    import qmCNNreg

    def call():
        return qmCNNreg.FunRegCNNs(X, y, DIVIDE, *TABLES.values(), options(epochs),
                                   {"seed": SEED, "deviceSel": "cpu"})

    with contextlib.ExitStack() as stack:
        if not diagram:
            stack.enter_context(replaced(qmCNNreg, "draw_graph", lambda *a, **k: None))
        if bars:
            shown = functools.partial(qmCNNreg.tqdm, file=Terminal())
            stack.enter_context(replaced(qmCNNreg, "tqdm", shown))
        return quiet(call)


def plain_call(X, y, epochs):
    from reference import reference

    return quiet(lambda: reference(X, y, DIVIDE, *TABLES.values(), options(epochs), seed=SEED))


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def stage_seconds(X, y, epochs):
    """Seconds from the loss's creation (right after the model's) to the first
    metric: optimiser set-up, training, validation and predictions."""
    import qmCNNreg

    marks = {}
    real_nn, real_mae = qmCNNreg.nn, qmCNNreg.mean_absolute_error

    class Nn:
        def __getattr__(self, name):
            return getattr(real_nn, name)

        def MSELoss(self):  # noqa: N802 - the library's name
            marks.setdefault("start", time.perf_counter())
            return real_nn.MSELoss()

    def mae(*args):
        marks.setdefault("end", time.perf_counter())
        return real_mae(*args)

    with replaced(qmCNNreg, "nn", Nn()), replaced(qmCNNreg, "mean_absolute_error", mae):
        module_call(X, y, epochs, diagram=False)
    return marks["end"] - marks["start"]


def floor_seconds(X, y, epochs, channels_last=False):
    """The compute floor: the stages' training arithmetic and nothing else
    (with `channels_last`, the plain sequence's channels-last layout)."""
    import numpy as np
    import torch
    from reference import PlainCNN, train_epoch
    from sklearn.preprocessing import MinMaxScaler

    Xs = MinMaxScaler().fit_transform(X.reshape(len(X), -1)).reshape(X.shape)
    ys = MinMaxScaler().fit_transform(y.reshape(len(y), -1))
    Xs, ys = torch.tensor(Xs, dtype=torch.float32), torch.tensor(ys, dtype=torch.float32)
    n = int(len(X) * DIVIDE[0])
    rng = np.random.default_rng(0)
    epochs_of_batches = []
    for _ in range(epochs):
        order = torch.from_numpy(rng.permutation(n))
        epochs_of_batches.append(
            [(Xs[order[i:i + BATCH]], ys[order[i:i + BATCH]]) for i in range(0, n, BATCH)])
    torch.manual_seed(SEED)
    model = PlainCNN(Xs.shape[1:], *TABLES.values(), targets=ys.shape[1],
                     channels_last=channels_last)
    criterion = torch.nn.MSELoss()
    optimizer = torch.optim.Adam(model.parameters(), lr=0.005)
    scheduler = torch.optim.lr_scheduler.StepLR(optimizer, step_size=10, gamma=0.95)

    start = time.perf_counter()
    model.train()
    for batches in epochs_of_batches:
        train_epoch(model, criterion, optimizer, batches)
        scheduler.step()
    return time.perf_counter() - start


def child_single(args):
    setup(args.threads)
    import qmCNNreg  # noqa: F401 - imported before the clock starts, as a script does
    from reference import reference  # noqa: F401

    X, y = samples(args.data)
    if args.variant == "plain":
        seconds = timed(lambda: plain_call(X, y, args.epochs))
    else:
        seconds = timed(lambda: module_call(X, y, args.epochs, diagram=args.variant == "module"))
    print(json.dumps({"seconds": seconds}))


def child_later(args):
    setup(args.threads)
    import torch

    X, y = samples(args.data)
    variants = {
        "module": lambda: timed(lambda: module_call(X, y, args.epochs)),
        "module, no diagram": lambda: timed(lambda: module_call(X, y, args.epochs, diagram=False)),
    }
    if args.variant != "module only":
        variants.update(later_variants(X, y, args))
    for fn in variants.values():  # warm-up
        fn()
    times = {name: [] for name in variants}
    names = list(variants)
    for r in range(args.rounds):
        for name in names[r % len(names):] + names[:r % len(names)]:  # each in every position
            times[name].append(variants[name]())
    print(json.dumps({"threads": torch.get_num_threads(), "times": times}))


def child_count(args):
    """What one later call without the diagram does: torch operators dispatched
    and Python functions called, by name, at one thread."""
    import collections

    from torch.profiler import ProfilerActivity, profile

    setup(1)
    X, y = samples(args.data)
    module_call(X, y, args.epochs, diagram=False)  # warm-up
    calls = collections.Counter()

    def count(frame, event, arg):
        if event in ("call", "c_call"):
            where = frame.f_code.co_filename.split("site-packages" + os.sep)[-1].split(os.sep)[0]
            calls[f"{where}: {event}"] += 1

    with profile(activities=[ProfilerActivity.CPU]) as prof:
        sys.setprofile(count)
        try:
            module_call(X, y, args.epochs, diagram=False)
        finally:
            sys.setprofile(None)
    ops = {e.key: e.count for e in prof.key_averages()}
    print(json.dumps({"operators": ops, "python calls": dict(calls)}))


def later_variants(X, y, args):
    return {
        "module, no diagram, bars": lambda: timed(
            lambda: module_call(X, y, args.epochs, diagram=False, bars=True)),
        "plain": lambda: timed(lambda: plain_call(X, y, args.epochs)),
        "stages": lambda: stage_seconds(X, y, args.epochs),
        "floor": lambda: floor_seconds(X, y, args.epochs),
    }


def child_memory(args):
    setup(args.threads)
    import numpy as np
    import qmCNNreg
    import torch

    rng = np.random.default_rng(0)
    X = rng.random((args.samples, 1, 32, 32))
    y = rng.random(args.samples) * 10 + 1
    real = qmCNNreg.draw_graph
    if args.variant == "stub":
        qmCNNreg.draw_graph = lambda *a, **k: None
    elif args.variant == "full-size":
        def full_size(model, **kwargs):
            kwargs.pop("input_data"), kwargs.pop("device")
            return real(model, input_size=torch.Size(X.shape), **kwargs)
        qmCNNreg.draw_graph = full_size
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    quiet(lambda: qmCNNreg.FunRegCNNs(X, y, DIVIDE, *TABLES.values(), {"MaxEpochs": 1},
                                      {"seed": SEED, "deviceSel": "cpu"}))
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"before_mb": before / 1024, "peak_mb": after / 1024}))


# ---------------------------------------------------------------- channels-last, compute-bound

CL_EPOCHS = 10
CL_VARIANTS = ("plain", "plain, channels last", "off", "on")


def compute_bound(n=8000, size=32):
    """n samples of 1 x size x size: three Gaussian blobs of random place, width
    and height on noise; the target is the blobs' mass (height * width^2)."""
    import numpy as np

    rng = np.random.default_rng(0)
    r = np.arange(size, dtype=float)
    X = np.zeros((n, 1, size, size))
    y = np.zeros(n)
    for _ in range(3):
        cy, cx = rng.uniform(4, size - 4, (2, n))
        width = rng.uniform(1.5, 4, n)
        height = rng.uniform(0, 1, n)
        rows = (r[None, :, None] - cy[:, None, None]) ** 2
        cols = (r[None, None, :] - cx[:, None, None]) ** 2
        X[:, 0] += height[:, None, None] * np.exp(-(rows + cols) / (2 * width[:, None, None] ** 2))
        y += height * width ** 2
    X += rng.normal(0, 0.05, X.shape)
    return X, y


def cl_samples(args):
    return compute_bound() if args.cl_data == "compute" else digits()


def cl_epochs(args):
    return CL_EPOCHS if args.cl_data == "compute" else args.epochs


def cl_call(variant, X, y, epochs):
    """One call of a variant: its test predictions and their R^2."""
    from sklearn.metrics import r2_score

    opts = options(epochs)
    if variant.startswith("plain"):
        from reference import reference

        fore = quiet(lambda: reference(X, y, DIVIDE, *TABLES.values(), opts, seed=SEED,
                                       channels_last=variant != "plain")).foreData
    else:
        import qmCNNreg

        setting = {"seed": SEED, "deviceSel": "cpu", "diagram": "off", "channelsLast": variant}
        fore = quiet(lambda: qmCNNreg.FunRegCNNs(X, y, DIVIDE, *TABLES.values(), dict(opts),
                                                 setting))[0]
    return fore, r2_score(y[-len(fore):], fore)


def child_cl_single(args):
    setup(args.threads)
    import qmCNNreg  # noqa: F401 - imported before the clock starts, as a script does
    from reference import reference  # noqa: F401

    X, y = cl_samples(args)
    start = time.perf_counter()
    _, r2 = cl_call(args.variant, X, y, cl_epochs(args))
    print(json.dumps({"seconds": time.perf_counter() - start, "r2": r2}))


def child_cl_later(args):
    setup(args.threads)
    X, y = cl_samples(args)
    r2, bits = {}, {}
    for v in CL_VARIANTS:  # warm-up
        fore, r2[v] = cl_call(v, X, y, cl_epochs(args))
        bits[v] = fore.tobytes()
    times = {v: [] for v in CL_VARIANTS}
    same = {v: True for v in CL_VARIANTS}
    names = list(CL_VARIANTS)
    # The layout's own gain: the training arithmetic alone, in each layout.
    floors = {False: [], True: []}
    for r in range(args.rounds):
        for v in names[r % len(names):] + names[:r % len(names)]:
            start = time.perf_counter()
            fore, _ = cl_call(v, X, y, cl_epochs(args))
            times[v].append(time.perf_counter() - start)
            same[v] = same[v] and fore.tobytes() == bits[v]
        for layout in (r % 2 == 0, r % 2 == 1):
            floors[layout].append(floor_seconds(X, y, cl_epochs(args), channels_last=layout))
    floor = statistics.median([c / d for c, d in zip(floors[True], floors[False])])
    print(json.dumps({"times": times, "r2": r2, "same_bits": same, "floor": floor}))


def cl_table(title, times, r2):
    def ratio(a, b):
        return statistics.median([x / z for x, z in zip(times[a], times[b])])

    print(title)
    print(f"  {'plain':24s} {statistics.median(times['plain']):7.3f} s            "
          f"R^2 {r2['plain']:.4f}")
    print(f"  {'plain, channels last':24s} {statistics.median(times['plain, channels last']):7.3f}"
          f" s  {ratio('plain, channels last', 'plain'):6.3f}x plain   "
          f"R^2 {r2['plain, channels last']:.4f}")
    print(f"  {'FunRegCNNs, off':24s} {statistics.median(times['off']):7.3f} s  "
          f"{ratio('off', 'plain'):6.3f}x plain   R^2 {r2['off']:.4f}")
    print(f"  {'FunRegCNNs, on':24s} {statistics.median(times['on']):7.3f} s  "
          f"{ratio('on', 'plain, channels last'):6.3f}x plain channels last, "
          f"{ratio('on', 'plain'):6.3f}x plain   R^2 {r2['on']:.4f}")
    print(f"  on / off {ratio('on', 'off'):6.3f}x")


def channels_last_tables(args):
    import torch

    what = ("compute-bound: 8000 samples of 1x32x32" if args.cl_data == "compute"
            else "the 8x8 digits")
    print(f"torch {torch.__version__}, {os.cpu_count()} CPUs, median of {args.rounds} rounds, "
          f"{what}, {cl_epochs(args)} epochs; load average at the start {os.getloadavg()}")
    for threads in args.threads:
        label = threads or f"default ({torch.get_num_threads()})"
        print(f"\n== torch threads: {label}")
        single = {v: [] for v in CL_VARIANTS}
        r2 = {}
        for r in range(0 if args.later_only else args.rounds):
            names = list(CL_VARIANTS)
            for v in names[r % len(names):] + names[:r % len(names)]:
                out = child("cl-single", threads, args.epochs, variant=v, cl_data=args.cl_data)
                single[v].append(out["seconds"])
                r2[v] = out["r2"]
        if not args.later_only:
            cl_table("single call, fresh process:", single, r2)
        later = child("later-cl", threads, args.epochs, rounds=args.rounds, cl_data=args.cl_data)
        cl_table("later call, same process:", later["times"], later["r2"])
        print(f"  same bits in every round: {later['same_bits']}")
        print(f"  the training arithmetic alone (the compute floor): channels last "
              f"{later['floor']:6.3f}x the default layout")
        print(f"  load average now {os.getloadavg()}")


# ---------------------------------------------------------------- the driver


def child(mode, threads, epochs, rounds=1, variant="", samples=0, build=None, data="digits",
          cl_data="compute"):
    """A child process; `build` is a folder with another build of qmCNNreg to import."""
    cmd = [sys.executable, __file__, "--child", mode, "--threads", str(threads),
           "--epochs", str(epochs), "--rounds", str(rounds), "--variant", variant,
           "--samples", str(samples), "--data", data, "--cl-data", cl_data]
    return child_json(cmd, build)


def table(title, times, base, names):
    """Median seconds of each variant, and the median over the rounds of its ratio
    to `base` within the same round."""
    print(title)
    for key, label in names:
        ratios = [t / b for t, b in zip(times[key], times[base])]
        print(f"  {label:24s} {statistics.median(times[key]):7.3f} s   "
              f"{statistics.median(ratios):6.3f}x")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--epochs", type=int, default=30)
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 4],
                        help="torch thread counts to run at (0: torch's default)")
    parser.add_argument("--no-memory", action="store_true", help="skip the memory table")
    parser.add_argument("--samples", type=int, default=8000, help="samples of the memory table")
    parser.add_argument("--against", metavar="DIR",
                        help="another build of qmCNNreg (pip install --target DIR) to compare with")
    parser.add_argument("--data", choices=("digits", "digits3", "photos"), default="digits",
                        help="samples: the digits (1 channel, 1 target), the digits in three "
                             "channels (3, 2) or photo patches (3, 3)")
    parser.add_argument("--channels-last", action="store_true",
                        help="only the table of setting channelsLast")
    parser.add_argument("--later-only", action="store_true",
                        help="with --channels-last: the later calls only")
    parser.add_argument("--cl-data", choices=("compute", "digits"), default="compute",
                        help="its samples: compute-bound (8000 of 1x32x32) or the digits")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--variant", default="", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        args.threads = args.threads[0]
        {"single": child_single, "later": child_later, "memory": child_memory,
         "count": child_count,
         "cl-single": child_cl_single, "later-cl": child_cl_later}[args.child](args)
        return
    if args.channels_last:
        channels_last_tables(args)
        return

    import torch

    print(f"torch {torch.__version__}, {os.cpu_count()} CPUs, median of {args.rounds} rounds, "
          f"{args.epochs} epochs, {args.data}")
    for threads in args.threads:
        label = threads or f"default ({torch.get_num_threads()})"
        print(f"\n== torch threads: {label}")

        single = {v: [] for v in ("module", "no-diagram", "plain")}
        for _ in range(args.rounds):
            for variant in single:
                single[variant].append(
                    child("single", threads, args.epochs, variant=variant, data=args.data)["seconds"])
        table("single call, fresh process (ratio to plain):", single, "plain",
              [("plain", "plain"), ("no-diagram", "FunRegCNNs, no diagram"), ("module", "FunRegCNNs")])

        later = child("later", threads, args.epochs, rounds=args.rounds, data=args.data)["times"]
        table("later call, same process (ratio to plain):", later, "plain",
              [("plain", "plain"), ("module, no diagram", "FunRegCNNs, no diagram"),
               ("module, no diagram, bars", "no diagram, bars shown"), ("module", "FunRegCNNs")])
        table("training, validation and prediction stages (ratio to the compute floor):", later,
              "floor", [("floor", "compute floor"), ("stages", "FunRegCNNs stages")])

        if args.against:
            against(args, threads)

    if not args.no_memory:
        print(f"\n== peak memory, {args.samples} samples of 1x32x32, one epoch (fresh process each)")
        rows = {}
        for variant, name in (("diagram", "diagram as drawn"), ("stub", "draw_graph stubbed"),
                              ("full-size", "full-size forward")):
            rows[name] = child("memory", args.threads[0], 1, variant=variant, samples=args.samples)
        base = rows["draw_graph stubbed"]["peak_mb"]
        for name, r in rows.items():
            print(f"  {name:22s} {r['peak_mb']:8.0f} MB   {r['peak_mb'] / base:6.3f}x"
                  f"   (after imports {r['before_mb']:.0f} MB)")


def against(args, threads):
    """This build against args.against, a round of each in turn."""
    import qmCNNreg

    builds = {"this": None, "other": os.path.abspath(args.against)}
    single = {(b, v): [] for b in builds for v in ("module", "no-diagram")}
    later = {(b, v): [] for b in builds for v in ("module", "module, no diagram")}
    for r in range(args.rounds):
        order = list(builds) if r % 2 == 0 else list(reversed(builds))
        for b in order:
            for v in ("module", "no-diagram"):
                single[b, v].append(child("single", threads, args.epochs, variant=v,
                                          build=builds[b], data=args.data)["seconds"])
            times = child("later", threads, args.epochs, variant="module only",
                          build=builds[b], data=args.data)["times"]
            for v in ("module", "module, no diagram"):
                later[b, v].append(times[v][0])
    print(f"this build ({os.path.dirname(qmCNNreg.__file__)}) against {builds['other']} "
          "(ratio of this build's seconds to the other's):")
    for title, times, variants in (("single call, fresh process", single, ("no-diagram", "module")),
                                   ("later call, same process", later,
                                    ("module, no diagram", "module"))):
        for v in variants:
            ratios = [a / b for a, b in zip(times["this", v], times["other", v])]
            print(f"  {title + ', ' + v:48s} {statistics.median(times['this', v]):7.3f} s "
                  f"against {statistics.median(times['other', v]):7.3f} s   "
                  f"{statistics.median(ratios):6.3f}x")
    counts = {b: child("count", 1, args.epochs, build=builds[b], data=args.data) for b in builds}
    for kind, c in counts["this"].items():
        other = counts["other"][kind]
        differ = sorted(k for k in set(c) | set(other) if c.get(k, 0) != other.get(k, 0))
        print(f"  a later call's {kind}: {sum(c.values())} against {sum(other.values())}"
              + "".join(f"\n    {k}: {c.get(k, 0)} against {other.get(k, 0)}" for k in differ[:20]))


if __name__ == "__main__":
    main()
