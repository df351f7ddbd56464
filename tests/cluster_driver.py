"""A sweep's driver on a machine of the cluster tests (tests/cluster.py).

    python cluster_driver.py '<json>'

runs one sweep of test_sweep's samples as the JSON says (engine: "processes",
"ray" or a Dask scheduler's address; the storage's URL, if any, in
QM_SWEEP_STORAGE), then checks on this machine what its user would: that the
best network loads and predicts, and that every completed trial is bit for bit
its lone call, from the files in this machine's outdir. Prints one JSON line:
the records, the checks, the outdir's files, or the sweep's error."""

import contextlib
import faulthandler
import io
import json
import os
import signal
import socket
import sys
import traceback

import test_sweep as t


def main(args):
    report = {"pid": os.getpid(), "host": socket.gethostname(), "error": None}
    engine = args.pop("engine")
    client = None
    if engine.startswith("tcp://"):
        from distributed import Client
        client = engine = Client(engine, timeout=30)
    options = dict(t.OPTIONS, **args.pop("options", {}))
    space = args.pop("space", {"fcLayer": [[], [8]],
                               "InitialLearnRate": [0.01, 0.005, 0.002, 0.001]})
    storage = os.environ.get("QM_SWEEP_STORAGE")
    print("started", flush=True)
    try:
        result = t.sweep(space, engine=engine, options=options, storage=storage,
                         progress=False, **args)
    except Exception as e:
        report["error"] = f"{type(e).__name__}: {e}"
        report["traceback"] = traceback.format_exc()[-4000:]
        return report
    finally:
        if client is not None:
            with contextlib.suppress(Exception):
                client.close()
    report["trials"] = [{k: r[k] for k in ("number", "state", "error", "params", "seed", "model")}
                        for r in result.trials]
    report["attrs"] = {str(s.number): dict(s.user_attrs) for s in result.study.trials}
    report["files"] = sorted(os.path.relpath(os.path.join(root, f), result.outdir)
                             for root, _, files in os.walk(result.outdir) for f in files)
    try:
        report["best_model"] = list(result.best_model.predict(t.X[:3]).shape)
    except Exception as e:
        report["best_model"] = f"{type(e).__name__}: {e}"
    try:
        with contextlib.redirect_stdout(io.StringIO()):  # the lone calls' reports
            t.assert_trials_are_lone_calls(result, threads=1, options=options)
        report["lone_calls"] = "same bits"
    except (Exception, AssertionError) as e:
        report["lone_calls"] = f"{type(e).__name__}: {e}"[:2000]
    return report


if __name__ == "__main__":
    # Every thread's stack on standard error at SIGUSR1: what a driver that
    # does not end is waiting for.
    faulthandler.register(signal.SIGUSR1, all_threads=True)
    print(json.dumps(main(json.loads(sys.argv[1]))), flush=True)
