#ifndef RYL_TYPES_H
#define RYL_TYPES_H
/* Plain C records shared by the C interfaces and the libraries' internals. */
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
  uint8_t version;   /* frame version, low 4 bits */
  uint16_t command;  /* cmd of the request header, 0 for a plain frame */
  uint32_t invokeId;
  uint32_t IdGroup;
  uint32_t IdOffset;
  uint32_t errId;    /* error of the request header; a handler sets its result here */
  void* connection;  /* where to answer */
} _msg_request;

#ifdef __cplusplus
#define RYL_STATIC_ASSERT static_assert
#else
#define RYL_STATIC_ASSERT _Static_assert
#endif
RYL_STATIC_ASSERT(sizeof(_RylDeviceId) == 6, "_RylDeviceId is 6 bytes");
RYL_STATIC_ASSERT(sizeof(_RylDeviceAddr) == 8, "_RylDeviceAddr is 8 bytes");
RYL_STATIC_ASSERT(sizeof(_msg_request) == 27, "_msg_request is 27 bytes");

/* Handler of a user port: payload behind all request headers, borrowed for
 * the duration of the call. */
typedef void (*MsgRouterCallBack)(uint16_t port, const char* data, uint32_t len, _msg_request req,
                                  void* user);

/* A connection's events: 2 connecting, 1 connected, 6 connect failed,
 * 5 lost. id points at the connection's device identifier. */
typedef void (*ConnEventCallback)(_RylDeviceId* id, void* user, int event);
/* A message routed to a client connection's port: the payload behind the
 * headers, borrowed for the call. */
typedef void (*ClientMsgRouterCallBack)(uint16_t port, const char* data, uint32_t len, void* user);
/* A published message for a subscribed topic, borrowed for the call. */
typedef void (*SubscribeCallBack)(const char* topic, const char* data, uint32_t len, void* user);

#ifdef __cplusplus
}
#endif

#endif
