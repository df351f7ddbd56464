#!/usr/bin/env bash
# Sets everything up (scripts/setup.sh), runs the whole test suite, checks the
# packages (the wheel's contents and one call from a fresh install of it), and
# runs the tests of bad input in an AddressSanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
MPLBACKEND=Agg .venv/bin/python -m pytest -q tests "$@"
bash scripts/check-wheel.sh
# The tests of bad and hostile input again, in an AddressSanitizer build.
if [ -f "$(gcc -print-file-name=libasan.so 2>/dev/null)" ]; then
  bash scripts/asan-check.sh
else
  echo "test: no libasan here; the AddressSanitizer run is skipped"
fi
