#pragma once
// One per process, shared by all threads: every call is safe from any thread
// (one recursive lock: a library's static initialisers run inside load and
// may call back here on the same thread). The plugin libraries, by name.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ryl/ryl_export.h"

namespace libryl {
namespace engine {

class PluginLibrary;
class Work;
class Workflow;

// A name is a plain file name in <root>/plugin/, the root being the
// program's directory unless the helper was made with another. The
// directory and the file must be owned by this user or root, writable by
// nobody else, and no symbolic link: whoever can put a library there runs
// code in this process.
class RYL_EXPORT PluginHelper {
 public:
  // The one the engine uses, rooted at the program's directory. A separate
  // helper is possible (its libraries are its own) but works always go
  // through this one.
  static PluginHelper& instance();

  // Rooted at the program's directory.
  PluginHelper();
  // Rooted at rootPath; an empty root loads nothing.
  explicit PluginHelper(std::string rootPath);
  PluginHelper(const PluginHelper&) = delete;
  PluginHelper& operator=(const PluginHelper&) = delete;
  // Forgets the libraries without closing them: code of theirs may still
  // be running or referenced.
  ~PluginHelper();

  // Opens the library once; a second load of a name has no effect.
  void load(const std::string& name);
  // Forgets the library. It is closed once the last plugin it made is
  // destroyed, so unloading while plugins are alive is harmless.
  void unload(const std::string& name);
  // A symbol of the library, which is loaded first when needed; null (and
  // a logged reason) on failure. The address is good until unload.
  void* get(const std::string& name, const std::string& symbol);
  // Logs each loaded library at DEBUG, in name order.
  void show();

 private:
  friend class Work;
  friend class Workflow;

  // The library's record, loaded when needed; a plugin keeps it so that
  // its library stays mapped until the plugin is destroyed.
  std::shared_ptr<PluginLibrary> library(const std::string& name);
  static void* symbol(const PluginLibrary& library, const std::string& symbol);

  // Programs built against this header allocate the helper: the members
  // stay as they are, and the root is kept by the library beside the object.
  std::recursive_mutex m_mutex;
  std::map<std::string, std::shared_ptr<PluginLibrary>> m_libraries;
};

}  // namespace engine
}  // namespace libryl
