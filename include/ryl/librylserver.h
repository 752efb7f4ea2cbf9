#ifndef LIBRYLSERVER_H
#define LIBRYLSERVER_H
/* The embedded server interface: the message server inside an application's
 * own process, with its built-in services (echo, device information, file
 * upload, component registry, publish/subscribe, discovery), the
 * application's connection hooks and its own port handlers. Plain C.
 *
 * Order: librylserver_init, librylserver_create, any librylserver_addrouter,
 * librylserver_start; then librylserver_stop and librylserver_finit, from
 * one controlling thread (never from a hook or a handler: 8196). A server
 * handle is valid from create until stop (afterwards, and for any other
 * value, 8193; null is ignored). The connection value a hook or handler gets
 * names that connection as it was then: a send on it after it closed is
 * refused, never delivered to the connection's next peer. Failures also set
 * the calling thread's error code (tlsErrno). */
#include <stdint.h>

#include "ryl_export.h"
#include "ryl_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The name programs built against older headers use. */
#define LIBRYLSERVER_API RYL_EXPORT

/* configPath null: /opt/ryl/libryl.ini. 0 (also when initialised already),
 * or 8195 (for example an unsafe socket directory). */
RYL_EXPORT int librylserver_init(const char* configPath);
/* A server with the hooks (either may be null), not started; null on failure. */
RYL_EXPORT void* librylserver_create(ConnHookCallback onConnect, ConnHookCallback onClose, void* user);
/* Routes port (1..65535, else 4101) to handler; 4103 when taken. Routes stay
 * for the life of the process. */
RYL_EXPORT int librylserver_addrouter(void* server, int port, MsgRouterCallBack handler, void* user);
/* 0; 8195 when a listener (TCP, UDP, unix socket) could not be set up. */
RYL_EXPORT int librylserver_start(void* server);
/* Stops the server and frees it. */
RYL_EXPORT int librylserver_stop(void* server);
/* A plain frame on port to the connection: 0 when it is on its way (on the
 * UDP endpoint: the datagram's byte count, header included), -1 when the
 * connection has closed (or, for UDP, when the request's handler has
 * returned), 8196 for a negative length, null data with a length or a
 * length above 0xA00000 (nothing is sent); a null connection sends nothing
 * and gives 0. */
RYL_EXPORT int librylserver_send(void* conn, const char* data, int len, int port);
RYL_EXPORT int librylserver_finit(void);

#ifdef __cplusplus
}
#endif

#endif
