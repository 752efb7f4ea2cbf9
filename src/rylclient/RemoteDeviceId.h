#pragma once
// The device-identifier query: one plain frame to a server's UDP endpoint,
// asking its device-information port for the 6-byte identifier. Each call
// uses a socket of its own: safe from any thread.
#include "ryl/ryl_types.h"

class CRouterTable;

// Asks the server at ip (dotted IPv4) and waits up to timeoutMs for its
// answer; only a well-formed answer from that address and the server's UDP
// port counts. 0 with *out filled and the identifier remembered in routes; RYL_RECV_TIMEOUT when the query cannot be
// sent (or ip does not parse); RYL_PACKET_TOO_SMALL when no answer came in time.
int QueryRemoteDeviceId(const char* ip, int timeoutMs, _RylDeviceId* out, CRouterTable& routes);
