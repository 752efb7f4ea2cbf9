#pragma once
// The frame of every C entry point of the library: the calling thread's
// error code is cleared first, a handle is looked up in its registry and
// held for the whole call, and no C++ exception crosses into the C caller
// (each becomes the resource error 8195, logged with the interface's name).
// Only the error queries, which must leave the code alone, go without it.
#include <exception>

#include "rylcomm/ErrorCode.h"
#include "utils/utils_log.h"

namespace capi {

// Sets the thread's error code and returns it.
inline int fail(int code) {
  tlsErrno = code;
  return code;
}

template <class R, class Body>
R guarded(const char* api, R onException, Body&& body) {
  tlsErrno = 0;
  try {
    return body();
  } catch (const std::exception& e) {
    RYL_ERROR("%s: %s", api, e.what());
    tlsErrno = RYL_INIT_RESOURCE_FAIL;
    return onException;
  } catch (...) {
    tlsErrno = RYL_INIT_RESOURCE_FAIL;
    return onException;
  }
}

// As guarded, for an entry point that names a handle: find(handle) gives the
// registered object (held by a shared pointer) or null, which fails with
// 8193 and onUnknown.
template <class R, class Find, class Body>
R withHandle(const char* api, Find&& find, void* handle, R onUnknown, R onException, Body&& body) {
  return guarded(api, onException, [&]() -> R {
    auto object = find(handle);
    if (!object) {
      tlsErrno = RYL_INVALID_HANDLER;
      return onUnknown;
    }
    return body(*object);
  });
}

}  // namespace capi
