# jex_join_command(<link var> <localize var> <joined> <output>)
# The two commands that make the archive's one member: the partial link of
# objects (appended to <link var>) into <joined>, and the objcopy run that
# makes its hidden symbols local and dissolves its section groups into
# <output>.  The partial link is the compiler's, with what CMake gives the
# compile for the toolchain (target, sysroot, external toolchain), the
# builder's compile flags and the linker flags of the libraries, so that it
# runs the linker (-fuse-ld) and the target the rest of the build uses.
# Before it is used the pair is tried on two small objects; where the
# toolchain cannot do it, configuring stops here and says why.
function(jex_join_command link_var localize_var joined output)
  set(toolchain "")
  if(CMAKE_CXX_COMPILER_TARGET)
    list(APPEND toolchain "${CMAKE_CXX_COMPILE_OPTIONS_TARGET}${CMAKE_CXX_COMPILER_TARGET}")
  endif()
  if(CMAKE_CXX_COMPILER_EXTERNAL_TOOLCHAIN)
    list(APPEND toolchain "${CMAKE_CXX_COMPILE_OPTIONS_EXTERNAL_TOOLCHAIN}${CMAKE_CXX_COMPILER_EXTERNAL_TOOLCHAIN}")
  endif()
  if(CMAKE_SYSROOT)
    list(APPEND toolchain "${CMAKE_CXX_COMPILE_OPTIONS_SYSROOT}${CMAKE_SYSROOT}")
  endif()
  separate_arguments(flags UNIX_COMMAND "${CMAKE_CXX_FLAGS} ${CMAKE_SHARED_LINKER_FLAGS}")
  # The objects carry no LTO code; -fno-lto keeps a builder's -flto from
  # running the LTO plugin over the partial link, and -fno-sanitize=all a
  # sanitizer in the flags (Clang's -fsanitize=fuzzer-no-link) from adding
  # its run time to the object.
  set(link ${CMAKE_CXX_COMPILER} ${toolchain} ${flags} -fno-lto -fno-sanitize=all -nostdlib -r -o)
  set(localize --localize-hidden --remove-section=.group)
  if(NOT CMAKE_OBJCOPY)
    message(FATAL_ERROR "The static library is made by joining its objects and making their "
      "hidden symbols local with objcopy, and no objcopy was found: install binutils, give "
      "CMAKE_OBJCOPY, or build the shared library only (-DBUILD_SHARED_LIBS=ON).")
  endif()

  # The probe: two objects that share an inline function (in a section group
  # in each) and define one call of default visibility each.
  set(dir ${CMAKE_BINARY_DIR}/CMakeFiles/jex_join_probe)
  file(MAKE_DIRECTORY ${dir})
  foreach(n a b)
    file(WRITE ${dir}/${n}.cpp "__attribute__((noinline)) inline int shared(int x) { return x * 3; }\n"
      "extern \"C\" __attribute__((visibility(\"default\"))) int api_${n}(int x) { return shared(x); }\n")
  endforeach()
  separate_arguments(compile_flags UNIX_COMMAND "${CMAKE_CXX_FLAGS}")
  set(step "")
  foreach(n a b)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} ${toolchain} ${compile_flags} -fno-lto -fPIC
        -fvisibility=hidden -fvisibility-inlines-hidden -c ${dir}/${n}.cpp -o ${dir}/${n}.o
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "Compiling the join probe ${dir}/${n}.cpp failed:\n${out}")
    endif()
  endforeach()
  execute_process(COMMAND ${link} ${dir}/joined.o ${dir}/a.o ${dir}/b.o
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(rc EQUAL 0)
    execute_process(COMMAND ${CMAKE_OBJCOPY} ${localize} ${dir}/joined.o ${dir}/api.o
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    string(REPLACE ";" " " step "${CMAKE_OBJCOPY};${localize}")
  else()
    string(REPLACE ";" " " step "${link}")
  endif()
  if(rc EQUAL 0)
    execute_process(COMMAND ${CMAKE_NM} -g --defined-only ${dir}/api.o
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    string(REGEX REPLACE "[0-9a-fA-F]* +[A-Za-z] +" "" out "${out}")
    string(STRIP "${out}" out)
    string(REPLACE "\n" " " out "${out}")
    set(step "${CMAKE_NM} -g (after the join, only api_a and api_b may be global)")
    if(rc EQUAL 0 AND NOT out STREQUAL "api_a api_b")
      set(rc 1)
      set(out "global symbols: ${out}")
    endif()
  endif()
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "The static library is one relocatable object, joined with "
      "`<compiler> -r` and made to show only its public calls with `objcopy --localize-hidden "
      "--remove-section=.group`, and this toolchain cannot do that: ${step}:\n${out}\n"
      "Use a linker that makes relocatable objects (GNU ld, gold, lld) and GNU or LLVM "
      "objcopy, or build the shared library only (-DBUILD_SHARED_LIBS=ON).")
  endif()

  set(${link_var} ${link} ${joined} PARENT_SCOPE)
  set(${localize_var} ${CMAKE_OBJCOPY} ${localize} ${joined} ${output} PARENT_SCOPE)
endfunction()
