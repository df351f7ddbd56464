#!/usr/bin/env bash
# Prepares this checkout on a fresh machine: Graphviz's dot (for the network
# diagram), a Chinese font (for the captions) and PostgreSQL (the tests start a
# server of their own, for the sweeps' shared storage) from Debian's packages, a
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

say() { echo "setup: $*"; }

if ! command -v dot >/dev/null 2>&1; then
  say "installing Graphviz (the dot program draws the network diagram) from Debian's packages"
  apt_install graphviz
fi
# A Chinese font for the figure captions (the tests check that it is used).
if ! ls /usr/share/fonts/truetype/wqy/wqy-zenhei.ttc >/dev/null 2>&1; then
  say "installing the font WenQuanYi Zen Hei for the Chinese captions"
  apt_install fonts-wqy-zenhei ||
    echo "Could not install fonts-wqy-zenhei; the Chinese captions will show as boxes."
fi

# The tests of the sweeps' storage start a PostgreSQL server of their own
# (initdb and pg_ctl); nothing is started here.
if ! ls /usr/lib/postgresql/*/bin/initdb >/dev/null 2>&1; then
  say "installing PostgreSQL (the tests start a throwaway server for the sweeps' storage)"
  apt_install postgresql
fi

# The cluster tests make their machines as network namespaces (ip, ss) and cut
# one off with nftables (nft); they skip, saying why, where these are missing
# or the suite does not run as root.
if [ "$(id -u)" = 0 ] && { ! command -v ip >/dev/null 2>&1 || ! command -v ss >/dev/null 2>&1 ||
  ! command -v nft >/dev/null 2>&1; }; then
  say "installing iproute2 and nftables (the cluster tests' machines and their network)"
  apt_install iproute2 nftables
fi

python=${PYTHON:-python3.11}
command -v "$python" >/dev/null 2>&1 || python=python3
if [ ! -x .venv/bin/python ]; then
  say "making the virtual environment .venv with $python"
  "$python" -m venv .venv
fi
say "installing the pinned Python packages (requirements-dev.txt; the first time, about a minute)"
.venv/bin/python -m pip install -q -r requirements-dev.txt
say "building and installing qmCNNreg into .venv"
.venv/bin/python -m pip install -q --no-build-isolation -C cmake.define.QM_WERROR=ON .
say "done"
