"""What the benchmarks' --against DIR shares: a child process that imports
the qmCNNreg of another build."""

import json
import os
import subprocess
import tempfile


def child_json(cmd, build=None):
    """Runs `cmd` (this Python and a bench script) in a fresh working directory,
    away from the checkout, with `build` (a folder of another qmCNNreg, from
    `pip install --no-deps --target DIR <checkout>`) first on its path, and
    reads the JSON of its last line of output."""
    env = {**os.environ, "MPLBACKEND": "Agg"}
    if build:
        env["PYTHONPATH"] = os.pathsep.join([build, env.get("PYTHONPATH", "")]).rstrip(os.pathsep)
    with tempfile.TemporaryDirectory() as work:
        out = subprocess.run(cmd, check=True, capture_output=True, text=True, env=env, cwd=work)
    return json.loads(out.stdout.strip().splitlines()[-1])
