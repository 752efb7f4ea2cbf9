#pragma once
// The texts of the one set of result and event codes (the codes themselves
// are the public face's, ryl/ryl_errors.h) and the per-thread error variable
// of the C interfaces. Constant table; tlsErrno is thread-local, so both are
// safe from any thread.
#include "ryl/ryl_errors.h"
#include "ryl/ryl_export.h"

struct ErrorCodeRow {
  int code;
  const char* text;
};

// The text table, in code order, ended by {-1, "Unknown error code"}.
extern const ErrorCodeRow kErrorCodeTable[];

// Text of a code; "Unknown error code" for every code without a row.
const char* ErrorCodeText(int code);

// The calling thread's last error code. Each shared library has its own.
// Plain __thread with C linkage: a C program can name it, and no C++ TLS
// wrapper function stands between the caller and the variable.
extern "C" RYL_EXPORT __thread int tlsErrno;
