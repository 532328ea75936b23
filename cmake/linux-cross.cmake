# What the Linux cross toolchains share: Debian's cross compilers named
# GLYPHOR_CROSS_PREFIX-g++, and the target's libraries and headers under
# /usr/GLYPHOR_CROSS_PREFIX.
set(CMAKE_C_COMPILER ${GLYPHOR_CROSS_PREFIX}-gcc)
set(CMAKE_CXX_COMPILER ${GLYPHOR_CROSS_PREFIX}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${GLYPHOR_CROSS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every program linked statically, the tests' too: they then run under the
# emulator, or an i386 program on an x86-64 system, without the target's
# dynamic loader and libraries installed where the kernel looks for them.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
