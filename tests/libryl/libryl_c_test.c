/* The public headers are plain C: this program includes them and calls the
 * interface from C. Exits 0 when every check holds. */
#include <stdio.h>
#include <string.h>

#include "ryl/libryl.h"
#include "ryl/ryl_errors.h"

static int events[8];
static int eventCount;

static void onEvent(_RylDeviceId* id, void* user, int event) {
  (void)id;
  (void)user;
  if (eventCount < 8) events[eventCount++] = event;
}

#define CHECK(cond)                                                     \
  do {                                                                  \
    if (!(cond)) {                                                      \
      fprintf(stderr, "check failed: %s (line %d)\n", #cond, __LINE__); \
      return 1;                                                         \
    }                                                                   \
  } while (0)

int main(void) {
  int major = -1, minor = -1, patch = -1;
  _RylDeviceId id;
  void* handle;
  CHECK(libryl_init() == 0);
  CHECK(libryl_version(&major, &minor, &patch) == 0 && major == 0 && minor == 2 && patch == 0);
  CHECK(strcmp(libryl_strerror(RYL_PORT_NOT_REGISTER), "router port not register") == 0);
  CHECK(libryl_makeRylDeviceId("10.0.0.5.1.1", &id) == 0 && id.id[3] == 5);
  /* No server in this sandbox: the handle comes back, the connect fails. */
  handle = libryl_createInstanceEx(NULL, LIBRYL_CONN_UNIX_DOMAIN, 100, onEvent, NULL);
  CHECK(handle != NULL);
  CHECK(eventCount == 2 && events[0] == 2 && events[1] == 6);
  CHECK(libryl_sync_send(handle, 100, 0, 0, "x", 1, 100) == -1 && libryl_get_errno() == RYL_ALREADY_DISCONNECT);
  CHECK(libryl_releaseInstance(handle) == 0);
  CHECK(libryl_releaseInstance(handle) == RYL_INVALID_HANDLER);
  CHECK(libryl_destory() == 0);
  printf("ok\n");
  return 0;
}
