# Run from the install rules (CMAKE_INSTALL_PREFIX is the prefix of
# `cmake --install`, DESTDIR stages it): the directories that an
# installation creates get mode 0755 whatever the umask.
# JEX_INSTALL_DIRS: the directories the files go to, relative to the prefix
# or absolute.

# Notes in JEX_NEW_DIRS each of those directories, and each parent of them,
# that does not exist yet.
function(jex_note_new_dirs)
  set(new "")
  foreach(d ${JEX_INSTALL_DIRS})
    if(NOT IS_ABSOLUTE "${d}")
      set(d "${CMAKE_INSTALL_PREFIX}/${d}")
    endif()
    set(d "$ENV{DESTDIR}${d}")
    # (list(FIND): the install script runs without the policies of 3.3 on.)
    list(FIND new "${d}" i)
    while(NOT EXISTS "${d}" AND i LESS 0)
      list(APPEND new "${d}")
      get_filename_component(d "${d}" DIRECTORY)
      list(FIND new "${d}" i)
    endwhile()
  endforeach()
  set(JEX_NEW_DIRS "${new}" PARENT_SCOPE)
endfunction()

function(jex_set_new_dir_modes)
  foreach(d ${JEX_NEW_DIRS})
    if(IS_DIRECTORY "${d}")
      file(CHMOD "${d}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
        GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    endif()
  endforeach()
endfunction()
