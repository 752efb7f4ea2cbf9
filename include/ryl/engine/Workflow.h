#pragma once
// A workflow and its works belong to one thread at a time: no call is safe
// from another thread while one runs (the caller serialises load and run of
// one workflow); different workflows may be used from different threads at
// once. The plugins of a run run on the caller's thread. Named chains of
// plugins read from workflow files.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ryl/ryl_export.h"

namespace libryl {
namespace xml {
class Element;
}

namespace engine {

// Only forward-declared: Plugin.h declares the plugin libraries' "create"
// and "destroy", which an application may well have functions of its own for.
class Context;
class Plugin;
class PluginLibrary;
class Workflow;

class RYL_EXPORT Work {
 public:
  Work();
  Work(const std::string& name, bool on);
  // Hands every plugin to its library's "destroy", in chain order.
  ~Work();
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;

  void set_name(const std::string& name);
  const std::string& get_name() const;
  void set_switch(bool on);
  bool get_switch() const;

  // Takes the plugin over. Its "destroy" is found now, through the library
  // of the plugin's name (set the name first); without one the plugin is
  // never freed.
  void append(Plugin* plugin);

  // Runs the enabled plugins in order. False when the chain was cut short:
  // a plugin returned false or threw.
  bool run(Context& context);

 private:
  friend class Workflow;

  enum class Outcome { kCompleted, kStopped, kFailed };

  // What destroying a plugin needs, kept from its creation on, so that no
  // library has to be looked up (or loaded again) at the end.
  struct Entry {
    Plugin* plugin;
    void (*destroy)(Plugin*);
    std::shared_ptr<PluginLibrary> library;
  };

  void append(Plugin* plugin, void (*destroy)(Plugin*), std::shared_ptr<PluginLibrary> library);
  Outcome run_chain(Context& context);

  std::string m_name;
  bool m_switch = false;
  std::vector<Entry> m_plugins;
};

class RYL_EXPORT Workflow {
 public:
  Workflow();
  // Destroys every work, and so every plugin.
  ~Workflow();
  Workflow(const Workflow&) = delete;
  Workflow& operator=(const Workflow&) = delete;

  // Adds the works of a workflow file; a work replaces a stored one of the
  // same name. False at the first bad element: the works before it stay,
  // nothing of the failed one does. A file that cannot be parsed (also one
  // that cannot be read) throws the XML reader's std::logic_error.
  bool load(const std::string& path);
  // Adds the plugins of one work element to work; on failure the work is
  // left as it was and the plugins made for it are destroyed.
  bool load_plugin(Work& work, const xml::Element& element);

  // Runs one work with input under "input" and sets output from "output".
  // False (output untouched) for an unknown work or one switched off; false
  // (output set) when a plugin threw; true otherwise, also when a plugin
  // ended the chain by returning false.
  bool run(const std::string& name, const std::string& input, std::string& output);

 private:
  std::map<std::string, std::unique_ptr<Work>> m_works;
};

}  // namespace engine
}  // namespace libryl
