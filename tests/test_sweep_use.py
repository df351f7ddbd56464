"""Sweeps as their users drive them: their own samplers, queued configurations,
a script without its main guard, Ctrl-C, the progress bar, kept networks
and what a shared storage may hold."""

import os
import pathlib
import re
import subprocess
import sys

import optuna
import pytest
import torch

from test_sweep import OPTIONS, X, assert_trials_are_lone_calls, sweep

TESTS = os.path.dirname(os.path.abspath(__file__))
SRC = pathlib.Path(TESTS).parent / "src" / "sweep"


def journal_states(outdir="out", name="s"):
    storage = optuna.storages.JournalStorage(
        optuna.storages.journal.JournalFileBackend(os.path.join(outdir, "journal.log")))
    return [t.state.name for t in optuna.load_study(study_name=name, storage=storage).trials]


def test_a_callers_grid_sampler_that_runs_out_ends_the_sweep():
    rates = {"InitialLearnRate": [0.01, 0.005]}
    result = sweep(rates, fcLayer=[8], sampler=optuna.samplers.GridSampler(rates, seed=3),
                   n_trials=5)
    assert sorted(t["params"]["InitialLearnRate"] for t in result.trials) == [0.005, 0.01]
    assert {t["state"] for t in result.trials} == {"COMPLETE"}
    # The study's own stop is Optuna's again afterwards.
    assert "stop" not in vars(result.study)
    assert journal_states() == ["COMPLETE", "COMPLETE"]


def test_queued_configurations_run_first_and_once():
    first = {"fcLayer": [8], "InitialLearnRate": 0.005}
    result = sweep(enqueue=[first], keep_models="all")
    assert result.trials[0]["params"] == first
    # The grid still runs each of its four combinations.
    assert len(result.trials) == 5 and {t["state"] for t in result.trials} == {"COMPLETE"}
    assert_trials_are_lone_calls(result, threads=1)
    # Resumed with the same queue: nothing runs again.
    again = sweep(enqueue=[first])
    assert len(again.trials) == 5 and set(journal_states()) == {"COMPLETE"}


def test_a_configuration_queued_on_the_study_in_the_records_form_runs():
    result = sweep({"fcLayer": [[], [8]]}, fcLayer=None, sampler="random", n_trials=1)
    result.study.enqueue_trial({"fcLayer": [8]})
    again = sweep({"fcLayer": [[], [8]]}, fcLayer=None, sampler="random", n_trials=2)
    ran = [t for t in again.trials if t["state"] == "COMPLETE"]
    assert len(ran) == 2 and ran[-1]["params"] == {"fcLayer": [8]}
    assert "RUNNING" not in journal_states() and "WAITING" not in journal_states()


RATES = {"InitialLearnRate": optuna.distributions.FloatDistribution(1e-4, 1e-1)}


@pytest.mark.parametrize("kw, message", [
    (dict(enqueue=[{"fcLayer": [99]}]), r"enqueue\[0\] sets 'fcLayer' to \[99\], which is none of"),
    (dict(enqueue=[{"width": 3}]), r"enqueue\[0\] sets 'width', which is not a name of space"),
    (dict(enqueue=[{"fcLayer": [8]}]), r"enqueue\[0\].*on the grid a queued configuration sets"),
    (dict(enqueue=[{"fcLayer": [8], "InitialLearnRate": 0.01}, 3]), r"enqueue\[1\] must be a dict"),
    (dict(enqueue={"fcLayer": [8]}), r"'enqueue' must be None or a list of dicts"),
    (dict(space=RATES, sampler="random", n_trials=1, fcLayer=[],
          enqueue=[{"InitialLearnRate": -1.0}]), r"enqueue\[0\].*gives a call that FunRegCNNs"),
])
def test_bad_queued_configurations_are_refused_before_any_study(kw, message):
    with pytest.raises((ValueError, TypeError), match=message):
        sweep(**kw)
    assert not os.path.exists("out/journal.log")


def test_a_queued_trial_optuna_cannot_take_is_refused_naming_enqueue():
    result = sweep({"fcLayer": [[], [8]]}, fcLayer=None, sampler="random", n_trials=1)
    result.study.enqueue_trial({"fcLayer": [99]})
    with pytest.raises(ValueError, match=r"queued trial 1 sets 'fcLayer' to \[99\].*enqueue="):
        sweep({"fcLayer": [[], [8]]}, fcLayer=None, sampler="random", n_trials=2)
    assert journal_states() == ["COMPLETE", "WAITING"]


UNGUARDED = """
import sys
sys.path.insert(0, {tests!r})
import test_sweep as t
t.sweep(engine="processes", workers=2, fcLayer=[8], space={{"InitialLearnRate": [0.01, 0.005]}})
"""


def test_a_script_without_the_main_guard_ends_with_one_clear_error(tmp_path):
    script = tmp_path / "unguarded.py"
    script.write_text(UNGUARDED.format(tests=TESTS))
    out = subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                         timeout=300)
    assert out.returncode == 1
    last = out.stderr.strip().splitlines()[-1]
    assert last.startswith("RuntimeError: sweep() engine 'processes': every worker process ended")
    assert 'guard the script\'s main code with `if __name__ == "__main__":`' in last
    # Each worker refused at once, in its own import of the script.
    assert out.stderr.count("sweep() was called while a spawned process imports") == 2
    # The workers fail before the study is touched: it was never made.
    assert not os.path.exists("out/journal.log")


BAR = """
import sys
sys.path.insert(0, {tests!r})
import test_sweep as t
t.sweep(space={{"fcLayer": [[]]}}, progress={progress})
"""


@pytest.mark.parametrize("terminal, progress, drawn", [
    (True, True, True), (True, False, False), (False, True, False)])
def test_the_bar_is_drawn_on_a_terminal_only(tmp_path, terminal, progress, drawn):
    import fcntl
    import pty
    import struct
    import termios

    script = tmp_path / "bar.py"
    script.write_text(BAR.format(tests=TESTS, progress=progress))
    if terminal:
        main, side = pty.openpty()
        # A terminal of 80 columns: tqdm draws nothing in one of none.
        fcntl.ioctl(side, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
        process = subprocess.Popen([sys.executable, str(script)], stderr=side,
                                   stdout=subprocess.DEVNULL)
        os.close(side)
        chunks = []
        while True:
            try:
                chunk = os.read(main, 4096)
            except OSError:
                break
            if not chunk:
                break
            chunks.append(chunk)
        os.close(main)
        err = b"".join(chunks).decode(errors="replace")
        assert process.wait(timeout=120) == 0
    else:
        out = subprocess.run([sys.executable, str(script)], capture_output=True, text=True,
                             timeout=120)
        assert out.returncode == 0
        err = out.stderr
    assert ("sweep s" in err) == drawn, err


@pytest.mark.parametrize("number", [1.0, True, -1, "0"])
def test_model_takes_a_trials_number_only(number):
    result = sweep({"fcLayer": [[]]})
    with pytest.raises(ValueError, match="argument 'number'"):
        result.model(number)


def test_epochs_stay_whole_numbers_beside_a_failed_trial():
    def stop(info):
        if info["State"] == "done":
            raise RuntimeError("the hook fails")

    result = sweep({"InitialLearnRate": [0.01]}, fcLayer=[], options=dict(OPTIONS, OutputFcn=stop))
    frame = result.dataframe()
    assert list(frame["state"]) == ["FAIL"] and frame["epochs"].dtype.kind == "i"


def _add_foreign_trial(study, model):
    study.add_trial(optuna.trial.create_trial(
        state=optuna.trial.TrialState.COMPLETE, value=-1.0,
        params={"InitialLearnRate": 0.01},
        distributions={"InitialLearnRate": optuna.distributions.CategoricalDistribution(
            [0.01, 0.005])},
        user_attrs={"model": model}))


def test_paths_in_the_storage_are_not_trusted(tmp_path):
    victim = tmp_path / "precious.txt"
    victim.write_text("keep me")
    rates = {"InitialLearnRate": [0.01, 0.005]}
    first = sweep(rates, fcLayer=[], sampler="random", n_trials=1)
    _add_foreign_trial(first.study, str(victim))
    result = sweep(rates, fcLayer=[], sampler="random", n_trials=3, keep_models="best")
    assert victim.read_text() == "keep me"
    foreign = result.trials[1]
    assert foreign["model"] is None
    with pytest.raises(ValueError, match="was not kept"):
        result.model(1)


def test_a_file_that_is_not_the_trials_network_is_refused():
    result = sweep({"fcLayer": [[], [8]]}, fcLayer=None, keep_models="all")
    file = result.trials[1]["model"]
    # Another trial's network in its place, then a plain tensor.
    torch.save(result.model(0), file)
    with pytest.raises(ValueError, match="is not the network that trial 1 of study 's' saved"):
        result.model(1)
    assert result.model(0).predict(X[:2]).shape == (2,)


def test_no_private_name_of_optuna_in_the_sweep():
    # The sweep's own names begin with an underscore too: the module's.
    own = {"_sweep_trial", "_sweep_worker_start", "_sweep_studies", "_sweep_studies_of",
           "_sweep_kept", "_sweep_ray_kept", "_sweep_server", "_trial_lock", "_WorkerLost", "_best_model"}
    used = set()
    for source in SRC.rglob("*.cpp"):
        used |= set(re.findall(r'attr\("(_[A-Za-z][A-Za-z0-9_]*)"\)', source.read_text()))
        used |= set(re.findall(r'getattr\([^,]+, "(_[A-Za-z][A-Za-z0-9_]*)"', source.read_text()))
    assert used - own == set()
    assert not any("Study.stop" in s.read_text() or "grid_id" in s.read_text()
                   for s in SRC.rglob("*.cpp"))
