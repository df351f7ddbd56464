"""Every Python block of the README runs as written: in order, each in a
process of its own, in one working folder (a later block reads the files an
earlier one saved)."""

import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np

README = Path(__file__).resolve().parent.parent / "README.md"
BLOCKS = re.findall(r"^```python\n(.*?)^```$", README.read_text(encoding="utf-8"), re.S | re.M)


def test_every_python_block_of_the_readme_runs(tmp_path):
    env = {**os.environ, "MPLBACKEND": "Agg"}
    outputs = []
    for number, block in enumerate(BLOCKS, 1):
        done = subprocess.run([sys.executable, "-c", block], cwd=tmp_path, env=env,
                              capture_output=True, text=True, timeout=600)
        assert done.returncode == 0, f"README block {number}:\n{block}\n{done.stderr}"
        # The digits' target 0 makes MAPE infinite, as documented, without NumPy's warnings.
        assert "divide by zero" not in done.stderr and "invalid value" not in done.stderr
        outputs.append(done.stdout)
    # The network loaded in a new process predicts what the trained one did.
    predicted = [line for out in outputs for line in out.splitlines()
                 if line.startswith("predicted:")]
    assert len(predicted) == 2 and predicted[0] == predicted[1]
    # ONNX Runtime, in a process without torch, predicts the same to a few
    # units in the last place of a float32 (printed to about 8 digits).
    lines = [line for out in outputs for line in out.splitlines()]
    onnx = [line for line in lines if line.startswith("onnx runtime:")]
    assert len(onnx) == 1 and "torch imported: False" in lines
    values = [np.array(line.split("[", 1)[1].rstrip("]").split(), float)
              for line in (predicted[0], onnx[0])]
    assert np.allclose(values[0], values[1], rtol=1e-6, atol=0)
    # The estimator's threads, and joblib's loky recipe, give one process's bits in workers.
    same = [line for line in lines if "the same scores:" in line]
    assert len(same) == 2 and all(line.endswith(" True") for line in same)
