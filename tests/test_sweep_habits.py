"""Sweeps as Optuna's users drive them: callbacks, several objectives, a
study made elsewhere, a grid over a study that holds other trials, the words
of study.optimize; and the processes engine's workers: bounded, kept ones
that lost their folder or stopped answering, and the fork server."""

import glob
import json
import multiprocessing
import multiprocessing.connection
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
import warnings

import numpy as np
import optuna
import pytest

import qmCNNreg
from test_sweep import OPTIONS, SPACE, X, _alive, sweep

RATES = {"InitialLearnRate": [0.01, 0.005]}


def states(result):
    return [t["state"] for t in result.trials]


@pytest.mark.parametrize("kw, match", [
    (dict(n_jobs=2), r"no argument 'n_jobs': use workers="),
    (dict(catch=(ValueError,)), r"no argument 'catch': a trial's error is its FAIL record"),
    (dict(direction="maximize"), r"no argument 'direction': .*use objectives="),
    (dict(directions=["minimize"]), r"no argument 'directions': .*use objectives="),
    (dict(study=None), r"no argument 'study': use storage= and study_name="),
], ids=["n_jobs", "catch", "direction", "directions", "study"])
def test_study_optimize_words_are_refused_with_the_word_to_use(kw, match):
    with pytest.raises(TypeError, match=match):
        sweep(**kw)
    assert not os.path.exists("out")


@pytest.mark.parametrize("kw, match", [
    (dict(keep_workers=threading.TIMEOUT_MAX * 2), r"'keep_workers' must be .*TIMEOUT_MAX"),
    (dict(progress=np.array([1, 2])), r"'progress' must be True or False"),
    (dict(objectives="loss"), r"'objectives' must be one of 'val_loss', 'parameters'"),
    (dict(objectives=()), r"'objectives' must be"),
    (dict(objectives=("val_loss", "val_loss")), r"'objectives' must be .*each once"),
    (dict(objectives=("val_loss", "seconds"), pruner="median"),
     r"'pruner' must be None with several objectives"),
    (dict(callbacks=print), r"'callbacks' must be None or a list of callables"),
    (dict(callbacks=[1]), r"'callbacks' must be None or a list of callables"),
], ids=["keep-past-timeout-max", "progress-array", "objective-name", "no-objective",
        "objective-twice", "pruner-with-several", "callbacks-not-list", "callback-not-callable"])
def test_refused_before_the_study_and_the_workers_exist(kw, match):
    before = multiprocessing.active_children()
    with pytest.raises(ValueError, match=match):
        sweep(engine="processes", **kw)
    assert not os.path.exists("out")
    assert multiprocessing.active_children() == before


@pytest.mark.parametrize("directions, said", [
    (["maximize"], r"has the directions \(maximize\), and the sweep minimises \(val_loss\)"),
    (["minimize", "minimize"], r"\(minimize, minimize\), and the sweep minimises \(val_loss\)"),
])
def test_a_study_of_other_directions_is_refused_before_any_trial(tmp_path, directions, said):
    url = f"sqlite:///{tmp_path / 'study.db'}"
    optuna.create_study(storage=url, study_name="s", directions=directions)
    with pytest.raises(ValueError, match=said):
        sweep(storage=url)
    assert optuna.load_study(study_name="s", storage=url).trials == []


def test_a_grid_runs_exactly_its_points_not_yet_run_whatever_else_the_study_holds():
    assert len(sweep().trials) == 4
    sizes = {"MiniBatchSize": [8, 16, 32]}
    result = sweep(sizes, fcLayer=[8])
    assert sorted(t["params"]["MiniBatchSize"] for t in result.trials[4:]) == [8, 16, 32]
    assert states(result) == ["COMPLETE"] * 7
    # Done: nothing runs again.
    assert len(sweep(sizes, fcLayer=[8]).trials) == 7


def test_a_configuration_queued_on_the_study_adds_no_trial_of_its_own():
    space = {"fcLayer": [[], [8]]}
    first = sweep(space, fcLayer=None, sampler="random", n_trials=1)
    first.study.enqueue_trial({"fcLayer": [8]})
    again = sweep(space, fcLayer=None, sampler="random", n_trials=2)
    assert states(again) == ["COMPLETE", "COMPLETE"]
    assert again.trials[1]["params"] == {"fcLayer": [8]}


def test_callbacks_are_called_in_the_driver_after_each_trial_is_told():
    seen = []

    def note(study, trial):
        assert isinstance(trial, optuna.trial.FrozenTrial)
        seen.append((trial.number, trial.state.name, study.study_name, os.getpid(),
                     threading.current_thread() is threading.main_thread()))

    result = sweep(engine="processes", workers=2, callbacks=[note])
    assert sorted(s[0] for s in seen) == [0, 1, 2, 3]
    assert {s[1:] for s in seen} == {("COMPLETE", "s", os.getpid(), True)}
    assert states(result) == ["COMPLETE"] * 4


def test_study_stop_in_a_callback_ends_the_sweep_cleanly():
    result = sweep(callbacks=[lambda study, trial: study.stop()])
    assert states(result) == ["COMPLETE"]
    # Resumed, the grid runs on where it stopped.
    assert states(sweep()) == ["COMPLETE"] * 4


def test_optunas_max_trials_callback_ends_the_sweep():
    done = optuna.study.MaxTrialsCallback(2, states=(optuna.trial.TrialState.COMPLETE,))
    result = sweep(sampler="random", n_trials=10, callbacks=[done])
    assert states(result) == ["COMPLETE", "COMPLETE"]
    assert result.study.trials[-1].state.name == "COMPLETE"


def test_several_objectives_make_a_multi_objective_study_and_its_pareto_front():
    result = sweep(objectives=("val_loss", "parameters"), keep_models="best")
    study = result.study
    assert [d.name for d in study.directions] == ["MINIMIZE", "MINIMIZE"]
    for t, frozen in zip(result.trials, study.trials):
        assert frozen.values == [t["best_val_loss"], t["parameters"]]
    # The parameter counts are those of the networks the trials trained.
    front = {t.number for t in study.best_trials}
    assert {t["number"] for t in result.best_trials} == front and result.best is None
    for n in front:
        network = result.model(n)
        assert sum(p.numel() for p in network.parameters()) == result.trials[n]["parameters"]
    with pytest.raises(ValueError, match=r"best_trials.*model\(n\)"):
        result.best_model
    assert "Pareto front" in repr(result)
    assert os.path.exists(os.path.join(result.outdir, "pareto.png"))
    optuna.visualization.matplotlib.plot_pareto_front(study)
    pytest.importorskip("plotly")
    optuna.visualization.plot_pareto_front(study)


def test_one_other_objective_is_the_best_trials_measure():
    result = sweep(objectives="seconds")
    fastest = min((t for t in result.trials), key=lambda t: t["seconds"])
    assert result.best["number"] == fastest["number"]
    assert [t["number"] for t in result.best_trials] == [fastest["number"]]
    assert [s.value for s in result.study.trials] == [t["seconds"] for t in result.trials]
    # Its network is the one kept, whatever its validation loss.
    assert result.best_model is not None
    assert [t["number"] for t in result.trials if t["model"]] == [fastest["number"]]


def test_a_one_parameter_sweep_draws_its_pictures_without_a_warning(capfd):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = sweep(RATES, fcLayer=[8])
    assert [str(w.message) for w in caught] == []
    assert "legend" not in capfd.readouterr().err
    for picture in ("history.png", "importances.png"):
        assert os.path.getsize(os.path.join(result.outdir, picture)) > 0
    assert not [f for f in os.listdir(result.outdir) if f.startswith(".")]


def _children():
    return multiprocessing.active_children()


def test_workers_are_capped_by_the_trials_the_sweep_can_run():
    seen = []
    started = time.time()
    result = sweep(RATES, fcLayer=[8], engine="processes", workers=10**6, keep_workers=0,
                   callbacks=[lambda study, trial: seen.append(len(_children()))])
    assert states(result) == ["COMPLETE", "COMPLETE"]
    assert max(seen) <= 2 and time.time() - started < 60


def test_a_kept_worker_whose_working_directory_was_removed_runs_the_next_sweep():
    os.makedirs("W")
    os.chdir("W")
    kw = dict(engine="processes", workers=1, keep_workers=300)
    assert states(sweep(RATES, fcLayer=[8], outdir=os.path.abspath("../first"), **kw)) == [
        "COMPLETE"] * 2
    os.chdir("..")
    shutil.rmtree("W")
    result = sweep(RATES, fcLayer=[8], outdir=os.path.abspath("second"), study_name="t", **kw)
    assert states(result) == ["COMPLETE", "COMPLETE"]


def test_a_kept_worker_that_does_not_answer_is_ended_and_replaced():
    kw = dict(engine="processes", workers=1, keep_workers=300)
    sweep(RATES, fcLayer=[8], outdir="first", **kw)
    kept = [p.pid for p in _children()]
    assert kept
    for pid in kept:
        os.kill(pid, signal.SIGSTOP)
    started = time.time()
    result = sweep(RATES, fcLayer=[8], outdir="second", study_name="t", timeout=60, **kw)
    assert states(result) == ["COMPLETE", "COMPLETE"]
    assert time.time() - started < 60
    for _ in range(100):
        if not any(_alive(p) for p in kept):
            break
        time.sleep(0.05)
    assert not any(_alive(p) for p in kept)
    assert all(p.pid not in kept for p in _children())


def _stop_the_worker(pause):
    while not glob.glob("out/trial-*/report.txt"):
        time.sleep(0.02)
    time.sleep(0.3)
    pid = _children()[0].pid
    os.kill(pid, signal.SIGSTOP)
    if pause:
        time.sleep(pause)
        os.kill(pid, signal.SIGCONT)
    return pid


@pytest.mark.parametrize("pause, epochs", [(None, 300), (4, 4000)],
                         ids=["stopped", "paused-in-a-long-trial"])
def test_a_worker_stopped_in_its_trial_is_ended_and_the_trial_runs_again(pause, epochs):
    stopped = []
    stopper = threading.Thread(target=lambda: stopped.append(_stop_the_worker(pause)))
    stopper.start()
    started = time.time()
    # No retries: the trial runs again all the same, not charged.
    result = sweep(RATES, fcLayer=[8], engine="processes", workers=1, keep_workers=0,
                   retries=0, options=dict(OPTIONS, MaxEpochs=epochs))
    stopper.join()
    _grid_complete_once(result, [{"InitialLearnRate": r} for r in RATES["InitialLearnRate"]])
    lost = [t for t in result.trials if t["state"] != "COMPLETE"]
    if pause is None:
        assert [t["error"] for t in lost] == [
            "lost: its worker process was stopped for 10 s (SIGSTOP) and was ended"]
        assert time.time() - started < 60
        assert _gone(stopped)
    else:
        # Stopped for less than the bound, in a trial that ran for longer.
        assert lost == []
        assert max(t["seconds"] for t in result.trials) > 10


def _fork_server():
    """The fork server of this process: a child that runs multiprocessing's."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = open(f"/proc/{entry}/stat").read()
            command = open(f"/proc/{entry}/cmdline", "rb").read()
        except OSError:
            continue
        parent = int(stat.rsplit(")", 1)[1].split()[1])
        if (parent == os.getpid() and b"from multiprocessing.forkserver import" in command
                and _alive(int(entry))):
            return int(entry)
    return None


def test_a_fork_server_started_again_starts_as_the_first_did():
    sweep(RATES, fcLayer=[8], engine="processes", workers=1, keep_workers=0, outdir="first")
    server = _fork_server()
    assert server is not None
    os.kill(server, signal.SIGKILL)
    for _ in range(100):
        if not _alive(server):
            break
        time.sleep(0.05)
    result = sweep(RATES, fcLayer=[8], engine="processes", workers=1, keep_workers=0,
                   outdir="second", study_name="t")
    assert states(result) == ["COMPLETE", "COMPLETE"]
    again = _fork_server()
    assert again not in (None, server)
    environ = open(f"/proc/{again}/environ", "rb").read().split(b"\0")
    assert b"OPENBLAS_NUM_THREADS=1" in environ


def _listeners():
    """The listeners' sockets in this process's folder of multiprocessing."""
    folder = multiprocessing.util.get_temp_dir()
    return sorted(f for f in os.listdir(folder) if f.startswith("listener-"))


def _listener_of(pid):
    """The listener's socket in this process's folder of multiprocessing that
    process `pid` holds (its fork server's, for a fork server), or None."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    folder = multiprocessing.util.get_temp_dir()
    with open("/proc/net/unix") as table:
        for line in table.readlines()[1:]:
            fields = line.split()
            if len(fields) == 8 and fields[6] in inodes and os.path.dirname(fields[7]) == folder:
                return os.path.basename(fields[7])
    return None


def _gone(pids, seconds=10):
    for _ in range(int(seconds / 0.05)):
        if not any(_alive(p) for p in pids):
            return True
        time.sleep(0.05)
    return False


def _grid_complete_once(result, points):
    """Each point COMPLETE once; any other trial is a loss that ran again."""
    complete = [json.dumps(t["params"], sort_keys=True) for t in result.trials
                if t["state"] == "COMPLETE"]
    assert sorted(complete) == sorted(json.dumps(p, sort_keys=True) for p in points)
    others = [t for t in result.trials if t["state"] != "COMPLETE"]
    assert all(t["state"] == "FAIL" and t["error"].startswith("lost: ") for t in others), others


def _stop_the_server_and_kill_a_worker(seen):
    while not glob.glob("second/trial-*/report.txt"):
        time.sleep(0.02)
    time.sleep(0.3)
    seen["server"] = _fork_server()
    seen["workers"] = [p.pid for p in _children()]
    os.kill(seen["server"], signal.SIGSTOP)
    # The driver needs a new worker.
    os.kill(seen["workers"][0], signal.SIGKILL)


@pytest.mark.parametrize("when", ["between-sweeps", "in-a-sweep"])
def test_a_stopped_fork_server_is_ended_and_started_again_as_the_first(when):
    kw = dict(engine="processes", workers=2, keep_workers=0)
    sweep(RATES, fcLayer=[8], outdir="first", **kw)
    seen = {"server": _fork_server(), "workers": []}
    assert seen["server"] is not None
    listener = _listener_of(seen["server"])
    assert listener in _listeners()
    # A live listener of this process's beside the server's.
    own = multiprocessing.connection.Listener(family="AF_UNIX")
    assert os.path.basename(own.address) in _listeners()
    stopper = threading.Thread(target=_stop_the_server_and_kill_a_worker, args=(seen,))
    if when == "between-sweeps":
        os.kill(seen["server"], signal.SIGSTOP)
    else:
        stopper.start()
    started = time.time()
    result = sweep(SPACE, outdir="second", study_name="t",
                   options=dict(OPTIONS, MaxEpochs=300), **kw)
    took = time.time() - started
    if when == "in-a-sweep":
        stopper.join()
    _grid_complete_once(result, [{"fcLayer": f, "InitialLearnRate": r}
                                 for f in SPACE["fcLayer"] for r in SPACE["InitialLearnRate"]])
    # Ended after 10 s without an answer or a run, with the workers it forked.
    assert took < 90
    assert _gone([seen["server"]] + seen["workers"])
    again = _fork_server()
    assert again not in (None, seen["server"])
    environ = open(f"/proc/{again}/environ", "rb").read().split(b"\0")
    assert b"OPENBLAS_NUM_THREADS=1" in environ
    # The ended server's socket went with it; the live ones stay.
    assert listener not in _listeners()
    assert {os.path.basename(own.address), _listener_of(again)} <= set(_listeners())
    own.close()


KILLED_DRIVER = """
import json, multiprocessing, os, sys, time
sys.path.insert(0, {tests!r})
import test_sweep as t
if __name__ == "__main__":
    t.sweep(t.SPACE, engine="processes", workers=1, keep_workers=300)
    helpers = []
    for entry in os.listdir("/proc"):
        try:
            if entry.isdigit() and int(open(f"/proc/{{entry}}/stat").read().rsplit(")", 1)[1]
                                       .split()[1]) == os.getpid():
                helpers.append(int(entry))
        except OSError:
            pass
    kept = [p.pid for p in multiprocessing.active_children()]
    folder = multiprocessing.util.get_temp_dir()
    print(json.dumps({{"kept": kept, "helpers": helpers, "folder": folder}}), flush=True)
    time.sleep(600)
"""


def test_nothing_outlives_a_killed_driver_whose_kept_worker_is_stopped(tmp_path):
    script = tmp_path / "driver.py"
    script.write_text(KILLED_DRIVER.format(tests=os.path.dirname(__file__)))
    driver = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True)
    try:
        pids = json.loads(driver.stdout.readline())
        # The kept worker, the fork server and the resource tracker.
        assert pids["kept"] and len(pids["helpers"]) >= 2
        for pid in pids["kept"]:
            os.kill(pid, signal.SIGSTOP)
    finally:
        driver.kill()
        driver.wait(timeout=60)
    every = pids["kept"] + pids["helpers"]
    # The fork server winds its torch down first: seconds.
    for _ in range(1200):
        if not any(_alive(p) for p in every):
            break
        time.sleep(0.05)
    assert [p for p in every if _alive(p)] == []


@pytest.mark.parametrize("another", [False, True], ids=["alone", "another-file-there"])
def test_a_killed_drivers_multiprocessing_folder_goes_with_its_fork_server(tmp_path, another):
    script = tmp_path / "driver.py"
    script.write_text(KILLED_DRIVER.format(tests=os.path.dirname(__file__)))
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    driver = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True,
                              env=dict(os.environ, TMPDIR=str(temporary)))
    try:
        pids = json.loads(driver.stdout.readline())
        folder = pids["folder"]
        assert os.path.dirname(folder) == str(temporary)
        assert [f for f in os.listdir(folder) if f.startswith("listener-")]
        if another:
            # Not the fork server's: it stays, and so does the folder.
            open(os.path.join(folder, "another"), "w").close()
    finally:
        driver.kill()
        driver.wait(timeout=60)
    assert _gone(pids["kept"] + pids["helpers"], seconds=60)
    if another:
        assert os.listdir(folder) == ["another"]
    else:
        assert os.listdir(temporary) == []


def test_a_sweep_over_an_earlier_ones_files_replaces_them_whole():
    kw = dict(engine="processes", workers=1, keep_models="all")
    sweep(RATES, fcLayer=[8], **kw)
    files = ["samples.npy", "targets.npy", "history.png", "importances.png",
             "trial-0/report.txt", "trial-0/predictions.npz", "trial-0/model.pt"]
    before = {}
    for name in files:
        os.link(os.path.join("out", name), name.replace("/", "-") + ".old")
        before[name] = open(os.path.join("out", name), "rb").read()
    # Another study in the same outdir: its trial 0 writes over the first's.
    result = sweep(RATES, fcLayer=[16], study_name="t", **kw)
    assert states(result) == ["COMPLETE", "COMPLETE"]
    for name in files:
        # Written beside and put in its place: the old file is untouched.
        assert open(name.replace("/", "-") + ".old", "rb").read() == before[name], name
        assert not os.path.samefile(os.path.join("out", name), name.replace("/", "-") + ".old")
    assert not [f for d in ("out", "out/trial-0") for f in os.listdir(d) if f.startswith(".")]
