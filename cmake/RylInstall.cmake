# What cmake --install puts where: the programs, the two shared libraries
# (with their sonames), the C headers, a pkg-config file per library, the
# CMake package (find_package(ryl): ryl::ryl and ryl::rylserver), the fileio
# schema, systemd units with the sysusers file of their user and the tmpfiles
# entry of their socket directory, and an example
# configuration (cmake/RylInstallTime.cmake says where it goes: the programs
# read /opt/ryl/libryl.ini, whatever the prefix).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Every directory the rules below (and RylInstallTime.cmake) write into:
# first of all, cmake/RylInstallDirs.cmake notes which of them are missing,
# so that the install can record the directories it made and make uninstall
# remove them. One left out here is taken for one that was there.
file(GLOB_RECURSE rylHeaderPaths LIST_DIRECTORIES true RELATIVE ${PROJECT_SOURCE_DIR}/include
  ${PROJECT_SOURCE_DIR}/include/ryl/*)
set(rylHeaderDirs "")
foreach(path IN LISTS rylHeaderPaths)
  if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/include/${path})
    list(APPEND rylHeaderDirs ${CMAKE_INSTALL_INCLUDEDIR}/${path})
  endif()
endforeach()
set(rylInstallDirs ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_LIBDIR}/cmake/ryl ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  ${CMAKE_INSTALL_INCLUDEDIR}/ryl ${rylHeaderDirs} lib/sysusers.d lib/tmpfiles.d lib/systemd/system
  ${CMAKE_INSTALL_DATADIR}/ryl/proto /opt/ryl)
install(CODE "
  set(RYL_BINARY_DIR \"${PROJECT_BINARY_DIR}\")
  set(RYL_INSTALL_DIRS \"${rylInstallDirs}\")
  set(RYL_DIRS_STEP before)
  include(\"${PROJECT_SOURCE_DIR}/cmake/RylInstallDirs.cmake\")
")

# Installed programs find the installed libraries beside them, whatever the prefix.
set_target_properties(nimbrel_service libryl_client libryl_server PROPERTIES
  INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
install(TARGETS rylserver nimbrel_service libryl_client libryl_server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
set_target_properties(libryl PROPERTIES EXPORT_NAME ryl)
set_target_properties(librylserver PROPERTIES EXPORT_NAME rylserver)
install(TARGETS libryl librylserver ryl_public_headers EXPORT rylTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/ryl DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_BINARY_DIR}/include/ryl/ryl_version.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ryl)

install(EXPORT rylTargets NAMESPACE ryl:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ryl)
configure_package_config_file(${PROJECT_SOURCE_DIR}/packaging/rylConfig.cmake.in
  ${PROJECT_BINARY_DIR}/packaging/rylConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ryl)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/packaging/rylConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/packaging/rylConfig.cmake ${PROJECT_BINARY_DIR}/packaging/rylConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ryl)

# The .pc files find the prefix from where they lie: count the libdir's levels.
string(REGEX MATCHALL "/" rylLibdirSlashes "${CMAKE_INSTALL_LIBDIR}")
list(LENGTH rylLibdirSlashes rylLibdirDepth)
set(RYL_PC_PREFIX "\${pcfiledir}/../..")
foreach(level RANGE 1 ${rylLibdirDepth})
  if(rylLibdirDepth GREATER 0)
    string(APPEND RYL_PC_PREFIX "/..")
  endif()
endforeach()
foreach(pc libryl librylserver)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/${pc}.pc.in ${PROJECT_BINARY_DIR}/packaging/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

# The units' user and group, made by systemd-sysusers (at boot, or by the
# package's install step). Under the prefix's lib, like the units: with the
# prefix /usr it is /usr/lib/sysusers.d.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/ryl.sysusers DESTINATION lib/sysusers.d RENAME ryl.conf)
# The socket directory /var/tmp/ryl, made for that user at boot by
# systemd-tmpfiles (and at install, see RylInstallTime.cmake).
install(FILES ${PROJECT_SOURCE_DIR}/packaging/ryl.tmpfiles DESTINATION lib/tmpfiles.d RENAME ryl.conf)

install(FILES ${PROJECT_SOURCE_DIR}/packaging/libryl.ini DESTINATION ${CMAKE_INSTALL_DATADIR}/ryl)
# The schema, so that clients of the file service can be built from an installed tree.
install(FILES ${PROJECT_SOURCE_DIR}/file_service/proto/fileio.proto ${PROJECT_SOURCE_DIR}/file_service/proto/fileio_common.proto
  ${PROJECT_SOURCE_DIR}/file_service/proto/fileio_dir.proto ${PROJECT_SOURCE_DIR}/file_service/proto/fileio_file.proto
  DESTINATION ${CMAKE_INSTALL_DATADIR}/ryl/proto)

# Last: the units, and what an install into the system does beyond copying.
install(CODE "
  set(RYL_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
  set(RYL_BINARY_DIR \"${PROJECT_BINARY_DIR}\")
  set(RYL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(RYL_UNITS rylserver nimbrel_service)
  include(\"${PROJECT_SOURCE_DIR}/cmake/RylInstallTime.cmake\")
")
# After every file: the directories this install made, beside its manifest.
install(CODE "
  set(RYL_BINARY_DIR \"${PROJECT_BINARY_DIR}\")
  set(RYL_DIRS_STEP after)
  include(\"${PROJECT_SOURCE_DIR}/cmake/RylInstallDirs.cmake\")
")
