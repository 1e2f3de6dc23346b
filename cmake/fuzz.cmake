# libFuzzer targets: fuzz/NAME_fuzz.cpp becomes the program NAME_fuzz.
#
# Only clang has libFuzzer. The fuzz build is a build of its own (scripts/fuzz
# makes it in build-fuzz): the library is instrumented for coverage and the
# sanitizers here, so everything that links it in this build links the
# sanitizer run-times too.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "LORVANE_FUZZ needs clang (configure with -DCMAKE_CXX_COMPILER=clang++)")
endif()

set(LORVANE_FUZZ_SANITIZERS address,undefined)
set(LORVANE_FUZZ_FLAGS -fno-sanitize-recover=all -fno-omit-frame-pointer -g)

# Checks that the libFuzzer run-time is there before anything is built.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "-fsanitize=fuzzer")
check_cxx_source_compiles(
  "#include <cstddef>
   #include <cstdint>
   extern \"C\" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }"
  LORVANE_HAVE_LIBFUZZER)
unset(CMAKE_REQUIRED_FLAGS)
if(NOT LORVANE_HAVE_LIBFUZZER)
  message(FATAL_ERROR "clang cannot link -fsanitize=fuzzer: the libclang_rt.fuzzer "
                      "library is missing (scripts/install-deps fuzz installs it)")
endif()

target_compile_options(lorvane_core PRIVATE
    -fsanitize=fuzzer-no-link,${LORVANE_FUZZ_SANITIZERS} ${LORVANE_FUZZ_FLAGS})
target_link_options(lorvane_core INTERFACE -fsanitize=${LORVANE_FUZZ_SANITIZERS})

set(LORVANE_FUZZ_SOURCES
    fuzz/answer_fuzz.cpp
    fuzz/drop_file_fuzz.cpp
    fuzz/number_fuzz.cpp
    fuzz/screen_fuzz.cpp)
set(LORVANE_FUZZ_IGNORELIST ${CMAKE_SOURCE_DIR}/cmake/fuzz_fakes_ignorelist.txt)
set(LORVANE_FUZZ_TARGETS)
foreach(fuzz_source ${LORVANE_FUZZ_SOURCES})
  get_filename_component(fuzz_name ${fuzz_source} NAME_WE)
  add_executable(${fuzz_name} ${fuzz_source})
  target_link_libraries(${fuzz_name} PRIVATE lorvane_core lorvane_warnings)
  # The fakes of the door's parts, header-only in the test support.
  target_include_directories(${fuzz_name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(${fuzz_name} PRIVATE
      -fsanitize=fuzzer,${LORVANE_FUZZ_SANITIZERS} ${LORVANE_FUZZ_FLAGS}
      -fsanitize-coverage-ignorelist=${LORVANE_FUZZ_IGNORELIST})
  set_property(SOURCE ${fuzz_source} APPEND PROPERTY OBJECT_DEPENDS ${LORVANE_FUZZ_IGNORELIST})
  target_link_options(${fuzz_name} PRIVATE -fsanitize=fuzzer,${LORVANE_FUZZ_SANITIZERS})
  set_target_properties(${fuzz_name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  list(APPEND LORVANE_FUZZ_TARGETS ${fuzz_name})
endforeach()
add_custom_target(lorvane_fuzz DEPENDS ${LORVANE_FUZZ_TARGETS})
