# Run by cmake --install after the files are in place (see RylInstall.cmake),
# with the prefix that the install was given, which may differ from the one
# the build was configured with. Set by the caller: RYL_SOURCE_DIR,
# RYL_BINARY_DIR, RYL_BINDIR (as GNUInstallDirs gave it), RYL_UNITS.
#
# The systemd units name the programs under that prefix. Only an install
# into the system itself (prefix /, /usr or /usr/local) touches the rest of
# the system: the example configuration in /opt/ryl (never over one that is
# there), the linker cache, the units' user and their socket directory, and
# systemd's view of the units. With DESTDIR set
# the tree is staged for packaging: the configuration goes to DESTDIR/opt/ryl
# and neither the cache nor systemd is told, as neither sees DESTDIR.

string(REGEX REPLACE "/+" "/" rylPrefix "${CMAKE_INSTALL_PREFIX}/")
string(REGEX REPLACE "(.)/$" "\\1" rylPrefix "${rylPrefix}")
if(IS_ABSOLUTE "${RYL_BINDIR}")
  set(CMAKE_INSTALL_FULL_BINDIR "${RYL_BINDIR}")
else()
  string(REGEX REPLACE "/+" "/" CMAKE_INSTALL_FULL_BINDIR "${rylPrefix}/${RYL_BINDIR}")
endif()

foreach(unit ${RYL_UNITS})
  configure_file("${RYL_SOURCE_DIR}/packaging/${unit}.service.in"
    "${RYL_BINARY_DIR}/packaging/installed/${unit}.service" @ONLY)
  file(INSTALL "${RYL_BINARY_DIR}/packaging/installed/${unit}.service"
    DESTINATION "${rylPrefix}/lib/systemd/system")
endforeach()

set(rylStaged FALSE)
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  set(rylStaged TRUE)
endif()
if(NOT rylPrefix MATCHES "^/(usr(/local)?)?$")
  message(STATUS "Prefix ${rylPrefix} is not a system prefix: the example configuration stays in "
    "${rylPrefix}/share/ryl/libryl.ini (copy it to /opt/ryl/libryl.ini to use it); "
    "the units in ${rylPrefix}/lib/systemd/system are not linked into systemd")
  return()
endif()

if(EXISTS "$ENV{DESTDIR}/opt/ryl/libryl.ini")
  message(STATUS "Kept: $ENV{DESTDIR}/opt/ryl/libryl.ini")
else()
  # file(INSTALL) puts DESTDIR in front by itself.
  file(INSTALL "${RYL_SOURCE_DIR}/packaging/libryl.ini" DESTINATION "/opt/ryl")
endif()

if(rylStaged)
  return()
endif()
find_program(rylLdconfig ldconfig PATHS /sbin /usr/sbin)
if(rylLdconfig)
  execute_process(COMMAND "${rylLdconfig}")
endif()
# The units' user and group, made now rather than at the next boot, so that
# enabling the units right after the install works.
find_program(rylSysusers systemd-sysusers)
if(rylSysusers)
  execute_process(COMMAND "${rylSysusers}" "${rylPrefix}/lib/sysusers.d/ryl.conf")
endif()
# Likewise their socket directory, /var/tmp/ryl, owned by that user: made
# now (or given back to it, if another user made it first) rather than at
# the next boot.
find_program(rylTmpfiles systemd-tmpfiles)
if(rylTmpfiles)
  execute_process(COMMAND "${rylTmpfiles}" --create "${rylPrefix}/lib/tmpfiles.d/ryl.conf")
endif()
# Only where systemd runs: elsewhere (a container, a chroot) there is nothing to reload.
find_program(rylSystemctl systemctl)
if(rylSystemctl AND IS_DIRECTORY /run/systemd/system)
  execute_process(COMMAND "${rylSystemctl}" daemon-reload)
endif()
