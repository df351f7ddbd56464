#!/usr/bin/env bash
# Prepares this checkout on a fresh machine: Graphviz's dot (for the network
# diagram) and a Chinese font (for the captions) from Debian's packages, a
# virtual environment .venv with the pinned packages, and the extension built
# and installed into it. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

apt_install() {
  local sudo=""
  [ "$(id -u)" = 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "$@" >/dev/null
}

command -v dot >/dev/null 2>&1 || apt_install graphviz
# A Chinese font for the figure captions (the tests check that it is used).
ls /usr/share/fonts/truetype/wqy/wqy-zenhei.ttc >/dev/null 2>&1 ||
  apt_install fonts-wqy-zenhei ||
  echo "Could not install fonts-wqy-zenhei; the Chinese captions will show as boxes."

python=${PYTHON:-python3.11}
command -v "$python" >/dev/null 2>&1 || python=python3
[ -x .venv/bin/python ] || "$python" -m venv .venv
.venv/bin/python -m pip install -q -r requirements-dev.txt
.venv/bin/python -m pip install -q --no-build-isolation -C cmake.define.QM_WERROR=ON .
