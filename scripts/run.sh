#!/usr/bin/env bash
# Installs what is needed, builds an optimised velno and starts it in the
# foreground on the shipped configuration (conf/velno.conf), with this
# directory as its prefix: logs go to logs/error.log, the pid to
# logs/velno.pid.  Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVLN_TESTS=OFF >/dev/null
cmake --build build
mkdir -p logs temp
exec build/velno -p "$PWD/" -g "daemon off;"
