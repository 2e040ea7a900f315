# cmake -DTREE=<build tree> -DBUILDER_FLAGS=<CMAKE_CXX_FLAGS as given>
#   -DCONFIG=<build type> [-DSANITIZE=ON] -P check_build_flags.cmake
# The hardening flags that the compiler really sees for a unit of the
# installed library (jxinit.cpp of jexcore_shipped, as compile_commands.json
# records its command), judged by what comes last on the line:
# - the stack protector: the builder's own last -f[no-]stack-protector* if
#   BUILDER_FLAGS has one, else -fstack-protector-strong (plain
#   -fstack-protector leaves out functions with only small arrays);
# - _FORTIFY_SOURCE: the builder's own last definition if it has one; else
#   -D_FORTIFY_SOURCE=2 in an optimised build where the compiler defines no
#   level of its own, nothing otherwise; never an -U the builder did not give.
cmake_minimum_required(VERSION 3.25)
file(READ ${TREE}/compile_commands.json commands)
string(JSON n LENGTH "${commands}")
math(EXPR last "${n} - 1")
set(command "")
foreach(i RANGE ${last})
  string(JSON c GET "${commands}" ${i} command)
  string(JSON f GET "${commands}" ${i} file)
  if(f MATCHES "/jexclnt/jxinit\\.cpp$" AND c MATCHES "jexcore_shipped\\.dir")
    set(command "${c}")
  endif()
endforeach()
if(NOT command)
  message(FATAL_ERROR "no command for jxinit.cpp of jexcore_shipped in ${TREE}/compile_commands.json")
endif()
separate_arguments(argv UNIX_COMMAND "${command}")
separate_arguments(builder UNIX_COMMAND "${BUILDER_FLAGS}")

# last_of(<var> <regex> <list>...): the last item that matches, or "".
function(last_of var regex)
  set(found "")
  foreach(a ${ARGN})
    if(a MATCHES "${regex}")
      set(found "${a}")
    endif()
  endforeach()
  set(${var} "${found}" PARENT_SCOPE)
endfunction()

set(faults "")
last_of(stack "^-f(no-)?stack-protector" ${argv})
last_of(want "^-f(no-)?stack-protector" ${builder})
if(NOT want)
  set(want -fstack-protector-strong)
endif()
if(NOT stack STREQUAL want)
  string(APPEND faults "  stack protector: \"${stack}\", wanted ${want}\n")
endif()

last_of(fortify "^-[DU] *_FORTIFY_SOURCE" ${argv})
last_of(want "^-[DU] *_FORTIFY_SOURCE" ${builder})
if(NOT want AND NOT SANITIZE AND CONFIG MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  list(GET argv 0 compiler)
  execute_process(COMMAND ${compiler} ${builder} -O2 -dM -E -x c++ /dev/null
    OUTPUT_VARIABLE predefined RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${compiler} -dM -E failed")
  endif()
  if(NOT predefined MATCHES "#define _FORTIFY_SOURCE ")
    set(want -D_FORTIFY_SOURCE=2)
  endif()
endif()
if(NOT fortify STREQUAL want)
  string(APPEND faults "  _FORTIFY_SOURCE: \"${fortify}\", wanted \"${want}\"\n")
endif()
list(FILTER argv INCLUDE REGEX "^-U *_FORTIFY_SOURCE")
list(FILTER builder INCLUDE REGEX "^-U *_FORTIFY_SOURCE")
if(argv AND NOT builder)
  string(APPEND faults "  -U_FORTIFY_SOURCE that the builder did not give\n")
endif()

if(faults)
  message(FATAL_ERROR "hardening of jxinit.cpp in ${TREE} (${CONFIG}, builder's flags "
    "\"${BUILDER_FLAGS}\"):\n${faults}${command}")
endif()
message(STATUS "jxinit.cpp in ${TREE}: ${stack} ${fortify}")
