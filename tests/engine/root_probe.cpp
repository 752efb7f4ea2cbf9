// Tries to load tag_a.so through the engine and says whether it got it:
// exit 1 and "create=found", or exit 0 and "create=null".
#include <stdio.h>

#include "ryl/engine/PluginHelper.h"

int main() {
  libryl::engine::PluginHelper& helper = libryl::engine::PluginHelper::instance();
  helper.load("tag_a.so");
  void* create = helper.get("tag_a.so", "create");
  helper.show();
  printf("create=%s\n", create != nullptr ? "found" : "null");
  fflush(stdout);
  return create != nullptr ? 1 : 0;
}
