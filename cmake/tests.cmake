find_package(GTest REQUIRED)
include(GoogleTest)
include(${CMAKE_SOURCE_DIR}/tests/support/support.cmake)

# Unit tests: the library against fakes, no terminal needed.
file(GLOB LORVANE_UNIT_TESTS CONFIGURE_DEPENDS tests/unit/*_test.cpp)
add_executable(lorvane_unit_tests ${LORVANE_UNIT_TESTS})
target_link_libraries(lorvane_unit_tests PRIVATE lorvane_test_support GTest::gtest GTest::gtest_main)
target_include_directories(lorvane_unit_tests PRIVATE tests)
target_compile_options(lorvane_unit_tests PRIVATE -Wall -Wextra)
gtest_discover_tests(lorvane_unit_tests DISCOVERY_MODE PRE_TEST PROPERTIES LABELS unit)

# Small programs the tests drive (tests/tools/NAME.cpp becomes NAME).
file(GLOB LORVANE_TEST_TOOLS CONFIGURE_DEPENDS tests/tools/*.cpp)
set(LORVANE_TOOL_TARGETS)
foreach(tool_source ${LORVANE_TEST_TOOLS})
  get_filename_component(tool_name ${tool_source} NAME_WE)
  add_executable(${tool_name} ${tool_source})
  target_link_libraries(${tool_name} PRIVATE lorvane_core util)
  set_target_properties(${tool_name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
  list(APPEND LORVANE_TOOL_TARGETS ${tool_name})
endforeach()

# What the end-to-end and slow tests share around the real binary: the door
# on ptys and pipes, a caller, tmux, outside programs, a run to its end.
set(LORVANE_E2E_DEFINITIONS
    LORVANE_BINARY="$<TARGET_FILE:lorvane>"
    LORVANE_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    LORVANE_BUILD_DIR="${CMAKE_BINARY_DIR}"
    LORVANE_TOOLS_DIR="${CMAKE_BINARY_DIR}/tools")
add_library(lorvane_e2e_harness STATIC
    tests/e2e/fault_tools.cpp tests/e2e/harness.cpp tests/e2e/outside_programs.cpp
    tests/e2e/tmux.cpp)
target_link_libraries(lorvane_e2e_harness PUBLIC lorvane_test_support GTest::gtest)
target_compile_options(lorvane_e2e_harness PRIVATE -Wall -Wextra)
target_compile_definitions(lorvane_e2e_harness PRIVATE ${LORVANE_E2E_DEFINITIONS})

# An executable of end-to-end tests: the real binary on ptys, pipes and in
# tmux, every test labelled `label`.
function(lorvane_end_to_end_tests name label)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE lorvane_e2e_harness GTest::gtest GTest::gtest_main)
  target_compile_options(${name} PRIVATE -Wall -Wextra)
  target_compile_definitions(${name} PRIVATE ${LORVANE_E2E_DEFINITIONS})
  add_dependencies(${name} lorvane ${LORVANE_TOOL_TARGETS})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS ${label})
endfunction()

file(GLOB LORVANE_E2E_TESTS CONFIGURE_DEPENDS tests/e2e/*_test.cpp)
if(LORVANE_E2E_TESTS)
  lorvane_end_to_end_tests(lorvane_e2e_tests e2e ${LORVANE_E2E_TESTS})
endif()

# Slow end-to-end tests (seconds each: floods kept up, waits that show the
# door idle) in an executable of their own, labelled `slow`: `ctest -LE slow`
# leaves them out, a plain ctest (and so CI) runs them with the rest.
file(GLOB LORVANE_SLOW_TESTS CONFIGURE_DEPENDS tests/slow/*_test.cpp)
if(LORVANE_SLOW_TESTS)
  lorvane_end_to_end_tests(lorvane_slow_tests slow ${LORVANE_SLOW_TESTS})
endif()
