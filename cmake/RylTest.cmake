# ryl_add_test(<name> SOURCES <files...> LIBS <targets...> [SANDBOX] [SANDBOX_ARGS <args...>])
#
# One GoogleTest program per unit. Each test case becomes its own CTest test.
# SANDBOX runs the program (and its test listing) through scripts/sandbox:
# private network, mount, IPC and PID namespaces with loopback up and tmpfs over
# /tmp, /var/tmp and /opt. Every test that opens a socket, starts a process or
# touches /var/tmp/ryl or /opt/ryl must use it. SANDBOX_ARGS are passed to the
# script (for example --adapter 10.77.0.2/24 --mac 02:00:00:00:77:02).
# ALONE names test cases (Suite.Name) that CTest runs with nothing beside them:
# those whose deadlines, set by the system itself, cover moving several MiB,
# and those that move hundreds of MiB: under a sanitizer every fresh page of
# such a test also faults in its shadow, and a dozen of them faulting at once
# on a virtual machine run many times slower than alone (a 20 s test took
# 176 s beside fifteen others), past the deadlines they check.
include(GoogleTest)

set(RYL_SANDBOX ${PROJECT_SOURCE_DIR}/scripts/sandbox CACHE INTERNAL "")

function(ryl_add_test name)
  cmake_parse_arguments(T "SANDBOX" "" "SOURCES;LIBS;SANDBOX_ARGS;ALONE" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  set(props "")
  if(T_SANDBOX OR T_SANDBOX_ARGS)
    set_target_properties(${name} PROPERTIES
      CROSSCOMPILING_EMULATOR "${RYL_SANDBOX};--keep;${PROJECT_SOURCE_DIR};--keep;${PROJECT_BINARY_DIR};${T_SANDBOX_ARGS}")
    set(props LABELS sandbox)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ${props})
  if(T_ALONE)
    # Discovered tests exist only once their listing has run: the property is
    # set by a file that CTest reads after the listing's.
    set(alone ${CMAKE_CURRENT_BINARY_DIR}/${name}_alone.cmake)
    file(WRITE ${alone} "set_tests_properties(${T_ALONE} PROPERTIES RUN_SERIAL TRUE)\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${alone})
  endif()
endfunction()
