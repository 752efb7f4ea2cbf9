/* Uses the client library without libryl_init: a connection to no server,
 * whose lines (DEBUG, then ERROR for the failed connect) the test looks for,
 * then "done". */
#include <stdio.h>

#include "ryl/libryl.h"

int main(void) {
  void* h = libryl_createInstance(NULL, LIBRYL_CONN_UNIX_DOMAIN);
  if (h) libryl_releaseInstance(h);
  printf("done\n");
  return 0;
}
