#include "ryl/engine/Workflow.h"

#include <exception>
#include <iterator>
#include <utility>

#include "ryl/engine/Context.h"
#include "ryl/engine/Plugin.h"
#include "ryl/engine/PluginHelper.h"
#include "utils/utils_log.h"
#include "utils/Xml.h"

// Lines about a workflow file or a plugin's creation and destruction come
// once per load and are never limited; those of a run may come with every
// request and are limited per site.

namespace libryl {
namespace engine {

namespace {

// Inside a catch block only: what the plugin threw, for the log line.
std::string thrown() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception that is not a std::exception";
  }
}

}  // namespace

Work::Work() = default;

Work::Work(const std::string& name, bool on) : m_name(name), m_switch(on) {}

Work::~Work() {
  for (Entry& entry : m_plugins) {
    // Its library has no "destroy": nothing else knows how to free it.
    if (entry.destroy == nullptr) continue;
    const std::string name = entry.plugin->get_name();
    try {
      entry.destroy(entry.plugin);
    } catch (...) {
      RYL_ERROR_ALWAYS("plugin: %s, destroy threw: %s", name.c_str(), thrown().c_str());
    }
  }
  // The entries, and with them the libraries, go only now: one library's
  // "destroy" may still need code of another that a plugin used.
}

void Work::set_name(const std::string& name) { m_name = name; }

const std::string& Work::get_name() const { return m_name; }

void Work::set_switch(bool on) { m_switch = on; }

bool Work::get_switch() const { return m_switch; }

void Work::append(Plugin* plugin) {
  if (plugin == nullptr) {
    RYL_ERROR_ALWAYS("work: %s, a null plugin is not appended", m_name.c_str());
    return;
  }
  std::shared_ptr<PluginLibrary> library = PluginHelper::instance().library(plugin->get_name());
  void* destroy = library ? PluginHelper::symbol(*library, "destroy") : nullptr;
  append(plugin, reinterpret_cast<DestroyFunction>(destroy), std::move(library));
}

void Work::append(Plugin* plugin, void (*destroy)(Plugin*), std::shared_ptr<PluginLibrary> library) {
  m_plugins.push_back(Entry{plugin, destroy, std::move(library)});
}

bool Work::run(Context& context) { return run_chain(context) == Outcome::kCompleted; }

Work::Outcome Work::run_chain(Context& context) {
  for (Entry& entry : m_plugins) {
    Plugin* plugin = entry.plugin;
    if (!plugin->get_switch()) continue;
    try {
      if (!plugin->run(context)) return Outcome::kStopped;
    } catch (...) {
      RYL_ERROR("work: %s, plugin: %s, run threw: %s", m_name.c_str(), plugin->get_name().c_str(), thrown().c_str());
      return Outcome::kFailed;
    }
  }
  return Outcome::kCompleted;
}

Workflow::Workflow() = default;

Workflow::~Workflow() = default;

bool Workflow::load(const std::string& path) {
  xml::Document document;
  document.load_file(path);
  // Before any work is touched: a file that does not parse changes nothing.
  const xml::Element root = document.parse();
  RYL_INFO("load workflow success: %s", path.c_str());
  for (int i = 0; i < root.size(); ++i) {
    // The reader puts one of these, standing for "no element", inside an
    // element written with an empty body: it is not a work.
    if (root[i].name().empty()) continue;
    xml::Element element = root[i];  // attr() reads through a non-const element
    const std::string name = element.attr("name");
    const std::string on = element.attr("switch");
    std::unique_ptr<Work> work(new Work(name, false));
    if (on == "on") {
      work->set_switch(true);
    } else if (on != "off") {
      RYL_ERROR_ALWAYS("plugin switch: %s is not supported: %s", name.c_str(), on.c_str());
      return false;
    }
    // A failure here takes the work, and every plugin made for it, along.
    if (!load_plugin(*work, element)) return false;
    // The work replaced, if any, is destroyed here with its plugins.
    m_works[name] = std::move(work);
  }
  return true;
}

bool Workflow::load_plugin(Work& work, const xml::Element& element) {
  // Gathered apart and handed over only when every element is good: a
  // failure leaves the work as it was and destroys what was made for it.
  Work staged;
  PluginHelper& helper = PluginHelper::instance();
  for (int i = 0; i < element.size(); ++i) {
    if (element[i].name().empty()) continue;  // "no element" (an empty body), as above
    xml::Element child = element[i];
    const std::string name = child.attr("name");
    if (child.name() != "plugin") {
      RYL_ERROR_ALWAYS("plugin %s elem: %s is not supported", name.c_str(), child.name().c_str());
      return false;
    }
    std::shared_ptr<PluginLibrary> library = helper.library(name);
    if (!library) return false;
    auto create = reinterpret_cast<CreateFunction>(PluginHelper::symbol(*library, "create"));
    if (create == nullptr) return false;
    Plugin* plugin = nullptr;
    try {
      plugin = create();
    } catch (...) {
      RYL_ERROR_ALWAYS("plugin: %s, create threw: %s", name.c_str(), thrown().c_str());
      return false;
    }
    if (plugin == nullptr) {
      RYL_ERROR_ALWAYS("plugin: %s, create returned no plugin", name.c_str());
      return false;
    }
    // Found now, from the library that made the plugin: destroying it later
    // must not depend on the helper still knowing that library.
    auto destroy = reinterpret_cast<DestroyFunction>(PluginHelper::symbol(*library, "destroy"));
    staged.append(plugin, destroy, std::move(library));
    plugin->set_name(name);
    const std::string on = child.attr("switch");
    if (on == "on") {
      plugin->set_switch(true);
    } else if (on == "off") {
      plugin->set_switch(false);
    } else {
      RYL_ERROR_ALWAYS("plugin %s switch: %s is not supported", name.c_str(), on.c_str());
      return false;
    }
  }
  // Room first, so that the moves below cannot fail half-way.
  work.m_plugins.reserve(work.m_plugins.size() + staged.m_plugins.size());
  work.m_plugins.insert(work.m_plugins.end(), std::make_move_iterator(staged.m_plugins.begin()),
                        std::make_move_iterator(staged.m_plugins.end()));
  staged.m_plugins.clear();
  return true;
}

bool Workflow::run(const std::string& name, const std::string& input, std::string& output) {
  auto it = m_works.find(name);
  if (it == m_works.end()) {
    RYL_ERROR("work: %s is not exist!", name.c_str());
    return false;
  }
  Work& work = *it->second;
  if (!work.get_switch()) {
    RYL_ERROR("work: %s is switch off!", name.c_str());
    return false;
  }
  Work::Outcome outcome;
  {
    Context context;
    context.strings()["input"] = input;
    outcome = work.run_chain(context);
    const auto found = context.strings().find("output");
    output = found == context.strings().end() ? std::string() : found->second;
  }  // the objects the plugins left in the context go here
  return outcome != Work::Outcome::kFailed;
}

}  // namespace engine
}  // namespace libryl
