# cmake -DLIBRARY=libjex.so -DHEADERS=a.h,b.h -P check_exports.cmake
# The dynamic symbol table of the shared library must hold exactly the
# functions that the public headers declare.
string(REPLACE "," ";" headers "${HEADERS}")
set(declared "")
foreach(h ${headers})
  file(STRINGS ${h} lines)
  foreach(line ${lines})
    # A declaration starts in column 0 with its result type and names the
    # function before its "("; typedefs, macros, static_asserts and
    # comments are not declarations.
    if(line MATCHES "^(typedef|static_assert|extern|#|/\\*| \\*)")
      continue()
    endif()
    if(line MATCHES "^[A-Za-z_][A-Za-z0-9_ \\*]*[ \\*]([A-Za-z_][A-Za-z0-9_]*)\\(")
      list(APPEND declared ${CMAKE_MATCH_1})
    endif()
  endforeach()
endforeach()
list(SORT declared)
list(REMOVE_DUPLICATES declared)

find_program(NM nm REQUIRED)
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE table RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm -D failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" table "${table}")
set(exported "")
foreach(row ${table})
  # "<address> <type> <name>[@version]"
  if(row MATCHES "^[0-9a-fA-F]* +[A-Za-z] +([^ @]+)")
    list(APPEND exported ${CMAKE_MATCH_1})
  endif()
endforeach()
list(SORT exported)
list(REMOVE_DUPLICATES exported)

if(NOT declared)
  message(FATAL_ERROR "no function declarations found in ${HEADERS}")
endif()
if(NOT exported STREQUAL declared)
  set(extra ${exported})
  list(REMOVE_ITEM extra ${declared})
  set(missing ${declared})
  list(REMOVE_ITEM missing ${exported})
  message(FATAL_ERROR "exports of ${LIBRARY} differ from the public headers\n"
    "  exported but not declared: ${extra}\n  declared but not exported: ${missing}")
endif()
message(STATUS "exported as declared: ${exported}")
