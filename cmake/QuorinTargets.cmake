# Helpers for the project's own targets.

# Warnings as errors on the project's code only.
function(quorin_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# quorin_library(<name> <sources...>): a static library of the project's own code.
function(quorin_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  quorin_set_warnings(${name})
endfunction()

set(QUORIN_TEST_BIN_DIR ${CMAKE_BINARY_DIR}/tests)
set(QUORIN_TEST_WORK_DIR ${CMAKE_BINARY_DIR}/tests/work)

# quorin_add_test(<name> SOURCES <files...> [LIBS <targets...>] [LOCKS <names...>] [NEEDS_EXE]
#                 [TIMEOUT <seconds>])
# One GoogleTest executable registered as one ctest test (per-case discovery would pay Wine's
# process start for every case). It runs under Wine in a working folder of its own.
# LOCKS: ctest resource locks, for tests that share state outside their folder. Tests that write
#   into the Wine prefix's AppData (quorin.log, openvr, Quorin) take the lock "wine_appdata". Tests
#   that write the prefix's OpenVR path registry (%LOCALAPPDATA%\openvr\openvrpaths.vrpath), or
#   start OpenVR through the SDK's DLL, which reads it, take "openvr_paths".
# NEEDS_EXE: the test starts build/mingw/quorin.exe, which is built first; it also takes
#   "wine_appdata", since the executable logs to %APPDATA%\Quorin\quorin.log, and "openvr_paths",
#   since its OpenVR start-up, manifest modes and bindings modes read the path registry.
function(quorin_add_test name)
  cmake_parse_arguments(arg "NEEDS_EXE" "TIMEOUT" "SOURCES;LIBS;LOCKS" ${ARGN})
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE quorin_test_support ${arg_LIBS} GTest::gmock GTest::gtest_main)
  quorin_set_warnings(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${QUORIN_TEST_BIN_DIR})
  set(locks ${arg_LOCKS})
  if(arg_NEEDS_EXE)
    add_dependencies(${name} quorin)
    list(APPEND locks wine_appdata openvr_paths)
  endif()
  file(MAKE_DIRECTORY ${QUORIN_TEST_WORK_DIR}/${name})
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${QUORIN_TEST_WORK_DIR}/${name})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "WINEPREFIX=${QUORIN_WINEPREFIX};WINEDEBUG=-all")
  if(locks)
    list(REMOVE_DUPLICATES locks)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${locks}")
  endif()
  if(arg_TIMEOUT)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${arg_TIMEOUT})
  endif()
endfunction()

# quorin_add_bench(<name> <sources...> LIBS ...): a benchmark program, built but never run by ctest.
function(quorin_add_bench name)
  cmake_parse_arguments(arg "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBS})
  quorin_set_warnings(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()
