# Cross build of the Linux library for aarch64 with Debian's cross compiler
# (g++-aarch64-linux-gnu); its programs run under qemu-user with the cross
# C library's folder as their root (docs/arm64.md). scripts/test.d/40-arm64
# installs both.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(_kest_triple aarch64-linux-gnu)
set(_kest_sysroot /usr/${_kest_triple})

find_program(KEST_AARCH64_GCC NAMES ${_kest_triple}-gcc)
find_program(KEST_AARCH64_GXX NAMES ${_kest_triple}-g++)
if(NOT KEST_AARCH64_GCC OR NOT KEST_AARCH64_GXX)
  message(FATAL_ERROR "${_kest_triple}-gcc / -g++ not found (Debian: g++-aarch64-linux-gnu)")
endif()
set(CMAKE_C_COMPILER ${KEST_AARCH64_GCC})
set(CMAKE_CXX_COMPILER ${KEST_AARCH64_GXX})

# Test programs and the contract suite run under user-mode emulation; -L
# points the emulator's dynamic loader at the cross C and C++ libraries.
find_program(KEST_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static)
if(NOT KEST_QEMU_AARCH64)
  message(FATAL_ERROR "qemu-aarch64 not found (Debian: qemu-user)")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${KEST_QEMU_AARCH64} -L ${_kest_sysroot})

# Libraries and headers come from the cross folder only, never from the
# build machine's own; build programs (ninja, python) from the machine.
set(CMAKE_FIND_ROOT_PATH ${_kest_sysroot})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
