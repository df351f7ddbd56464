"""Every Python block of the README and of the pages in docs/ runs as written:
in order, each in a process of its own, in one working folder (a later block
reads the files an earlier one saved). A page's blocks run after the README's,
in a copy of the README's folder, so that they find the network it saved. Every
relative link of these pages leads to a file, and to a heading there."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
PAGES = sorted((ROOT / "docs").glob("*.md"))


def python_blocks(page):
    return re.findall(r"^```python\n(.*?)^```$", page.read_text(encoding="utf-8"), re.S | re.M)


def run_blocks(page, folder):
    """Runs the page's blocks in order in folder; returns what each printed."""
    env = {**os.environ, "MPLBACKEND": "Agg"}
    outputs = []
    for number, block in enumerate(python_blocks(page), 1):
        done = subprocess.run([sys.executable, "-c", block], cwd=folder, env=env,
                              capture_output=True, text=True, timeout=600)
        assert done.returncode == 0, f"{page.name} block {number}:\n{block}\n{done.stderr}"
        # The digits' target 0 makes MAPE infinite, as documented, without NumPy's warnings.
        assert "divide by zero" not in done.stderr and "invalid value" not in done.stderr
        outputs.append(done.stdout)
    return outputs


@pytest.fixture(scope="module")
def readme_run(tmp_path_factory):
    folder = tmp_path_factory.mktemp("readme")
    return folder, run_blocks(README, folder)


def test_every_python_block_of_the_readme_runs(readme_run):
    _, outputs = readme_run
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


@pytest.mark.parametrize("page", [page for page in PAGES if python_blocks(page)],
                         ids=lambda page: page.name)
def test_every_python_block_of_a_docs_page_runs(page, readme_run, tmp_path):
    folder = tmp_path / "work"
    shutil.copytree(readme_run[0], folder)
    outputs = run_blocks(page, folder)
    assert len(outputs) == len(python_blocks(page))
    if page.name == "estimator.md":
        # The estimator's threads, and joblib's loky recipe, give one process's bits in workers.
        same = [line for out in outputs for line in out.splitlines() if "the same scores:" in line]
        assert len(same) == 2 and all(line.endswith(" True") for line in same)


def heading_anchors(page):
    """The anchors GitHub gives a page's headings (outside code blocks)."""
    text = re.sub(r"^```.*?^```$", "", page.read_text(encoding="utf-8"), flags=re.S | re.M)
    anchors = set()
    for title in re.findall(r"^#+ (.*)$", text, re.M):
        anchor = re.sub(r"[^\w\- ]", "", title.strip().lower()).replace(" ", "-")
        anchors.add(anchor)
    return anchors


def relative_links(page):
    text = re.sub(r"^```.*?^```$", "", page.read_text(encoding="utf-8"), flags=re.S | re.M)
    text = re.sub(r"`[^`\n]*`", "", text)  # code spans hold no links
    return [target for target in re.findall(r"\]\(([^)\s]+)\)", text)
            if not re.match(r"[a-z][a-z0-9+.-]*:", target)]


@pytest.mark.parametrize("page", [README, *PAGES], ids=lambda page: page.name)
def test_every_relative_link_resolves(page):
    links = relative_links(page)
    assert links, f"{page.name} links nowhere"
    for target in links:
        path, _, anchor = target.partition("#")
        destination = (page.parent / path).resolve() if path else page
        assert destination.is_file(), f"{page.name}: {target} leads to no file"
        if anchor:
            assert destination.suffix == ".md" and anchor in heading_anchors(destination), \
                f"{page.name}: {target} leads to no heading"


def test_the_readme_links_every_docs_page():
    linked = {(README.parent / target.partition("#")[0]).resolve()
              for target in relative_links(README)}
    assert PAGES and set(PAGES) <= linked, set(PAGES) - linked
