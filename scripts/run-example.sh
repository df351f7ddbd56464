#!/usr/bin/env bash
# Sets everything up (scripts/setup.sh), adds a Chinese font for the figure
# captions when the machine has none, then runs the digits example. Extra
# arguments go to the example (for instance --epochs 10 or --out pictures).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
if ! ls /usr/share/fonts/truetype/wqy/wqy-zenhei.ttc >/dev/null 2>&1; then
  sudo=""
  [ "$(id -u)" = 0 ] || sudo="sudo"
  ($sudo apt-get update -qq && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq fonts-wqy-zenhei >/dev/null) ||
    echo "Could not install fonts-wqy-zenhei; the Chinese captions will show as boxes."
fi
.venv/bin/python examples/digits.py "$@"
