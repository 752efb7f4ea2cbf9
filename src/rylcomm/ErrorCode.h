#pragma once
// The one set of result and event codes shared by every library, and the
// per-thread error variable of the C interfaces. Constant table; tlsErrno is
// thread-local, so both are safe from any thread.
#include "utils/ryl_export.h"

enum ErrorCode {
  // connection states and events
  RYL_NO_ERROR = 0,
  RYL_CONNECT_SUCCESS = 1,
  RYL_CONNECTION_PENDING = 2,
  RYL_NO_CONNECTION = 3,
  RYL_CONNECT_REFUSE = 4,
  RYL_ALREADY_DISCONNECT = 5,
  RYL_CONNECT_TIMEOUT = 6,
  RYL_HOST_UNREACHABLE = 7,
  RYL_AUTH_CONTINUE = 8,
  // protocol errors
  RYL_INVALID_DEVICE_ID = 0x1001,
  RYL_INVALID_ID_GROUP = 0x1002,
  RYL_INVALID_ID_OFFSET = 0x1003,
  RYL_INVALID_PACKET_LENGTH = 0x1004,
  RYL_INVALID_PORT = 0x1005,
  RYL_PORT_NOT_REGISTER = 0x1006,
  RYL_PORT_ALREADY_REGISTER = 0x1007,
  RYL_RECV_TIMEOUT = 0x1008,
  RYL_UNKNOWN_CMDID = 0x1009,
  RYL_UNKNOWN_TOPIC = 0x100A,
  RYL_NO_SUPPORT_PROTOCOL = 0x100B,
  RYL_PACKET_TOO_SMALL = 0x100C,
  RYL_PACKET_TOO_LONG = 0x100D,
  RYL_SERIALIZE_ERROR = 0x100E,
  RYL_DESERIALIZE_ERROR = 0x100F,
  RYL_HEADER_LENGTH_MISMATCH = 0x1010,
  // interface errors
  RYL_INVALID_HANDLER = 0x2001,
  RYL_INVALID_NETADAPTER = 0x2002,
  RYL_INIT_RESOURCE_FAIL = 0x2003,
  RYL_INVALID_PARAM = 0x2004,
  RYL_SERVER_NOT_RUNNING = 0x2005,
  RYL_INVALID_REQUEST_CMD = 0x2006,
  RYL_INVALID_BUFF_LENGTH = 0x2007,
  RYL_NO_MEMORY = 0x2008,
  RYL_DISK_FULL = 0x2009,
  // file errors
  RYL_CREATE_FILE_FAIL = 0x3000,
  RYL_OPEN_FILE_FAIL = 0x3001,
  RYL_FILE_NOT_EXIST = 0x3002,
  RYL_READ_FILE_FAIL = 0x3003,
  RYL_WRITE_FILE_FAIL = 0x3004,
  RYL_INVALID_FILE_HANDLER = 0x3005,
  RYL_TRANSFER_FAULT = 0x3006,
  // component errors
  RYL_CMP_NOT_REGISTER = 0x4001,
  RYL_CMP_CONNECT_TIMEOUT = 0x4002,
  RYL_CMP_ALREADY_REGISTER = 0x4003,
};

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
