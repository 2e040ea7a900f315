# cmake -DLIBRARY=libjex.so|libjex.a|program [-DHEADERS=a.h,b.h]
#   [-DSEAM_HEADERS=c.h,d.h] -P check_exports.cmake
# The library, shared object or archive, must show a host exactly the
# functions that the public headers declare (the dynamic symbol table of the
# shared object, the global symbols of the archive) and must need nothing
# from the C++ run time or the unwinder.  The library or program must not
# hold, not even as a local symbol, any function that the headers of the test
# seams declare.
# declared_functions(<var> <comma-separated headers>)
function(declared_functions var header_list)
  string(REPLACE "," ";" headers "${header_list}")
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
  if(NOT declared)
    message(FATAL_ERROR "no function declarations found in ${header_list}")
  endif()
  set(${var} "${declared}" PARENT_SCOPE)
endfunction()

find_program(NM nm REQUIRED)
if(LIBRARY MATCHES "\\.a$")
  set(table_args -g)
else()
  set(table_args -D)
endif()
# symbols(<var> <nm option>...): the names of "<address> <type> <name>[@version]"
# rows; an archive's member headers ("name.o:") and blank rows are skipped.
function(symbols var)
  execute_process(COMMAND ${NM} ${ARGN} ${LIBRARY}
    OUTPUT_VARIABLE table RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm ${ARGN} failed on ${LIBRARY}")
  endif()
  string(REPLACE "\n" ";" table "${table}")
  set(names "")
  foreach(row ${table})
    if(row MATCHES "^[0-9a-fA-F]* +[A-Za-z] +([^ @]+)")
      list(APPEND names ${CMAKE_MATCH_1})
    endif()
  endforeach()
  list(SORT names)
  list(REMOVE_DUPLICATES names)
  set(${var} "${names}" PARENT_SCOPE)
endfunction()

# The test seams: none of their functions may be in the full symbol table,
# the local symbols included.
if(SEAM_HEADERS)
  declared_functions(seams "${SEAM_HEADERS}")
  symbols(all -a)
  set(found "")
  foreach(name ${seams})
    list(FIND all ${name} i)
    if(i GREATER_EQUAL 0)
      list(APPEND found ${name})
    endif()
  endforeach()
  if(found)
    message(FATAL_ERROR "${LIBRARY} holds test seams: ${found}")
  endif()
  list(LENGTH all n_all)
  string(REPLACE ";" " " seams "${seams}")
  set(seam_report "no test seam (${seams}) among the ${n_all} symbols of ${LIBRARY}")
endif()
# Without public headers (an installed program) that is all.
if(NOT HEADERS)
  message(STATUS "${seam_report}")
  return()
endif()

declared_functions(declared "${HEADERS}")
symbols(exported ${table_args} --defined-only)
if(NOT exported STREQUAL declared)
  set(extra ${exported})
  list(REMOVE_ITEM extra ${declared})
  set(missing ${declared})
  list(REMOVE_ITEM missing ${exported})
  message(FATAL_ERROR "global symbols of ${LIBRARY} differ from the public headers\n"
    "  defined but not declared: ${extra}\n  declared but not defined: ${missing}")
endif()

# Mangled names (operator new and delete, std::__throw_*, typeinfo, vtables),
# the C++ ABI and personality routines and the unwinder.  __cxa_finalize and
# __cxa_atexit are the C library's: the start files of every shared object
# call the one, and atexit in a shared object is the other.
symbols(undefined ${table_args} --undefined-only)
set(runtime "")
foreach(name ${undefined})
  if(name MATCHES "^(_Z|__cxa_|__gxx_|__gcc_personality|_Unwind_|__dynamic_cast|DW\\.ref\\.)"
     AND NOT name MATCHES "^__cxa_(finalize|atexit)$")
    list(APPEND runtime ${name})
  endif()
endforeach()
if(runtime)
  message(FATAL_ERROR "${LIBRARY} needs the C++ run time or the unwinder: ${runtime}")
endif()
if(NOT LIBRARY MATCHES "\\.a$")
  find_program(READELF readelf REQUIRED)
  execute_process(COMMAND ${READELF} -dW ${LIBRARY} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR dynamic MATCHES "NEEDED[^\n]*(libstdc\\+\\+|libgcc_s)")
    message(FATAL_ERROR "${LIBRARY} is linked with the C++ run time:\n${dynamic}")
  endif()
endif()

string(REPLACE ";" " " undefined "${undefined}")
message(STATUS "global symbols of ${LIBRARY}: ${exported}\nundefined: ${undefined}\n${seam_report}")
