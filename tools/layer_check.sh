#!/usr/bin/env bash
# Fails on any include or link in app/ that reaches a folder not below its own, and on any
# front-end import that leaves its feature folder: the native order and check are in
# tools/layer_check.py (it reads a configured build tree), the front-end's in
# tools/frontend_layers.mjs.
#   tools/layer_check.sh [BUILD_DIR]   (default $VELOK_BUILD_DIR, else ./build)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-${VELOK_BUILD_DIR:-$PWD/build}}
if [[ ! -f $BUILD/compile_commands.json ]]; then
  echo "layers: $BUILD is not configured: run ./velok.sh build (or cmake) first" >&2
  exit 2
fi
status=0
python3 tools/layer_check.py "$PWD" "$BUILD" || status=1
node tools/frontend_layers.mjs "$PWD" || status=1
exit $status
