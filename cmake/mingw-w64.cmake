# Cross-builds the Windows program (x86-64) with the mingw-w64 compilers.
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# Tests of the cross build run the program under wine when it is installed.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(GLYPHOR_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${GLYPHOR_MINGW_PREFIX}-gcc)
set(CMAKE_CXX_COMPILER ${GLYPHOR_MINGW_PREFIX}-g++)
set(CMAKE_RC_COMPILER ${GLYPHOR_MINGW_PREFIX}-windres)
set(CMAKE_OBJDUMP ${GLYPHOR_MINGW_PREFIX}-objdump CACHE FILEPATH "objdump for Windows programs")

set(CMAKE_FIND_ROOT_PATH /usr/${GLYPHOR_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(GLYPHOR_WINE NAMES wine wine64)
if(GLYPHOR_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${GLYPHOR_WINE})
endif()
