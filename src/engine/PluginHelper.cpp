#include "ryl/engine/PluginHelper.h"

#include <dlfcn.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <utility>

#include "utils/comm.h"
#include "utils/ObjectPoolBase.h"
#include "utils/SideRecords.h"
#include "utils/utils_log.h"

// Lines about loading come once per library or workflow file, not per
// request: none of them is rate-limited.

namespace libryl {
namespace engine {

// One opened library. The helper holds one reference and each plugin the
// library made holds another; whichever goes last closes it, so no plugin
// outlives the code of its class.
class PluginLibrary {
 public:
  PluginLibrary(std::string name, void* handle) : m_name(std::move(name)), m_handle(handle) {}
  ~PluginLibrary() {
    if (m_close.load(std::memory_order_acquire)) dlclose(m_handle);
  }
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;

  const std::string& name() const { return m_name; }
  void* handle() const { return m_handle; }
  // For good: the helper that opened it is gone, and code of the library
  // may still be referenced from anywhere.
  void keep_mapped() { m_close.store(false, std::memory_order_release); }

 private:
  const std::string m_name;
  void* const m_handle;
  std::atomic<bool> m_close{true};
};

namespace {

// The name becomes part of a path: anything but a plain file name could
// reach a library outside the plugin directory (and a NUL would cut the
// path short where the check did not look).
bool is_plain_file_name(const std::string& name) {
  return name != "." && name != ".." && name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// The rules of CFileHelper::IsSafeDir, for the library file: whoever
// can replace it runs code in this process. A missing file passes, so that
// the loader's own error tells what is wrong.
bool is_safe_plugin_file(const std::string& path, std::string* why) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    *why = strerror(errno);
    return false;
  }
  if (S_ISLNK(st.st_mode)) *why = "is a symbolic link";
  else if (!S_ISREG(st.st_mode)) *why = "is not a regular file";
  else if (st.st_uid != geteuid() && st.st_uid != 0) *why = "is owned by another user";
  else if (st.st_mode & (S_IWGRP | S_IWOTH)) *why = "is writable by group or others";
  else return true;
  return false;
}

// Each helper's root directory, which its layout has no room for. Never
// destroyed: a helper with static storage may outlive the library's other
// statics.
utility::SideRecords<PluginHelper, std::string>& roots() {
  static auto* records = new utility::SideRecords<PluginHelper, std::string>;
  return *records;
}

}  // namespace

// The layout programs were built against (64-bit, libstdc++); abi/ holds
// the whole of it. New state goes beside the object, as the root does.
static_assert(sizeof(void*) != 8 || sizeof(PluginHelper) == 88, "PluginHelper keeps its size");

PluginHelper& PluginHelper::instance() { return utility::Singleton<PluginHelper>::instance(); }

PluginHelper::PluginHelper() : PluginHelper(CComm::GetProcessDir()) {}

PluginHelper::PluginHelper(std::string rootPath) { roots().set(this, std::move(rootPath)); }

PluginHelper::~PluginHelper() {
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (auto& entry : m_libraries) entry.second->keep_mapped();
    m_libraries.clear();
  }
  roots().erase(this);
}

void PluginHelper::load(const std::string& name) {
  // Held across dlopen, so two threads never open one name twice; recursive
  // because the library's initialisers run inside dlopen on this thread.
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (name.empty()) {
    RYL_ERROR_ALWAYS("load plugin failure: plugin is empty.");
    return;
  }
  if (m_libraries.count(name) != 0) {
    RYL_DEBUG("plugin is already exist.");
    return;
  }
  if (!is_plain_file_name(name)) {
    RYL_ERROR_ALWAYS("load plugin failure: %s", ("plugin name is not a plain file name: " + name).c_str());
    return;
  }
  // Empty when the program's own path could not be read; "/plugin/" alone
  // would be a directory nobody chose.
  const std::string root = roots().get(this);
  if (root.empty()) {
    RYL_ERROR_ALWAYS("load plugin failure: %s", "the root path is empty (the program's directory is unknown)");
    return;
  }
  // The socket directory's rules fit: in both, a file someone else put
  // there would be trusted by this process.
  const std::string dir = root + "/plugin";
  std::string why;
  if (!CFileHelper::IsSafeDir(dir.c_str(), &why)) {
    RYL_ERROR_ALWAYS("load plugin failure: %s", ("plugin directory " + dir + ": " + why).c_str());
    return;
  }
  const std::string path = dir + "/" + name;
  if (!is_safe_plugin_file(path, &why)) {
    RYL_ERROR_ALWAYS("load plugin failure: %s", ("plugin file " + path + ": " + why).c_str());
    return;
  }
  // RTLD_NOW: a library with a missing symbol fails here instead of ending
  // the process at the first call that needs it.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (handle == nullptr) {
    const char* error = dlerror();
    RYL_ERROR_ALWAYS("load plugin failure: %s", error != nullptr ? error : path.c_str());
    return;
  }
  // The initialisers may have loaded this very name through a call back
  // here; that record stands and this reference is given back.
  if (m_libraries.count(name) != 0) {
    dlclose(handle);
    return;
  }
  m_libraries.emplace(name, std::make_shared<PluginLibrary>(name, handle));
}

void PluginHelper::unload(const std::string& name) {
  // Released after the lock: when this is the last reference, the
  // library's static destructors run in dlclose, and one that calls back
  // from there must not find the lock held by a thread waiting for the
  // loader.
  std::shared_ptr<PluginLibrary> gone;
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (name.empty()) {
    RYL_ERROR_ALWAYS("unload plugin failure: plugin is empty.");
    return;
  }
  auto it = m_libraries.find(name);
  if (it == m_libraries.end()) {
    RYL_ERROR_ALWAYS("unload plugin failure: plugin is not exist.");
    return;
  }
  gone = std::move(it->second);
  m_libraries.erase(it);
}

void* PluginHelper::get(const std::string& name, const std::string& symbol) {
  std::shared_ptr<PluginLibrary> found = library(name);
  return found ? PluginHelper::symbol(*found, symbol) : nullptr;
}

void PluginHelper::show() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  for (const auto& entry : m_libraries) {
    RYL_DEBUG("plugin: name=%s handle=%x", entry.first.c_str(), LogAddress(entry.second->handle()));
  }
}

std::shared_ptr<PluginLibrary> PluginHelper::library(const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  auto it = m_libraries.find(name);
  if (it == m_libraries.end()) {
    load(name);
    it = m_libraries.find(name);
  }
  if (it == m_libraries.end()) {
    RYL_ERROR_ALWAYS("load plugin failure: %s", name.c_str());
    return nullptr;
  }
  return it->second;
}

// No lock needed: the caller's reference keeps the library mapped.
void* PluginHelper::symbol(const PluginLibrary& library, const std::string& symbol) {
  void* address = dlsym(library.handle(), symbol.c_str());
  if (address == nullptr) {
    RYL_ERROR_ALWAYS("plugin: %s, undefined symbol: %s", library.name().c_str(), symbol.c_str());
  }
  return address;
}

}  // namespace engine
}  // namespace libryl
