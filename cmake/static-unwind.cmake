# The unwind table of a static program on Linux with glibc and GCC.
#
# GCC links a static program with crtbeginT.o, which hands the whole .eh_frame
# to the runtime at start; the first failure a process raises then makes the
# unwinder count and sort every frame description in it, some 4 million
# instructions, once per process: in CGI mode, once per error page. The
# ordinary crtbegin.o registers nothing and leaves the lookup to the sorted
# table the linker writes with --eh-frame-hdr, which the unwinder finds
# through the program's headers (static glibc has them too). The two files
# differ in that registration only.
#
# glyphor_static_unwind_table(TARGET) links TARGET with crtbegin.o in place of
# crtbeginT.o (a copy under that name in a directory that -B puts first) and
# with the sorted table, where the compiler is GCC, the target Linux and the C
# library glibc; elsewhere it changes nothing.
include(CheckCXXSourceCompiles)

function(glyphor_static_unwind_table target)
  if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux" OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  check_cxx_source_compiles("#include <features.h>
#ifndef __GLIBC__
#error not glibc
#endif
int main() { return 0; }" GLYPHOR_GLIBC)
  if(NOT GLYPHOR_GLIBC)
    return()
  endif()
  # The start files of the compiler as the build calls it (its flags may
  # choose another word size).
  separate_arguments(flags NATIVE_COMMAND "${CMAKE_CXX_FLAGS}")
  foreach(file crtbegin crtbeginT)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${flags} -print-file-name=${file}.o
                    OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
    if(failed OR NOT IS_ABSOLUTE "${found}" OR NOT EXISTS "${found}")
      message(STATUS "Static unwind table: no ${file}.o found; the link stays as it is")
      return()
    endif()
    set(${file} "${found}")
  endforeach()
  set(start ${CMAKE_BINARY_DIR}/static-start)
  configure_file(${crtbegin} ${start}/crtbeginT.o COPYONLY)
  target_link_options(${target} PRIVATE -B${start}/ -Wl,--eh-frame-hdr)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${start}/crtbeginT.o)
  message(STATUS "Static unwind table: ${crtbegin} in place of ${crtbeginT}")
endfunction()
