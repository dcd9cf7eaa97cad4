# CTranslate2 for the voice engine's local translation.
#
# Debian has no package of it. An installed copy (find_package, CMAKE_PREFIX_PATH) is taken
# first; otherwise the library is built from its pinned upstream archives, in a folder of
# VELOK_THIRD_PARTY (environment or cache; default: shared/third_party beside the clone). It is
# built once, as a project of its own (its sources print many warnings, which our -Werror must
# not see), and installed into a folder under the user's cache named after the archives' hashes
# and the build options, which every later build and CI run on the machine reuses.
#
# Sets VELOK_CTRANSLATE2_TARGET to the imported library target, or to "" when there is none.

set(VELOK_CT2_VERSION 4.8.1)
# The archives and their SHA-256 hashes; the three small ones are the commits that this version
# of CTranslate2 names as its submodules, unpacked into its third_party folder.
set(VELOK_CT2_ARCHIVES
  "CTranslate2-4.8.1.tar.gz|5fd1c793e4a26cc2bc813765155084a8a9f03198f5cbb4f2bbab57d764d6bb55|"
  "cpu_features-8a494eb.tar.gz|747511d8f97a5903f259ec9484a8ba59bd42b3333ed92c67fbb6ab317efd7f89|cpu_features"
  "ruy-363f252.tar.gz|7b689e9790b40fb7ea16ff52c2173b1c4932ef7c337b8ba45c3c2e2cf9667374|ruy"
  "spdlog-76fb40d.tar.gz|2208f38400120fa9030cbc0ee01cb6fb26558eddb97a25fb4a34ba092b8c0a2c|spdlog")
# CPU only: OpenBLAS for float products, ruy for int8 ones. Its own thread pool rather than
# OpenMP: GCC's OpenMP threads spin while they wait, and its settings are read when the program
# starts (Qt loads it), before the engine could set them.
set(VELOK_CT2_OPTIONS
  -DCMAKE_BUILD_TYPE=Release -DWITH_MKL=OFF -DWITH_DNNL=OFF -DWITH_CUDA=OFF -DWITH_OPENBLAS=ON
  -DWITH_RUY=ON -DRUY_FIND_CPUINFO=ON -DOPENMP_RUNTIME=NONE -DBUILD_CLI=OFF -DBUILD_TESTS=OFF
  -DBUILD_SHARED_LIBS=ON -DENABLE_CPU_DISPATCH=ON)
# Debian's libcpuinfo-dev ships CMake files that name a library it does not install
# (/usr/lib/lib/x86_64-linux-gnu/libclog.a); ruy is given this one instead.
set(VELOK_CT2_CPUINFO_CONFIG [=[
find_library(VELOK_CPUINFO_LIBRARY cpuinfo REQUIRED)
find_path(VELOK_CPUINFO_INCLUDE cpuinfo.h REQUIRED)
if(NOT TARGET cpuinfo::cpuinfo)
  add_library(cpuinfo::cpuinfo UNKNOWN IMPORTED)
  set_target_properties(cpuinfo::cpuinfo PROPERTIES IMPORTED_LOCATION "${VELOK_CPUINFO_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${VELOK_CPUINFO_INCLUDE}")
endif()
set(cpuinfo_FOUND TRUE)
]=])

set(VELOK_CTRANSLATE2_TARGET "")

if(DEFINED ENV{VELOK_THIRD_PARTY})
  set(VELOK_THIRD_PARTY "$ENV{VELOK_THIRD_PARTY}" CACHE PATH "Folder of the pinned upstream archives" FORCE)
else()
  set(VELOK_THIRD_PARTY "${PROJECT_SOURCE_DIR}/../shared/third_party" CACHE PATH
    "Folder of the pinned upstream archives")
endif()
get_filename_component(VELOK_THIRD_PARTY "${VELOK_THIRD_PARTY}" ABSOLUTE)

if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(velok_cache_root "$ENV{XDG_CACHE_HOME}/velok")
else()
  set(velok_cache_root "$ENV{HOME}/.cache/velok")
endif()

# An installed CTranslate2 comes first; a folder this file made earlier is not an installed one.
if(ctranslate2_DIR AND ctranslate2_DIR MATCHES "^${velok_cache_root}/")
  unset(ctranslate2_DIR CACHE)
endif()
find_package(ctranslate2 CONFIG QUIET)
if(ctranslate2_FOUND)
  message(STATUS "velok-voice: local translation with the installed CTranslate2 ${ctranslate2_VERSION} (${ctranslate2_DIR})")
  set(VELOK_CTRANSLATE2_TARGET CTranslate2::ctranslate2)
  return()
endif()
unset(ctranslate2_DIR CACHE)

# Where the archives are, and whether they are the pinned ones.
set(velok_ct2_missing "")
set(velok_ct2_key "${VELOK_CT2_OPTIONS}|${VELOK_CT2_CPUINFO_CONFIG}")
foreach(entry IN LISTS VELOK_CT2_ARCHIVES)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 name)
  list(GET entry 1 pinned)
  if(NOT EXISTS "${VELOK_THIRD_PARTY}/${name}")
    list(APPEND velok_ct2_missing ${name})
  endif()
  string(APPEND velok_ct2_key "|${pinned}")
endforeach()
if(velok_ct2_missing)
  string(JOIN ", " velok_ct2_missing ${velok_ct2_missing})
  message(STATUS "velok-voice: built without local translation: no installed CTranslate2, and ${VELOK_THIRD_PARTY} lacks ${velok_ct2_missing}")
  return()
endif()

string(SHA256 velok_ct2_hash "${velok_ct2_key}")
string(SUBSTRING "${velok_ct2_hash}" 0 16 velok_ct2_hash)
set(velok_ct2_prefix "${velok_cache_root}/ctranslate2-${VELOK_CT2_VERSION}-${velok_ct2_hash}")

set(velok_ct2_locked FALSE)
if(NOT EXISTS "${velok_ct2_prefix}/velok-built")
  # Builds of several clones may meet here: one builds, the others wait for it and reuse it.
  file(MAKE_DIRECTORY "${velok_cache_root}")
  file(LOCK "${velok_cache_root}/ctranslate2.lock" TIMEOUT 3600 RESULT_VARIABLE locked)
  if(NOT locked EQUAL 0)
    message(FATAL_ERROR "CTranslate2: cannot lock ${velok_cache_root}/ctranslate2.lock: ${locked}")
  endif()
  set(velok_ct2_locked TRUE)
endif()

if(NOT EXISTS "${velok_ct2_prefix}/velok-built")
  # Every archive is checked before anything is unpacked: against the hash pinned above and
  # against the folder's SHA256SUMS.
  set(velok_ct2_sums "")
  if(EXISTS "${VELOK_THIRD_PARTY}/SHA256SUMS")
    file(READ "${VELOK_THIRD_PARTY}/SHA256SUMS" velok_ct2_sums)
  endif()
  foreach(entry IN LISTS VELOK_CT2_ARCHIVES)
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 name)
    list(GET entry 1 pinned)
    file(SHA256 "${VELOK_THIRD_PARTY}/${name}" actual)
    if(NOT actual STREQUAL pinned)
      message(FATAL_ERROR "${VELOK_THIRD_PARTY}/${name} has SHA-256 ${actual}, expected ${pinned}")
    endif()
    string(FIND "${velok_ct2_sums}" "${pinned}  ${name}" listed)
    if(listed EQUAL -1)
      message(FATAL_ERROR "${VELOK_THIRD_PARTY}/SHA256SUMS does not list ${name} with SHA-256 ${pinned}")
    endif()
  endforeach()

  string(RANDOM LENGTH 8 velok_ct2_run)
  set(work "${velok_cache_root}/ctranslate2-work-${velok_ct2_run}")
  set(staged "${velok_ct2_prefix}.${velok_ct2_run}")
  file(REMOVE_RECURSE "${work}" "${staged}")
  file(MAKE_DIRECTORY "${work}/unpacked")
  foreach(entry IN LISTS VELOK_CT2_ARCHIVES)
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 name)
    list(LENGTH entry parts)
    set(sub "")
    if(parts GREATER 2)
      list(GET entry 2 sub)
    endif()
    string(REGEX REPLACE "\\.tar\\.gz$" "" folder "${name}")
    file(ARCHIVE_EXTRACT INPUT "${VELOK_THIRD_PARTY}/${name}" DESTINATION "${work}/unpacked")
    if(sub)
      file(REMOVE_RECURSE "${work}/source/third_party/${sub}")
      file(RENAME "${work}/unpacked/${folder}" "${work}/source/third_party/${sub}")
    else()
      file(RENAME "${work}/unpacked/${folder}" "${work}/source")
    endif()
  endforeach()
  file(WRITE "${work}/cpuinfo/cpuinfo-config.cmake" "${VELOK_CT2_CPUINFO_CONFIG}")

  if(DEFINED ENV{VELOK_JOBS})
    set(jobs $ENV{VELOK_JOBS})
  else()
    cmake_host_system_information(RESULT jobs QUERY NUMBER_OF_LOGICAL_CORES)
  endif()
  set(launcher "")
  find_program(VELOK_CT2_CCACHE ccache)
  if(VELOK_CT2_CCACHE)
    set(launcher -DCMAKE_C_COMPILER_LAUNCHER=${VELOK_CT2_CCACHE} -DCMAKE_CXX_COMPILER_LAUNCHER=${VELOK_CT2_CCACHE})
  endif()
  set(log "${velok_cache_root}/ctranslate2-${VELOK_CT2_VERSION}-${velok_ct2_hash}.log")
  message(STATUS "velok-voice: building CTranslate2 ${VELOK_CT2_VERSION} once into ${velok_ct2_prefix} (log: ${log})")
  string(TIMESTAMP started "%s")
  # ccache takes paths relative to the work folder, whose name changes from build to build.
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env "CCACHE_BASEDIR=${work}"
      ${CMAKE_COMMAND} -S "${work}/source" -B "${work}/build" -G Ninja ${VELOK_CT2_OPTIONS}
      ${launcher} "-Dcpuinfo_DIR=${work}/cpuinfo" "-DCMAKE_INSTALL_PREFIX=${staged}"
    COMMAND_ECHO NONE OUTPUT_FILE "${log}" ERROR_FILE "${log}" RESULT_VARIABLE rc)
  if(rc EQUAL 0)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env "CCACHE_BASEDIR=${work}"
        ${CMAKE_COMMAND} --build "${work}/build" -j ${jobs}
      OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
    file(APPEND "${log}" "${out}")
  endif()
  if(rc EQUAL 0)
    execute_process(COMMAND ${CMAKE_COMMAND} --install "${work}/build"
      OUTPUT_VARIABLE out ERROR_VARIABLE out RESULT_VARIABLE rc)
    file(APPEND "${log}" "${out}")
  endif()
  file(REMOVE_RECURSE "${work}")
  if(NOT rc EQUAL 0)
    file(REMOVE_RECURSE "${staged}")
    message(FATAL_ERROR "CTranslate2 ${VELOK_CT2_VERSION} did not build (${rc}); see ${log}")
  endif()
  string(TIMESTAMP finished "%s")
  math(EXPR seconds "${finished} - ${started}")
  file(WRITE "${staged}/velok-built" "${velok_ct2_key}\n")
  file(RENAME "${staged}" "${velok_ct2_prefix}")
  message(STATUS "velok-voice: CTranslate2 built in ${seconds} s")
endif()
if(velok_ct2_locked)
  file(LOCK "${velok_cache_root}/ctranslate2.lock" RELEASE)
endif()

find_package(ctranslate2 CONFIG REQUIRED PATHS "${velok_ct2_prefix}" NO_DEFAULT_PATH)
message(STATUS "velok-voice: local translation with CTranslate2 ${VELOK_CT2_VERSION} built from ${VELOK_THIRD_PARTY} (${velok_ct2_prefix})")
set(VELOK_CTRANSLATE2_TARGET CTranslate2::ctranslate2)
