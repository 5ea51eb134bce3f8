#!/usr/bin/env bash
# Builds the libFuzzer harnesses (fuzz/) with clang in build-fuzz and runs each for a bounded
# time on a copy of its seed corpus. FUZZ_SECONDS sets the time per target (default 8).
# Exit status 1 when any target found a crash, a sanitizer report, a leak or a time-out; the
# input that did it is kept in build-fuzz/findings/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
SECONDS_EACH=${FUZZ_SECONDS:-8}
DIR=$ROOT/build-fuzz
CXX_BIN=$(command -v clang++-14 || command -v clang++)
CC_BIN=$(command -v clang-14 || command -v clang)
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
CXX=$CXX_BIN CC=$CC_BIN cmake -S "$ROOT/fuzz" -B "$DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "${launcher[@]}" >/dev/null
cmake --build "$DIR" -j "$(nproc 2>/dev/null || echo 2)"

rc=0
for corpus in "$ROOT"/fuzz/corpus/*/; do
  target=$(basename "$corpus")
  work=$DIR/corpus/$target findings=$DIR/findings/$target
  mkdir -p "$work" "$findings"
  cp -n "$corpus"* "$work"/ 2>/dev/null || true
  echo "== fuzz $target (${SECONDS_EACH} s)"
  if ! (cd "$findings" && "$DIR/fuzz_$target" -max_total_time="$SECONDS_EACH" -timeout=10 \
        -rss_limit_mb=2048 -print_final_stats=0 "$work" >"$DIR/$target.log" 2>&1); then
    echo "== fuzz $target FAILED (see $DIR/$target.log; inputs in $findings)"
    tail -n 30 "$DIR/$target.log"
    rc=1
  fi
done
exit $rc
