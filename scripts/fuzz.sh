#!/usr/bin/env bash
# Builds every libFuzzer target with clang and runs them one after another
# within one shared time budget: scripts/fuzz.sh [seconds, default 60].
# Target <name>_fuzz comes from tests/fuzz/<name>_fuzz.cpp; its corpus
# grows in build-fuzz/corpus/<name>, seeded from tests/fuzz/corpus/<name>,
# with tests/fuzz/<name>.dict as its dictionary when there is one.  A
# crash leaves its input in build-fuzz/ and makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
build=${VLN_FUZZ_BUILD:-build-fuzz}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DVLN_SANITIZE=ON -DVLN_FUZZ=ON >/dev/null

names=()
for src in tests/fuzz/*_fuzz.cpp; do
  n=$(basename "$src" .cpp)
  names+=("${n%_fuzz}")
done
targets=()
for n in "${names[@]}"; do targets+=("${n}_fuzz"); done
cmake --build "$build" --target "${targets[@]}"

# each target gets an equal share, at least 5 seconds
share=$(( secs / ${#names[@]} ))
[ "$share" -ge 5 ] || share=5

status=0
for n in "${names[@]}"; do
  corpus="$build/corpus/$n"
  mkdir -p "$corpus"
  [ -d "tests/fuzz/corpus/$n" ] && cp -n "tests/fuzz/corpus/$n"/* "$corpus/" 2>/dev/null || true
  dict=()
  [ -f "tests/fuzz/$n.dict" ] && dict=(-dict="$PWD/tests/fuzz/$n.dict")
  echo "== ${n}_fuzz: ${share}s"
  (cd "$build" &&
   ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
   UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     "tests/fuzz/${n}_fuzz" -max_total_time="$share" -max_len=20000 \
                            "${dict[@]}" "corpus/$n") || status=1
done
exit $status
