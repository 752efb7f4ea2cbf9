#ifndef RYL_DEFAULTS_H
#define RYL_DEFAULTS_H
/* What every program of the platform agrees on without being told: the
 * router ports of the built-in services and of the file service, where the
 * server listens by default (the client and component libraries always use
 * these), and the largest frame. */

/* Router ports. */
#define RYL_ECHO_PORT 100
#define RYL_DEVICE_INFO_PORT 101
#define RYL_REGISTER_PORT 102
#define RYL_PUBSUB_PORT 103
#define RYL_FILE_UPLOAD_PORT 200
#define RYL_FILE_SERVICE_PORT 506

/* The device-information port's identifier group and offsets (host order in
 * the body of a plain frame): read the 6-byte identifier, upload a serial. */
#define RYL_DEVICE_INFO_GROUP 0x1000
#define RYL_DEVICE_INFO_READ_ID 0x1001
#define RYL_DEVICE_INFO_UPLOAD_SERIAL 0x1003

/* The server's listeners and files. */
#define RYL_SERVER_TCP_PORT 9999
#define RYL_SERVER_UDP_PORT 38898
#define RYL_SOCKET_DIR "/var/tmp/ryl/"
#define RYL_SERVER_SOCKET_PATH RYL_SOCKET_DIR "rylserver"
/* A component's own socket is this directory followed by its name. */
#define RYL_CMP_SOCKET_DIR RYL_SOCKET_DIR "cmp/"
#define RYL_CONFIG_PATH "/opt/ryl/libryl.ini"

/* The largest `len` a frame header may carry: the bytes after its 8. */
#define RYL_MAX_FRAME_LEN 0xA00000u

#endif
