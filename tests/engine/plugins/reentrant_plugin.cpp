// A plugin whose static initialiser calls back into the engine while the
// engine is still loading it: once for another library, once for itself.
#include <string>

#include "ryl/engine/Context.h"
#include "ryl/engine/Plugin.h"
#include "ryl/engine/PluginHelper.h"

namespace {

int g_seen = 0;  // bit 0: tag_b.so's create was found, bit 1: our own symbol was

class Reentrant : public libryl::engine::Plugin {
 public:
  bool run(libryl::engine::Context&) override { return true; }
};

struct CallBack {
  CallBack() {
    libryl::engine::PluginHelper& helper = libryl::engine::PluginHelper::instance();
    if (helper.get("tag_b.so", "create") != nullptr) g_seen |= 1;
    if (helper.get(PLUGIN_TAG ".so", "reentrant_seen") != nullptr) g_seen |= 2;
  }
} g_callBack;

}  // namespace

// Looked up by name through the engine, as the test does.
extern "C" RYL_EXPORT int reentrant_seen();
extern "C" RYL_EXPORT int reentrant_seen() { return g_seen; }

libryl::engine::Plugin* create() { return new Reentrant; }
void destroy(libryl::engine::Plugin* plugin) { delete plugin; }
