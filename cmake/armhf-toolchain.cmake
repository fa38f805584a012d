# SPDX-License-Identifier: MIT
# Cross build for the device: ARMv7-A, hard-float, Thumb-2. Debian's
# arm-linux-gnueabihf toolchain by default; another one (a vendor's, a
# newer GCC) through two variables, given at configure time:
#
#   cmake --preset armhf -DQUELMAR_CROSS_PREFIX=/opt/tc/bin/arm-linux-gnueabihf- \
#                        -DQUELMAR_CROSS_ROOT=/opt/tc/arm-linux-gnueabihf/libc
#
# QUELMAR_CROSS_PREFIX: the compilers' path up to "gcc" / "g++".
# QUELMAR_CROSS_ROOT: where that toolchain keeps the device's C library and
# headers (the libc.so.6 the program links against).
# A build directory keeps what it was configured with: give a new toolchain
# to a fresh one (rm -rf build/armhf).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(QUELMAR_CROSS_PREFIX "arm-linux-gnueabihf-" CACHE STRING
    "Cross compiler prefix: <prefix>gcc and <prefix>g++ build the device program")
set(QUELMAR_CROSS_ROOT "/usr/arm-linux-gnueabihf" CACHE PATH
    "The cross toolchain's root of the device's C library and headers")
# try_compile projects configure with this file too: hand them the values.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUELMAR_CROSS_PREFIX QUELMAR_CROSS_ROOT)
set(CMAKE_C_COMPILER ${QUELMAR_CROSS_PREFIX}gcc)
set(CMAKE_CXX_COMPILER ${QUELMAR_CROSS_PREFIX}g++)
set(CMAKE_FIND_ROOT_PATH ${QUELMAR_CROSS_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(QUELMAR_TARGET_ARMHF ON CACHE BOOL "Build the device binary" FORCE)
