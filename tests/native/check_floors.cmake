# cmake -DSOURCES=<quarn_src> -P check_floors.cmake
# Fails when an include in SOURCES runs from a lower floor to a higher one.
# The floors, from the bottom: primitives/, median_engine/, cosmic_ray/.
# A floor includes its own files, those of the floors below it and the two
# interface headers at the top, quarn.h and kernels.hpp; binding/ includes
# only its own files and those two headers.  The files at the top (the
# kernels' definitions and the module) may include any floor.
set(floors primitives median_engine cosmic_ray)
file(GLOB_RECURSE files RELATIVE "${SOURCES}" "${SOURCES}/*/*.cpp" "${SOURCES}/*/*.hpp"
     "${SOURCES}/*/*.h")
set(faults)
foreach(file IN LISTS files)
  string(REGEX MATCH "^[^/]+" floor "${file}")
  list(FIND floors "${floor}" level)
  file(STRINGS "${SOURCES}/${file}" includes REGEX "^#include \"")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" included "${line}")
    if(included STREQUAL "quarn.h" OR included STREQUAL "kernels.hpp")
      continue()
    endif()
    string(REGEX MATCH "^[^/]+/" target_floor "${included}")
    string(REGEX REPLACE "/$" "" target_floor "${target_floor}")
    list(FIND floors "${target_floor}" target_level)
    if(target_floor STREQUAL floor)
      continue()
    endif()
    if(level EQUAL -1 OR target_level EQUAL -1 OR target_level GREATER level)
      list(APPEND faults "${file} includes ${included}")
    endif()
  endforeach()
endforeach()
if(faults)
  list(JOIN faults "\n  " listing)
  message(FATAL_ERROR "includes that run upward or across:\n  ${listing}")
endif()
