# Writes and installs jex.pc for the prefix being installed to; run from the
# install rules (CMAKE_INSTALL_PREFIX is the prefix of `cmake --install`), or
# alone with cmake -P and the same variables:
#   JEX_PC_TEMPLATE, JEX_PC_OUTPUT, JEX_PC_LIBDIR, JEX_PC_INCLUDEDIR, JEX_PC_VERSION
# The prefix is written as it is, absolute, as the .pc files of a system's
# packages are: pkg-config then leaves out the -L of a system library dir.
# Relative library and include dirs (the GNUInstallDirs defaults) are written
# under ${prefix}; an absolute dir is written as it is.
set(JEX_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
foreach(d LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${JEX_PC_${d}}")
    set(JEX_PC_${d}_VALUE "${JEX_PC_${d}}")
  else()
    set(JEX_PC_${d}_VALUE "\${prefix}/${JEX_PC_${d}}")
  endif()
endforeach()
if(IS_ABSOLUTE "${JEX_PC_LIBDIR}")
  set(libdir_full "${JEX_PC_LIBDIR}")
else()
  set(libdir_full "${CMAKE_INSTALL_PREFIX}/${JEX_PC_LIBDIR}")
endif()
configure_file("${JEX_PC_TEMPLATE}" "${JEX_PC_OUTPUT}" @ONLY)
file(INSTALL DESTINATION "${libdir_full}/pkgconfig" TYPE FILE FILES "${JEX_PC_OUTPUT}")
