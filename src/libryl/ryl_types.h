#ifndef RYL_TYPES_H
#define RYL_TYPES_H
/* Plain C records shared by the C interfaces and the libraries' internals. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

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
static_assert(sizeof(_msg_request) == 27, "_msg_request is 27 bytes on the wire of the C interface");
#else
_Static_assert(sizeof(_msg_request) == 27, "_msg_request is 27 bytes");
#endif

/* Handler of a user port: payload behind all request headers, borrowed for
 * the duration of the call. */
typedef void (*MsgRouterCallBack)(uint16_t port, const char* data, uint32_t len, _msg_request req,
                                  void* user);

#ifdef __cplusplus
}
#endif

#endif
