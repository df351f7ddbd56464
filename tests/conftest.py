import os

os.environ.setdefault("MPLBACKEND", "Agg")

import numpy as np
import pytest
import torch

import qmCNNreg

# A few threads: results are compared within one process, at one count, and
# torch's default (one thread per core) would take the whole machine.
torch.set_num_threads(2)

# One convolution with no pooling, no hidden layer: the cheapest network that
# exercises every stage.
SMALL_LAYERS = dict(cLayer=[[3, 3, 2, 1, 1]], poolingLayer=[["none"]], fcLayer=[])


@pytest.fixture(autouse=True)
def _isolated(tmp_path, monkeypatch):
    # The diagram goes to C:/temp relative to the working directory.
    monkeypatch.chdir(tmp_path)
    yield
    qmCNNreg.plt.close("all")


def record(monkeypatch, owner, name):
    """Routes owner.name through a wrapper that still calls it; returns the list
    of (args, kwargs, result) of every call, in order."""
    calls = []
    real = getattr(owner, name)

    def wrapper(*args, **kwargs):
        result = real(*args, **kwargs)
        calls.append((args, kwargs, result))
        return result

    monkeypatch.setattr(owner, name, wrapper)
    return calls


def make_data(n=20, h=4, w=4, seed=0, column=False, c=1, k=None):
    """k: that many targets per sample, as (n, k)."""
    rng = np.random.default_rng(seed)
    X = rng.random((n, c, h, w))
    y = rng.random((n, 1) if column else n if k is None else (n, k)) * 10 + 1
    return X, y


def run(X=None, y=None, divideR=(0.6, 0.2, 0.2), options=None, setting=None, **layers):
    """FunRegCNNs on small data with the small network, by keyword."""
    if X is None:
        X, y = make_data()
    tables = {**SMALL_LAYERS, **layers}
    return qmCNNreg.FunRegCNNs(
        dataX=X,
        dataY=y,
        divideR=list(divideR),
        options={"MaxEpochs": 2} if options is None else options,
        setting={"seed": 1, "deviceSel": "cpu"} if setting is None else setting,
        **tables,
    )


@pytest.fixture
def small_disk(tmp_path):
    """(a folder on a file system of its own of 4 MiB, fill) where fill()
    takes all of its free space: a tmpfs, mounted for the test (as root) and
    unmounted after it."""
    import errno
    import shutil
    import subprocess

    if os.geteuid() != 0 or shutil.which("mount") is None:
        pytest.skip("mounting a tmpfs needs root and mount(8)")
    where = tmp_path / "small-disk"
    where.mkdir()
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", str(where)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: " + done.stderr.strip())

    def fill():
        with open(where / "filler", "wb", buffering=0) as f:
            with pytest.raises(OSError) as full:
                while True:
                    f.write(b"\0" * 4096)
        assert full.value.errno == errno.ENOSPC

    try:
        yield where, fill
    finally:
        subprocess.run(["umount", str(where)], check=True)
