# cmake -DNM=<nm> -DOBJECT=<shared object> -DEXPECTED=<name,name,...> -P check_exports.cmake
# Fails unless the dynamic symbols that OBJECT defines are exactly EXPECTED.
execute_process(COMMAND "${NM}" -D --defined-only --format=posix "${OBJECT}"
                OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${OBJECT}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(exported)
foreach(line IN LISTS lines)
  # posix format: name type value size; versioned names end in @VERSION.
  if(line MATCHES "^([^ @]+)")
    list(APPEND exported "${CMAKE_MATCH_1}")
  endif()
endforeach()
string(REPLACE "," ";" expected "${EXPECTED}")
list(SORT exported)
list(SORT expected)
if(NOT exported STREQUAL expected)
  list(JOIN exported "\n  " got)
  list(JOIN expected "\n  " want)
  message(FATAL_ERROR "${OBJECT} exports\n  ${got}\ninstead of\n  ${want}")
endif()
