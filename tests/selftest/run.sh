#!/usr/bin/env bash
# The self-test run against the stand-in peers; arguments go to run.mjs (--broken, --out DIR,
# --display :N, --app PATH).
set -euo pipefail
cd "$(dirname "$0")/../.."
exec node tests/selftest/run.mjs "$@"
