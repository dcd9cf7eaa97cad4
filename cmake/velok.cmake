# Common settings for the project's own targets.
function(velok_target_options target)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/app)
  # GCC 12 raises false -Wrestrict and -Wstringop-overflow on inlined std::string appends at -O2
  # (GCC bug 105329), and -Warray-bounds on the same appends (GCC bug 106199); they stay
  # warnings so -Werror does not trip on library code.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-error=restrict -Wno-error=stringop-overflow
    -Wno-error=array-bounds)
  if(VELOK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# One library per folder under app/.
function(velok_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  velok_target_options(${name})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# Unit test executable registered with CTest.
function(velok_test name)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  velok_target_options(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} velok_test_support GTest::gtest GTest::gmock)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QTWEBENGINE_DISABLE_SANDBOX=1;QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu --no-sandbox;VELOK_SOURCE_DIR=${PROJECT_SOURCE_DIR};VELOK_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()
