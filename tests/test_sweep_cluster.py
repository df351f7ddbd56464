"""Sweeps on machines that share no disk (tests/cluster.py): a, the driver and
Dask's scheduler or Ray's head; b and c, the workers; d, a PostgreSQL server.
Every sweep ends with each grid point COMPLETE or PRUNED exactly once, none
RUNNING, a FAIL only for a trial lost and run again, every completed trial bit
for bit its lone call from the files of the driver's outdir, and the best
network loaded on the driver, whatever befell the cluster on the way."""

import json
import os
import signal
import subprocess
import threading
import time

import pytest

import cluster
import services

WHY = cluster.unavailable()
pytestmark = pytest.mark.skipif(WHY is not None, reason=WHY or "")

SPACE = {"fcLayer": [[], [8]], "InitialLearnRate": [0.01, 0.005, 0.002, 0.001]}
POINTS = sorted(json.dumps({"fcLayer": f, "InitialLearnRate": r}, sort_keys=True)
                for f in SPACE["fcLayer"] for r in SPACE["InitialLearnRate"])
# Trials of a second or so, long enough for a fault to land in the middle of.
LONG = {"MaxEpochs": 80}
RAY_NAMES = ("gcs_server", "raylet")


@pytest.fixture(scope="module")
def machines():
    c = cluster.Cluster()
    c.start()
    try:
        c.start_dask_scheduler()
        for name in "bc":
            c.start_dask_workers(name)
        c.start_ray_head()
        for name in "bc":
            c.start_ray_node(name)
        c.pg = c.postgres()
        c.wait_for_dask()
        c.wait_for_ray()
        yield c
    finally:
        c.remove()
        # Nothing left: no namespace, so no mount and no process of a machine.
        listed = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
        assert not c.names() & {line.split()[0] for line in listed.splitlines() if line}
        assert all(m.holder.poll() is not None for m in c.machines.values())


@pytest.fixture(autouse=True)
def _no_driver_outlives_its_test():
    yield
    while Driver.started:
        process = Driver.started.pop()
        if process.poll() is None:
            process.kill()
            process.wait(timeout=60)


def engine_of(machines, engine):
    return machines.dask_address() if engine == "dask" else engine


class Driver:
    """cluster_driver.py on a machine, with the PostgreSQL of d as its storage."""

    started = []  # every driver's process, ended after its test

    def __init__(self, machines, on="a", run="run", **args):
        self.machine = machines[on]
        self.cwd = f"/tmp/{run}"
        os.makedirs(self.machine.file(self.cwd), exist_ok=True)
        args.setdefault("study_name", run)
        env = {"PYTHONPATH": cluster.TESTS, "QM_SWEEP_STORAGE": str.__str__(machines.pg.url),
               "RAY_ADDRESS": machines.ray_address(), **machines.ray_env()}
        # The trials' files that earlier sweeps left on the workers.
        self.before = {n: set(files_under(machines[n])) for n in "bc"}
        self.stderr = open(self.machine.file(f"{self.cwd}/stderr-{time.time_ns()}"), "w+")
        self.process = self.machine.popen(
            ["python", os.path.join(cluster.TESTS, "cluster_driver.py"), json.dumps(args)],
            env=env, cwd=self.cwd, stdout=subprocess.PIPE, stderr=self.stderr, text=True)
        Driver.started.append(self.process)
        assert self.process.stdout.readline().strip() == "started", self.errors()

    def errors(self, tail=4000):
        self.stderr.seek(0)
        return self.stderr.read()[-tail:]

    def report(self, timeout=240):
        try:
            out, _ = self.process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.send_signal(signal.SIGUSR1)
            time.sleep(2)
            pytest.fail(f"the driver did not end in {timeout} s; its threads:\n{self.errors(30000)}")
        assert self.process.returncode == 0, self.errors()
        return json.loads(out.splitlines()[-1])


def files_under(machine, top="/tmp", named=("report.txt", "predictions.npz", "model.pt")):
    """The trials' files on `machine` (paths on it)."""
    root = machine.file("")
    found = []
    for folder, _, files in os.walk(machine.file(top)):
        found += [os.path.join(folder, f)[len(root):] for f in files if f in named]
    return found


def wait_for_a_trial_on(machine, driver, seconds=120):
    """Returns once a trial of `driver`'s sweep runs on `machine`."""
    began = lambda: set(files_under(machine, named=("report.txt",))) - driver.before[machine.name]
    assert services.wait_until(began, seconds, step=0.05), f"no trial began on {machine.name}"


def assert_swept(report, lost=0, charged=True):
    """Each grid point COMPLETE or PRUNED once, none RUNNING; at most `lost`
    trials FAIL, each lost and its point run again with its seed, charged to
    its retries or not (None: either); the best network loads on the driver
    and the trials are their lone calls there."""
    assert report["error"] is None, report["error"] + "\n" + report.get("traceback", "")
    trials = report["trials"]
    done = [t for t in trials if t["state"] in ("COMPLETE", "PRUNED")]
    assert sorted(json.dumps(t["params"], sort_keys=True) for t in done) == POINTS, trials
    failed = [t for t in trials if t["state"] == "FAIL"]
    assert len(done) + len(failed) == len(trials), [t["state"] for t in trials]
    assert len(failed) <= lost, [t["error"] for t in failed]
    assert all(t["error"].startswith("lost: ") for t in failed), [t["error"] for t in failed]
    assert {t["seed"] for t in failed} <= {t["seed"] for t in done}
    attempt = {int(n): a.get("attempt", 0) for n, a in report["attrs"].items()}
    for n, a in report["attrs"].items():
        if "retry_of" in a and charged is not None:
            assert attempt[int(n)] == attempt[a["retry_of"]] + charged, (n, a)
    assert report["best_model"] == [3], report["best_model"]
    assert report["lone_calls"] == "same bits", report["lone_calls"]
    return failed


class Sockets(threading.Thread):
    """Every machine's listening sockets, every 0.1 s while the with-block runs."""

    def __init__(self, machines):
        super().__init__(daemon=True)
        self.machines, self.seen, self.done = machines, {}, threading.Event()

    def run(self):
        while not self.done.is_set():
            for m in self.machines.machines.values():
                self.seen.setdefault(m.name, set()).update(m.listening())
            self.done.wait(0.1)

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.join()


@pytest.mark.parametrize("engine", ["processes", "dask", "ray"])
def test_a_plain_sweep_leaves_its_results_on_the_driver(machines, engine):
    with Sockets(machines) as sockets:
        driver = Driver(machines, engine=engine_of(machines, engine), run=f"plain-{engine}")
        report = driver.report()
    assert_swept(report)
    # The driver's outdir holds every trial's report and predictions, the
    # best trial's network alone, and the pictures; the workers keep nothing.
    files = set(report["files"])
    for t in report["trials"]:
        assert {f"trial-{t['number']}/report.txt", f"trial-{t['number']}/predictions.npz"} <= files
    assert sorted(f for f in files if f.endswith("model.pt")) == [
        f"trial-{t['number']}/model.pt" for t in report["trials"] if t["model"]]
    assert len([t for t in report["trials"] if t["model"]]) == 1
    assert {"history.png", "importances.png"} <= files
    for name in "bc":
        assert set(files_under(machines[name])) <= driver.before[name]
    # Every server binds its machine's address only. Ray's servers (its GCS,
    # raylets, workers and the driver's own) take the wildcard on a node that
    # is not 127.0.0.1 (docs/sweeps.md says so), which in these machines
    # reaches nothing but loopback and that address.
    def ray_socket(s):
        low, high = cluster.RAY_WORKER_PORTS
        return s[0] in RAY_NAMES or s[0].startswith("ray::") or low <= s[3] <= high

    for name, seen in sockets.seen.items():
        m = machines[name]
        assert set(m.interfaces()) == {"lo", "eth0"}
        assert [a for a in m.interfaces()["eth0"] if not a.startswith("fe80:")] == [m.address]
        wild = {s for s in seen if ray_socket(s) and s[2] in ("*", "0.0.0.0", "::")}
        assert {s[2] for s in seen - wild} <= {m.address}, sorted(seen)
    assert [s[:4] for s in sockets.seen["d"]] == [("postgres", "tcp", machines["d"].address, 5432)]


def restore(machines, name):
    for service in (f"dask-{name}", f"ray-{name}"):
        if service in machines.started:
            machines.stop(service)
    machines[name].kill_all()
    machines.start_dask_workers(name)
    machines.start_ray_node(name)
    machines.wait_for_dask()
    machines.wait_for_ray()


def cut_off_beyond_dasks_timeouts(machine):
    machine.cut_off()
    time.sleep(sum(cluster.DASK_TIMEOUTS.values()) + 3)
    machine.reconnect()


@pytest.mark.parametrize("engine, fault", [
    ("dask", "every process killed"),
    ("ray", "every process killed"),
    ("dask", "cut off"),
])
def test_a_worker_machine_lost_is_a_lost_worker(machines, engine, fault):
    driver = Driver(machines, engine=engine_of(machines, engine), run=f"lost-{engine}-{fault[:3]}",
                    options=LONG)
    try:
        wait_for_a_trial_on(machines["b"], driver)
        time.sleep(0.3)
        if fault == "cut off":
            cut_off_beyond_dasks_timeouts(machines["b"])
        else:
            assert machines["b"].kill_all()
        # Its two workers' trials at most are lost (and, cut off, those Dask
        # gave it before it knew), and run again on c; on Dask, not charged
        # where the samples went with the machine (Dask then cancels the
        # trials that waited for them, which never began).
        assert_swept(driver.report(timeout=300), lost=2 if fault != "cut off" else 4,
                     charged=engine == "ray" or None)
    finally:
        restore(machines, "b")


def test_client_restart_from_another_client(machines):
    driver = Driver(machines, engine=machines.dask_address(), run="restart", options=LONG)
    try:
        wait_for_a_trial_on(machines["b"], driver)
        machines["c"].run(["python", "-c", (
            "import sys; from distributed import Client\n"
            "with Client(sys.argv[1], timeout=20) as c: c.restart()"), machines.dask_address()])
        # The restart took the samples too: the trials it cut short never
        # count against their retries.
        assert_swept(driver.report(timeout=300), lost=4, charged=False)
    finally:
        machines.wait_for_dask()


@pytest.mark.parametrize("outage", ["restart", "stop 20 s"])
def test_postgres_restarted_or_stopped_for_a_while(machines, outage):
    # With the pruner, the workers report every epoch to the database too.
    driver = Driver(machines, engine=machines.dask_address(), run=f"pg-{outage[:4]}",
                    options=LONG, pruner="median")
    try:
        wait_for_a_trial_on(machines["b"], driver)
        if outage == "restart":
            machines.pg.restart_fast()
        else:
            machines.pg.stop()
            time.sleep(20)
            machines.pg.pg_ctl("start")
        # Nothing lost or charged: the trials wait for the storage.
        assert_swept(driver.report(timeout=300), lost=0)
    finally:
        if machines.pg.pg_ctl("status", check=False).returncode != 0:
            machines.pg.pg_ctl("start")


def test_a_killed_driver_resumes(machines):
    # Trials of a few seconds: the kill lands while they run.
    args = dict(engine=machines.dask_address(), run="killed", options={"MaxEpochs": 300})
    first = Driver(machines, **args)
    wait_for_a_trial_on(machines["b"], first)
    time.sleep(0.5)
    first.process.kill()
    first.process.wait(timeout=60)
    # The next driver finds the trials the first left running, records them
    # lost and runs them again, not charged: a retry would still remain.
    assert assert_swept(Driver(machines, **args).report(), lost=4, charged=False)


def test_a_second_driver_on_another_machine_is_refused(machines):
    # Trials of several seconds: the first still runs its trials when the
    # second has started.
    first = Driver(machines, engine=machines.dask_address(), run="two",
                   options={"MaxEpochs": 1500})
    wait_for_a_trial_on(machines["b"], first)
    second = Driver(machines, on="b", engine="processes", run="two", workers=1).report()
    assert second["error"].startswith(
        f"RuntimeError: sweep() study 'two' is being run by process {first.process.pid} on host "
        "qm-a since "), second["error"]
    assert_swept(first.report())
