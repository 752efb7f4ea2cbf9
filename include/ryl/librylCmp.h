#ifndef LIBRYLCMP_H
#define LIBRYLCMP_H
/* The component interface: a local service registers with the message server
 * under a name, claims router ports with a handler each, and answers the
 * requests that clients send to those ports. Plain C; any thread may call.
 * Handlers run on the component's receive thread, one request at a time.
 * Failures also set the calling thread's error code (librylcmp_get_errno). */
#include <stdint.h>

#include "ryl_export.h"
#include "ryl_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The name programs built against older headers use. */
#define LIBRYLCMP_API RYL_EXPORT

RYL_EXPORT int librylcmp_init(void);
/* Returns the handle, also when *err reports that the registration failed
 * (the component then registers by itself once the server is there). NULL
 * with *err 8196 for a missing description or a name that is empty, holds a
 * '/', is "." or "..", or has no NUL within its 32 bytes. */
RYL_EXPORT void* librylcmp_register(tagCmpDrvInfo* info, CmpMsgCallback callback, void* user, int* err);
RYL_EXPORT int librylcmp_addrouter(void* handle, uint32_t port, MsgRouterCallBack handler, void* user);
RYL_EXPORT int librylcmp_loop_start(void* handle);
RYL_EXPORT int librylcmp_loop_stop(void* handle);
RYL_EXPORT int librylcmp_publish(void* handle, const char* topic, const char* data, uint32_t len);
RYL_EXPORT int librylcmp_subscribe(void* handle, const char* topic, SubscribeCallBack callback, void* user);
RYL_EXPORT int librylcmp_unsubscribe(void* handle, const char* topic);
/* Answers one delivered request with req.errId and len bytes of data;
 * *result gets the write's result. */
RYL_EXPORT int librylcmp_send(int port, const char* data, int len, int timeoutMs, int* result, _msg_request req);
RYL_EXPORT int librylcmp_destory(void* handle);
RYL_EXPORT int librylcmp_get_errno(void);
RYL_EXPORT const char* librylcmp_strerror(int code);
RYL_EXPORT int librylcmp_finit(void);

#ifdef __cplusplus
}
#endif

#endif
