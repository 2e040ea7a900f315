# cmake -DBINARY_DIR=<build> -DWORK_DIR=<scratch> -DHOST_DIR=<host project>
#   -DGENERATOR=Ninja -DC_COMPILER=cc -DC_FLAGS=.. -DLINK_FLAGS=.. -P install_check.cmake
# Installs the build under a scratch prefix, checks the installed tree, and
# builds and runs the C program test against it twice: through
# find_package(jex) and through pkg-config, as a host would.
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run("cmake --install" ${CMAKE_COMMAND} --install ${BINARY_DIR} --prefix ${prefix})

foreach(f include/jex/jxexport.h include/jex/jxinit.h include/jex/jxstatus.h
          include/jex/qv_types.h bin/ravik bin/jexstatus)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "${f} is not installed")
  endif()
endforeach()
file(GLOB_RECURSE pc_files ${prefix}/jex.pc)
file(GLOB_RECURSE config_files ${prefix}/jexConfig.cmake)
if(NOT pc_files OR NOT config_files)
  message(FATAL_ERROR "jex.pc or jexConfig.cmake is not installed")
endif()
get_filename_component(pc_dir ${pc_files} DIRECTORY)
get_filename_component(lib_dir ${pc_dir} DIRECTORY)
file(GLOB internal ${prefix}/include/jex/jxutil.h ${prefix}/include/jex/jex_seams.h
                   ${prefix}/include/jex/jxinit_int.h ${prefix}/include/jex/jex_settings.h)
if(internal)
  message(FATAL_ERROR "internal headers are installed: ${internal}")
endif()

# find_package(jex) from a C project.
separate_arguments(c_flags UNIX_COMMAND "${C_FLAGS}")
run("configuring the host project" ${CMAKE_COMMAND} -S ${HOST_DIR} -B ${WORK_DIR}/host -G ${GENERATOR}
  -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${C_COMPILER}
  "-DCMAKE_C_FLAGS=${C_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}")
run("building the host project" ${CMAKE_COMMAND} --build ${WORK_DIR}/host)
run("c_api_check through find_package" ${WORK_DIR}/host/c_api_check)

# cc $(pkg-config --cflags --libs jex): the library is found at run time
# through LD_LIBRARY_PATH, as for any library outside the system's paths.
find_program(PKG_CONFIG NAMES pkg-config pkgconf REQUIRED)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
run("pkg-config" ${PKG_CONFIG} --cflags --libs jex)
separate_arguments(pc_flags UNIX_COMMAND "${last_output}")
separate_arguments(link_flags UNIX_COMMAND "${LINK_FLAGS}")
run("compiling with pkg-config" ${C_COMPILER} ${c_flags} -std=c11 -pedantic -Wall -Wextra -Werror
  ${HOST_DIR}/../c_api_check.c ${pc_flags} ${link_flags} -o ${WORK_DIR}/c_api_check_pc)
run("c_api_check through pkg-config" ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${lib_dir}
  ${WORK_DIR}/c_api_check_pc)
message(STATUS "installed tree serves find_package(jex) and pkg-config")
