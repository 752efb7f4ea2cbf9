# Run by cmake --install (see RylInstall.cmake) twice: first, before any
# file is copied (RYL_DIRS_STEP "before"), then after the last one ("after").
# It records the directories the install made, that is those it wrote files
# into, or above them, that did not exist before, in
# RYL_BINARY_DIR/install_directories.txt beside the install's manifest, so
# that scripts/uninstall removes them again when they are empty, and never
# one that was there before. Like the manifest it names paths without
# DESTDIR; its first line says which DESTDIR they were made under.
#
# "before" gets RYL_INSTALL_DIRS: every directory the rules write into,
# relative to the prefix or absolute. Of each, the topmost one missing now
# is noted (everything below it is then new as well). A directory that no
# such entry covers counts as one that was there: it is never recorded.

# path with single slashes and no trailing one ("/" stays "/").
function(ryl_clean_path out path)
  string(REGEX REPLACE "/+" "/" path "${path}/")
  string(REGEX REPLACE "(.)/$" "\\1" path "${path}")
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

set(rylDirsRecord "${RYL_BINARY_DIR}/install_directories.txt")
set(rylDirsHead "# DESTDIR=$ENV{DESTDIR}")

if(RYL_DIRS_STEP STREQUAL "before")
  set(RYL_DIRS_MISSING "")
  foreach(dir IN LISTS RYL_INSTALL_DIRS)
    if(NOT IS_ABSOLUTE "${dir}")
      set(dir "${CMAKE_INSTALL_PREFIX}/${dir}")
    endif()
    ryl_clean_path(dir "${dir}")
    set(top "")
    while(NOT EXISTS "$ENV{DESTDIR}${dir}")
      set(top "${dir}")
      if(dir STREQUAL "/")
        break()
      endif()
      get_filename_component(dir "${dir}" DIRECTORY)
    endwhile()
    if(NOT top STREQUAL "")
      list(APPEND RYL_DIRS_MISSING "${top}")
    endif()
  endforeach()
  # An earlier install under the same DESTDIR made some that are there now:
  # they stay recorded while they are.
  set(RYL_DIRS_EARLIER "")
  if(EXISTS "${rylDirsRecord}")
    file(STRINGS "${rylDirsRecord}" earlier)
    list(POP_FRONT earlier head)
    if(head STREQUAL rylDirsHead)
      foreach(dir IN LISTS earlier)
        if(IS_DIRECTORY "$ENV{DESTDIR}${dir}")
          list(APPEND RYL_DIRS_EARLIER "${dir}")
        endif()
      endforeach()
    endif()
  endif()
  return()
endif()

# "after": every directory above an installed file that was missing before.
set(made "")
foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  ryl_clean_path(dir "${file}")
  while(NOT dir STREQUAL "/")
    get_filename_component(dir "${dir}" DIRECTORY)
    # (Install scripts run under the oldest policies: no IN_LIST.)
    list(FIND RYL_DIRS_EARLIER "${dir}" earlier)
    set(new FALSE)
    if(NOT earlier EQUAL -1)
      set(new TRUE)
    endif()
    foreach(top IN LISTS RYL_DIRS_MISSING)
      string(FIND "${dir}/" "${top}/" at)
      if(top STREQUAL "/" OR at EQUAL 0)
        set(new TRUE)
      endif()
    endforeach()
    if(new)
      list(APPEND made "${dir}")
    endif()
  endwhile()
endforeach()
list(REMOVE_DUPLICATES made)
list(SORT made)
string(REPLACE ";" "\n" made "${made}")
file(WRITE "${rylDirsRecord}" "${rylDirsHead}\n${made}\n")
