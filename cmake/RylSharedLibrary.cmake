# What both shared libraries (liblibryl, liblibrylserver) are linked with:
# only what the version script lets through leaves the library; -Bsymbolic
# binds the library's own references to its own copies (tlsErrno,
# singletons) even beside the other library in one process; -z nodelete
# keeps the code mapped after a dlclose, since library threads (discovery,
# loops) may run for the life of the process.
function(ryl_shared_library target map)
  target_link_options(${target} PRIVATE -Wl,-Bsymbolic -Wl,-z,nodelete
    -Wl,--version-script=${CMAKE_CURRENT_SOURCE_DIR}/${map})
  # clang's sanitizer and fuzzer runtimes live in the executable, not here.
  if(NOT RYL_FUZZ)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
  # 0.x: every minor release may change the interface, so the soname carries it.
  set_target_properties(${target} PROPERTIES LINK_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${map}
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
endfunction()
