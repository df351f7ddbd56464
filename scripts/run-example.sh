#!/usr/bin/env bash
# Sets everything up (scripts/setup.sh, which also installs a Chinese font for
# the figure captions), then runs the digits example. Extra arguments go to the
# example (for instance --epochs 10 or --out pictures).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python examples/digits.py "$@"
