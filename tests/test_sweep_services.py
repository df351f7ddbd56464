"""The servers behind sweeps: every socket of the Ray that a sweep starts for
itself, of the tests' Dask and Ray clusters and of a PostgreSQL storage listens
on loopback only; that storage keeps a pruned sweep whose worker is killed,
and a later call resumes it."""

import gc
import glob
import json
import multiprocessing
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import psutil
import pytest

import services
from test_sweep import OPTIONS, assert_trials_are_lone_calls, dask_cluster, ray_cluster, sweep

__all__ = ["dask_cluster", "ray_cluster"]  # fixtures, shared with test_sweep

OWN_RAY = """
import json, sys
sys.path.insert(0, {tests!r})
import test_sweep as t
if __name__ == "__main__":
    result = t.sweep(engine="ray", workers=2, outdir={outdir!r})
    print(json.dumps([r["state"] for r in result.trials]))
"""


def _node_addresses(sampler):
    """The --node_ip_address of every raylet seen."""
    return {arg.split("=", 1)[1] for name, cmdline, _ in sampler.processes.values()
            if name == "raylet" for arg in cmdline if arg.startswith("--node_ip_address=")}


# Placed before the tests that start the tests' own Ray head: with no
# RAY_ADDRESS, ray.init(address="auto") joins any Ray running on the machine.
@pytest.mark.parametrize("ray_address", [None, "local"])
def test_a_sweeps_own_ray_listens_on_loopback_only(tmp_path, ray_address):
    if ray_address is None and any(p.info["name"] == "gcs_server"
                                   for p in psutil.process_iter(["name"])):
        pytest.skip("another Ray runs on this machine, which engine='ray' would join")
    script = tmp_path / "driver.py"
    script.write_text(OWN_RAY.format(tests=os.path.dirname(__file__), outdir=str(tmp_path / "out")))
    # Ray's folder of its own, short for its unix sockets; nothing inherited
    # that would tell Ray where to go or how to bind.
    ray_tmp = tempfile.mkdtemp(prefix="qm-ray-")
    env = {k: v for k, v in os.environ.items()
           if k not in ("RAY_ADDRESS", *services.RAY_SINGLE_MACHINE)}
    env["RAY_TMPDIR"] = ray_tmp
    if ray_address:
        env["RAY_ADDRESS"] = ray_address
    try:
        with open(tmp_path / "stderr", "w") as err:
            driver = subprocess.Popen([sys.executable, str(script)], env=env,
                                      stdout=subprocess.PIPE, stderr=err, text=True)
            with services.Sampler(lambda: [driver.pid]) as seen:
                out, _ = driver.communicate(timeout=240)
        assert driver.returncode == 0, (tmp_path / "stderr").read_text()[-3000:]
        assert set(json.loads(out.splitlines()[-1])) == {"COMPLETE"}
        # The sweep's own Ray, seen while it ran: its GCS, raylet and workers.
        names = seen.names()
        assert {"gcs_server", "raylet"} <= names and any(n.startswith("ray::") for n in names)
        assert {s[0] for s in seen.sockets} >= {"gcs_server", "raylet"}
        assert _node_addresses(seen) == {"127.0.0.1"}
        services.assert_loopback_only(seen.sockets)
        assert services.wait_until(lambda: not seen.still_running(), 30), seen.still_running()
    finally:
        shutil.rmtree(ray_tmp, ignore_errors=True)


def test_the_tests_dask_and_ray_clusters_listen_on_loopback_only(dask_cluster, ray_cluster):
    # This process's tree holds the clusters and this process, Ray's driver.
    with services.Sampler(lambda: [os.getpid()]) as seen:
        dask = sweep({"fcLayer": [[]]}, engine=dask_cluster, outdir="dask")
        ray = sweep({"fcLayer": [[]]}, engine="ray", workers=2, outdir="ray")
    assert {t["state"] for t in dask.trials + ray.trials} == {"COMPLETE"}
    ports = {s[3] for s in seen.sockets}
    info = dask_cluster.scheduler_info()
    dask_ports = {int(info["address"].rsplit(":", 1)[1])}
    for address, worker in info["workers"].items():
        dask_ports |= {int(address.rsplit(":", 1)[1]), int(worker["nanny"].rsplit(":", 1)[1]),
                       worker["services"]["dashboard"]}
    assert dask_ports <= ports
    assert int(os.environ["RAY_ADDRESS"].rsplit(":", 1)[1]) in ports
    names = seen.names()
    assert {"gcs_server", "raylet"} <= names and any(n.startswith("ray::") for n in names)
    assert _node_addresses(seen) == {"127.0.0.1"}
    services.assert_loopback_only(seen.sockets)


@pytest.fixture(scope="module")
def postgres():
    assert services.postgres_bin(), "no initdb: scripts/setup.sh installs Debian's postgresql"
    server = services.Postgres()
    try:
        yield server.start()
    finally:
        # The studies' connection pools are in reference cycles: collected
        # here, their connections end (and psycopg says they were left open)
        # while the server is up, not in whichever later test the collector
        # happens to run.
        gc.collect()
        server.stop()


def test_the_postgres_server_listens_on_loopback_only(postgres):
    sockets = services.listening(postgres.pids())
    assert ("postgres", "tcp", "127.0.0.1", postgres.port) in sockets
    services.assert_loopback_only(sockets)
    # Its unix socket is in its own folder, and a wrong password is refused.
    assert glob.glob(os.path.join(postgres.where, ".s.PGSQL.*"))
    import psycopg
    with pytest.raises(psycopg.OperationalError, match="password authentication failed"):
        psycopg.connect(host="127.0.0.1", port=postgres.port, user=postgres.user,
                        password="not-" + postgres.password, dbname="postgres").close()


def _kill_when_a_trial_runs(outdir, pid_of_a_worker, killed):
    # Gives up when no trial begins (the sweep failed before any).
    if not services.wait_until(lambda: glob.glob(os.path.join(outdir, "trial-*", "report.txt")),
                               120, step=0.02):
        return
    time.sleep(0.3)
    pid = pid_of_a_worker()
    os.kill(pid, signal.SIGKILL)
    killed.append(pid)


@pytest.mark.parametrize("engine, storage", [
    ("processes", "url"),
    ("processes", "RDBStorage"),
    ("dask", "url"),
])
def test_postgres_keeps_a_pruned_sweep_through_a_killed_worker_and_resumes_it(
        postgres, engine, storage, request):
    import optuna

    # Trials of about a second, long enough to be killed in the middle of.
    options = dict(OPTIONS, MaxEpochs=60)
    if engine == "dask":
        client = request.getfixturevalue("dask_cluster")
        workers = client.run(os.getpid)
        kw = dict(engine=client)
        pid_of_a_worker = lambda: sorted(workers.values())[0]
    else:
        kw = dict(engine="processes", workers=2)
        pid_of_a_worker = lambda: multiprocessing.active_children()[0].pid
    kw.update(storage=postgres.url if storage == "url" else optuna.storages.RDBStorage(
        postgres.url), study_name=f"{engine}-{storage}", pruner="median", options=options,
        keep_models="all", outdir="out")
    killed = []
    killer = threading.Thread(target=_kill_when_a_trial_runs, args=("out", pid_of_a_worker, killed))
    killer.start()
    try:
        first = sweep(n_trials=3, **kw)
    finally:
        killer.join()
    assert killed and not psutil.pid_exists(killed[0])
    states = [t["state"] for t in first.trials]
    assert "RUNNING" not in states and states.count("COMPLETE") == 3, [t["error"] for t in first.trials]
    if engine == "processes":
        # The killed trial is recorded lost and run again with its seed; Dask
        # moves a task whose worker died itself.
        lost = [t for t in first.trials if t["state"] == "FAIL"]
        assert lost and all(t["error"].startswith("lost: ") for t in lost)
        assert {t["seed"] for t in lost} <= {t["seed"] for t in first.trials
                                             if t["state"] == "COMPLETE"}
    # Every epoch's validation loss reached the database from the workers.
    for t in first.trials:
        if t["state"] == "COMPLETE":
            assert len(first.study.trials[t["number"]].intermediate_values) == t["epochs"]

    # A second call finds the study in the database and runs only the grid's
    # last point.
    ended = {t.number: t.datetime_complete for t in first.study.trials if t.state.is_finished()}
    again = sweep(**kw)
    complete = [t for t in again.trials if t["state"] == "COMPLETE"]
    assert sorted(json.dumps(t["params"], sort_keys=True) for t in complete) == sorted(
        json.dumps({"fcLayer": f, "InitialLearnRate": r}, sort_keys=True)
        for f in ([], [8]) for r in (0.01, 0.005))
    assert len(again.trials) == len(first.trials) + 1
    for number, finished in ended.items():
        assert again.study.trials[number].datetime_complete == finished
    assert_trials_are_lone_calls(again, threads=1, options=options)


def test_a_postgres_with_few_connections_fails_no_trial_and_holds_the_bound():
    # 8 workers and a pruner (every worker reports to the database) against a
    # server of 12 connections: each process holds one, and two for a moment
    # while it makes its storage; refused ones wait and try again.
    server = services.Postgres(max_connections=12).start()
    rates = [0.001 * (i + 1) for i in range(16)]
    try:
        with server.most_connections() as peak:
            result = sweep({"InitialLearnRate": rates}, engine="processes", workers=8,
                           storage=server.url, study_name="few", pruner="median", fcLayer=[8],
                           options=dict(OPTIONS, MaxEpochs=20), keep_workers=0)
    finally:
        gc.collect()
        server.stop()
    states = [t["state"] for t in result.trials]
    assert "FAIL" not in states and "RUNNING" not in states, [t["error"] for t in result.trials]
    assert sorted(t["params"]["InitialLearnRate"] for t in result.trials) == rates
    # The watcher's own connection is not counted.
    assert peak[0] <= 8 * 2 + 2, peak[0]


def test_a_storage_gone_past_the_wait_stops_the_sweep_naming_it_and_a_later_call_resumes(
        postgres):
    # Stopped for longer than the 60 s that the driver and the workers wait.
    options = dict(OPTIONS, MaxEpochs=60)
    kw = dict(engine="processes", workers=2, storage=postgres.url, study_name="gone",
              pruner="median", options=options, keep_models="all", keep_workers=0)

    def halt_when_a_trial_runs():
        services.wait_until(lambda: glob.glob("out/trial-*/report.txt"), 120)
        postgres.halt()

    halting = threading.Thread(target=halt_when_a_trial_runs)
    halting.start()
    try:
        with pytest.raises(ConnectionError) as stopped:
            sweep(**kw)
    finally:
        halting.join()
        postgres.resume()
    said = str(stopped.value)
    assert said.startswith(f"sweep() storage postgresql+psycopg://sweeps:***@127.0.0.1:"
                           f"{postgres.port}/postgres did not answer for 60 s: "
                           "OperationalError: "), said
    assert said.endswith("; sweep 'gone' stopped; call sweep again with study_name='gone' to "
                         "resume once it answers") and postgres.password not in said
    # The next call finds the trials the storage could not be told of and
    # runs them again; the lease that the stopped sweep could not clear has
    # lapsed by then.
    with pytest.warns(UserWarning, match="whose lease in the storage lapsed"):
        again = sweep(**kw)
    states = [t["state"] for t in again.trials]
    assert "RUNNING" not in states
    done = [t for t in again.trials if t["state"] in ("COMPLETE", "PRUNED")]
    assert sorted(json.dumps(t["params"], sort_keys=True) for t in done) == sorted(
        json.dumps({"fcLayer": f, "InitialLearnRate": r}, sort_keys=True)
        for f in ([], [8]) for r in (0.01, 0.005))
    assert all(t["error"].startswith("lost: ") for t in again.trials if t["state"] == "FAIL")
    assert_trials_are_lone_calls(again, threads=1, options=options)
