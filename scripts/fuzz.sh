#!/usr/bin/env bash
# Builds the configuration tokenizer's fuzz target with clang and runs it
# for a bounded time: scripts/fuzz.sh [seconds, default 60].  The corpus
# grows in build-fuzz/fuzz-corpus, seeded from tests/fuzz/corpus; a crash
# leaves its input in build-fuzz/ and makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
build=${VLN_FUZZ_BUILD:-build-fuzz}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DVLN_SANITIZE=ON -DVLN_FUZZ=ON >/dev/null
cmake --build "$build" --target conf_fuzz

mkdir -p "$build/fuzz-corpus"
cp -n tests/fuzz/corpus/* "$build/fuzz-corpus/"

cd "$build"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  tests/fuzz/conf_fuzz -max_total_time="$secs" -max_len=20000 \
                       -dict=../tests/fuzz/conf.dict fuzz-corpus
