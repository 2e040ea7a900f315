# cmake -DCLIENT_DIR=.. -DBASE_DIR=.. -DCORE_FILES=a.cpp,b.h -DCORE_HEADERS=b.h,..
#   -P check_layers.cmake
# The client core shares its folder with the engine, so the compiler cannot
# keep it from the engine's headers: every quoted include of a core source or
# header must name a core header, a header of the base, or the generated
# settings header.
string(REPLACE "," ";" core_files "${CORE_FILES}")
string(REPLACE "," ";" core_headers "${CORE_HEADERS}")
set(faults "")
foreach(f ${core_files})
  file(STRINGS ${CLIENT_DIR}/${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${lines})
    string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" inc "${line}")
    list(FIND core_headers ${inc} i)
    if(i LESS 0 AND NOT EXISTS ${BASE_DIR}/${inc} AND NOT inc STREQUAL "jex_settings.h")
      string(APPEND faults "  ${f} includes ${inc}, which is not a header of the core or the base\n")
    endif()
  endforeach()
endforeach()
if(faults)
  message(FATAL_ERROR "The client core reaches above its layer:\n${faults}")
endif()
list(LENGTH core_files n)
message(STATUS "${n} files of the core include only the core and the base")
