/*
 * Defines the per-thread error variable and the table of texts for result codes, which
 * ErrorCodeText looks a code up in. The table is searched linearly and must end with the -1 row.
 * That row both stops the search and supplies the text for any code that has no row of its own.
 */
#include "rylcomm/ErrorCode.h"

// C linkage comes from the declaration in the header.
RYL_EXPORT __thread int tlsErrno = 0;

const ErrorCodeRow kErrorCodeTable[] = {
    {0, "No Error"},
    {1, "connect Success"},
    {2, "connection pending"},
    {3, "no connection"},
    {4, "connect refuse"},
    {5, "alaready disconnect"},
    {6, "connect timeout"},
    {7, "host unreachable"},
    {8, "auth continue"},
    {0x1001, "invaild Ryl Device Id"},
    {0x1002, "invaild Id Group"},
    {0x1003, "invaild Id Offset"},
    {0x1004, "Invalid packet length"},
    {0x1005, "invaild port,port is 1-65535"},
    {0x1006, "router port not register"},
    {0x1007, "router port alaready register"},
    {0x1008, "recv message timeout"},
    {0x1009, "unknown cmdId"},
    {0x100A, "unknown topic"},
    {0x100B, "no support protocol"},
    {0x100C, "packet length too small"},
    {0x100D, "packet length too long"},
    {0x100E, "serialized error"},
    {0x100F, "deserialized error"},
    {0x1010, "ryl header length not match from buff recv"},
    {0x2001, "invaild handler"},
    {0x2002, "invaild netadapter"},
    {0x2003, "init resource fail"},
    {0x2004, "invaild input param"},
    {0x2005, "ryl server not runing"},
    {0x2006, "invaild request cmd"},
    {0x2007, "invaild buff length"},
    {0x2008, "no memory"},
    {0x2009, "disk is full"},
    {0x3000, "create file fail"},
    {0x3001, "open file fail"},
    {0x3002, "file not exist"},
    {0x3003, "read file buffer fail"},
    {0x3004, "write file buffer fail"},
    {0x3005, "invaild file handler"},
    {0x3006, "transfer fault,network error"},
    {0x4001, "component not register"},
    {0x4002, "connect rylserver timeout"},
    {0x4003, "component already register,ryl server refuse register"},
    {-1, "Unknown error code"},
};

const char* ErrorCodeText(int code) {
  const ErrorCodeRow* row = kErrorCodeTable;
  // Stops at the first matching code or at the -1 sentinel. ErrorCodeText(0x1005) returns the port
  // text. 0x5000 walks to the end and returns "Unknown error code", and so does -1 itself.
  for (; row->code != -1; ++row) {
    if (row->code == code) break;
  }
  return row->text;
}
