#!/usr/bin/env bash
# Sets everything up (scripts/setup.sh), runs the whole test suite, then checks
# the packages: the wheel's contents and one call from a fresh install of it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
MPLBACKEND=Agg .venv/bin/python -m pytest -q tests "$@"
bash scripts/check-wheel.sh
