# The test support library: what the unit, end-to-end and slow tests and the
# bench probe share (ptys, pipes, the launcher, node directories, /proc,
# drop files, the door's texts, a small disk, a flood). The fakes of the
# door's parts (fake_link.h, door_fakes.h) are header-only and need neither
# this library nor GoogleTest, so the fuzz targets include them as well.
if(NOT TARGET lorvane_test_support)
  set(LORVANE_SUPPORT_DIR ${CMAKE_SOURCE_DIR}/tests/support)
  add_library(lorvane_test_support STATIC
      ${LORVANE_SUPPORT_DIR}/door_texts.cpp
      ${LORVANE_SUPPORT_DIR}/drop_file_lines.cpp
      ${LORVANE_SUPPORT_DIR}/fd_io.cpp
      ${LORVANE_SUPPORT_DIR}/file_identity.cpp
      ${LORVANE_SUPPORT_DIR}/flood.cpp
      ${LORVANE_SUPPORT_DIR}/held_at_syscall.cpp
      ${LORVANE_SUPPORT_DIR}/hostile_ground.cpp
      ${LORVANE_SUPPORT_DIR}/launcher.cpp
      ${LORVANE_SUPPORT_DIR}/node_dir.cpp
      ${LORVANE_SUPPORT_DIR}/proc.cpp
      ${LORVANE_SUPPORT_DIR}/small_disk.cpp
      ${LORVANE_SUPPORT_DIR}/terminal_settings.cpp
      ${LORVANE_SUPPORT_DIR}/wwiv_users.cpp)
  target_include_directories(lorvane_test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(lorvane_test_support PUBLIC lorvane_core util)
  target_link_libraries(lorvane_test_support PRIVATE lorvane_warnings)
  # Built for another machine: the programs the tests start (the door, the
  # test tools) run through the same emulator as CTest runs the tests.
  if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
    list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 emulator_program)
    find_program(LORVANE_EMULATOR_PATH ${emulator_program} REQUIRED)
    set(emulator_words ${CMAKE_CROSSCOMPILING_EMULATOR})
    list(REMOVE_AT emulator_words 0)
    list(PREPEND emulator_words ${LORVANE_EMULATOR_PATH})
    list(JOIN emulator_words " " emulator_line)
    target_compile_definitions(lorvane_test_support PRIVATE LORVANE_EMULATOR="${emulator_line}")
  endif()
endif()
