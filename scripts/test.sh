#!/usr/bin/env bash
# Installs what is needed, builds velno with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs every test on that build.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh || exit 1
jobs=$(nproc)
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVLN_SANITIZE=ON \
      -DVLN_TEST_HANDLER=ON >/dev/null || exit 1
cmake --build build-asan -j "$jobs" || exit 1

export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
scripts/check-layer.sh || status=1
(cd build-asan && ctest -j "$jobs" --output-on-failure --timeout 300) || status=1
VELNO_BIN="$PWD/build-asan/velno" VELNO_BUILD_DIR="$PWD/build-asan" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider -n "${VLN_E2E_JOBS:-$jobs}" \
  -m "not alone" tests/e2e
rc=$?
[ $rc -eq 0 ] || status=1
# the tests that time themselves under a load of their own, one at a time
VELNO_BIN="$PWD/build-asan/velno" VELNO_BUILD_DIR="$PWD/build-asan" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider -m alone tests/e2e
rc=$?
[ $rc -eq 0 ] || [ $rc -eq 5 ] || status=1

# A bounded fuzzing run of every fuzz target (clang, libFuzzer), all of
# them within one time budget.
if scripts/fuzz.sh "${VLN_FUZZ_SECONDS:-60}" >build-fuzz.log 2>&1; then
  grep -E '^(== |Done [0-9]+ runs)' build-fuzz.log | sed 's/^/fuzz: /'
else
  tail -n 60 build-fuzz.log
  echo "fuzz: FAILED (full log in build-fuzz.log)"
  status=1
fi
exit $status
