#ifndef RYL_TYPES_H
#define RYL_TYPES_H
/* The plain C records and callback types of the platform's C interfaces.
 * The lowest layer: the libraries' internals include it too, so each record
 * and callback type is declared here once. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A device identifier: six bytes, written as six dotted decimals. */
typedef struct __attribute__((packed)) _RylDeviceId {
  uint8_t id[6];
} _RylDeviceId;

/* A device identifier with a port. */
typedef struct __attribute__((packed)) _RylDeviceAddr {
  _RylDeviceId id;
  uint16_t port;
} _RylDeviceAddr;

/* The request record a port handler receives by value and hands back to the
 * reply call; all numbers in host order. */
typedef struct __attribute__((packed)) _msg_request {
  uint8_t version;  /* frame version, low 4 bits */
  uint16_t command; /* cmd of the request header, 0 for a plain frame */
  uint32_t invokeId;
  uint32_t IdGroup;
  uint32_t IdOffset;
  uint32_t errId;   /* error of the request header; a handler sets its result here */
  void* connection; /* where to answer */
} _msg_request;

/* A component's description, copied whole at registration. */
typedef struct tagCmpDrvInfo {
  uint32_t A; /* carried to the server and echoed; not interpreted */
  uint32_t B;
  char name[32]; /* NUL-terminated: the registered name and the socket /var/tmp/ryl/cmp/<name> */
} tagCmpDrvInfo;

/* A device found by discovery: ten NUL-terminated texts of at most 31
 * characters; a field the reply did not carry is empty. */
typedef struct _RylDevice {
  char ip[32];       /* the address the reply came from */
  char reserved[32]; /* always empty */
  char macAddr[32];  /* the MAC address of the device's adapter at ip, when it named one */
  char serialNo[32];
  char sn[32];
  char rylDeviceId[32]; /* the device identifier, six dotted decimals */
  char rylVersion[32];
  char yvdVersion[32];
  char kovrinVersion[32];
  char hostName[32];
} _RylDevice;

/* An upload's progress: status 0 queued, 1 in progress, 2 finished, 3
 * failed; progress from 0 to 1; error 0 or the failure's code. Returning -1
 * cancels the upload. */
typedef int (*FileProgressCallback)(_RylDeviceId device, int transferId, float progress, int error, int status,
                                    void* user);

/* Called on the discovery thread for every reply while scanning. */
typedef void (*ScanEventCallback)(_RylDevice device, void* user);

#ifdef __cplusplus
#define RYL_STATIC_ASSERT static_assert
#else
#define RYL_STATIC_ASSERT _Static_assert
#endif
RYL_STATIC_ASSERT(sizeof(_RylDeviceId) == 6, "_RylDeviceId is 6 bytes");
RYL_STATIC_ASSERT(sizeof(_RylDeviceAddr) == 8, "_RylDeviceAddr is 8 bytes");
RYL_STATIC_ASSERT(sizeof(_msg_request) == 27, "_msg_request is 27 bytes");
RYL_STATIC_ASSERT(sizeof(tagCmpDrvInfo) == 40, "tagCmpDrvInfo is 40 bytes");
RYL_STATIC_ASSERT(sizeof(_RylDevice) == 320, "_RylDevice is 320 bytes");

/* Handler of a user port: payload behind all request headers, borrowed for
 * the duration of the call. */
typedef void (*MsgRouterCallBack)(uint16_t port, const char* data, uint32_t len, _msg_request req, void* user);

/* A connection's events: 2 connecting, 1 connected, 6 connect failed,
 * 5 lost. id points at the connection's device identifier. */
typedef void (*ConnEventCallback)(_RylDeviceId* id, void* user, int event);
/* A message routed to a client connection's port: the payload behind the
 * headers, borrowed for the call. */
typedef void (*ClientMsgRouterCallBack)(uint16_t port, const char* data, uint32_t len, void* user);
/* A published message for a subscribed topic, borrowed for the call. */
typedef void (*SubscribeCallBack)(const char* topic, const char* data, uint32_t len, void* user);
/* A component's message callback: stored with its handle and never called. */
typedef int (*CmpMsgCallback)(uint32_t kind, const char* data, uint32_t len, void* user);
/* The server's connection hooks: a stream connection taken into service or
 * closing, on that connection's loop thread. conn is the connection's opaque
 * pointer, the one a route handler finds in its request record. */
typedef void (*ConnHookCallback)(void* conn, void* user);

#ifdef __cplusplus
}
#endif

#endif
