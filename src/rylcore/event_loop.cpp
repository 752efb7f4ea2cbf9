#include "rylcore/event_loop.h"

#include <stdio.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <exception>

#include "rylcore/pause.h"
#include "utils/utils_log.h"

event_loop::event_loop() {
  m_epfd = epoll_create1(EPOLL_CLOEXEC);
  if (m_epfd < 0) {
    RYL_ERROR("epoll create error");
    return;
  }
  m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m_wakeFd >= 0) {
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.fd = m_wakeFd;
    if (epoll_ctl(m_epfd, EPOLL_CTL_ADD, m_wakeFd, &ev) != 0) {
      ::close(m_wakeFd);
      m_wakeFd = -1;  // stop then waits for the next timeout instead
    }
  }
}

event_loop::~event_loop() {
  RYL_TRACE("~event_loop():%x", LogAddress(this));
  if (in_loop_thread()) {
    // Destroyed from one of its own callbacks: the thread cannot join itself.
    // Nothing in the system does this; refuse loudly rather than terminate.
    RYL_ERROR("event_loop destroyed from its own thread");
    m_stop.store(true);
    if (m_thread.joinable()) m_thread.detach();
  } else if (m_thread.joinable()) {
    event_stop();
  }
  if (m_epfd >= 0) ::close(m_epfd);
  if (m_wakeFd >= 0) ::close(m_wakeFd);
}

int event_loop::event_process() {
  if (m_thread.joinable()) {
    RYL_ERROR("event_loop already running");
    return -1;
  }
  m_threadRuns.store(true);
  try {
    m_thread = std::thread(&event_loop::svc, this);
  } catch (...) {
    m_threadRuns.store(false);
    throw;
  }
  return 0;
}

void event_loop::request_stop() {
  m_stop.store(true);
  if (m_wakeFd >= 0) {
    uint64_t one = 1;
    ssize_t ignored = ::write(m_wakeFd, &one, sizeof one);
    (void)ignored;
  }
}

void event_loop::event_stop() {
  RYL_TRACE("event_stop:%x", LogAddress(this));
  request_stop();
  if (in_loop_thread()) return;  // the loop ends after this batch; it cannot join itself
  if (m_thread.joinable()) m_thread.join();
}

int event_loop::add_io_event(int fd, io_callback cb, int mask, void* arg) {
  RYL_ASSERT_OWN_LOOP_THREAD();
  auto it = m_io.find(fd);
  bool known = it != m_io.end();
  io_event previous = known ? it->second : io_event();
  io_event& entry = m_io[fd];
  if (mask & EPOLLIN) {
    entry.read_callback = cb;
    entry.read_arg = arg;
  }
  if (mask & EPOLLOUT) {
    entry.write_callback = cb;
    entry.write_arg = arg;
  }
  entry.mask |= mask;
  struct epoll_event ev = {};
  ev.events = static_cast<uint32_t>(entry.mask);
  ev.data.fd = fd;
  if (epoll_ctl(m_epfd, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) == -1) {
    fprintf(stderr, "epoll ctl %d error\n", fd);
    if (known) {
      entry = previous;
    } else {
      m_io.erase(fd);
    }
    return -1;
  }
  return 0;
}

int event_loop::add_stream(int fd, io_callback readCb, io_callback writeCb, void* arg) {
  if (add_io_event(fd, readCb, EPOLLIN, arg) != 0) return -1;
  io_event& entry = m_io[fd];
  entry.write_callback = writeCb;
  entry.write_arg = arg;
  return 0;
}

void event_loop::watch_writable(int fd, bool on) {
  struct epoll_event ev = {};
  ev.events = EPOLLIN | (on ? EPOLLOUT : 0u);
  ev.data.fd = fd;
  epoll_ctl(m_epfd, EPOLL_CTL_MOD, fd, &ev);
}

void event_loop::watch_stream(int fd, bool readable, bool writable) {
  struct epoll_event ev = {};
  ev.events = stream_pause::StreamEvents(readable, writable);
  ev.data.fd = fd;
  epoll_ctl(m_epfd, EPOLL_CTL_MOD, fd, &ev);
}

void event_loop::post(std::function<void()> fn) {
  {
    utility::LockGuard lock(m_postLock);
    m_posted.push_back(std::move(fn));
    m_postPending.store(true);
  }
  if (in_loop_thread() || m_wakeFd < 0) return;  // runs after this round / within a wait's time
  uint64_t one = 1;
  ssize_t ignored = ::write(m_wakeFd, &one, sizeof one);
  (void)ignored;
}

void event_loop::run_after(int ms, std::function<void()> fn) {
  RYL_ASSERT_OWN_LOOP_THREAD();
  m_timers.emplace_back(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), std::move(fn));
}

int event_loop::waitMs() const {
  // A post made on this thread after its round's run waits for no event.
  if (m_postPending.load()) return 0;
  if (m_timers.empty()) return kWaitMs;
  auto next = m_timers.front().first;
  for (const auto& t : m_timers) next = t.first < next ? t.first : next;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
  // Rounded up, so that a timer is never found not yet due.
  const long ms = static_cast<long>(left.count()) + 1;
  return ms < 0 ? 0 : (ms > kWaitMs ? kWaitMs : static_cast<int>(ms));
}

void event_loop::run_timers() {
  if (m_timers.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::function<void()>> due;
  for (auto it = m_timers.begin(); it != m_timers.end();) {
    if (it->first <= now) {
      due.push_back(std::move(it->second));
      it = m_timers.erase(it);
    } else {
      ++it;
    }
  }
  // A timer may set another: it goes in the list, not into this run.
  for (auto& fn : due) fn();
}

void event_loop::run_posted() {
  if (!m_postPending.load()) return;  // no lock in the loop's round while nothing is posted
  std::vector<std::function<void()>> run;
  {
    utility::LockGuard lock(m_postLock);
    if (m_posted.empty()) return;
    run.swap(m_posted);
    m_postPending.store(false);
  }
  for (auto& fn : run) fn();
}

void event_loop::del_io_event(int fd) {
  RYL_ASSERT_OWN_LOOP_THREAD();
  auto it = m_io.find(fd);
  if (it == m_io.end()) return;
  m_io.erase(it);
  epoll_ctl(m_epfd, EPOLL_CTL_DEL, fd, nullptr);
}

void event_loop::del_io_event(int fd, int mask) {
  RYL_ASSERT_OWN_LOOP_THREAD();
  auto it = m_io.find(fd);
  if (it == m_io.end()) return;
  io_event& entry = it->second;
  entry.mask &= ~mask;
  if (mask & EPOLLIN) {
    entry.read_callback = nullptr;
    entry.read_arg = nullptr;
  }
  if (mask & EPOLLOUT) {
    entry.write_callback = nullptr;
    entry.write_arg = nullptr;
  }
  if ((entry.mask & (EPOLLIN | EPOLLOUT)) == 0) {
    del_io_event(fd);
    return;
  }
  struct epoll_event ev = {};
  ev.events = static_cast<uint32_t>(entry.mask);
  ev.data.fd = fd;
  epoll_ctl(m_epfd, EPOLL_CTL_MOD, fd, &ev);
}

std::vector<void*> event_loop::read_args_of(io_callback cb) const {
  RYL_ASSERT_OWN_LOOP_THREAD();
  std::vector<void*> args;
  for (const auto& entry : m_io) {
    if (entry.second.read_callback == cb) args.push_back(entry.second.read_arg);
  }
  return args;
}

void event_loop::add_task(task_func fn, void* arg) {
  RYL_ASSERT_OWN_LOOP_THREAD();
  m_tasks.emplace_back(fn, arg);
}

void event_loop::add_periodic(task_func fn, void* arg) {
  RYL_ASSERT_OWN_LOOP_THREAD();
  m_periodic.emplace_back(fn, arg);
}

bool event_loop::has_periodic(task_func fn) const {
  for (const auto& p : m_periodic) {
    if (p.first == fn) return true;
  }
  return false;
}

void event_loop::execute_ready_tasks() {
  // Tasks that these tasks add run in the next round.
  m_running.swap(m_tasks);
  for (auto& task : m_running) {
    if (task.first) task.first(this, task.second);
  }
  m_running.clear();
}

void event_loop::dispatch(int fd, uint32_t events) {
  auto it = m_io.find(fd);
  if (it == m_io.end()) return;
  // A stream that is not read is watched for its peer's end alone: that
  // goes to the read callback like input.
  if (events & (EPOLLIN | EPOLLRDHUP)) {
    if (it->second.read_callback) it->second.read_callback(this, fd, it->second.read_arg);
    it = m_io.find(fd);  // the callback may have removed it
    if (it == m_io.end()) return;
  }
  if (events & EPOLLOUT) {
    if (it->second.write_callback) it->second.write_callback(this, fd, it->second.write_arg);
    it = m_io.find(fd);
    if (it == m_io.end()) return;
  }
  if (events & (EPOLLERR | EPOLLHUP)) {
    if (it->second.read_callback) {
      it->second.read_callback(this, fd, it->second.read_arg);
    } else if (it->second.write_callback) {
      it->second.write_callback(this, fd, it->second.write_arg);
    } else {
      fprintf(stderr, "fd %d get error,delete from epoll\n", fd);
      del_io_event(fd);
    }
  }
}

namespace {
thread_local event_loop* t_currentLoop = nullptr;
}  // namespace

event_loop* event_loop::current() { return t_currentLoop; }

void event_loop::svc() {
  t_currentLoop = this;
  m_loopThread.store(std::this_thread::get_id());
  RYL_INFO("event_loop start");
  while (!m_stop.load()) {
    try {
      if (m_epfd < 0) {
        // Without an epoll instance there is nothing to wait on; do not spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        execute_ready_tasks();
        run_posted();
        continue;
      }
      int n = epoll_wait(m_epfd, m_events, kMaxEvents, waitMs());
      if (!m_periodic.empty()) {
        auto now = std::chrono::steady_clock::now();
        if (now - m_lastPeriodic >= std::chrono::seconds(1)) {
          m_lastPeriodic = now;
          for (size_t i = 0; i < m_periodic.size(); ++i) m_periodic[i].first(this, m_periodic[i].second);
        }
      }
      for (int i = 0; i < n; ++i) {
        int fd = m_events[i].data.fd;
        if (fd == m_wakeFd) {
          uint64_t count;
          ssize_t ignored = ::read(m_wakeFd, &count, sizeof count);
          (void)ignored;
          continue;
        }
        dispatch(fd, m_events[i].events);
      }
      execute_ready_tasks();
      // Timers may post (a resume): those run in this round too.
      run_timers();
      run_posted();
    } catch (const std::exception& e) {
      RYL_ERROR("event_loop callback threw: %s", e.what());
    } catch (...) {
      RYL_ERROR("event_loop callback threw");
    }
  }
  RYL_INFO("event_loop stop");
  m_threadRuns.store(false);
}
