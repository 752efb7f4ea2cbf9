#pragma once
// Owned by its work: called only on the thread that runs the work, one
// plugin after the other, never from two threads at once. The interface
// every plugin implements, for plugin authors.
//
// A plugin library is a shared object in the "plugin" directory beside the
// program, and defines the pair declared at the end of this header:
//
//   #include "ryl/engine/Context.h"
//   #include "ryl/engine/Plugin.h"
//
//   namespace {
//   class Shout : public libryl::engine::Plugin {
//    public:
//     bool run(libryl::engine::Context& context) override {
//       context.strings()["output"] = context.strings()["input"] + "!";
//       return true;  // false ends the work's chain here
//     }
//   };
//   }  // namespace
//
//   libryl::engine::Plugin* create() { return new Shout; }
//   void destroy(libryl::engine::Plugin* plugin) { delete plugin; }
//
// Everything here is inline: the library links nothing of the engine.
// Every symbol it needs must resolve when it is loaded (the engine loads
// with RTLD_NOW: a missing one fails the load, not a later call). The engine
// refuses a library, or a plugin directory, that is a symbolic link, is
// owned by someone other than the program's user or root, or is writable by
// group or others.
#include <string>

#include "ryl/ryl_export.h"

namespace libryl {
namespace engine {

class Context;

class RYL_EXPORT Plugin {
 public:
  Plugin() = default;
  // The engine hands plugins around by pointer only.
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;
  virtual ~Plugin() {}

  // True to let the chain go on to the next plugin. An exception counts as
  // a failed run: the engine catches and logs it.
  virtual bool run(Context& context) = 0;

  // The name is the library's file name, set by the engine after "create".
  void set_name(const std::string& name) { m_name = name; }
  const std::string& get_name() const { return m_name; }
  // Set: the plugin takes part in its work's runs.
  void set_switch(bool on) { m_switch = on; }
  bool get_switch() const { return m_switch; }

 private:
  std::string m_name;
  bool m_switch = false;
};

// What "create" and "destroy" are looked up as.
using CreateFunction = Plugin* (*)();
using DestroyFunction = void (*)(Plugin*);

}  // namespace engine
}  // namespace libryl

// Defined by every plugin library. "create" makes one plugin for each plugin
// element of a workflow; "destroy" gets it back when its work goes, and must
// free it in the library that made it.
extern "C" {
RYL_EXPORT libryl::engine::Plugin* create();
RYL_EXPORT void destroy(libryl::engine::Plugin* plugin);
}
