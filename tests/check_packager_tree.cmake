# cmake -DSOURCE_DIR=<source> -DWORK_DIR=<scratch> -DHOST_DIR=<host project>
#   -DGENERATOR=Ninja -DC_COMPILER=cc -DCXX_COMPILER=c++ -P check_packager_tree.cmake
# A tree configured as a packager may configure it, without the tests: with
# C++ flags of its own (no stack protector, fortification level 1; the
# library is C++ only) that must win over the project's hardening, and an absolute library dir while the
# installation goes to another prefix, for which the CMake package and jex.pc
# must name that prefix.  Nothing is compiled: the flags are read from the
# compile commands, and the install copies stand-ins for the library and
# programs, enough for a host project to configure against the package.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/check_run.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
set(tree ${WORK_DIR}/tree)
set(flags "-fno-stack-protector -D_FORTIFY_SOURCE=1")
set(libdir ${WORK_DIR}/opt/lib64)
set(prefix ${WORK_DIR}/prefix)
run("configuring with the builder's flags" ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${tree} -G ${GENERATOR}
  -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
  -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS=${flags}"
  -DJEX_BUILD_TESTS=OFF -DCMAKE_INSTALL_LIBDIR=${libdir})
run("the builder's flags" ${CMAKE_COMMAND} -DTREE=${tree} "-DBUILDER_FLAGS=${flags}"
  -DCONFIG=RelWithDebInfo -P ${SOURCE_DIR}/tests/check_build_flags.cmake)
message("${last_output}")

foreach(f jexclnt/libjex.a samples/ravik/ravik jexstatus/jexstatus)
  file(WRITE ${tree}/${f} "stand-in\n")
endforeach()
run("installing to ${prefix}" ${CMAKE_COMMAND} --install ${tree} --prefix ${prefix})
file(STRINGS ${libdir}/pkgconfig/jex.pc pc_lines REGEX "^(prefix|libdir|includedir)=")
set(want "prefix=${prefix};libdir=${libdir};includedir=\${prefix}/include")
if(NOT pc_lines STREQUAL want)
  message(FATAL_ERROR "jex.pc:\n  ${pc_lines}\nwanted\n  ${want}")
endif()
# Configuring the host project fails when jex::jex names a missing path.
run("find_package(jex) from ${prefix}" ${CMAKE_COMMAND} -S ${HOST_DIR} -B ${WORK_DIR}/host
  -G ${GENERATOR} -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_PREFIX_PATH=${prefix})
file(STRINGS ${WORK_DIR}/host/CMakeCache.txt jex_dir REGEX "^jex_DIR:")
if(NOT jex_dir MATCHES "^jex_DIR:PATH=${prefix}/")
  message(FATAL_ERROR "the CMake package was found outside ${prefix}: ${jex_dir}")
endif()
message(STATUS "the builder's flags win; with the library dir ${libdir} the CMake package "
  "and jex.pc follow the prefix ${prefix}")
