#pragma once
// Owned by the thread of one run (Workflow::run makes one per call); no call
// is safe from another thread. The data the plugins of that run share.
#include <map>
#include <string>

#include "ryl/engine/Object.h"
#include "ryl/ryl_export.h"

namespace libryl {
namespace engine {

// A run puts its input under "input" in strings() and reads its output from
// "output" there. Fully inline: a plugin uses it without linking the engine.
class RYL_EXPORT Context {
 public:
  Context() = default;
  // Owns the objects: a copy would delete them twice.
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context() { clear_objects(); }

  std::map<std::string, bool>& bools() { return m_bools; }
  std::map<std::string, char>& chars() { return m_chars; }
  std::map<std::string, short>& shorts() { return m_shorts; }
  std::map<std::string, int>& ints() { return m_ints; }
  std::map<std::string, long>& longs() { return m_longs; }
  std::map<std::string, double>& doubles() { return m_doubles; }
  std::map<std::string, std::string>& strings() { return m_strings; }
  // Every pointer in this map is owned by the context and deleted with it.
  // Replacing one through the map leaks the old object: use set_object.
  std::map<std::string, Object*>& objects() { return m_objects; }

  const std::map<std::string, bool>& bools() const { return m_bools; }
  const std::map<std::string, char>& chars() const { return m_chars; }
  const std::map<std::string, short>& shorts() const { return m_shorts; }
  const std::map<std::string, int>& ints() const { return m_ints; }
  const std::map<std::string, long>& longs() const { return m_longs; }
  const std::map<std::string, double>& doubles() const { return m_doubles; }
  const std::map<std::string, std::string>& strings() const { return m_strings; }
  const std::map<std::string, Object*>& objects() const { return m_objects; }

  // Takes object over; the one it replaces is deleted (unless it is the same).
  void set_object(const std::string& key, Object* object) {
    Object*& slot = m_objects[key];
    Object* old = slot;
    slot = object;
    if (old != object) delete old;
  }

 private:
  // The map is emptied before any object is deleted, so a destructor that
  // looks at the context finds none of them half-gone (and one it adds
  // there is deleted in the next round).
  void clear_objects() {
    while (!m_objects.empty()) {
      std::map<std::string, Object*> owned;
      owned.swap(m_objects);
      for (auto& entry : owned) delete entry.second;
    }
  }

  std::map<std::string, bool> m_bools;
  std::map<std::string, char> m_chars;
  std::map<std::string, short> m_shorts;
  std::map<std::string, int> m_ints;
  std::map<std::string, long> m_longs;
  std::map<std::string, double> m_doubles;
  std::map<std::string, std::string> m_strings;
  std::map<std::string, Object*> m_objects;
};

}  // namespace engine
}  // namespace libryl
