# Runs the encoder on icons/art into WORK_DIR and compares the units it
# writes with the committed ones. Arguments: GIFENC, SOURCE_DIR, WORK_DIR.
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(
  COMMAND ${GIFENC} --art ${SOURCE_DIR}/icons/art --units ${WORK_DIR} --quiet
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "glyphor_gifenc failed on icons/art")
endif()
set(units
  icons/fallback_icon.cc icons/smilie_icons.cc icons/window_icons.cc icons/markierungen.cc
  icons/extra10x10.cc icons/sweeitie_icons.cc icons/text_icons.cc icons/text_icons2.cc)
file(GLOB_RECURSE written RELATIVE ${WORK_DIR} ${WORK_DIR}/*)
list(SORT written)
set(expected ${units})
list(SORT expected)
if(NOT written STREQUAL expected)
  message(FATAL_ERROR "the encoder wrote ${written}, expected ${expected}")
endif()
set(stale "")
foreach(unit IN LISTS units)
  file(READ ${WORK_DIR}/${unit} made)
  file(READ ${SOURCE_DIR}/${unit} committed)
  if(NOT made STREQUAL committed)
    list(APPEND stale ${unit})
  endif()
endforeach()
if(stale)
  message(FATAL_ERROR "out of date with icons/art: ${stale}; run scripts/regenerate-icons")
endif()
list(LENGTH units count)
message(STATUS "all ${count} units match the art")
