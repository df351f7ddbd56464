"""The servers that the sweep tests start: what their processes listen on, and a
PostgreSQL cluster of the tests' own."""

import contextlib
import ipaddress
import os
import secrets
import shutil
import socket
import subprocess
import tempfile
import threading
import time

import psutil


def process_tree(pids):
    """psutil.Process of each pid that is alive and of all their descendants."""
    found = {}
    for pid in pids:
        try:
            root = psutil.Process(pid)
            found.setdefault(root.pid, root)
            for child in root.children(recursive=True):
                found.setdefault(child.pid, child)
        except psutil.NoSuchProcess:
            pass
    return list(found.values())


def listening(pids):
    """(process name, "tcp" or "udp", address, port) of every listening TCP
    socket and every bound UDP socket, IPv4 and IPv6, of the processes pids
    and their descendants."""
    out = set()
    for p in process_tree(pids):
        try:
            name = p.name()
            conns = p.net_connections(kind="inet")
        except (psutil.NoSuchProcess, psutil.ZombieProcess):
            continue
        for c in conns:
            if not c.laddr:
                continue
            if c.type == socket.SOCK_DGRAM:
                out.add((name, "udp", c.laddr.ip, c.laddr.port))
            elif c.status == psutil.CONN_LISTEN:
                out.add((name, "tcp", c.laddr.ip, c.laddr.port))
    return out


# Ray puts a node, and every server of it (GCS, raylet, object manager, workers,
# agents), on loopback only when it runs as one machine; otherwise it takes the
# machine's routable address for 127.0.0.1 and listens on all interfaces. A
# driver reads this at ray's import, and resolves 127.0.0.1 the same way.
RAY_SINGLE_MACHINE = {"RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER": "0"}


def stop_tree(process, seconds=60):
    """Ends a Popen with SIGTERM, then whatever is left of its tree, by pid."""
    tree = process_tree([process.pid])
    process.terminate()
    try:
        process.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait(timeout=seconds)
    _, alive = psutil.wait_procs(tree, timeout=10)
    for p in alive:
        with contextlib.suppress(psutil.NoSuchProcess):
            p.kill()


class Sampler:
    """listening() of the trees of roots() every few milliseconds, from a thread,
    while the with-block runs: the sockets, every name a process was seen with
    (Ray's workers rename themselves), and each process as
    pid -> (name, command line, start time), as last seen."""

    def __init__(self, roots, every=0.02):
        self.roots, self.every = roots, every
        self.sockets, self.processes, self._names = set(), {}, set()
        self._done = threading.Event()

    def _sample(self):
        self.sockets |= listening(self.roots())
        for p in process_tree(self.roots()):
            with contextlib.suppress(psutil.Error):
                self.processes[p.pid] = (p.name(), p.cmdline(), p.create_time())
                self._names.add(self.processes[p.pid][0])

    def _run(self):
        while not self._done.is_set():
            self._sample()
            self._done.wait(self.every)

    def __enter__(self):
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._done.set()
        self._thread.join()
        self._sample()

    def names(self):
        return set(self._names)

    def still_running(self):
        """The processes seen that still run (the same pid and start time)."""
        left = []
        for pid, (name, _, started) in self.processes.items():
            with contextlib.suppress(psutil.Error):
                p = psutil.Process(pid)
                if p.create_time() == started and p.status() != psutil.STATUS_ZOMBIE:
                    left.append((pid, name))
        return left


def is_loopback(ip):
    address = ipaddress.ip_address(ip.split("%")[0])
    # A dual-stack socket bound to 127.0.0.1 shows as ::ffff:127.0.0.1.
    if address.version == 6 and address.ipv4_mapped is not None:
        address = address.ipv4_mapped
    return address.is_loopback


def assert_loopback_only(sockets):
    """Every socket of listening() is on 127.0.0.1 or ::1 (not 0.0.0.0, ::, or
    an address of the machine's network)."""
    open_to_network = sorted(s for s in sockets if not is_loopback(s[2]))
    assert not open_to_network, f"listening beyond loopback: {open_to_network}"


def postgres_bin():
    """The folder of initdb and pg_ctl from Debian's postgresql package, or None."""
    root = "/usr/lib/postgresql"
    versions = [v for v in os.listdir(root) if v.isdigit()] if os.path.isdir(root) else []
    for v in sorted(versions, key=int, reverse=True):
        folder = os.path.join(root, v, "bin")
        if os.path.exists(os.path.join(folder, "initdb")):
            return folder
    found = shutil.which("initdb")
    return os.path.dirname(os.path.realpath(found)) if found else None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class HiddenURL(str):
    """A database URL whose repr leaves the password out, as pytest shows the
    arguments of every frame of a failure; pickled, a plain str."""

    def __repr__(self):
        scheme, _, rest = str.__str__(self).partition("://")
        return repr(f"{scheme}://***@{rest.rpartition('@')[2]}")

    def __reduce__(self):
        return (str, (str.__str__(self),))


class Postgres:
    """A throwaway PostgreSQL cluster in a folder of its own: TCP on 127.0.0.1
    only, its unix socket in that folder, a password (made here, never printed)
    checked with scram-sha-256 on every connection."""

    user = "sweeps"

    def __init__(self, **settings):
        # Server settings beyond the address, as -c name=value.
        self.settings = settings
        self.bin = postgres_bin()
        self.port = free_port()
        self.password = secrets.token_urlsafe(24)
        # initdb refuses to run as root: as root, the cluster is the system's
        # postgres user's, and so is its folder (in /tmp, which that user can
        # reach, unlike pytest's folders under a 0700 root-owned parent).
        self.run_as = ["runuser", "-u", "postgres", "--"] if os.geteuid() == 0 else []
        self.where = tempfile.mkdtemp(prefix="qm-pg-")
        self.data = os.path.join(self.where, "data")

    @property
    def url(self):
        return HiddenURL(f"postgresql+psycopg://{self.user}:{self.password}@127.0.0.1:"
                         f"{self.port}/postgres")

    def _run(self, *args):
        return subprocess.run(self.run_as + list(args), check=True, capture_output=True,
                              text=True, stdin=subprocess.DEVNULL)

    def _own(self, path):
        if self.run_as:
            shutil.chown(path, "postgres", "postgres")

    def start(self):
        self._own(self.where)
        pwfile = os.path.join(self.where, "pwfile")
        with open(os.open(pwfile, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
            f.write(self.password + "\n")
        self._own(pwfile)
        try:
            self._run(os.path.join(self.bin, "initdb"), "-D", self.data, "-U", self.user,
                      "--pwfile", pwfile, "--auth-local=scram-sha-256",
                      "--auth-host=scram-sha-256", "-E", "UTF8", "--no-instructions")
        finally:
            os.remove(pwfile)
        self.resume()
        return self

    def resume(self):
        """Starts the server (again, after halt)."""
        options = (f"-c listen_addresses=127.0.0.1 -c port={self.port} "
                   f"-c unix_socket_directories={self.where}" +
                   "".join(f" -c {k}={v}" for k, v in self.settings.items()))
        self._run(os.path.join(self.bin, "pg_ctl"), "-D", self.data, "-o", options,
                  "-l", os.path.join(self.where, "log"), "-w", "-t", "60", "start")

    def halt(self):
        """Stops the server, its data kept for resume."""
        self._run(os.path.join(self.bin, "pg_ctl"), "-D", self.data, "-m", "fast", "-w", "-t",
                  "60", "stop")

    def connections(self):
        """How many client connections the server holds now, this one's aside."""
        import psycopg
        with psycopg.connect(host="127.0.0.1", port=self.port, user=self.user,
                             password=self.password, dbname="postgres") as c:
            return c.execute("SELECT count(*) - 1 FROM pg_stat_activity "
                             "WHERE backend_type = 'client backend'").fetchone()[0]

    @contextlib.contextmanager
    def most_connections(self, every=0.05):
        """The with-block's most connections() (sampled from a thread), in
        the list it gives, once the block ends."""
        most, done = [0], threading.Event()

        def watch():
            while not done.is_set():
                with contextlib.suppress(Exception):
                    most[0] = max(most[0], self.connections())
                done.wait(every)

        watcher = threading.Thread(target=watch)
        watcher.start()
        try:
            yield most
        finally:
            done.set()
            watcher.join()

    def pids(self):
        """The postmaster's pid (its backends are its children)."""
        with open(os.path.join(self.data, "postmaster.pid")) as f:
            return [int(f.readline())]

    def stop(self):
        try:
            if os.path.exists(os.path.join(self.data, "postmaster.pid")):
                self._run(os.path.join(self.bin, "pg_ctl"), "-D", self.data, "-m", "fast",
                          "-w", "-t", "60", "stop")
        finally:
            shutil.rmtree(self.where, ignore_errors=True)


def wait_until(predicate, seconds, step=0.05):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()
