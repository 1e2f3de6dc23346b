# Cross-building for 32-bit ARM with hardware floating point (a Raspberry Pi
# on its 32-bit system) with Debian's g++-arm-linux-gnueabihf; the tests run
# under qemu-user.
#
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
set(LORVANE_TARGET_TRIPLET arm-linux-gnueabihf)
set(LORVANE_TARGET_QEMU qemu-arm)
set(LORVANE_TARGET_DEB_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-linux.cmake)
