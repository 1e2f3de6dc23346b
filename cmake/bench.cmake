# The inner costs, with Google Benchmark.
# LORVANE_BENCH ON: Google Benchmark is required; unset: the benchmarks and
# the programs bench/run drives are left out, with one status line, where it
# is not found.
if(LORVANE_BENCH)
  find_package(benchmark REQUIRED)
else()
  find_package(benchmark QUIET)
  if(NOT benchmark_FOUND)
    message(STATUS "lorvane: benchmarks left out: Google Benchmark not found "
                   "(scripts/install-deps bench; -DLORVANE_BENCH=ON requires it)")
    return()
  endif()
endif()
add_executable(lorvane_bench
    bench/drop_file_bench.cpp
    bench/number_bench.cpp
    bench/screen_bench.cpp
    bench/screen_bytes_bench.cpp)
target_link_libraries(lorvane_bench PRIVATE
    lorvane_core lorvane_warnings benchmark::benchmark benchmark::benchmark_main)

# Programs bench/run drives: the measuring probe, and the baselines it sets
# beside the door (built with the door's flags; they use its texts only).
set(LORVANE_BENCH_TOOLS_DIR ${CMAKE_BINARY_DIR}/bench-tools)
include(${CMAKE_SOURCE_DIR}/tests/support/support.cmake)
add_executable(bench_probe
    bench/tools/probe_main.cpp bench/tools/probe_support.cpp bench/tools/probe_door.cpp
    bench/tools/probe_idle.cpp bench/tools/probe_load.cpp bench/tools/probe_calls.cpp)
target_link_libraries(bench_probe PRIVATE lorvane_test_support)
add_executable(bench_echo bench/tools/bench_echo.cpp)
target_include_directories(bench_echo PRIVATE src)
target_link_libraries(bench_echo PRIVATE lorvane_warnings)
add_executable(bench_echo_two bench/tools/bench_echo_two.cpp)
target_include_directories(bench_echo_two PRIVATE src)
target_link_libraries(bench_echo_two PRIVATE lorvane_warnings)
# The trivial door is plain C, built with the same optimisation as the door.
enable_language(C)
add_executable(bench_trivial bench/tools/bench_trivial.c)
target_link_libraries(bench_trivial PRIVATE lorvane_warnings)
target_link_libraries(bench_probe PRIVATE lorvane_warnings)
set_target_properties(bench_probe bench_trivial bench_echo bench_echo_two PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${LORVANE_BENCH_TOOLS_DIR})
