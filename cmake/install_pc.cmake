# Writes and installs jex.pc for the prefix being installed to; run from the
# install rules (CMAKE_INSTALL_PREFIX is the prefix of `cmake --install`), or
# alone with cmake -P and the same variables:
#   JEX_PC_TEMPLATE, JEX_PC_OUTPUT, JEX_PC_LIBDIR, JEX_PC_INCLUDEDIR, JEX_PC_VERSION
# Relative library and include dirs (the GNUInstallDirs defaults) are written
# relative to the file's own place, so that a moved tree still reads right;
# an absolute dir is written as it is.
if(IS_ABSOLUTE "${JEX_PC_LIBDIR}")
  set(libdir_full "${JEX_PC_LIBDIR}")
else()
  set(libdir_full "${CMAKE_INSTALL_PREFIX}/${JEX_PC_LIBDIR}")
endif()
if(NOT IS_ABSOLUTE "${JEX_PC_LIBDIR}" AND NOT IS_ABSOLUTE "${JEX_PC_INCLUDEDIR}")
  file(RELATIVE_PATH to_prefix "${libdir_full}/pkgconfig" "${CMAKE_INSTALL_PREFIX}")
  string(REGEX REPLACE "/$" "" to_prefix "${to_prefix}")
  set(JEX_PC_PREFIX "\${pcfiledir}/${to_prefix}")
else()
  set(JEX_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
endif()
foreach(d LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${JEX_PC_${d}}")
    set(JEX_PC_${d}_VALUE "${JEX_PC_${d}}")
  else()
    set(JEX_PC_${d}_VALUE "\${prefix}/${JEX_PC_${d}}")
  endif()
endforeach()
configure_file("${JEX_PC_TEMPLATE}" "${JEX_PC_OUTPUT}" @ONLY)
file(INSTALL DESTINATION "${libdir_full}/pkgconfig" TYPE FILE FILES "${JEX_PC_OUTPUT}")
