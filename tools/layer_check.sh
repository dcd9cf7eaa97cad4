#!/usr/bin/env bash
# Fails on any include or link in app/ that reaches a folder not below its own: the folder order
# and the check are in tools/layer_check.py; it reads a configured build tree.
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
# The front-end's own rule, where the tree has one.
if [[ -f tools/layer_check_frontend.mjs ]]; then
  node tools/layer_check_frontend.mjs || status=1
fi
exit $status
