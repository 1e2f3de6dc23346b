# Cross-building for 64-bit ARM (a Raspberry Pi on its 64-bit system) with
# Debian's g++-aarch64-linux-gnu; the tests run under qemu-user.
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake
set(LORVANE_TARGET_TRIPLET aarch64-linux-gnu)
set(LORVANE_TARGET_QEMU qemu-aarch64)
set(LORVANE_TARGET_DEB_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-linux.cmake)
