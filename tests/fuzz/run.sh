#!/usr/bin/env bash
# Builds the fuzz targets with clang, replays each one's corpus, then fuzzes each for a bounded
# time (clang 14 cannot emit debug information for coroutines, hence no -g). New inputs go to a scratch folder; a crash leaves its input under build-fuzz/crashes and
# fails the run.
#   tests/fuzz/run.sh [runs per target, default 20000]
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
BUILD=${VELOK_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}
RUNS_EACH=${1:-20000}
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_BASEDIR=$ROOT CCACHE_NOHASHDIR=1
if [[ ! -f $BUILD/build.ninja ]]; then
  CC=clang-14 CXX=clang++-14 cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DVELOK_FUZZ=ON -DVELOK_TESTS=OFF -DVELOK_BENCH=OFF -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON \
    -DCMAKE_CXX_FLAGS_RELEASE="-O1" \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined" \
    >/dev/null
fi
cmake --build "$BUILD" --target fuzz_all -j "${VELOK_JOBS:-$(nproc)}"

export ASAN_OPTIONS=detect_leaks=0:abort_on_error=0
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$BUILD/crashes"
status=0
for target in "$BUILD"/fuzz/fuzz_*; do
  name=$(basename "$target")
  corpus=$ROOT/tests/fuzz/corpus/${name#fuzz_}
  mkdir -p "$scratch/$name"
  echo "== $name: replaying $(ls "$corpus" | wc -l) inputs, then $RUNS_EACH runs"
  if ! "$target" -runs=0 "$corpus" >"$scratch/$name.replay.log" 2>&1; then
    tail -30 "$scratch/$name.replay.log"
    status=1
    continue
  fi
  # A fixed seed: the same inputs on every run, so CI is repeatable.
  if ! "$target" -seed=1 -runs="$RUNS_EACH" -max_total_time=60 -max_len=4096 -artifact_prefix="$BUILD/crashes/$name-" \
      "$scratch/$name" "$corpus" >"$scratch/$name.log" 2>&1; then
    tail -30 "$scratch/$name.log"
    status=1
  fi
done
((status == 0)) && echo "fuzz: every target replayed its corpus and ran without a fault"
exit $status
