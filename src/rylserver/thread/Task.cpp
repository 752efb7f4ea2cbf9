/*
 * Holds a task's opaque data pointer under a mutex so get_data and set_data may run on different
 * threads; cancel simply calls destroy.
 */
#include "ryl/thread/Task.h"

namespace libryl {
namespace thread {

Task::Task() : m_data(nullptr) {}
Task::Task(void* data) : m_data(data) {}
Task::~Task() = default;

void Task::cancel() { destroy(); }

void* Task::get_data() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_data;
}

void Task::set_data(void* data) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_data = data;
}

}  // namespace thread
}  // namespace libryl
