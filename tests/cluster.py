"""Machines for the cluster tests, all on this host: each a network namespace
with an address of its own on a private bridge (the bridge in a namespace of
its own, so this host's network is not touched), and a mount namespace of its
own: its /tmp, /dev/shm and home are tmpfs of its own and the rest of the file
system is read-only, so no two machines share a file. Each has its own host
name too. A machine's processes are entered into its namespaces with nsenter;
the tests read a machine's files through /proc/<pid>/root of the process that
holds its namespaces.

Dask, Ray and PostgreSQL start here with the commands the README gives for
several machines, each on its machine's address."""

import contextlib
import json
import os
import secrets
import shutil
import signal
import subprocess
import sys
import time

import services

SUBNET = "10.237.0"
BIN = os.path.dirname(sys.executable)
TESTS = os.path.dirname(os.path.abspath(__file__))

# Dask's timeouts, short so that a machine cut off is found lost within
# seconds (the defaults take minutes): the scheduler drops a worker silent
# for worker-ttl; a connection whose peer does not answer breaks after the
# TCP timeout.
DASK_TIMEOUTS = {"worker_ttl": 10, "tcp": 12}  # tcp: Dask takes 11 s or more
DASK_YAML = f"""\
distributed:
  scheduler:
    worker-ttl: {DASK_TIMEOUTS["worker_ttl"]}s
  comm:
    timeouts:
      connect: 10s
      tcp: {DASK_TIMEOUTS["tcp"]}s
  nanny:
    pre-spawn-environ:
      MALLOC_MMAP_THRESHOLD_: 33554432
      MALLOC_TRIM_THRESHOLD_: 134217728
"""
# The ports of Ray's worker processes (the driver's own among them), so that
# a socket of one that is just ending, whose process ss no longer names, is
# still known for Ray's.
RAY_WORKER_PORTS = (20000, 20999)
# Ray's GCS declares a node dead after this many missed health checks.
RAY_HEALTH = {"RAY_health_check_period_ms": "1000", "RAY_health_check_timeout_ms": "1000",
              "RAY_health_check_failure_threshold": "4"}


def _run(*argv, check=True):
    return subprocess.run(argv, check=check, capture_output=True, text=True,
                          stdin=subprocess.DEVNULL)


def unavailable():
    """Why machines cannot be made here, or None."""
    if os.geteuid() != 0:
        return "the cluster tests make network and mount namespaces, which needs root"
    for tool in ("ip", "nsenter", "unshare", "nft", "ss"):
        if not shutil.which(tool):
            return f"no {tool} here (scripts/setup.sh installs iproute2, util-linux and nftables)"
    probe = f"qm{os.getpid()}-probe"
    made = _run("ip", "netns", "add", probe, check=False)
    if made.returncode != 0:
        return f"`ip netns add` fails here: {made.stderr.strip()}"
    try:
        nft = _run("ip", "netns", "exec", probe, "nft", "add", "table", "inet", "probe",
                   check=False)
        if nft.returncode != 0:
            return f"nftables does not work in a network namespace here: {nft.stderr.strip()}"
    finally:
        _run("ip", "netns", "del", probe, check=False)
    return None


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def netns_pids(netns):
    out = _run("ip", "netns", "pids", netns, check=False).stdout.split()
    return [int(p) for p in out]


def _remove_netns(netns):
    for pid in netns_pids(netns):
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)
    services.wait_until(lambda: not netns_pids(netns), 10)
    _run("ip", "netns", "del", netns, check=False)


def remove_stale():
    """Removes the namespaces that an earlier run of these tests left behind
    (its process is gone: killed before it could remove them)."""
    for line in _run("ip", "netns", "list", check=False).stdout.splitlines():
        name = line.split()[0] if line.split() else ""
        if not name.startswith("qm") or "-" not in name:
            continue
        owner = name[2:].split("-", 1)[0]
        if owner.isdigit() and not _pid_alive(int(owner)):
            _remove_netns(name)


class Machine:
    def __init__(self, tag, name, number):
        self.name = name
        self.netns = f"{tag}-{name}"
        self.address = f"{SUBNET}.{number}"
        self.hostname = f"qm-{name}"
        self.holder = None
        self.home = "/tmp/home"

    # The holder makes the machine's mounts and host name, then sleeps: the
    # namespaces live as long as it does.
    def start(self, switch):
        _run("ip", "netns", "add", self.netns)
        port = f"v{self.netns}"[-15:]
        _run("ip", "-n", switch, "link", "add", port, "type", "veth", "peer", "name", "eth0",
             "netns", self.netns)
        _run("ip", "-n", switch, "link", "set", port, "master", "br0", "up")
        _run("ip", "-n", self.netns, "addr", "add", f"{self.address}/24", "dev", "eth0")
        _run("ip", "-n", self.netns, "link", "set", "eth0", "up")
        _run("ip", "-n", self.netns, "link", "set", "lo", "up")
        script = ("set -e; hostname {h}; mount -t tmpfs -o mode=1777 tmpfs /tmp; "
                  "mount -t tmpfs -o mode=1777 tmpfs /dev/shm; mount -o remount,bind,ro /; "
                  "mkdir -p {home}; echo ready; exec sleep infinity").format(
                      h=self.hostname, home=self.home)
        holder = subprocess.Popen(
            ["ip", "netns", "exec", self.netns, "unshare", "--mount", "--uts",
             "--propagation", "private", "sh", "-c", script],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        if holder.stdout.readline().strip() != "ready":
            raise RuntimeError(f"machine {self.name} did not start: {holder.stderr.read()}")
        self.holder = holder
        # matplotlib's font list, as this host made it: built anew on each
        # machine it takes seconds.
        fonts = os.path.expanduser("~/.cache/matplotlib")
        if os.path.isdir(fonts):
            shutil.copytree(fonts, self.file(f"{self.home}/.cache/matplotlib"))

    def file(self, path):
        """The machine's file `path` (absolute), as this host reaches it."""
        return f"/proc/{self.holder.pid}/root{path}"

    def environment(self, **extra):
        env = {"PATH": f"{BIN}:/usr/sbin:/usr/bin:/sbin:/bin", "HOME": self.home,
               "LANG": "C.UTF-8", "MPLBACKEND": "Agg", "PYTHONDONTWRITEBYTECODE": "1",
               "DASK_CONFIG": "/tmp/dask-config", "TMPDIR": "/tmp"}
        env.update(extra)
        return env

    def command(self, argv, cwd="/tmp"):
        """argv to run `argv` on this machine (nsenter keeps the environment
        it is given: a password stays off the command line)."""
        return ["nsenter", "-t", str(self.holder.pid), "-m", "-n", "-u", "--", "env", "-C", cwd,
                *argv]

    def popen(self, argv, env=None, cwd="/tmp", **kw):
        kw.setdefault("stdin", subprocess.DEVNULL)
        return subprocess.Popen(self.command(argv, cwd), env=self.environment(**(env or {})),
                                **kw)

    def run(self, argv, env=None, cwd="/tmp", timeout=120, check=True):
        done = subprocess.run(self.command(argv, cwd), env=self.environment(**(env or {})),
                              capture_output=True, text=True, stdin=subprocess.DEVNULL,
                              timeout=timeout)
        if check and done.returncode != 0:
            raise RuntimeError(f"{argv} on {self.name}: {done.returncode}\n"
                               f"{done.stdout[-3000:]}\n{done.stderr[-3000:]}")
        return done

    def write(self, path, text, mode=0o644):
        target = self.file(path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(os.open(target, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode), "w") as f:
            f.write(text)

    def pids(self):
        """Every process of the machine but its holder."""
        return [p for p in netns_pids(self.netns) if p != self.holder.pid]

    def kill_all(self):
        """SIGKILL to every process of the machine, as its power goes."""
        for pid in self.pids():
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        return services.wait_until(lambda: not self.pids(), 20)

    def cut_off(self):
        """Every packet in or out of the machine dropped, silently (a cable
        pulled), but its own loopback's."""
        rules = ("table inet qmcut {\n"
                 " chain in { type filter hook input priority -300; policy drop; iif lo accept; }\n"
                 " chain out { type filter hook output priority -300; policy drop; oif lo accept; }\n"
                 "}\n")
        subprocess.run(["ip", "netns", "exec", self.netns, "nft", "-f", "-"], input=rules,
                       text=True, check=True, capture_output=True)

    def reconnect(self):
        _run("ip", "netns", "exec", self.netns, "nft", "delete", "table", "inet", "qmcut")

    def listening(self):
        """(process name, "tcp" or "udp", address, port, pid) of every
        listening TCP and bound UDP socket in the machine's network."""
        out = set()
        done = _run("ip", "netns", "exec", self.netns, "ss", "-Htulnp")
        for line in done.stdout.splitlines():
            fields = line.split()
            proto, local = fields[0], fields[4]
            address, _, port = local.rpartition(":")
            name = line.split('(("', 1)[1].split('"', 1)[0] if '(("' in line else "?"
            pid = int(line.split("pid=", 1)[1].split(",", 1)[0]) if "pid=" in line else 0
            out.add((name, proto, address.strip("[]").split("%")[0], int(port), pid))
        return out

    def interfaces(self):
        """{interface: [addresses]} of the machine's network."""
        shown = json.loads(_run("ip", "-n", self.netns, "-j", "addr").stdout)
        return {i["ifname"]: [a["local"] for a in i.get("addr_info", [])] for i in shown}

    def remove(self):
        if self.holder is not None:
            _remove_netns(self.netns)
            with contextlib.suppress(subprocess.TimeoutExpired):
                self.holder.wait(timeout=10)
        else:
            _run("ip", "netns", "del", self.netns, check=False)


class Cluster:
    """Machines a (the driver, Dask's scheduler, Ray's head), b and c (workers)
    and d (PostgreSQL), made and removed as a whole."""

    def __init__(self, names=("a", "b", "c", "d")):
        remove_stale()
        self.tag = f"qm{os.getpid()}"
        self.switch = f"{self.tag}-sw"
        self.machines = {n: Machine(self.tag, n, i + 1) for i, n in enumerate(names)}
        self.ray_token = secrets.token_hex(32)
        self.pg_password = secrets.token_urlsafe(24)
        self.started = {}  # what runs where: name -> (machine, Popen)

    def __getitem__(self, name):
        return self.machines[name]

    def start(self):
        try:
            _run("ip", "netns", "add", self.switch)
            _run("ip", "-n", self.switch, "link", "add", "br0", "type", "bridge")
            _run("ip", "-n", self.switch, "link", "set", "br0", "up")
            for m in self.machines.values():
                m.start(self.switch)
                m.write("/tmp/dask-config/cluster.yaml", DASK_YAML)
                m.write(f"{m.home}/.ray/auth_token", self.ray_token, 0o600)
        except BaseException:
            self.remove()
            raise
        return self

    def names(self):
        return {m.netns for m in self.machines.values()} | {self.switch}

    def remove(self):
        for m in self.machines.values():
            m.remove()
        _run("ip", "netns", "del", self.switch, check=False)

    # Dask: the scheduler on a, two single-threaded workers on each of b, c.
    def dask_address(self):
        return f"tcp://{self['a'].address}:8786"

    def start_dask_scheduler(self):
        a = self["a"]
        self.started["dask-scheduler"] = (a, a.popen(
            ["dask", "scheduler", "--host", a.address, "--port", "8786", "--no-dashboard",
             "--dashboard-address", f"{a.address}:0"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

    def start_dask_workers(self, name):
        m = self[name]
        self.started[f"dask-{name}"] = (m, m.popen(
            ["dask", "worker", self.dask_address(), "--nworkers", "2", "--nthreads", "1",
             "--host", m.address, "--no-dashboard", "--dashboard-address", f"{m.address}:0",
             "--local-directory", "/tmp/dask"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

    def dask_workers(self):
        """{machine address: count of Dask workers there}, as the scheduler sees them."""
        done = self["a"].run(["python", "-c", (
            "import json, sys; from distributed import Client\n"
            "with Client(sys.argv[1], timeout=20) as c:\n"
            "    print(json.dumps([w['host'] for w in c.scheduler_info(n_workers=-1)"
            "['workers'].values()]))"), self.dask_address()], check=False, timeout=60)
        if done.returncode != 0:
            return {}
        hosts = json.loads(done.stdout.splitlines()[-1])
        return {h: hosts.count(h) for h in set(hosts)}

    def wait_for_dask(self, seconds=120):
        want = {self["b"].address: 2, self["c"].address: 2}
        if not services.wait_until(lambda: self.dask_workers() == want, seconds, step=0.5):
            raise RuntimeError(f"Dask workers: {self.dask_workers()}, not {want}")

    # Ray: the head on a with no CPU of its own (the trials go to b and c), a
    # node of two CPUs on each of b and c.
    def ray_address(self):
        return f"{self['a'].address}:6379"

    def ray_env(self):
        return dict(RAY_HEALTH, RAY_AUTH_MODE="token")

    @staticmethod
    def ray_ports():
        return ["--min-worker-port", str(RAY_WORKER_PORTS[0]),
                "--max-worker-port", str(RAY_WORKER_PORTS[1])]

    def start_ray_head(self):
        a = self["a"]
        self.started["ray-head"] = (a, a.popen(
            ["ray", "start", "--head", "--block", "--node-ip-address", a.address, "--port",
             "6379", "--num-cpus", "0", "--include-dashboard", "false", "--disable-usage-stats",
             *self.ray_ports()],
            env=self.ray_env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

    def start_ray_node(self, name):
        m = self[name]
        self.started[f"ray-{name}"] = (m, m.popen(
            ["ray", "start", "--block", "--address", self.ray_address(), "--node-ip-address",
             m.address, "--num-cpus", "2", "--disable-usage-stats", *self.ray_ports()],
            env=self.ray_env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

    def ray_cpus(self):
        """{node address: CPUs} of the live Ray nodes."""
        done = self["a"].run(["python", "-c", (
            "import json, ray\n"
            "ray.init(address='auto', log_to_driver=False)\n"
            "print(json.dumps({n['NodeManagerAddress']: n['Resources'].get('CPU', 0)"
            " for n in ray.nodes() if n['Alive']}))"
        )], env=dict(self.ray_env(), RAY_ADDRESS=self.ray_address()), check=False, timeout=90)
        if done.returncode != 0:
            return {}
        return json.loads(done.stdout.splitlines()[-1])

    def wait_for_ray(self, seconds=120):
        want = {self["a"].address: 0, self["b"].address: 2, self["c"].address: 2}
        if not services.wait_until(lambda: self.ray_cpus() == want, seconds, step=1):
            raise RuntimeError(f"Ray nodes: {self.ray_cpus()}, not {want}")

    def stop(self, name):
        m, process = self.started.pop(name)
        services.stop_tree(process)

    # PostgreSQL on d.
    def postgres(self, **settings):
        return ClusterPostgres(self["d"], self.pg_password, settings).start()


class ClusterPostgres:
    """A PostgreSQL cluster on machine d, on its address only, which takes
    connections from the cluster's subnet with a password (scram-sha-256)."""

    user = "sweeps"

    def __init__(self, machine, password, settings):
        self.machine, self.password = machine, password
        self.bin = services.postgres_bin()
        self.where = "/tmp/pg"
        self.data = f"{self.where}/data"
        self.settings = dict(listen_addresses=machine.address, port=5432,
                             unix_socket_directories=self.where, **settings)

    @property
    def url(self):
        return services.HiddenURL(f"postgresql+psycopg://{self.user}:{self.password}@"
                                  f"{self.machine.address}:5432/postgres")

    def _pg(self, *argv, check=True):
        return self.machine.run(["runuser", "-u", "postgres", "--", *argv], check=check,
                                timeout=120)

    def start(self):
        os.makedirs(self.machine.file(self.where), exist_ok=True)
        shutil.chown(self.machine.file(self.where), "postgres", "postgres")
        self.machine.write(f"{self.where}/pwfile", self.password + "\n", 0o600)
        shutil.chown(self.machine.file(f"{self.where}/pwfile"), "postgres", "postgres")
        try:
            self._pg(os.path.join(self.bin, "initdb"), "-D", self.data, "-U", self.user,
                     "--pwfile", f"{self.where}/pwfile", "--auth-local=scram-sha-256",
                     "--auth-host=scram-sha-256", "-E", "UTF8", "--no-instructions")
        finally:
            os.remove(self.machine.file(f"{self.where}/pwfile"))
        with open(self.machine.file(f"{self.data}/pg_hba.conf"), "a") as f:
            f.write(f"host all {self.user} {SUBNET}.0/24 scram-sha-256\n")
        self.pg_ctl("start")
        return self

    def pg_ctl(self, action, *more, check=True):
        options = " ".join(f"-c {k}={v}" for k, v in self.settings.items())
        argv = [os.path.join(self.bin, "pg_ctl"), "-D", self.data, "-w", "-t", "60"]
        if action in ("start", "restart"):
            argv += ["-o", options, "-l", f"{self.where}/log"]
        return self._pg(*argv, *more, action, check=check)

    def restart_fast(self):
        self.pg_ctl("restart", "-m", "fast")

    def stop(self):
        self.pg_ctl("stop", "-m", "fast")

    def log(self):
        with contextlib.suppress(OSError):
            return open(self.machine.file(f"{self.where}/log")).read()
        return ""
