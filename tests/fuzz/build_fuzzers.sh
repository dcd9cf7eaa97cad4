#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-14 into build-fuzz/ and, with a number of seconds,
# runs each on a copy of its corpus: tests/fuzz/build_fuzzers.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/../.."
out=build-fuzz
mkdir -p "$out"
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -Iapp)
clang++-14 "${flags[@]}" tests/fuzz/xml_fuzz.cpp app/messenger/xml.cpp app/core/text.cpp \
  -o "$out/xml_fuzz"
if [[ -n ${1:-} ]]; then
  rm -rf "$out/corpus-xml" && cp -r tests/fuzz/corpus/xml "$out/corpus-xml"
  "$out/xml_fuzz" -max_total_time="$1" -max_len=4096 "$out/corpus-xml"
fi
