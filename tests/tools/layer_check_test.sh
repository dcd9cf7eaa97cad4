#!/usr/bin/env bash
# The layer check on a small project of the same layout: it passes on the clean tree and fails on
# every way an include or a link can go up the order.
set -euo pipefail
CHECK=$(cd "$(dirname "$0")/../.." && pwd)/tools/layer_check.py
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

clean=$WORK/clean
mkdir -p "$clean"/app/{core,kernel,tabs,voice}
cat >"$clean/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(plants LANGUAGES CXX)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
add_subdirectory(app)
CMAKE
cat >"$clean/app/CMakeLists.txt" <<'CMAKE'
include_directories(${CMAKE_CURRENT_SOURCE_DIR})
add_subdirectory(core)
add_subdirectory(kernel)
add_subdirectory(tabs)
add_subdirectory(voice)
CMAKE
echo 'add_library(core STATIC core.cpp)' >"$clean/app/core/CMakeLists.txt"
echo 'add_library(kernel STATIC kernel.cpp)
target_link_libraries(kernel PUBLIC core)' >"$clean/app/kernel/CMakeLists.txt"
# tabs_rules links nothing, so a lower library may link it without making a cycle.
echo 'add_library(tabs STATIC tabs.cpp)
target_link_libraries(tabs PUBLIC kernel)
add_library(tabs_rules STATIC rules.cpp)' >"$clean/app/tabs/CMakeLists.txt"
echo 'add_executable(voice main.cpp)
target_link_libraries(voice PRIVATE core)' >"$clean/app/voice/CMakeLists.txt"
printf '#pragma once\nint core_value();\n' >"$clean/app/core/core.h"
printf '#include "core/core.h"\nint core_value() { return 1; }\n' >"$clean/app/core/core.cpp"
printf '#pragma once\nint kernel_value();\n' >"$clean/app/kernel/kernel.h"
printf '#include "kernel/kernel.h"\n#include "core/core.h"\nint kernel_value() { return core_value(); }\n' \
  >"$clean/app/kernel/kernel.cpp"
printf '#pragma once\nint tabs_value();\n' >"$clean/app/tabs/tabs.h"
printf '#include "tabs/tabs.h"\n#include "kernel/kernel.h"\nint tabs_value() { return kernel_value(); }\n' \
  >"$clean/app/tabs/tabs.cpp"
printf 'int tabs_rule() { return 2; }\n' >"$clean/app/tabs/rules.cpp"
printf '#include "core/core.h"\nint main() { return core_value(); }\n' >"$clean/app/voice/main.cpp"

# name | what the plant does to a copy of the clean tree | what the check must say
plants=(
  "relative path|echo '#include \"../tabs/tabs.h\"' >>app/kernel/kernel.cpp|app/kernel/kernel.cpp: 'kernel' may not include 'tabs'"
  "angle brackets|echo '#include <tabs/tabs.h>' >>app/kernel/kernel.cpp|app/kernel/kernel.cpp: 'kernel' may not include 'tabs'"
  "macro include|printf '#define TABS_HEADER \"tabs/tabs.h\"\n#include TABS_HEADER\n' >>app/kernel/kernel.cpp|app/kernel/kernel.cpp: 'kernel' may not include 'tabs'"
  "hpp header|printf '#pragma once\n#include \"tabs/tabs.h\"\n' >app/kernel/extra.hpp; echo '#include \"kernel/extra.hpp\"' >>app/kernel/kernel.cpp|app/kernel/extra.hpp: 'kernel' may not include 'tabs'"
  "header of a lower folder|printf '#pragma once\n#include \"tabs/tabs.h\"\n' >app/core/up.h|app/core/up.h: 'core' may not include 'tabs'"
  "cc source|echo '#include \"tabs/tabs.h\"' >app/kernel/extra.cc; sed -i 's/kernel.cpp/kernel.cpp extra.cc/' app/kernel/CMakeLists.txt|app/kernel/extra.cc: 'kernel' may not include 'tabs'"
  "lower library links a higher one|echo 'target_link_libraries(core PUBLIC tabs_rules)' >>app/core/CMakeLists.txt|target core (core) may not link tabs_rules (tabs)"
  "separate program reaches past core|echo '#include \"kernel/kernel.h\"' >>app/voice/main.cpp|app/voice/main.cpp: 'voice' may not include 'kernel'"
  "separate program links past core|echo 'target_link_libraries(voice PRIVATE kernel)' >>app/voice/CMakeLists.txt|target voice (voice) may not link kernel (kernel)"
  "folder outside the order|mkdir app/extras; printf '#pragma once\n' >app/extras/x.h|app/extras/x.h: folder 'extras' is not in the layer order"
)

# Each tree is checked as built one source to a unit and as built in CMake's unity units, where
# the compile commands name only the generated units and every plant must still be laid to its
# own source.
configure() {
  cmake -S "$1" -B "$1/build" -G Ninja "${mode_flags[@]}" >"$1/configure.log" 2>&1 ||
    { cat "$1/configure.log"; return 1; }
}

failures=0
for mode in plain unity; do
  mode_flags=()
  [[ $mode == unity ]] && mode_flags=(-DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=0)
  rm -rf "$clean/build"
  configure "$clean"
  if ! out=$(python3 "$CHECK" "$clean" "$clean/build" 2>&1); then
    echo "FAIL $mode clean tree: the check refused it:"; echo "$out"; failures=1
  else
    echo "ok   $mode clean tree: $out"
  fi

  # One copy with a build tree of its own, brought back to the clean sources before each plant:
  # configuring it again is quicker than a fresh configure.
  copy=$WORK/copy-$mode
  mkdir "$copy"
  for plant in "${plants[@]}"; do
    IFS='|' read -r name action expected <<<"$plant"
    find "$copy" -mindepth 1 -maxdepth 1 ! -name build -exec rm -rf {} +
    (cd "$clean" && find . -mindepth 1 -maxdepth 1 ! -name build -exec cp -r {} "$copy/" \;)
    (cd "$copy" && eval "$action")
    configure "$copy"
    if out=$(python3 "$CHECK" "$copy" "$copy/build" 2>&1); then
      echo "FAIL $mode $name: the check passed:"; echo "$out"; failures=1
    elif [[ $out != *"$expected"* ]]; then
      echo "FAIL $mode $name: expected \"$expected\" in:"; echo "$out"; failures=1
    else
      echo "ok   $mode $name"
    fi
  done
done
exit $failures
