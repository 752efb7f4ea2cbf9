// A plugin for the engine's tests, written as a plugin author writes one:
// the public plugin headers only, nothing of the engine linked. The compile
// definitions pick what it does; PLUGIN_TAG is its library's name.
#include <stdexcept>
#include <string>

#include "ryl/engine/Context.h"
#include "ryl/engine/Object.h"
#include "ryl/engine/Plugin.h"

#ifndef PLUGIN_RESULT
#define PLUGIN_RESULT true
#endif

// Defined by the test program (weak: in any other program it stays null).
extern "C" void engine_test_event(const char* event) __attribute__((weak));

#ifdef PLUGIN_MISSING_SYMBOL
// Defined nowhere: loading the library must fail.
extern "C" void engine_test_missing_function();
#endif

namespace {

void report(const char* what) {
  if (engine_test_event != nullptr) engine_test_event((std::string(what) + ":" + PLUGIN_TAG).c_str());
}

class Marker : public libryl::engine::Object {
 public:
  ~Marker() override { report("object"); }
};

class TestPlugin : public libryl::engine::Plugin {
 public:
  ~TestPlugin() override { report("dtor"); }

  bool run(libryl::engine::Context& context) override {
    report("run");
#ifdef PLUGIN_THROW_IN_RUN
    throw std::runtime_error("run failed in " PLUGIN_TAG);
#endif
#ifdef PLUGIN_THROW_NON_STD
    throw 42;
#endif
#ifdef PLUGIN_MISSING_SYMBOL
    engine_test_missing_function();
#endif
    std::string& output = context.strings()["output"];
    if (!output.empty()) output += ",";
#ifdef PLUGIN_ECHO
    output += "[" + context.strings()["input"] + "]";
#else
    output += PLUGIN_TAG;
#endif
#ifdef PLUGIN_KEEPS_OBJECT
    context.set_object(PLUGIN_TAG, new Marker);
#endif
    return PLUGIN_RESULT;
  }
};

}  // namespace

#ifdef PLUGIN_NO_DESTROY
// Nobody can free these (the point of the case): kept reachable for the life
// of the library, so a leak checker sees what is meant. Globals, because the
// compiler may drop stores to a local that is never read.
libryl::engine::Plugin* g_made[64];
unsigned g_madeCount;
#endif

libryl::engine::Plugin* create() {
#ifdef PLUGIN_THROW_IN_CREATE
  throw std::runtime_error("create failed in " PLUGIN_TAG);
#endif
#ifdef PLUGIN_CREATE_NULL
  return nullptr;
#else
  libryl::engine::Plugin* plugin = new TestPlugin;
  report("create");
#ifdef PLUGIN_NO_DESTROY
  if (g_madeCount < 64) g_made[g_madeCount++] = plugin;
#endif
  return plugin;
#endif
}

#ifndef PLUGIN_NO_DESTROY
void destroy(libryl::engine::Plugin* plugin) {
  report("destroy");
  delete plugin;
#ifdef PLUGIN_THROW_IN_DESTROY
  throw std::runtime_error("destroy failed in " PLUGIN_TAG);
#endif
}
#endif
