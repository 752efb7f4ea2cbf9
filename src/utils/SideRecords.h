#pragma once
// What an exported class keeps beside its objects instead of in them. A
// program built against the class's header allocates the objects itself, so
// the class's size and members are fixed for as long as the library keeps
// its soname; state added later lives here, one record per live object, set
// by the object's constructor and erased by its destructor. Every call is
// safe from any thread; the lock is held only while one record is copied or
// changed.
#include <map>
#include <utility>

#include "utils/thread_annotations.h"

namespace utility {

template <typename Owner, typename Record>
class SideRecords {
 public:
  void set(const Owner* owner, Record record) {
    LockGuard lock(m_mutex);
    m_records[owner] = std::move(record);
  }
  void erase(const Owner* owner) {
    LockGuard lock(m_mutex);
    m_records.erase(owner);
  }
  // A copy; a default record for an owner that has none.
  Record get(const Owner* owner) {
    LockGuard lock(m_mutex);
    auto it = m_records.find(owner);
    return it != m_records.end() ? it->second : Record{};
  }
  // change(Record&) runs under the lock: it touches the record only.
  template <typename Change>
  void change(const Owner* owner, Change change) {
    LockGuard lock(m_mutex);
    change(m_records[owner]);
  }

 private:
  Mutex m_mutex;
  std::map<const Owner*, Record> m_records RYL_GUARDED_BY(m_mutex);
};

}  // namespace utility
