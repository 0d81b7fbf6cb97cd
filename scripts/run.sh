#!/usr/bin/env bash
# Installs what is needed, builds an optimised velno and starts it in the
# foreground on the shipped default configuration.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVLN_TESTS=OFF >/dev/null
cmake --build build
build/velno -V
