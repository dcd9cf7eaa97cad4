# Common settings for the project's own targets.

# Headers nearly every source includes; velok_host adds the engine's on top.
set(VELOK_CORE_PCH <QString> <QByteArray> <nlohmann/json.hpp>)

function(velok_target_options target)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/app)
  # GCC 12 raises false -Wrestrict and -Wstringop-overflow on inlined std::string appends at -O2
  # (GCC bug 105329), and -Warray-bounds on the same appends (GCC bug 106199); they stay
  # warnings so -Werror does not trip on library code.
  # -pthread on every target (libsecret's flags bring it to some): it defines _REENTRANT, and
  # a shared precompiled header is only taken where the macros match.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set(gcc_only -Wno-error=restrict -Wno-error=stringop-overflow -Wno-error=array-bounds)
  else()
    set(gcc_only)
  endif()
  target_compile_options(${target} PRIVATE -Wall -Wextra ${gcc_only} -pthread -Winvalid-pch
    -Wno-error=invalid-pch)
  if(VELOK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  set_property(GLOBAL APPEND PROPERTY VELOK_OWN_TARGETS ${target})
endfunction()

# True in ${out} when ${target} links ${goal}, directly or through the project's own libraries.
function(velok_links target goal out)
  set(seen "")
  set(queue ${target})
  while(queue)
    list(POP_FRONT queue current)
    if(current STREQUAL goal)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    if(NOT TARGET ${current} OR current IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${current})
    get_target_property(imported ${current} IMPORTED)
    if(imported)
      continue()
    endif()
    get_target_property(deps ${current} LINK_LIBRARIES)
    if(deps)
      list(APPEND queue ${deps})
    endif()
  endwhile()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# The app's own sources are compiled together: their headers (Qt, the engine, json) are parsed
# once per unit instead of once per source, most of a cold build's time. OFF compiles each source
# on its own, which shows a source that leans on an include of the one before it.
option(VELOK_UNITY "Compile the app's sources together, VELOK_UNITY_BATCH to a unit" ON)
set(VELOK_UNITY_BATCH 0 CACHE STRING "Sources per unit of the app's targets (0: one unit per target)")

# Precompiled headers serve a build that compiles each source on its own (VELOK_UNITY=OFF). There
# they are built twice in all, by velok_core and velok_host, and every other own target reuses the
# set of the deepest of the two it links: a copy per target would cost a compile and some 200 MB
# each. A unity build parses its headers once per unit anyway, and loading a precompiled header
# of 120-180 MB costs each unit seconds of its own (the moc and resource units the most, which
# are small), so it takes none.
function(velok_pch target)
  if(NOT VELOK_UNITY)
    target_precompile_headers(${target} PRIVATE ${ARGN})
  endif()
endfunction()

# The other own targets reuse the set of velok_core or velok_host. Called once, after every
# target exists.
function(velok_share_pch)
  if(VELOK_UNITY)
    return()
  endif()
  get_property(targets GLOBAL PROPERTY VELOK_OWN_TARGETS)
  foreach(target IN LISTS targets)
    if(target STREQUAL velok_core OR target STREQUAL velok_host)
      continue()
    endif()
    velok_links(${target} velok_host uses_host)
    if(uses_host)
      target_precompile_headers(${target} REUSE_FROM velok_host)
      continue()
    endif()
    velok_links(${target} velok_core uses_core)
    if(uses_core)
      target_precompile_headers(${target} REUSE_FROM velok_core)
    endif()
  endforeach()
endfunction()

# Compiles ${target}'s sources VELOK_UNITY_BATCH to a unit. A file-local helper in an anonymous
# namespace is meant to stay within its source, which GCC doubts once sources are included into
# one unit.
function(velok_unity target)
  if(NOT VELOK_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VELOK_UNITY_BATCH})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# One library per folder under app/.
function(velok_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  velok_target_options(${name})
  velok_unity(${name})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# The environment every test runs in: offscreen, the engine without its sandbox, and where the
# sources and the build are.
set(VELOK_TEST_ENV "QT_QPA_PLATFORM=offscreen;QTWEBENGINE_DISABLE_SANDBOX=1;QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu --no-sandbox;VELOK_SOURCE_DIR=${PROJECT_SOURCE_DIR};VELOK_BINARY_DIR=${CMAKE_BINARY_DIR}")

# Test executable whose every case is a CTest entry of its own (`<name>.<Suite>.<Case>`), so
# `ctest -j` runs the cases of one binary side by side. RUN_SERIAL keeps its cases off the others.
function(velok_test name)
  cmake_parse_arguments(ARG "RUN_SERIAL" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  velok_target_options(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} velok_test_support GTest::gtest GTest::gmock)
  # The code under test keeps the build's optimisation; a test's own cases, mostly macros
  # expanded into long functions, compile a fifth faster at -O1 and run no slower to matter.
  target_compile_options(${name} PRIVATE -O1)
  # Only a test with a QObject of its own is given to moc: for the others a moc step is a scan
  # and an empty compile.
  set(needs_moc OFF)
  foreach(source IN LISTS ARG_SOURCES)
    get_filename_component(stem ${source} NAME_WLE)
    get_filename_component(folder ${source} DIRECTORY)
    foreach(file IN ITEMS ${source} ${folder}/${stem}.h)
      if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${file})
        file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/${file} qobject REGEX "Q_OBJECT|Q_GADGET|Q_NAMESPACE|\\.moc\"")
        if(qobject)
          set(needs_moc ON)
        endif()
      endif()
    endforeach()
  endforeach()
  # A test's sources share most of their headers: compiled as one unit they are parsed once.
  # Fixtures in anonymous namespaces are meant to stay within their unit, which GCC doubts once
  # a source is included into another.
  set_target_properties(${name} PROPERTIES AUTOMOC ${needs_moc} UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # Listed when ctest starts rather than after each link: a build runs no test binary.
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120 PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT})
  # CMake 3.25 splits a list given to gtest_discover_tests' PROPERTIES, so the environment (and
  # what else is a list or optional) is set by a script ctest reads after the cases are listed.
  set(extra "")
  if(ARG_RUN_SERIAL)
    set(extra " RUN_SERIAL TRUE")
  endif()
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  # A binary that is missing stands as one failing entry, under the same label.
  file(WRITE ${script} "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT [==[${VELOK_TEST_ENV}]==]${extra})\nelse()\n  set_tests_properties(${name}_NOT_BUILT PROPERTIES LABELS ${ARG_LABEL})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()
