# cmake -DBINARY_DIR=<build> -DWORK_DIR=<scratch> -DHOST_DIR=<host project>
#   -DSOURCE_DIR=<source> -DHEADERS=a.h,b.h -DSEAM_HEADERS=c.h,d.h
#   -DGENERATOR=Ninja -DC_COMPILER=cc -DC_FLAGS=.. -DLINK_FLAGS=..
#   -DINSTALL_PREFIX=<configured prefix> -DVERSION=<project version>
#   -DDEV_WARNING=ON|OFF|SOME -DHARDENED=stack,fortify,relro,now [-DSKIP_REASON=..]
#   -P install_check.cmake
# Installs the build (static or shared library) four times, under umask 000
# and 077, each to a scratch prefix and staged with DESTDIR under the
# configured prefix, and checks the installed trees: modes, the programs'
# hardening (the stack protector's strength where the debug information
# records it), the symbols of the library and the programs (no test seam),
# jex.pc, and C hosts built through find_package(jex), pkg-config (plain and
# --static) and by hand against the staged umask 077 tree, one of them with
# names of its own that the library uses inside and one loading a module
# with dlopen, all of which authenticate against the test server.
cmake_minimum_required(VERSION 3.25)
if(SKIP_REASON)
  message(STATUS "install_check skipped: ${SKIP_REASON}")
  return()
endif()
include(${CMAKE_CURRENT_LIST_DIR}/check_run.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
# Modes, whatever the umask: directories and programs 0755, files 0644.
function(check_modes root)
  run("listing the installed tree" find ${root} -printf "%m %y %P\\n")
  string(REPLACE "\n" ";" rows "${last_output}")
  set(bad_modes "")
  foreach(row ${rows})
    if(row MATCHES "^([0-7]+) ([a-z]) (.*)$")
      set(mode ${CMAKE_MATCH_1})
      set(type ${CMAKE_MATCH_2})
      set(path ${CMAKE_MATCH_3})
      if(type STREQUAL "l")
        continue()
      elseif(type STREQUAL "d" OR path MATCHES "(^|/)bin/")
        set(want 755)
      else()
        set(want 644)
      endif()
      if(NOT mode STREQUAL want)
        string(APPEND bad_modes "  ${mode} ${type} ${path} (want ${want})\n")
      endif()
    endif()
  endforeach()
  if(bad_modes)
    message(FATAL_ERROR "installed under ${root} with the wrong modes:\n${bad_modes}")
  endif()
endfunction()

# One warning, naming all three installation settings, when they are left at
# their development values (as in every test tree); none otherwise.
function(check_dev_warning output)
  string(REGEX MATCHALL "CMake Warning" warnings "${output}")
  list(LENGTH warnings n)
  string(REGEX REPLACE "[ \n]+" " " flat_output "${output}")
  set(named 0)
  foreach(s JEX_STATUS_SALT JEX_CONFIG_KEY_NUMBER JEX_NODE_SECRET_KEY)
    if(flat_output MATCHES "${s}")
      math(EXPR named "${named} + 1")
    endif()
  endforeach()
  if(DEV_WARNING STREQUAL "SOME")
    return()
  elseif(DEV_WARNING AND NOT (n EQUAL 1 AND named EQUAL 3))
    message(FATAL_ERROR "expected one warning naming JEX_STATUS_SALT, JEX_CONFIG_KEY_NUMBER "
      "and JEX_NODE_SECRET_KEY:\n${output}")
  elseif(NOT DEV_WARNING AND NOT n EQUAL 0)
    message(FATAL_ERROR "expected no warning:\n${output}")
  endif()
endfunction()

foreach(how "000 plain" "077 plain" "000 staged" "077 staged")
  separate_arguments(how)
  list(GET how 0 mask)
  list(GET how 1 kind)
  if(kind STREQUAL "plain")
    set(root ${WORK_DIR}/prefix-${mask})
    set(prefix ${root})
    run("cmake --install under umask ${mask}" sh -c "umask ${mask} && exec \"$0\" --install \"$1\" --prefix \"$2\""
      ${CMAKE_COMMAND} ${BINARY_DIR} ${prefix})
  else()
    set(root ${WORK_DIR}/stage-${mask})
    set(prefix ${root}${INSTALL_PREFIX})
    run("cmake --install with DESTDIR under umask ${mask}"
      sh -c "umask ${mask} && DESTDIR=\"$2\" exec \"$0\" --install \"$1\""
      ${CMAKE_COMMAND} ${BINARY_DIR} ${root})
  endif()
  check_dev_warning("${last_output}")
  check_modes(${root})
endforeach()
# The checks and hosts below use the last, staged under umask 077.
set(stage_root ${root})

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

# The installed library: only the API, no test seam, nothing of the C++ run time.
file(GLOB libraries ${lib_dir}/libjex.a ${lib_dir}/libjex.so)
if(NOT libraries)
  message(FATAL_ERROR "no libjex.a or libjex.so in ${lib_dir}")
endif()
set(programs ${prefix}/bin/ravik ${prefix}/bin/jexstatus)
foreach(p ${programs})
  run("symbols of ${p}" ${CMAKE_COMMAND} -DLIBRARY=${p} -DSEAM_HEADERS=${SEAM_HEADERS}
    -P ${SOURCE_DIR}/tests/check_exports.cmake)
  message("${last_output}")
endforeach()
foreach(library ${libraries})
  run("symbols of ${library}" ${CMAKE_COMMAND} -DLIBRARY=${library} -DHEADERS=${HEADERS}
    -DSEAM_HEADERS=${SEAM_HEADERS} -P ${SOURCE_DIR}/tests/check_exports.cmake)
  message("${last_output}")
  if(library MATCHES "\\.so$")
    list(APPEND programs ${library})
  endif()
endforeach()

# Hardening: full RELRO (read-only after relocation, bound at start-up), the
# stack protector and the checked calls of _FORTIFY_SOURCE (__memcpy_chk,
# __snprintf_chk, ...) in the programs and the shared object.  The strength
# of the stack protector: where the compiler recorded its options in the
# debug information (GCC with -g), the last stack protector option of each
# unit of the library must be -fstack-protector-strong (or -all); plain
# -fstack-protector leaves out every function with only small arrays.  The
# test hardening_flags checks the compile commands of every build.
function(check_stack_strength p)
  execute_process(COMMAND ${READELF} --debug-dump=info --dwarf-depth=1 ${p}
    COMMAND grep -E "DW_AT_(producer|name)"
    OUTPUT_VARIABLE units RESULT_VARIABLE rc)
  string(REPLACE "\n" ";" units "${units}")
  set(producer "")
  set(judged 0)
  foreach(line ${units})
    if(line MATCHES "DW_AT_producer")
      set(producer "")
      if(line MATCHES ": (GNU C[^:]*)$")
        set(producer "${CMAKE_MATCH_1}")
      endif()
    elseif(line MATCHES "DW_AT_name.*[ /](jexclnt|jex_base)/[A-Za-z0-9_]+\\.cpp$" AND producer MATCHES " -f")
      string(REGEX MATCHALL "-f(no-)?stack-protector[a-z-]*" options "${producer}")
      list(POP_BACK options last)
      if(NOT last MATCHES "^-fstack-protector-(strong|all)$")
        message(FATAL_ERROR "${p}: a unit of the library is built with \"${last}\":\n${line}\n${producer}")
      endif()
      math(EXPR judged "${judged} + 1")
    endif()
  endforeach()
  message(STATUS "stack protector of ${p}: strong in the ${judged} units of the library that record their options")
endfunction()
string(REPLACE "," ";" hardened "${HARDENED}")
find_program(READELF readelf REQUIRED)
foreach(p ${programs})
  run("readelf ${p}" ${READELF} -lWd --dyn-syms ${p})
  set(found "")
  if(last_output MATCHES "GNU_RELRO")
    list(APPEND found relro)
  endif()
  if(last_output MATCHES "\\(FLAGS\\)[^\n]*BIND_NOW" OR last_output MATCHES "\\(FLAGS_1\\)[^\n]* NOW")
    list(APPEND found now)
  endif()
  if(last_output MATCHES " __stack_chk_fail")
    list(APPEND found stack)
  endif()
  if(last_output MATCHES " __[a-z0-9_]+_chk(@|\n)")
    list(APPEND found fortify)
  endif()
  foreach(h ${hardened})
    if(NOT h IN_LIST found)
      message(FATAL_ERROR "${p} is built without ${h} (found: ${found})")
    endif()
  endforeach()
  if("stack" IN_LIST hardened)
    check_stack_strength(${p})
  endif()
endforeach()

separate_arguments(c_flags UNIX_COMMAND "${C_FLAGS}")
separate_arguments(link_flags UNIX_COMMAND "${LINK_FLAGS}")
set(cc ${C_COMPILER} ${c_flags} -std=c99 -pedantic -Wall -Wextra -Werror)
set(hosts ${WORK_DIR}/hosts)
file(MAKE_DIRECTORY ${hosts})

# find_package(jex) from a C project.
run("configuring the host project" ${CMAKE_COMMAND} -S ${HOST_DIR} -B ${WORK_DIR}/host -G ${GENERATOR}
  -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${C_COMPILER} "-DCMAKE_C_FLAGS=${C_FLAGS}"
  "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}" "-DCMAKE_MODULE_LINKER_FLAGS=${LINK_FLAGS}")
run("building the host project" ${CMAKE_COMMAND} --build ${WORK_DIR}/host)
run("c_api_check through find_package" ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${lib_dir}
  ${WORK_DIR}/host/c_api_check)

# jex.pc: the full version, the absolute prefix installed to (no -L for a
# library dir that is the system's), the library dir of the tree.
find_program(PKG_CONFIG NAMES pkg-config pkgconf REQUIRED)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
file(STRINGS ${pc_files} pc_version REGEX "^Version:")
if(NOT pc_version STREQUAL "Version: ${VERSION}")
  message(FATAL_ERROR "jex.pc gives \"${pc_version}\", not the version ${VERSION}")
endif()
run("pkg-config jex >= ${VERSION}" ${PKG_CONFIG} --print-errors "jex >= ${VERSION}")
run("pkg-config --modversion" ${PKG_CONFIG} --modversion jex)
string(STRIP "${last_output}" modversion)
if(NOT modversion STREQUAL VERSION)
  message(FATAL_ERROR "pkg-config --modversion jex gives ${modversion}, not ${VERSION}")
endif()
file(STRINGS ${pc_files} pc_prefix REGEX "^prefix=")
if(NOT pc_prefix STREQUAL "prefix=${INSTALL_PREFIX}")
  message(FATAL_ERROR "jex.pc gives \"${pc_prefix}\", not the prefix ${INSTALL_PREFIX}")
endif()
# The plain install under umask 077, its library dir taken as the system's.
set(plain ${WORK_DIR}/prefix-077)
string(REPLACE "${prefix}" "${plain}" plain_lib_dir "${lib_dir}")
file(STRINGS ${plain_lib_dir}/pkgconfig/jex.pc pc_prefix REGEX "^prefix=")
if(NOT pc_prefix STREQUAL "prefix=${plain}")
  message(FATAL_ERROR "jex.pc installed to ${plain} gives \"${pc_prefix}\"")
endif()
run("pkg-config --libs with jex's library dir as the system's" ${CMAKE_COMMAND} -E env
  PKG_CONFIG_PATH=${plain_lib_dir}/pkgconfig PKG_CONFIG_SYSTEM_LIBRARY_PATH=${plain_lib_dir}
  ${PKG_CONFIG} --libs jex)
string(STRIP "${last_output}" system_libs)
if(NOT system_libs STREQUAL "-ljex")
  message(FATAL_ERROR "pkg-config --libs jex for a system library dir gives ${system_libs}")
endif()

# cc $(pkg-config --cflags --libs [--static] jex), and cc -I.. -L.. -ljex: the
# shared library is found at run time through LD_LIBRARY_PATH, as for any
# library outside the system's paths.  The tree is staged: pkg-config adds
# the stage's root to the paths of jex.pc, and keeps a -L or -I even where
# the configured prefix is the system's.
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${stage_root})
set(ENV{PKG_CONFIG_SYSTEM_LIBRARY_PATH} "")
set(ENV{PKG_CONFIG_SYSTEM_INCLUDE_PATH} "")
set(ENV{PKG_CONFIG_ALLOW_SYSTEM_LIBS} 1)
set(ENV{PKG_CONFIG_ALLOW_SYSTEM_CFLAGS} 1)
run("pkg-config" ${PKG_CONFIG} --cflags --libs jex)
separate_arguments(pc_flags UNIX_COMMAND "${last_output}")
run("pkg-config --static" ${PKG_CONFIG} --cflags --libs --static jex)
separate_arguments(pc_static_flags UNIX_COMMAND "${last_output}")
run("c_api_check with pkg-config" ${cc} ${HOST_DIR}/../c_api_check.c ${pc_flags} ${link_flags}
  -o ${hosts}/c_api_check_pc)
run("c_api_check with pkg-config" ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${lib_dir} ${hosts}/c_api_check_pc)
run("auth_host with pkg-config" ${cc} ${HOST_DIR}/auth_host.c ${pc_flags} ${link_flags}
  -o ${hosts}/auth_host_pc)
run("auth_host by hand" ${cc} -I${prefix}/include/jex ${HOST_DIR}/auth_host.c -L${lib_dir} -ljex
  ${link_flags} -o ${hosts}/auth_host_by_hand)
run("module with pkg-config --static" ${cc} -shared -fPIC ${HOST_DIR}/auth_module.c ${pc_static_flags}
  ${link_flags} -o ${hosts}/auth_module_pc.so)
run("dlopen host of that module" ${cc} "-DHOST_MODULE=\"${hosts}/auth_module_pc.so\""
  ${HOST_DIR}/dlopen_host.c ${link_flags} -ldl -o ${hosts}/dlopen_host_pc)

run("authenticating against the test server" ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${lib_dir}
  sh ${HOST_DIR}/auth_run.sh ${BINARY_DIR} ${WORK_DIR}/auth
  ${WORK_DIR}/host/auth_host ${WORK_DIR}/host/dlopen_host
  ${hosts}/auth_host_pc ${hosts}/auth_host_by_hand ${hosts}/dlopen_host_pc)
message("${last_output}")

# jex.pc for relative and absolute library and include dirs, installed to
# the prefix /P: the relative dirs are written under the prefix.
foreach(case "lib|include|/P|\${prefix}/lib|\${prefix}/include"
             "lib/x86_64-linux-gnu|include|/P|\${prefix}/lib/x86_64-linux-gnu|\${prefix}/include"
             "/opt/jex/lib64|include|/P|/opt/jex/lib64|\${prefix}/include"
             "lib64|/opt/jex/include|/P|\${prefix}/lib64|/opt/jex/include")
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 libdir)
  list(GET case 1 includedir)
  list(GET case 2 want_prefix)
  list(GET case 3 want_libdir)
  list(GET case 4 want_includedir)
  set(pc_out ${WORK_DIR}/pc/jex.pc)
  run("jex.pc for ${libdir}, ${includedir}" ${CMAKE_COMMAND} -E env DESTDIR=${WORK_DIR}/pc/root
    ${CMAKE_COMMAND} -DCMAKE_INSTALL_PREFIX=/P -DJEX_PC_TEMPLATE=${SOURCE_DIR}/cmake/jex.pc.in
    -DJEX_PC_OUTPUT=${pc_out} -DJEX_PC_LIBDIR=${libdir} -DJEX_PC_INCLUDEDIR=${includedir}
    -DJEX_PC_VERSION=${VERSION} -P ${SOURCE_DIR}/cmake/install_pc.cmake)
  if(IS_ABSOLUTE ${libdir})
    set(installed ${WORK_DIR}/pc/root${libdir}/pkgconfig/jex.pc)
  else()
    set(installed ${WORK_DIR}/pc/root/P/${libdir}/pkgconfig/jex.pc)
  endif()
  file(STRINGS ${installed} lines REGEX "^(prefix|libdir|includedir)=")
  set(want "prefix=${want_prefix};libdir=${want_libdir};includedir=${want_includedir}")
  if(NOT lines STREQUAL want)
    message(FATAL_ERROR "jex.pc for ${libdir}, ${includedir}:\n  ${lines}\nwanted\n  ${want}")
  endif()
endforeach()
message(STATUS "installed tree serves find_package(jex), pkg-config and cc -ljex")
