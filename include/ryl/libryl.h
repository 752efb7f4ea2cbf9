#ifndef LIBRYL_H
#define LIBRYL_H
/* The client interface of the message platform: connections to a device's
 * message server, requests and replies, routed messages, publish/subscribe,
 * device identifiers and error texts. Plain C; every function may be called
 * from any thread. Handles are opaque and owned by the library: a handle is
 * valid from its create call until libryl_releaseInstance or libryl_destory.
 * Failures also set the calling thread's error code (libryl_get_errno). */
#include <stdint.h>

#include "ryl_export.h"
#include "ryl_types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The name programs built against older headers use. */
#define LIBRYL_API RYL_EXPORT

/* Connection types of the create calls. */
#define LIBRYL_CONN_TCP 0
#define LIBRYL_CONN_UNIX_DOMAIN 4

RYL_EXPORT int libryl_init(void);
RYL_EXPORT int RylInit(void);
RYL_EXPORT int libryl_version(int* major, int* minor, int* patch);
RYL_EXPORT int libryl_destory(void);
RYL_EXPORT int libryl_get_errno(void);
RYL_EXPORT const char* libryl_strerror(int code);
RYL_EXPORT const char* LibrylGetErrorString(int code);

RYL_EXPORT int libryl_makeRylDeviceId(const char* text, _RylDeviceId* out);
RYL_EXPORT int RylMakeDeviceId(const char* text, _RylDeviceId* out);
RYL_EXPORT int libryl_makeRylDeviceAddr(const char* text, int port, _RylDeviceAddr* out);
RYL_EXPORT int libryl_getLocalRylDeviceId(uint8_t out[6]);
RYL_EXPORT int RylGetLocalDeviceId(uint8_t out[6]);
RYL_EXPORT int libryl_getRemoteRylDeviceId(const char* ip, int timeoutMs, _RylDeviceId* out);
RYL_EXPORT int RylGetRemoteDeviceId(const char* ip, _RylDeviceId* out, int timeoutMs);

/* Discovery: replies to the library's requests reach callback (on the
 * discovery thread) while scanning; each found device becomes reachable by
 * its identifier. Before libryl_init: 8195. */
RYL_EXPORT int libryl_registerRylScanEvent(ScanEventCallback callback, void* user);
RYL_EXPORT int libryl_startRylScan(void);
RYL_EXPORT int libryl_stopRylScan(void);

/* A read request addressed by device: group and offset go to the device's
 * port dev->port; up to length bytes of the reply land in outBuf, their
 * number in *outLen. 0, the reply's error code, 4104 when no reply came
 * within timeoutMs, -1 when nothing could be sent. */
RYL_EXPORT int RylSyncReadReq(const _RylDeviceAddr* dev, uint32_t group, uint32_t offset, uint32_t length, char* outBuf,
                              uint32_t* outLen, uint32_t timeoutMs);
/* Reserved: does nothing, 0. */
RYL_EXPORT int RylSyncWriteReq(void);

/* Queues an upload of localPath into remoteDir on the device (dev.port: its
 * file-upload port, 200) and returns the transfer's number (0, 1, 2, ...)
 * at once; callback reports status 0 before this returns, then the
 * progress on the upload thread (see FileProgressCallback). -1 with 8200
 * (and no callback) when 64 uploads wait already. */
RYL_EXPORT int RylFileTransfer(_RylDeviceAddr dev, uint32_t w1, uint32_t w2, const char* localPath,
                               const char* remoteDir, FileProgressCallback callback, void* user);

RYL_EXPORT void* libryl_createInstanceEx(_RylDeviceId* id, int type, int timeoutMs, ConnEventCallback callback,
                                         void* user);
RYL_EXPORT void* libryl_createInstance(_RylDeviceId* id, int type);
RYL_EXPORT int libryl_releaseInstance(void* handle);
RYL_EXPORT int libryl_reconnect_delay_set(void* handle, int seconds);
RYL_EXPORT int libryl_reconnect(void* handle, int timeoutMs);
RYL_EXPORT int libryl_sync_send(void* handle, uint16_t port, uint32_t group, uint32_t offset, const char* data, int len,
                                int timeoutMs);
RYL_EXPORT int libryl_sync_recv(void* handle, uint16_t* port, char* buf, int len, int timeoutMs);
RYL_EXPORT int libryl__registerRouterEvent(void* handle, uint16_t port, ClientMsgRouterCallBack handler, void* user);
RYL_EXPORT int libryl__unregisterRouterEvent(void* handle, uint16_t port);
RYL_EXPORT int libryl_loop_start(void* handle);
RYL_EXPORT int libryl_loop_stop(void* handle);
RYL_EXPORT int libryl_publish(void* handle, const char* topic, const char* data, uint32_t len);
RYL_EXPORT int libryl_subscribe(void* handle, const char* topic, SubscribeCallBack callback, void* user);
RYL_EXPORT int libryl_unsubscribe(void* handle, const char* topic);

#ifdef __cplusplus
}
#endif

#endif
