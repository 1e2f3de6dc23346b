# What the toolchain files share: Debian's cross compiler for
# LORVANE_TARGET_TRIPLET, its libraries under /usr/TRIPLET, and qemu-user as
# the emulator that CTest (and the test launcher) run the target's programs
# through. -L lets qemu find the target's loader and shared libraries.
set(CMAKE_SYSTEM_NAME Linux)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR ${LORVANE_TARGET_TRIPLET})
set(CMAKE_C_COMPILER ${LORVANE_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${LORVANE_TARGET_TRIPLET}-g++)
set(LORVANE_TARGET_ROOT /usr/${LORVANE_TARGET_TRIPLET})
set(CMAKE_CROSSCOMPILING_EMULATOR ${LORVANE_TARGET_QEMU} -L ${LORVANE_TARGET_ROOT})
# The Debian architecture the package is made for.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${LORVANE_TARGET_DEB_ARCH})

# Programs (gzip, tmux, lintian) are the build machine's; libraries, headers
# and packages (GoogleTest built for the target) are the target's.
list(APPEND CMAKE_FIND_ROOT_PATH ${LORVANE_TARGET_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
