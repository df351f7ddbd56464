#!/usr/bin/env bash
# Builds the extension with AddressSanitizer into build/asan-site (the release
# build in .venv stays as it is) and runs the tests of bad and hostile input
# under it, a sweep's space and arguments among them. Python's own allocator
# is off, so that a freed object is seen when it is used; the hostile cases'
# subprocesses inherit all of it.
#
#   bash scripts/asan-check.sh [pytest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
[ -x .venv/bin/python ] || bash scripts/setup.sh
site=build/asan-site
rm -rf "$site"
echo "asan-check: building with -fsanitize=address into $site"
.venv/bin/python -m pip install -q --no-build-isolation --no-deps --target "$site" \
  -C cmake.define.QM_SANITIZE=address -C build-dir=build/asan .
export PYTHONPATH="$PWD/$site" MPLBACKEND=Agg PYTHONMALLOC=malloc
# The interpreter and torch are not built with the sanitizer: its runtime goes
# first, and leaks (CPython keeps much until exit) are not what this looks for.
# libstdc++ with it, so that its interception of C++ throws finds the real one.
export LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)"
export ASAN_OPTIONS=detect_leaks=0
.venv/bin/python -c "import qmCNNreg, sys; assert '$site' in qmCNNreg.__file__, qmCNNreg.__file__"
.venv/bin/python -m pytest -q -p no:cacheprovider tests/test_robustness.py tests/test_loading.py \
  tests/test_sweep_space.py "$@"
