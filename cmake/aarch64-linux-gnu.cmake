# Cross-builds the Linux program for arm64 with Debian's cross compilers
# (crossbuild-essential-arm64).
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
# The tests run the arm64 programs under qemu-user-static: CMake's own test
# commands through the emulator below, the programs that tests and web
# servers start through the kernel's binfmt_misc entry qemu-aarch64
# (update-binfmts --enable qemu-aarch64).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(GLYPHOR_CROSS_PREFIX aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

find_program(GLYPHOR_QEMU qemu-aarch64-static)
if(GLYPHOR_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${GLYPHOR_QEMU})
endif()
