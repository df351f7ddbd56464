"""The trained network after the call: predicting new samples, and saving and
loading the whole network, against the same work written as plain library calls.

    python bench/bench_after.py [--rounds 7] [--threads 4] [--samples 20000]

The network of bench_workflow.py is trained once on the 8x8 digits (5 epochs);
the new samples are the digit images repeated to --samples. Variants run in
turn within each round (each in every position across rounds), and a table
shows the median seconds and the median of each variant's ratio to the plain
version in the same round:

- predict: model.predict(X) against the plain sequence (scaler_x.transform of
  all of X, one float32 tensor, the network in batches of 128 under no_grad,
  the rows gathered, scaler_y.inverse_transform), checked equal bit for bit;
  and the exported program (model.export()) on all of X at once.
- save and load: torch.save(model) and torch.load, against saving the
  state_dict and loading it into a network of the same class made afresh.
"""

import argparse
import contextlib
import io
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from bench_workflow import BATCH, DIVIDE, SEED, TABLES, digits, quiet, setup  # noqa: E402


def plain_predict(model, X):
    import numpy as np
    import torch

    scaled = model.scaler_x.transform(X.reshape(len(X), -1)).reshape(X.shape)
    data = torch.tensor(scaled, dtype=torch.float32)
    rows = []
    model.eval()
    with torch.no_grad():
        for start in range(0, len(data), BATCH):
            rows.extend(model(data[start:start + BATCH]).numpy())
    return model.scaler_y.inverse_transform(np.array(rows).reshape(-1, 1)).flatten()


def whole_round_trip(model):
    import torch

    buffer = io.BytesIO()
    torch.save(model, buffer)
    buffer.seek(0)
    return torch.load(buffer)


def state_round_trip(model):
    import torch

    buffer = io.BytesIO()
    torch.save(model.state_dict(), buffer)
    buffer.seek(0)
    twin = type(model)(*TABLES.values())
    twin.load_state_dict(torch.load(buffer))
    return twin.eval()


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def rounds_of(variants, rounds):
    for fn in variants.values():  # warm-up
        fn()
    times = {name: [] for name in variants}
    names = list(variants)
    for r in range(rounds):
        for name in names[r % len(names):] + names[:r % len(names)]:
            times[name].append(timed(variants[name]))
    return times


def table(title, times, base):
    print(title)
    for name, values in times.items():
        ratios = [t / b for t, b in zip(values, times[base])]
        print(f"  {name:28s} {statistics.median(values) * 1000:9.2f} ms   "
              f"{statistics.median(ratios):6.3f}x")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--threads", type=int, default=4, help="torch threads (0: torch's default)")
    parser.add_argument("--samples", type=int, default=20000)
    args = parser.parse_args()
    setup(args.threads)
    import numpy as np
    import qmCNNreg
    import torch

    X, y = digits()
    with tempfile.TemporaryDirectory() as work, contextlib.chdir(work):
        model = quiet(lambda: qmCNNreg.FunRegCNNs(
            X, y, DIVIDE, *TABLES.values(), {"MaxEpochs": 5, "MiniBatchSize": BATCH},
            {"seed": SEED, "deviceSel": "cpu"}))[2]
    new = np.resize(X, (args.samples, *X.shape[1:]))
    assert np.array_equal(model.predict(new), plain_predict(model, new)), "not the same bits"
    program = model.export().module()
    samples = torch.from_numpy(new)

    print(f"torch {torch.__version__}, {torch.get_num_threads()} threads, median of "
          f"{args.rounds} rounds, {args.samples} new samples of 1x8x8")
    table("predicting new samples (ratio to plain):", rounds_of({
        "plain": lambda: plain_predict(model, new),
        "model.predict": lambda: model.predict(new),
        "exported program, one batch": lambda: program(samples),
    }, args.rounds), "plain")
    table("saving and loading (ratio to the state_dict round trip):", rounds_of({
        "state_dict into a new twin": lambda: state_round_trip(model),
        "torch.save(model), torch.load": lambda: whole_round_trip(model),
    }, args.rounds), "state_dict into a new twin")


if __name__ == "__main__":
    main()
