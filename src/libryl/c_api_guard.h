#pragma once
// The catch clauses that close every C entry point of the library: no C++
// exception may cross into a C caller, so each becomes the resource error.
//   try { ... } RYL_C_API_GUARD("libryl", -1)
#include <exception>

#include "rylcomm/ErrorCode.h"
#include "utils/utils_log.h"

#define RYL_C_API_GUARD(prefix, onException) \
  catch (const std::exception& e) {          \
    RYL_ERROR(prefix ": %s", e.what());      \
    tlsErrno = RYL_INIT_RESOURCE_FAIL;       \
    return onException;                      \
  }                                          \
  catch (...) {                              \
    tlsErrno = RYL_INIT_RESOURCE_FAIL;       \
    return onException;                      \
  }
