"""The sweep's own storage: a journal whose end a crash left torn or damaged, and
one driver at a time in an outdir."""

import json
import os
import signal
import socket
import subprocess
import sys
import time
import warnings

import optuna
import pytest

from test_sweep import DRIVER, OPTIONS, _children_of, assert_trials_are_lone_calls, sweep

JOURNAL = "out/journal.log"
LOCK = "out/driver.lock"
# The subprocess driver's sweep, run again here.
DRIVEN = dict(engine="processes", workers=2, options=dict(OPTIONS, MaxEpochs=40),
              space={"InitialLearnRate": [0.01, 0.005, 0.002, 0.001]}, fcLayer=[8])


def trials_in_journal(path=JOURNAL):
    storage = optuna.storages.JournalStorage(optuna.storages.journal.JournalFileBackend(path))
    return optuna.load_study(study_name="s", storage=storage).trials


def completed_in_journal(path=JOURNAL):
    return {t.number: t.datetime_complete for t in trials_in_journal(path)
            if t.state == optuna.trial.TrialState.COMPLETE}


def assert_resumed(result, done_before, points):
    """Nothing left running, every point complete, and what had completed
    before kept as it was, not run again."""
    assert "RUNNING" not in {t["state"] for t in result.trials}
    complete = [t for t in result.trials if t["state"] == "COMPLETE"]
    assert len(complete) == points
    assert len({json.dumps(t["params"], sort_keys=True) for t in complete}) == points
    for number, finished in done_before.items():
        assert result.study.trials[number].datetime_complete == finished


def cut_last_line_in_half(data):
    start = data.rstrip(b"\n").rfind(b"\n") + 1
    return data[:start + (len(data) - start) // 2]


@pytest.mark.parametrize("damage", [
    cut_last_line_in_half,                      # a write cut short by a crash
    lambda data: data[:-1],                     # a whole record but for its newline
    lambda data: data + b"garbage\n",           # a line of garbage appended
    lambda data: data + b"\0" * 100,            # the zeros a crash can leave
    lambda data: data + b'[1, 2]\n',            # JSON, but no record
], ids=["torn", "no-newline", "garbage", "zeros", "not-an-object"])
def test_a_damaged_last_line_is_cut_off_and_kept_and_the_study_resumes(tmp_path, damage):
    sweep(n_trials=2)
    whole = open(JOURNAL, "rb").read()
    damaged = damage(whole)
    open(JOURNAL, "wb").write(damaged)
    # The records before the damaged line, read alone.
    before = tmp_path / "before.log"
    before.write_bytes(whole if damaged.startswith(whole) else
                       whole[:whole.rstrip(b"\n").rfind(b"\n") + 1])
    done_before = completed_in_journal(str(before))
    assert done_before
    with pytest.warns(UserWarning, match="was no whole record") as caught:
        result = sweep()
    torn = [f for f in os.listdir("out") if f.startswith("journal.log.torn-")]
    assert len(torn) == 1
    message = str(caught[0].message)
    assert os.path.abspath(JOURNAL) in message and os.path.abspath("out/" + torn[0]) in message
    # The line cut off, kept byte for byte beside the journal.
    kept = open("out/" + torn[0], "rb").read()
    assert kept and damaged.endswith(kept)
    assert open(JOURNAL, "rb").read().startswith(damaged[:-len(kept)])
    assert_resumed(result, done_before, points=4)
    for line in open(JOURNAL, "rb"):
        assert isinstance(json.loads(line), dict)
    # Mended: the next call reads it without a word.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        sweep()


@pytest.mark.parametrize("damage", [
    lambda line, following: b"garbage\n",
    # What the resuming driver used to leave: a torn record joined to the next.
    lambda line, following: line[:len(line) // 2] + following,
], ids=["garbage", "joined"])
def test_a_damaged_line_before_the_last_is_refused_naming_it(damage):
    sweep(n_trials=2)
    lines = open(JOURNAL, "rb").readlines()
    lines[4] = damage(lines[4], lines[5])
    open(JOURNAL, "wb").writelines(lines)
    before = open(JOURNAL, "rb").read()
    with pytest.raises(ValueError) as e:
        sweep()
    assert not isinstance(e.value, json.JSONDecodeError)
    assert f"journal {os.path.abspath(JOURNAL)}: its line 5 is damaged" in str(e.value)
    assert open(JOURNAL, "rb").read() == before
    assert not [f for f in os.listdir("out") if "torn" in f]


def files_open_in(pid):
    """The paths of the files process pid holds open (none once it is gone)."""
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except FileNotFoundError:
        return set()
    paths = set()
    for fd in fds:
        try:
            paths.add(os.readlink(f"/proc/{pid}/fd/{fd}"))
        except FileNotFoundError:
            pass
    return paths


def start_driver(tmp_path):
    script = tmp_path / "driver.py"
    script.write_text(DRIVER.format(tests=os.path.dirname(__file__)))
    return subprocess.Popen([sys.executable, str(script)], stderr=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL)


def wait_for(path, seconds=120):
    deadline = time.time() + seconds
    while time.time() < deadline and not os.path.exists(path):
        time.sleep(0.05)
    assert os.path.exists(path)


def test_a_second_driver_is_refused_at_once_and_the_first_loses_nothing(tmp_path):
    driver = start_driver(tmp_path)
    try:
        wait_for("out/trial-0/report.txt")
        workers = _children_of(driver.pid)
        started = time.monotonic()
        with pytest.raises(RuntimeError) as e:
            sweep(**DRIVEN)
        assert time.monotonic() - started < 10
        assert str(e.value).startswith(
            f"sweep() study 's' in {os.path.abspath('out')} is being run by process "
            f"{driver.pid} on host {socket.gethostname()} since ")
        # The driver holds the lock, and its spawned workers do not.
        lock = os.path.abspath(LOCK)
        assert lock in files_open_in(driver.pid)
        assert workers and all(lock not in files_open_in(w) for w in workers)
        assert driver.wait(timeout=300) == 0
    finally:
        driver.kill()
    trials = trials_in_journal()
    assert [t.state for t in trials] == [optuna.trial.TrialState.COMPLETE] * 4
    assert all("error" not in t.user_attrs for t in trials)
    assert open(LOCK).read() == ""
    # The lock went with the driver that ended: the next sweep takes it without a word.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = sweep(**DRIVEN)
    assert [t["number"] for t in result.trials] == [0, 1, 2, 3]


def test_the_lock_of_a_killed_driver_is_taken_over(tmp_path):
    driver = start_driver(tmp_path)
    wait_for("out/trial-0/predictions.npz")
    workers = _children_of(driver.pid)
    driver.send_signal(signal.SIGKILL)
    driver.wait(timeout=60)
    for _ in range(200):
        if not any(os.path.exists(f"/proc/{w}") for w in workers):
            break
        time.sleep(0.05)
    assert json.loads(open(LOCK).read())["pid"] == driver.pid  # its record stays
    done_before = completed_in_journal()
    with pytest.warns(UserWarning, match=rf"takes over .*driver.lock from process {driver.pid} "
                                         rf"on host {socket.gethostname()} since .*killed"):
        result = sweep(**DRIVEN)
    assert_resumed(result, done_before, points=4)
    assert open(LOCK).read() == ""


class Stop(Exception):
    pass


def _interrupt(info):
    if info["State"] == "iteration":
        raise KeyboardInterrupt
    return False


def _space_that_fails(trial):
    raise Stop("the space fails")


@pytest.mark.parametrize("kw, error", [
    (dict(options=dict(OPTIONS, OutputFcn=_interrupt)), KeyboardInterrupt),
    (dict(space=_space_that_fails, sampler="random", n_trials=2, fcLayer=[8]), Stop),
], ids=["ctrl-c", "error"])
def test_a_sweep_that_stops_lets_go_of_the_lock(kw, error):
    with pytest.raises(error):
        sweep(**kw)
    assert open(LOCK).read() == ""
    # In this very process: a lock still held would refuse this one.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = sweep()
    assert_trials_are_lone_calls(result, threads=1)
