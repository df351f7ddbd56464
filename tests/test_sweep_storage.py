"""The sweep's own storage: a journal whose end a crash left torn or damaged, one
driver at a time in an outdir, a disk that fills up, and workers that die."""

import errno
import glob
import json
import multiprocessing
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import traceback
import warnings

import optuna
import pytest

from test_sweep import DRIVER, OPTIONS, _descendants_of, assert_trials_are_lone_calls, sweep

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


def one_attribute_a_key(attrs):
    """A trial's user attributes as earlier builds stored its record: one
    attribute a key, where this one keeps the driver's part and the outcome
    in one attribute each."""
    flat = {k: v for k, v in attrs.items() if k not in ("qmCNNreg:started", "qmCNNreg:outcome")}
    for part in ("qmCNNreg:started", "qmCNNreg:outcome"):
        flat.update(attrs.get(part, {}))
    return flat


def test_a_study_stored_one_attribute_a_key_reads_resumes_and_reports_as_before(tmp_path):
    space = {"InitialLearnRate": [0.01, 0.005, 0.002, 0.001]}
    first = sweep(space, fcLayer=[8], n_trials=2, keep_models="all")
    # The same study, written anew with its records in the earlier form.
    os.rename(JOURNAL, tmp_path / "journal.log")
    stored = trials_in_journal(str(tmp_path / "journal.log"))
    assert all("qmCNNreg:outcome" in t.user_attrs for t in stored)
    storage = optuna.storages.JournalStorage(optuna.storages.journal.JournalFileBackend(JOURNAL))
    study = optuna.create_study(study_name="s", storage=storage)
    for t in stored:
        t.user_attrs = one_attribute_a_key(t.user_attrs)
        study.add_trial(t)
    assert "model_sha256" in study.trials[0].user_attrs

    again = sweep(space, fcLayer=[8], n_trials=2, keep_models="all")
    assert again.trials == first.trials
    assert again.dataframe().equals(first.dataframe())
    for n in (0, 1):
        assert again.model(n).state_dict().keys() == first.model(n).state_dict().keys()

    # A driver of an earlier build killed in the middle of a trial: asked for
    # and started, its part stored a key at a time, and left RUNNING.
    study = optuna.load_study(study_name="s", storage=storage,
                              sampler=optuna.samplers.GridSampler(space, seed=1))
    trial = study.ask({"InitialLearnRate": optuna.distributions.CategoricalDistribution(
        space["InitialLearnRate"])})
    left = dict(params=trial.params, seed=1 + trial.number, threads=1,
                outdir=os.path.abspath("out"))
    for key, value in left.items():
        trial.set_user_attr(key, value)

    result = sweep(space, fcLayer=[8], keep_models="best")
    assert result.trials[:2] == [dict(t, model=None) if t != result.best else t
                                 for t in first.trials]
    lost = result.trials[2]
    assert lost["state"] == "FAIL" and lost["error"].startswith("lost: ")
    assert lost["seed"] == 3 and lost["params"] == left["params"]
    copy = [t for t in result.trials if t["params"] == left["params"] and t is not lost]
    assert [(t["state"], t["seed"]) for t in copy] == [("COMPLETE", 3)]
    complete = [t for t in result.trials if t["state"] == "COMPLETE"]
    assert sorted(t["params"]["InitialLearnRate"] for t in complete) == sorted(
        space["InitialLearnRate"])
    # keep_models ranks the earlier form's trials too: one network left, the best's.
    assert glob.glob("out/trial-*/model.pt") == [f"out/trial-{result.best['number']}/model.pt"]
    assert_trials_are_lone_calls(result, threads=1, fcLayer=[8])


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
        workers = _descendants_of(driver.pid)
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
    workers = _descendants_of(driver.pid)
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


# 16 points, each trial long enough (about a second and a half) to be killed
# in the middle of, the whole under a minute with its lone calls.
LONG = dict(OPTIONS, MaxEpochs=600)
GRID16 = {"fcLayer": [[], [8], [16], [32]], "InitialLearnRate": [0.01, 0.005, 0.002, 0.001]}


def busy_workers(outdir):
    """{pid: trial number} of the sweep's workers that are in a trial's call:
    they hold its report open."""
    busy = {}
    for child in multiprocessing.active_children():
        for path in files_open_in(child.pid):
            name = os.path.basename(os.path.dirname(path))
            if path.endswith("report.txt") and path.startswith(os.path.abspath(outdir)):
                busy[child.pid] = int(name.split("-")[1])
    return busy


def kill_busy_workers(outdir, kills, killed):
    """Kills one worker `kills` times, each time when all three are in a trial
    that began at least a quarter of a second ago, and never in a retry (which
    has no retry left); notes the trial it ran."""
    deadline = time.monotonic() + 120
    while len(killed) < kills and time.monotonic() < deadline:
        busy = busy_workers(outdir)
        started = {n: os.path.getmtime(os.path.join(outdir, f"trial-{n}", "report.txt"))
                   for n in busy.values()}
        if len(busy) == 3 and time.time() - max(started.values()) > 0.25:
            trials = trials_in_journal(os.path.join(outdir, "journal.log"))
            first = [(pid, n) for pid, n in busy.items() if "retry_of" not in trials[n].user_attrs]
            if first:
                pid, number = first[0]
                os.kill(pid, signal.SIGKILL)
                killed.append(number)
                time.sleep(2)  # the next kill in later trials
        time.sleep(0.02)


def test_a_killed_worker_loses_only_its_own_trial():
    killed = []
    killer = threading.Thread(target=kill_busy_workers, args=("out", 2, killed))
    killer.start()
    try:
        result = sweep(GRID16, engine="processes", workers=3, options=LONG, keep_models="all")
    finally:
        killer.join()
    assert len(killed) == 2
    failed = [t for t in result.trials if t["state"] == "FAIL"]
    # Exactly one lost trial a kill, the killed worker's; no other charged.
    assert sorted(t["number"] for t in failed) == sorted(killed)
    assert all(t["error"].startswith("lost: its worker process ended") for t in failed)
    by_number = {t["number"]: t for t in result.trials}
    for number in killed:
        retry = [t for t in result.study.trials if t.user_attrs.get("retry_of") == number]
        assert len(retry) == 1 and retry[0].user_attrs.get("attempt") == 1
        again = by_number[retry[0].number]
        assert again["state"] == "COMPLETE" and again["params"] == by_number[number]["params"]
        assert again["seed"] == by_number[number]["seed"]
    assert "RUNNING" not in {t["state"] for t in result.trials}
    complete = [t for t in result.trials if t["state"] == "COMPLETE"]
    assert len(complete) == 16 == len({json.dumps(t["params"], sort_keys=True) for t in complete})
    # Every other trial ran once, at its first attempt.
    retries = [t for t in result.study.trials if "retry_of" in t.user_attrs]
    assert len(retries) == 2
    assert all("attempt" not in t.user_attrs for t in result.study.trials if t not in retries)
    assert_trials_are_lone_calls(result, threads=1, options=LONG)


@pytest.fixture
def disk(tmp_path):
    """A tmpfs of 1 MiB, unmounted at the end."""
    path = tmp_path / "disk"
    path.mkdir()
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(path)],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"mounting a tmpfs is not permitted here: {mounted.stderr.strip()}")
    try:
        yield path
    finally:
        subprocess.run(["umount", str(path)], check=True)


def fill(disk, left_kb):
    """A ballast file that leaves left_kb KiB of the disk free; its path."""
    ballast = disk / "ballast"
    free = os.statvfs(disk).f_bavail * os.statvfs(disk).f_frsize
    ballast.write_bytes(b"\0" * (free - left_kb * 1024))
    assert os.statvfs(disk).f_bavail * os.statvfs(disk).f_frsize == left_kb * 1024
    return ballast


def assert_one_clear_error(error, outdir):
    """The sweep's own OSError of a full disk: its errno, outdir its file, what
    was queued again and how to resume, and the error it stands for kept out of
    the traceback. Returns that error and the trials queued again."""
    assert type(error) is OSError and error.errno == errno.ENOSPC and error.filename == outdir
    said = re.fullmatch(
        r"\[Errno 28\] No space left on device(?: for (\S+))?: sweep 's' stopped"
        r"(?:, and trials? ([\d, ]+) (?:was|were) queued again)?; free some space and call "
        r"sweep again with study_name='s' to resume; outdir: " + re.escape(repr(outdir)),
        str(error))
    assert said, str(error)
    printed = "".join(traceback.format_exception(error))
    assert printed.count("Traceback") == 1 and "_RemoteTraceback" not in printed
    assert error.__cause__ is None and error.__suppress_context__
    full = error.__context__
    assert isinstance(full, OSError) and full.errno == errno.ENOSPC
    if said[1] is not None:
        assert os.path.join(outdir, said[1]) == full.filename
    queued = [int(n) for n in said[2].split(", ")] if said[2] else []
    return full, queued


def site_of(full, outdir):
    """Which write the disk refused: a file of outdir's, or the journal's (Optuna's
    append names no file)."""
    return os.path.relpath(full.filename, outdir) if full.filename else "journal.log"


# KiB left on the disk, and the write it then refuses. One worker keeps the
# order of writes fixed: the lock and the samples, then per trial the
# journal's records, its report (its close names no file, so the error names
# the trial's folder), its predictions and its model; the journal takes a
# page now and then, once trial 3's files are written at 132 KiB.
FILLS = [
    (8, "samples.npy"),
    (88, "trial-2/predictions.npz"),
    (104, "trial-2/model.pt"),
    (112, "trial-3"),
    (132, "journal.log"),
]


@pytest.mark.parametrize("left, site", FILLS, ids=[site for _, site in FILLS])
def test_a_full_disk_ends_the_sweep_in_one_error_and_the_sweep_resumes(disk, left, site):
    outdir = str(disk / "out")
    ballast = fill(disk, left)
    run = lambda: sweep(GRID16, engine="processes", workers=1, keep_models="all", outdir=outdir)
    with pytest.raises(OSError) as caught:
        run()
    full, _ = assert_one_clear_error(caught.value, outdir)
    assert site_of(full, outdir) == site
    assert multiprocessing.active_children() == []
    journal = os.path.join(outdir, "journal.log")
    done_before = completed_in_journal(journal) if os.path.exists(journal) else {}
    # Stopped in the middle of the sweep, but at the samples.
    assert (len(done_before) >= 2) == (site != "samples.npy")
    torn = os.path.exists(journal) and not open(journal, "rb").read().endswith(b"\n")
    os.remove(ballast)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = run()
    # A record the full disk cut short is cut off, and said so; nothing else is.
    said = [str(w.message) for w in caught]
    assert len(said) == torn and all("was no whole record" in m and "a full disk" in m
                                     for m in said), said
    assert_resumed(result, done_before, points=16)
    assert_trials_are_lone_calls(result, threads=1)


class RefusesCopies(optuna.storages.JournalStorage):
    """A journal on a disk that, as it fills, takes no more whole trials: the
    copy that runs a lost trial again."""

    def create_new_trial(self, study_id, template_trial=None):
        if template_trial is not None and "retry_of" in template_trial.user_attrs:
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        return super().create_new_trial(study_id, template_trial)


def test_a_lost_trial_whose_copy_the_storage_refuses_stays_running_and_runs_again(tmp_path):
    path = str(tmp_path / "study.log")
    backend = lambda: optuna.storages.journal.JournalFileBackend(path)
    with pytest.raises(KeyboardInterrupt):
        sweep(options=dict(OPTIONS, OutputFcn=_interrupt), storage=RefusesCopies(backend()))
    # Not FAIL without its copy: a grid point that no sweep would run again.
    storage = optuna.storages.JournalStorage(backend())
    assert [t.state.name for t in optuna.load_study(study_name="s", storage=storage).trials] == [
        "RUNNING"]
    result = sweep(storage=storage, keep_models="all")
    assert [t["state"] for t in result.trials] == ["FAIL"] + ["COMPLETE"] * 4
    assert result.trials[0]["error"] == "lost: the sweep that ran it ended before it did"
    assert_trials_are_lone_calls(result, threads=1)


def test_a_full_outdir_leaves_no_trial_running_in_a_storage_that_takes_writes(disk, tmp_path):
    outdir = str(disk / "out")
    url = f"sqlite:///{tmp_path / 'study.db'}"
    ballast = fill(disk, 100)
    run = lambda: sweep(GRID16, engine="processes", workers=3, keep_models="all", outdir=outdir,
                        storage=url)
    with pytest.raises(OSError) as caught:
        run()
    full, queued = assert_one_clear_error(caught.value, outdir)
    assert site_of(full, outdir).startswith("trial-")
    trials = optuna.load_study(study_name="s", storage=url).trials
    assert "RUNNING" not in {t.state.name for t in trials}
    # Every trial that ran is queued again, uncharged, with its own seed.
    lost = [t for t in trials if t.user_attrs.get("error") == "lost: the sweep was stopped"]
    assert queued and sorted(t.number for t in lost) == queued
    copies = [t for t in trials if t.state.name == "WAITING"]
    assert sorted(t.user_attrs["retry_of"] for t in copies) == queued
    assert all(t.user_attrs["attempt"] == 0 and t.user_attrs["seed"] == 1 + t.user_attrs["retry_of"]
               for t in copies)
    done_before = {t.number: t.datetime_complete for t in trials if t.state.name == "COMPLETE"}
    assert done_before
    os.remove(ballast)
    result = run()
    assert_resumed(result, done_before, points=16)
    assert_trials_are_lone_calls(result, threads=1)


def _dead_pid():
    p = subprocess.Popen([sys.executable, "-c", "pass"])
    p.wait()
    return p.pid


# (host, pid, seconds since its last renewal) of a lease another driver left.
LEASES = {
    "alive elsewhere": (lambda: ("elsewhere", 4242, 5), "refused"),
    "lapsed elsewhere": (lambda: ("elsewhere", 4242, 61), "lapsed"),
    "gone on this host": (lambda: (socket.gethostname(), _dead_pid(), 5), "killed"),
}


@pytest.mark.parametrize("left", list(LEASES))
def test_a_shared_storage_holds_one_drivers_lease(tmp_path, left):
    # A storage other machines reach (here a journal the caller made), where
    # outdir's lock file keeps no other machine's driver out.
    storage = optuna.storages.JournalStorage(
        optuna.storages.journal.JournalFileBackend(str(tmp_path / "shared.log")))
    optuna.create_study(study_name="s", storage=storage)
    study_id = storage.get_study_id_from_name("s")
    host, pid, age = LEASES[left][0]()
    storage.set_study_system_attr(study_id, "qmCNNreg:driver", {
        "host": host, "pid": pid, "since": "2027-01-01 00:00:00+00:00",
        "renewed": time.time() - age, "token": "another driver's"})
    held = f"process {pid} on host {host} since 2027-01-01 00:00:00+00:00"
    if LEASES[left][1] == "refused":
        with pytest.raises(RuntimeError, match=re.escape(f"study 's' is being run by {held}")):
            sweep(storage=storage)
        assert [t.state for t in optuna.load_study(study_name="s", storage=storage).trials] == []
        return
    said = {"lapsed": "whose lease in the storage lapsed", "killed": "which ended without"}
    with pytest.warns(UserWarning, match=re.escape(f"takes study 's' over from {held}") +
                      ".*" + said[LEASES[left][1]]):
        result = sweep(storage=storage)
    assert {t["state"] for t in result.trials} == {"COMPLETE"}
    # Let go of at the end.
    assert storage.get_study_system_attrs(study_id)["qmCNNreg:driver"] is None


class CutAsks(optuna.storages.RDBStorage):
    """A database whose connection breaks right after it stored a new trial
    or a trial's parameter, once for each trial number in `cuts`: the storage
    took the write, the driver never heard so."""

    def __init__(self, url, cuts):
        super().__init__(url)
        self.cuts = dict(cuts)

    def _cut(self, name, trial_number):
        if self.cuts.get(trial_number) == name:
            del self.cuts[trial_number]
            import sqlalchemy
            raise sqlalchemy.exc.OperationalError(
                name, {}, Exception("server closed the connection unexpectedly"))

    # Below Optuna's cache of an RDBStorage, where the database is written.
    def _create_new_trial(self, study_id, template_trial=None):
        trial = super()._create_new_trial(study_id, template_trial)
        self._cut("create", trial.number)
        return trial

    def _set_trial_param(self, trial_id, *args):
        super()._set_trial_param(trial_id, *args)
        self._cut("param", self.get_trial_number_from_id(trial_id))


@pytest.mark.parametrize("queued, cuts", [
    ([], {1: "create", 2: "param"}),
    # Trial 1 is the user's, taken from the queue when its ask is cut.
    ([{"fcLayer": [], "InitialLearnRate": 0.01}, {"fcLayer": [8], "InitialLearnRate": 0.005}],
     {1: "param", 3: "create"}),
])
def test_an_ask_cut_short_by_the_storage_leaves_no_trial_behind(tmp_path, queued, cuts):
    storage = CutAsks(f"sqlite:///{tmp_path / 'study.db'}", cuts)
    study = optuna.create_study(study_name="s", storage=storage)
    for configuration in queued:
        study.enqueue_trial(configuration)
    result = sweep(storage=storage)
    assert not storage.cuts
    # The trial each cut ask had stored is the one its ask made again ran:
    # each grid point and queued configuration once, nothing failed or left
    # running.
    assert [t["state"] for t in result.trials] == ["COMPLETE"] * (4 + len(queued)), result.trials
    grid = [{"fcLayer": f, "InitialLearnRate": r} for f in ([], [8]) for r in (0.01, 0.005)]
    assert sorted(json.dumps(t["params"], sort_keys=True) for t in result.trials) == sorted(
        json.dumps(p, sort_keys=True) for p in grid + queued)
    assert len(optuna.load_study(study_name="s", storage=storage).trials) == 4 + len(queued)
