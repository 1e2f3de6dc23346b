# LORVANE_TESTS ON: GoogleTest is required; unset: the tests are left out,
# with one status line, where it is not found.
if(LORVANE_TESTS)
  find_package(GTest REQUIRED)
else()
  find_package(GTest QUIET)
  if(NOT GTest_FOUND)
    message(STATUS "lorvane: tests left out: GoogleTest not found "
                   "(libgtest-dev; -DLORVANE_TESTS=ON requires it)")
    return()
  endif()
endif()
enable_testing()
include(GoogleTest)
include(${CMAKE_SOURCE_DIR}/tests/support/support.cmake)

# Unit tests: the library against fakes, no terminal needed.
set(LORVANE_UNIT_TESTS
    tests/unit/answer_limits_test.cpp
    tests/unit/answer_reader_test.cpp
    tests/unit/board_record_test.cpp
    tests/unit/caller_road_test.cpp
    tests/unit/command_line_test.cpp
    tests/unit/console_test.cpp
    tests/unit/door_driver_test.cpp
    tests/unit/drop_file_errors_test.cpp
    tests/unit/drop_file_test.cpp
    tests/unit/hostile_node_directory_test.cpp
    tests/unit/key_decoder_test.cpp
    tests/unit/key_wait_test.cpp
    tests/unit/link_rules_test.cpp
    tests/unit/local_screen_test.cpp
    tests/unit/mode_choice_test.cpp
    tests/unit/number_test.cpp
    tests/unit/plain_display_test.cpp
    tests/unit/posix_drop_file_store_test.cpp
    tests/unit/posix_wwiv_user_file_test.cpp
    tests/unit/posix_fd_test.cpp
    tests/unit/posix_waiter_test.cpp
    tests/unit/program_ends_test.cpp
    tests/unit/posix_system_log_test.cpp
    tests/unit/screen_renderer_test.cpp
    tests/unit/send_policy_test.cpp
    tests/unit/serial_link_test.cpp
    tests/unit/signals_test.cpp
    tests/unit/terminal_display_test.cpp
    tests/unit/text_test.cpp
    tests/unit/tty_settings_test.cpp
    tests/unit/tty_keyboard_test.cpp)
add_executable(lorvane_unit_tests ${LORVANE_UNIT_TESTS})
target_link_libraries(lorvane_unit_tests PRIVATE lorvane_test_support GTest::gtest GTest::gtest_main)
target_include_directories(lorvane_unit_tests PRIVATE tests)
target_link_libraries(lorvane_unit_tests PRIVATE lorvane_warnings)
gtest_discover_tests(lorvane_unit_tests DISCOVERY_MODE PRE_TEST PROPERTIES LABELS unit)

# The code map follows the tree: it names every file of src/ and no path
# that is not there.
add_test(NAME CodeMap.NamesEveryFileOfSrcAndOnlyPathsThatExist
         COMMAND ${CMAKE_COMMAND} -DLORVANE_SOURCE_DIR=${CMAKE_SOURCE_DIR}
                 -P ${CMAKE_SOURCE_DIR}/tests/docs/code_map_test.cmake)
set_tests_properties(CodeMap.NamesEveryFileOfSrcAndOnlyPathsThatExist PROPERTIES LABELS unit)

# The sysop's guide: each board's recipe in docs/boards.md parses with its
# own format's parser, and the README names every package scripts/check
# installs, which one message names to a user without sudo.
# Host programs check them, so a cross build leaves them to the native one.
find_program(LORVANE_PYTHON3 python3)
if(CMAKE_CROSSCOMPILING)
elseif(LORVANE_PYTHON3)
  set(LORVANE_GUIDE_TEST ${LORVANE_PYTHON3} ${CMAKE_SOURCE_DIR}/tests/docs/guide_test.py)
else()
  set(LORVANE_GUIDE_TEST sh -c "echo 'python3 is not installed (scripts/install-deps check installs it)'; exit 1" --)
endif()
if(NOT CMAKE_CROSSCOMPILING)
  add_test(NAME Guide.BoardRecipesParse COMMAND ${LORVANE_GUIDE_TEST} recipes ${CMAKE_SOURCE_DIR}/docs/boards.md)
  add_test(NAME Guide.PackagesAreNamedAndAskedForOnce
           COMMAND ${LORVANE_GUIDE_TEST} packages ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/scripts/install-deps)
  set_tests_properties(Guide.BoardRecipesParse Guide.PackagesAreNamedAndAskedForOnce PROPERTIES LABELS unit)
endif()

# Small programs the tests drive (tests/tools/NAME.cpp becomes NAME).
set(LORVANE_TEST_TOOLS
    tests/tools/screen_feed.cpp)
set(LORVANE_TOOL_TARGETS)
foreach(tool_source ${LORVANE_TEST_TOOLS})
  get_filename_component(tool_name ${tool_source} NAME_WE)
  add_executable(${tool_name} ${tool_source})
  target_link_libraries(${tool_name} PRIVATE lorvane_core util lorvane_warnings)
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
target_link_libraries(lorvane_e2e_harness PRIVATE lorvane_warnings)
target_compile_definitions(lorvane_e2e_harness PRIVATE ${LORVANE_E2E_DEFINITIONS})

# An executable of end-to-end tests: the real binary on ptys, pipes and in
# tmux, every test labelled `label`.
function(lorvane_end_to_end_tests name label)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE lorvane_e2e_harness GTest::gtest GTest::gtest_main)
  target_link_libraries(${name} PRIVATE lorvane_warnings)
  target_compile_definitions(${name} PRIVATE ${LORVANE_E2E_DEFINITIONS})
  add_dependencies(${name} lorvane ${LORVANE_TOOL_TARGETS})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS ${label})
endfunction()

lorvane_end_to_end_tests(lorvane_e2e_tests e2e
    tests/e2e/board_record_test.cpp
    tests/e2e/door_run_test.cpp
    tests/e2e/faults_output_test.cpp
    tests/e2e/door_tmux_test.cpp
    tests/e2e/faults_caller_test.cpp
    tests/e2e/faults_drop_file_test.cpp
    tests/e2e/faults_signals_test.cpp
    tests/e2e/screen_tmux_test.cpp
    tests/e2e/terminal_programs_test.cpp)

# Slow end-to-end tests (seconds each: floods kept up, waits that show the
# door idle) in an executable of their own, labelled `slow`: `ctest -LE slow`
# leaves them out, a plain ctest (and so CI) runs them with the rest.
lorvane_end_to_end_tests(lorvane_slow_tests slow
    tests/slow/faults_slow_test.cpp
    tests/slow/package_test.cpp)
