"""Sweeps: every engine's trials against lone calls,
pruning, lost workers, a killed or interrupted driver, and the dashboard."""

import glob
import json
import multiprocessing
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.request

import numpy as np
import optuna
import pytest
import torch

import qmCNNreg
import services

RNG = np.random.default_rng(7)
X = RNG.random((60, 1, 6, 6))
Y = X.sum(axis=(1, 2, 3))
DIVIDE = [0.6, 0.2, 0.2]
FIXED = dict(cLayer=[[3, 3, 2, 1, 1]], poolingLayer=[["none"]])
OPTIONS = {"MaxEpochs": 3, "MiniBatchSize": 16, "ValidationFrequency": 1}
SPACE = {"fcLayer": [[], [8]], "InitialLearnRate": [0.01, 0.005]}


def sweep(space=SPACE, dataX=X, dataY=Y, **kw):
    args = dict(FIXED, options=OPTIONS, engine="serial", outdir="out", study_name="s")
    args.update(kw)
    return qmCNNreg.sweep(dataX, dataY, DIVIDE, space, **args)


TABLES = ("fcLayer", "cLayer", "poolingLayer")
SETTING_KEYS = ("seed", "minmax", "deviceSel", "figflag", "diagram")


def lone(record, threads, options=OPTIONS, fixed=FIXED, fcLayer=None, data=(X, Y)):
    """The trial's call made alone, at the trial's thread count: the space's
    tables as the tables, its setting keys in setting, the rest in options."""
    params = dict(record["params"])
    if "layers" in params:
        params["cLayer"], params["poolingLayer"] = params.pop("layers")
    opts = dict(options, Verbose=False)
    opts.update({k: v for k, v in params.items() if k not in TABLES + SETTING_KEYS})
    setting = {"seed": record["seed"], "diagram": "off"}
    setting.update({k: v for k, v in params.items() if k in SETTING_KEYS})
    before = torch.get_num_threads()
    torch.set_num_threads(threads)
    try:
        return qmCNNreg.FunRegCNNs(*data, DIVIDE, params.get("cLayer", fixed["cLayer"]),
                                   params.get("poolingLayer", fixed["poolingLayer"]),
                                   params.get("fcLayer", fcLayer), opts, setting)
    finally:
        torch.set_num_threads(before)


def assert_trials_are_lone_calls(result, threads, options=OPTIONS, fcLayer=None, data=(X, Y)):
    done = [t for t in result.trials if t["state"] == "COMPLETE"]
    assert done
    for t in done:
        foreData, foreDataTrain, model, info = lone(t, threads, options, fcLayer=fcLayer, data=data)
        saved = np.load(os.path.join(result.outdir, f"trial-{t['number']}", "predictions.npz"))
        assert t["train_losses"] == info["train_losses"]
        assert t["val_losses"] == info["val_losses"]
        assert np.array_equal(saved["foreData"], foreData)
        assert np.array_equal(saved["foreDataTrain"], foreDataTrain)
        if t["model"] is not None:
            kept = result.model(t["number"]).state_dict()
            for name, value in model.state_dict().items():
                assert torch.equal(kept[name], value), name


def test_serial_grid_records_models_and_pictures():
    table = np.array([[3, 3, 2, 1, 1]])
    space = {"layers": [(table, [["none"]]), ([[3, 3, 4, 1, 1]], [["none"]])],
             "fcLayer": [[], [8]]}
    options = dict(OPTIONS)
    result = sweep(space, cLayer=None, poolingLayer=None, options=options, keep_models=2)
    assert options == OPTIONS  # the caller's dict is left alone
    assert [t["number"] for t in result.trials] == [0, 1, 2, 3]
    assert {t["state"] for t in result.trials} == {"COMPLETE"}
    # The params as the caller wrote them, plain: the array and the tuple as lists.
    assert {json.dumps(t["params"], sort_keys=True) for t in result.trials} == {
        json.dumps({"layers": [c, [["none"]]], "fcLayer": f}, sort_keys=True)
        for c in ([[3, 3, 2, 1, 1]], [[3, 3, 4, 1, 1]]) for f in ([], [8])}
    assert [t["seed"] for t in result.trials] == [1, 2, 3, 4]
    assert all(t["threads"] == 1 and t["epochs"] == 3 for t in result.trials)
    best = min(result.trials, key=lambda t: t["best_val_loss"])
    assert result.best == best and best["best_val_loss"] == min(best["val_losses"])
    kept = [t["number"] for t in result.trials if t["model"]]
    assert len(kept) == 2 and best["number"] in kept
    lost = next(t["number"] for t in result.trials if not t["model"])
    with pytest.raises(ValueError, match="was not kept"):
        result.model(lost)
    prediction = result.best_model.predict(X[:5])
    assert prediction.shape == (5,)
    frame = result.dataframe()
    assert list(frame["params.fcLayer"]) == [t["params"]["fcLayer"] for t in result.trials]
    for picture in ("history.png", "importances.png"):
        assert os.path.getsize(os.path.join("out", picture)) > 0
    report = open("out/trial-0/report.txt", encoding="utf-8").read()
    assert "测试集评估指标" in report and "Epoch" not in report
    assert qmCNNreg.plt.get_fignums() == []
    assert_trials_are_lone_calls(result, threads=1)


@pytest.mark.parametrize("engine", ["serial", "processes"])
def test_samples_of_three_channels_and_two_targets_sweep_as_lone_calls(engine):
    X3 = RNG.random((60, 3, 6, 6))
    Y2 = np.stack([X3.sum(axis=(1, 2, 3)), X3[:, 0].mean(axis=(1, 2)) * 100], axis=1)
    result = sweep(dataX=X3, dataY=Y2, engine=engine, workers=2, keep_models="all")
    assert_trials_are_lone_calls(result, threads=1, data=(X3, Y2))
    assert result.best_model.predict(X3[:5]).shape == (5, 2)
    report = open(os.path.join(result.outdir, "trial-0", "report.txt"), encoding="utf-8").read()
    assert "测试集目标2评估指标" in report


def test_a_setting_key_in_the_space_reaches_the_calls_setting():
    # minmax off trains on the raw targets: the losses differ from a call with it on.
    result = sweep({"minmax": [True, False]}, fcLayer=[8], keep_models="all")
    on, off = result.trials
    assert [on["params"], off["params"]] == [{"minmax": True}, {"minmax": False}]
    assert on["train_losses"] != off["train_losses"]
    assert_trials_are_lone_calls(result, threads=1, fcLayer=[8])


@pytest.mark.parametrize("threads", [1, 4])
def test_serial_trials_are_lone_calls_at_their_thread_count(threads):
    before = torch.get_num_threads()
    result = sweep(threads_per_trial=threads, keep_models="all")
    assert torch.get_num_threads() == before
    assert_trials_are_lone_calls(result, threads)


def test_by_run_space_and_a_trial_that_raises():
    def space(trial):
        return {"fcLayer": [trial.suggest_int("width", 2, 8)],
                "InitialLearnRate": trial.suggest_float("lr", 1e-3, 1e-2, log=True)}

    calls = []

    def stop_at_second(info):
        calls.append(info["State"])
        if info["State"] == "done" and len([c for c in calls if c == "done"]) == 2:
            raise RuntimeError("the hook fails")
        return False

    result = sweep(space, sampler="tpe", n_trials=3,
                   options=dict(OPTIONS, OutputFcn=stop_at_second))
    states = [t["state"] for t in result.trials]
    assert states == ["COMPLETE", "FAIL", "COMPLETE"]
    assert result.trials[1]["error"].startswith("RuntimeError: the hook fails")
    assert isinstance(result.trials[0]["params"]["fcLayer"], list)


def test_median_pruner_stops_diverging_trials_at_an_epoch():
    rates = [1e-3, 3e-3, 1e-2, 3e-2, 5e-2, 2e2, 5e2, 1e3]
    options = dict(OPTIONS, MaxEpochs=6)
    result = sweep({"InitialLearnRate": rates}, options=options, fcLayer=[8], pruner="median")
    pruned = [t for t in result.trials if t["state"] == "PRUNED"]
    assert pruned
    for t in pruned:
        assert 1 <= t["epochs"] < 6 and len(t["val_losses"]) == t["epochs"] + 1
        assert result.study.trials[t["number"]].intermediate_values


def _kill_one_worker_when_a_trial_runs(outdir):
    while not glob.glob(os.path.join(outdir, "trial-*", "report.txt")):
        time.sleep(0.02)
    time.sleep(0.3)
    os.kill(multiprocessing.active_children()[0].pid, signal.SIGKILL)


def test_processes_survive_a_killed_worker_and_keep_the_bits(tmp_path):
    # Trials long enough to be killed in the middle of.
    options = dict(OPTIONS, MaxEpochs=300)
    killer = threading.Thread(target=_kill_one_worker_when_a_trial_runs, args=("out",))
    killer.start()
    result = sweep(engine="processes", workers=2, options=options, keep_models="all",
                   keep_workers=0)
    killer.join()
    by_params = {}
    for t in result.trials:
        by_params.setdefault(json.dumps(t["params"], sort_keys=True), []).append(t)
    assert len(by_params) == 4
    assert all(any(t["state"] == "COMPLETE" for t in ts) for ts in by_params.values())
    lost = [t for t in result.trials if t["state"] == "FAIL"]
    assert lost and all(t["error"].startswith("lost: ") for t in lost)
    assert "RUNNING" not in {t["state"] for t in result.trials}
    assert multiprocessing.active_children() == []
    # A retried trial keeps the seed of the one it replaces.
    retried = {t["seed"] for t in lost}
    assert retried <= {t["seed"] for t in result.trials if t["state"] == "COMPLETE"}
    assert_trials_are_lone_calls(result, threads=1, options=options)


DRIVER = """
import sys, numpy as np, qmCNNreg
sys.path.insert(0, {tests!r})
import test_sweep as t
if __name__ == "__main__":
    t.sweep(engine="processes", workers=2, options=dict(t.OPTIONS, MaxEpochs=40),
            space={{"InitialLearnRate": [0.01, 0.005, 0.002, 0.001]}}, fcLayer=[8])
"""


def _alive(pid):
    try:
        return open(f"/proc/{pid}/stat").read().split()[2] != "Z"
    except OSError:
        return False


def _descendants_of(pid):
    # The workers are the fork server's children.
    import psutil
    return [p.pid for p in psutil.Process(pid).children(recursive=True)]


@pytest.mark.parametrize("stop", [signal.SIGINT, signal.SIGKILL])
def test_a_stopped_driver_resumes_without_rerunning_completed_trials(tmp_path, stop):
    script = tmp_path / "driver.py"
    script.write_text(DRIVER.format(tests=os.path.dirname(__file__)))
    err = open(tmp_path / "stderr.txt", "w+")
    driver = subprocess.Popen([sys.executable, str(script)], stderr=err,
                              stdout=subprocess.DEVNULL)
    deadline = time.time() + 120
    while time.time() < deadline and not os.path.exists("out/trial-1/predictions.npz"):
        time.sleep(0.05)
    assert os.path.exists("out/trial-1/predictions.npz")
    workers = _descendants_of(driver.pid)
    assert len(workers) >= 2
    driver.send_signal(stop)
    driver.wait(timeout=60)
    if stop == signal.SIGINT:
        # One line says what was queued again and how to resume, then
        # KeyboardInterrupt, without the frames of the thread it landed in.
        err.seek(0)
        lines = err.read().strip().splitlines()
        assert lines[-1] == "KeyboardInterrupt"
        said = [line for line in lines if line.startswith("sweep 's' stopped")]
        assert len(said) == 1 and re.fullmatch(
            r"sweep 's' stopped(: trials? [\d, ]+ (was|were) queued again)?; call sweep again "
            r"with study_name='s' to resume", said[0]), lines
        assert not any("concurrent/futures" in line or "threading.py" in line for line in lines)
    # The workers (and the fork server) end with the driver that started
    # them, stopped or killed.
    for _ in range(200):
        if not any(_alive(w) for w in workers):
            break
        time.sleep(0.05)
    assert not any(_alive(w) for w in workers)
    done_before = {t.number: t.datetime_complete for t in
                   optuna.load_study(study_name="s", storage=optuna.storages.JournalStorage(
                       optuna.storages.journal.JournalFileBackend("out/journal.log"))).trials
                   if t.state == optuna.trial.TrialState.COMPLETE}
    result = sweep(engine="processes", workers=2, options=dict(OPTIONS, MaxEpochs=40),
                   space={"InitialLearnRate": [0.01, 0.005, 0.002, 0.001]}, fcLayer=[8])
    states = {t["number"]: t["state"] for t in result.trials}
    assert "RUNNING" not in states.values()
    complete = [t for t in result.trials if t["state"] == "COMPLETE"]
    assert sorted(t["params"]["InitialLearnRate"] for t in complete) == [0.001, 0.002, 0.005, 0.01]
    for number, finished in done_before.items():
        assert result.study.trials[number].datetime_complete == finished


WARM_DRIVER = """
import contextlib, io, json, multiprocessing, sys, threading, time
sys.path.insert(0, {tests!r})
import test_sweep as t
def children():
    return sorted(p.pid for p in multiprocessing.active_children())
if __name__ == "__main__":
    # The first sweep runs in a thread that ends before the second starts.
    first = {{}}
    thread = threading.Thread(target=lambda: first.update(cold=t.sweep(
        engine="processes", workers=2, keep_models="all", outdir="cold")))
    thread.start()
    thread.join()
    kept = children()
    warm = t.sweep(engine="processes", workers=2, keep_models="all", outdir="warm",
                   keep_workers={keep})
    print(json.dumps({{"kept": kept, "warm": children()}}), flush=True)
    with contextlib.redirect_stdout(io.StringIO()):  # the lone calls' reports
        for result in (first["cold"], warm):
            t.assert_trials_are_lone_calls(result, threads=1)
    print("same bits", flush=True)
    {then}
"""

ENDS = {"exit": (300, ""), "timeout": (1, "time.sleep(3); print(json.dumps(children()))"),
        "sigkill": (300, "time.sleep(600)")}


@pytest.mark.parametrize("end", list(ENDS))
def test_a_second_sweep_runs_warm_on_the_first_ones_workers_and_none_outlives_the_driver(
        tmp_path, end):
    keep, then = ENDS[end]
    script = tmp_path / "driver.py"
    script.write_text(WARM_DRIVER.format(tests=os.path.dirname(__file__), keep=keep, then=then))
    driver = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True)
    try:
        pids = json.loads(driver.stdout.readline())
        # Kept past the end of the thread that started them, and reused.
        assert len(pids["kept"]) == 2 and pids["warm"] == pids["kept"]
        assert driver.stdout.readline().strip() == "same bits"
        if end == "timeout":
            assert json.loads(driver.stdout.readline()) == []
        if end == "sigkill":
            assert all(_alive(p) for p in pids["kept"])
            driver.kill()
        started = time.time()
        driver.wait(timeout=60)
        if end == "exit":
            assert driver.returncode == 0
            # The idle workers end at once, not as torch winds down.
            assert time.time() - started < 10
        for _ in range(200):
            if not any(_alive(p) for p in pids["kept"]):
                break
            time.sleep(0.05)
        assert not any(_alive(p) for p in pids["kept"])
    finally:
        if driver.poll() is None:
            driver.kill()
            driver.wait()


def test_a_trial_left_before_its_params_were_stored_runs_again():
    # A driver killed inside study.ask: the grid sampler has given the trial
    # its point, and no parameter is stored yet.
    space = {"InitialLearnRate": [0.01, 0.005]}
    os.makedirs("out")
    storage = optuna.storages.JournalStorage(
        optuna.storages.journal.JournalFileBackend("out/journal.log"))
    optuna.create_study(study_name="s", storage=storage,
                        sampler=optuna.samplers.GridSampler(space, seed=1)).ask()
    result = sweep(space, fcLayer=[8])
    assert result.trials[0]["state"] == "FAIL" and result.trials[0]["error"].startswith("lost: ")
    complete = [t["params"]["InitialLearnRate"] for t in result.trials if t["state"] == "COMPLETE"]
    assert sorted(complete) == [0.005, 0.01]


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _wait_for(url, seconds=60):
    deadline = time.time() + seconds
    while True:
        try:
            return urllib.request.urlopen(url, timeout=5).read()
        except OSError:
            if time.time() > deadline:
                raise
            time.sleep(0.2)


def test_dashboard_reads_a_finished_sweep():
    result = sweep()
    port = _free_port()
    dashboard = subprocess.Popen(
        [os.path.join(os.path.dirname(sys.executable), "optuna-dashboard"), "--host", "127.0.0.1",
         "--port", str(port), os.path.abspath("out/journal.log")],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        studies = json.loads(_wait_for(f"http://127.0.0.1:{port}/api/studies"))["study_summaries"]
        assert [s["study_name"] for s in studies] == ["s"]
        detail = json.loads(_wait_for(
            f"http://127.0.0.1:{port}/api/studies/{studies[0]['study_id']}?after=0"))
        assert len(detail["trials"]) == len(result.trials) == 4
    finally:
        dashboard.terminate()
        dashboard.wait(timeout=30)


DASK_MALLOC_YAML = """\
distributed:
  nanny:
    pre-spawn-environ:
      MALLOC_MMAP_THRESHOLD_: 33554432
      MALLOC_TRIM_THRESHOLD_: 134217728
"""


@pytest.fixture(scope="module")
def dask_cluster(tmp_path_factory):
    """A scheduler and two single-threaded workers, started with Dask's own commands
    and docs/sweeps.md's configuration of the workers' malloc, on loopback only: the
    HTTP server that the scheduler and each worker start even with --no-dashboard
    (health and metrics) listens on all interfaces unless --dashboard-address
    names the host."""
    bin_dir = os.path.dirname(sys.executable)
    port = _free_port()
    where = tmp_path_factory.mktemp("dask")
    address = f"tcp://127.0.0.1:{port}"
    (where / "malloc.yaml").write_text(DASK_MALLOC_YAML)
    env = dict(os.environ, DASK_CONFIG=str(where))
    scheduler = subprocess.Popen(
        [os.path.join(bin_dir, "dask"), "scheduler", "--host", "127.0.0.1", "--port", str(port),
         "--no-dashboard", "--dashboard-address", "127.0.0.1:0"],
        cwd=where, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    workers = subprocess.Popen(
        [os.path.join(bin_dir, "dask"), "worker", address, "--nworkers", "2", "--nthreads", "1",
         "--host", "127.0.0.1", "--no-dashboard", "--dashboard-address", "127.0.0.1:0",
         "--local-directory", str(where)],
        cwd=where, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    from distributed import Client
    client = Client(address, timeout=60)
    client.wait_for_workers(2, timeout=120)
    yield client
    client.close()
    for p in (workers, scheduler):
        p.terminate()
        p.wait(timeout=60)


@pytest.fixture(scope="module")
def ray_cluster(tmp_path_factory):
    """A Ray head on loopback only, as `ray start --head` starts one, with room for
    two workers of four threads. It runs in the foreground (--block) in a folder
    of its own, so that its processes are this one's descendants and stop with
    it, and no other Ray of this machine is touched."""
    import tempfile

    ray_bin = os.path.join(os.path.dirname(sys.executable), "ray")
    port = _free_port()
    # Short: Ray's unix sockets live under it.
    where = tempfile.mkdtemp(prefix="qm-ray-")
    saved = {k: os.environ.get(k) for k in ("RAY_ADDRESS", *services.RAY_SINGLE_MACHINE)}
    os.environ.update(services.RAY_SINGLE_MACHINE)
    if "ray" in sys.modules:
        import ray
        ip = ray.util.get_node_ip_address()
        if ip != "127.0.0.1":
            pytest.fail(f"ray was imported before this fixture and resolves 127.0.0.1 to {ip}")
    head = subprocess.Popen(
        [ray_bin, "start", "--head", "--block", "--node-ip-address", "127.0.0.1", "--port",
         str(port), "--num-cpus", "8", "--include-dashboard", "false", "--disable-usage-stats",
         "--temp-dir", where], env=dict(os.environ, **services.RAY_SINGLE_MACHINE),
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.time() + 120
        while True:
            assert head.poll() is None, "ray start --head ended"
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                assert time.time() < deadline, "the Ray head did not start"
                time.sleep(0.1)
        os.environ["RAY_ADDRESS"] = f"127.0.0.1:{port}"
        yield head
    finally:
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v
        services.stop_tree(head)
        shutil.rmtree(where, ignore_errors=True)


@pytest.mark.parametrize("threads", [1, 4])
def test_processes_trials_are_lone_calls(threads):
    result = sweep(engine="processes", workers=2, threads_per_trial=threads, keep_models="all")
    assert_trials_are_lone_calls(result, threads)


@pytest.mark.parametrize("threads", [1, 4])
def test_dask_trials_are_lone_calls(dask_cluster, threads, recwarn):
    result = sweep(engine=dask_cluster, threads_per_trial=threads, keep_models="all")
    assert_trials_are_lone_calls(result, threads)
    assert not [w for w in recwarn if "MALLOC" in str(w.message)]


TRIAL = qmCNNreg._sweep_trial


def _a_worker_that_sends_a_file_out_of_its_folder(task, dataX, dataY):
    record = TRIAL(task, dataX, dataY)
    record["files"]["../../escaped.txt"] = b"not the trial's"
    return record


def test_a_dask_trials_files_come_back_and_none_lands_outside_its_folder(monkeypatch):
    from distributed import Client, LocalCluster

    with LocalCluster(n_workers=1, threads_per_worker=1, processes=False,
                      dashboard_address=None) as cluster, Client(cluster) as client:
        result = sweep({"fcLayer": [[]]}, engine=client, keep_models="all")
        assert_trials_are_lone_calls(result, threads=1)
        # The names come from another machine: one that leads out of the
        # trial's folder is refused, and nothing is written.
        monkeypatch.setattr(qmCNNreg, "_sweep_trial", _a_worker_that_sends_a_file_out_of_its_folder)
        with pytest.raises(ValueError, match=r"sent back a file named '\.\./\.\./escaped\.txt'"):
            sweep({"fcLayer": [[]]}, engine=client, outdir="again", study_name="again")
    assert not glob.glob("**/escaped.txt", recursive=True) and not os.path.exists("../escaped.txt")
    assert not os.path.exists("again/trial-0/report.txt")


def test_dask_workers_with_the_nannys_malloc_are_named():
    from distributed import Client, LocalCluster

    with LocalCluster(n_workers=1, threads_per_worker=1, host="127.0.0.1",
                      dashboard_address=None) as cluster, Client(cluster) as client:
        with pytest.warns(UserWarning, match="no MALLOC_MMAP_THRESHOLD_") as caught:
            result = sweep({"fcLayer": [[]]}, engine=client)
    assert [t["state"] for t in result.trials] == ["COMPLETE"]
    assert caught[0].filename == __file__


@pytest.mark.parametrize("threads", [1, 4])
def test_ray_trials_are_lone_calls(ray_cluster, threads):
    result = sweep(engine="ray", workers=2, threads_per_trial=threads, keep_models="all")
    assert_trials_are_lone_calls(result, threads)
    import ray
    assert not ray.is_initialized()  # the sweep's connection is closed again


def test_a_kept_worker_prunes_on_a_journal_made_anew_under_the_same_name():
    # The second sweep's worker is the first's: the study it loaded for
    # pruning must be the new journal's.
    kw = dict(engine="processes", workers=1, space={"InitialLearnRate": [0.01, 0.005]},
              fcLayer=[8], pruner="median")
    sweep(**kw)
    shutil.rmtree("out")
    result = sweep(**kw)
    assert [t["state"] for t in result.trials] == ["COMPLETE", "COMPLETE"], result.trials
    for t in result.trials:
        assert len(result.study.trials[t["number"]].intermediate_values) == t["epochs"]


def _note_the_working_directory(info):
    if info["State"] == "done":
        open("seen-here", "w").close()
    return False


def test_a_kept_worker_runs_in_the_drivers_working_directory():
    kw = dict(engine="processes", workers=1, space={"InitialLearnRate": [0.01]}, fcLayer=[8],
              options=dict(OPTIONS, OutputFcn=_note_the_working_directory))
    sweep(**kw)
    assert os.path.exists("seen-here")
    os.makedirs("later")
    os.chdir("later")
    sweep(**kw, outdir="../again")
    assert os.path.exists("seen-here")


def _first_call_at(result, wall):
    ended = {t.number: t.datetime_complete for t in result.study.trials}
    return min(ended[t["number"]].timestamp() - t["seconds"] for t in result.trials) - wall


def test_a_second_sweep_on_the_callers_ray_starts_at_once_on_its_pools(ray_cluster):
    import ray

    ray.init(address=os.environ["RAY_ADDRESS"], log_to_driver=False)
    try:
        firsts = []
        for outdir in ("cold", "warm"):
            wall = time.time()
            result = sweep(engine="ray", workers=2, keep_models="all", outdir=outdir)
            firsts.append(_first_call_at(result, wall))
            assert_trials_are_lone_calls(result, threads=1)
        # A pool's actor starts and imports the module in seconds; kept, it is ready.
        assert firsts[1] < 1.0 < firsts[0], firsts
        assert ray.is_initialized()  # the caller's connection stays
        # The pools went with that connection: a new one starts its own.
        ray.shutdown()
        ray.init(address=os.environ["RAY_ADDRESS"], log_to_driver=False)
        assert_trials_are_lone_calls(sweep(engine="ray", workers=2, outdir="again"), threads=1)
    finally:
        ray.shutdown()


def test_a_grid_gives_the_same_trials_at_any_worker_count():
    one = sweep(engine="processes", workers=1, outdir="one")
    three = sweep(engine="processes", workers=3, outdir="three")
    key = lambda r: sorted((t["number"], json.dumps(t["params"]), t["val_losses"]) for t in r.trials)
    assert key(one) == key(three)
