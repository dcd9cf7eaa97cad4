#!/usr/bin/env bash
# The two levers of a cold build, each against its reference in alternation on one machine:
# one heavy source compiled with full debug information (-g) and with line tables (-g1), and one
# large test program linked by the default linker and by lld. Prints CPU seconds (user+sys)
# and wall seconds per run, then the medians.
#   tests/bench/build_bench.sh BUILD_DIR [RUNS] [SOURCE] [PROGRAM]
# BENCH_PARTS="compile link" (the default) chooses the levers.
set -euo pipefail
BUILD=$(cd "${1:?usage: build_bench.sh BUILD_DIR [RUNS] [SOURCE] [PROGRAM]}" && pwd)
RUNS=${2:-5}
SOURCE=${3:-app/tabs/tab_engine.cpp}
PROGRAM=${4:-tests/tabs_engine_test}
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT

compile=$(python3 - "$BUILD" "$ROOT/$SOURCE" <<'PY'
import json, shlex, sys
for e in json.load(open(sys.argv[1] + "/compile_commands.json")):
    if e["file"] == sys.argv[2]:
        args = [a for a in shlex.split(e["command"]) if a not in ("-g", "-g1")]
        print(e["directory"] + "\t" + shlex.join(args))
        break
PY
)
[[ -n $compile ]] || { echo "no compile command for $SOURCE" >&2; exit 2; }
compile_dir=${compile%%$'\t'*}
compile_cmd=${compile#*$'\t'}
compile_cmd=$(sed -E "s# -o [^ ]+# -o $OUT/unit.o#" <<<"$compile_cmd")

link_cmd=$(ninja -C "$BUILD" -t commands "$PROGRAM" | tail -1)
link_cmd=$(sed -E "s# -fuse-ld=[a-z]+##g; s# -o [^ ]+# -o $OUT/program#" <<<"$link_cmd")

measure() { # label, folder, command
  (cd "$2" && /usr/bin/time -f '%U %S %e' -o "$OUT/time" bash -c "$3" >/dev/null 2>"$OUT/err") \
    || { echo "$1 failed:" >&2; cat "$OUT/err" >&2; exit 1; }
  read -r user sys wall <"$OUT/time"
  printf '%s %.2f %.2f\n' "$1" "$(echo "$user + $sys" | bc)" "$wall" | tee -a "$OUT/results"
}

echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
PARTS=${BENCH_PARTS:-compile link}
for ((i = 0; i < RUNS; i++)); do
  if [[ " $PARTS " == *" compile "* ]]; then
    measure compile-g "$compile_dir" "$compile_cmd -g"
    measure compile-g1 "$compile_dir" "$compile_cmd -g1"
  fi
  if [[ " $PARTS " == *" link "* ]]; then
    measure link-default "$BUILD" "$link_cmd"
    measure link-lld "$BUILD" "$link_cmd -fuse-ld=lld"
  fi
done
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "medians (cpu s, wall s):"
for label in compile-g compile-g1 link-default link-lld; do
  grep -q "^$label " "$OUT/results" || continue
  cpu=$(awk -v l=$label '$1 == l { print $2 }' "$OUT/results" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
  wall=$(awk -v l=$label '$1 == l { print $3 }' "$OUT/results" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }')
  echo "$label $cpu $wall"
done
