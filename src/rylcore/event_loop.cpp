#include "rylcore/event_loop.h"

#include <stdio.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <new>

#include "rylcore/pause.h"
#include "utils/utils_log.h"

event_loop::event_loop() {
  m_epfd = epoll_create1(EPOLL_CLOEXEC);
  if (m_epfd < 0) {
    RYL_ERROR("epoll create error");
    return;
  }
  stockIo();
  m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m_wakeFd >= 0) {
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;  // no entry: the loop's own wake-up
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
  {
    // Their owners outlive the loop: they must see them waiting nowhere.
    utility::LockGuard lock(m_postLock);
    unlinkAll(m_postedNodes);
    unlinkAll(m_runningNodes);
    unlinkAll(m_timerNodes);
    unlinkAll(m_dueNodes);
    m_timerNodeCount = 0;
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
  if (!known) {
    if (m_spareIo.empty()) stockIo();
    if (m_spareIo.empty()) {
      RYL_ERROR("no memory to watch descriptor %d", fd);
      return -1;
    }
    IoTable::node_type node = std::move(m_spareIo.back());
    m_spareIo.pop_back();
    node.key() = fd;
    node.mapped() = io_event();
    node.mapped().fd = fd;
    try {
      it = m_io.insert(std::move(node)).position;
    } catch (const std::bad_alloc&) {
      // Only were the table to grow, which the stock made room for; the
      // entry stays with node then, and goes back (within the list's room).
      m_spareIo.push_back(std::move(node));
      RYL_ERROR("no memory to watch descriptor %d", fd);
      return -1;
    }
  }
  io_event& entry = it->second;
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
  ev.data.ptr = &entry;
  if (epoll_ctl(m_epfd, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) == -1) {
    fprintf(stderr, "epoll ctl %d error\n", fd);
    if (known) {
      entry = previous;
    } else {
      recycle(it);  // where it came from: within the room
    }
    return -1;
  }
  if (fd > m_maxFd) m_maxFd = fd;
  if (m_spareIo.empty()) stockIo();
  return 0;
}

void event_loop::stockIo() noexcept {
  try {
    if (m_spareIo.empty()) {
      if (m_spareIo.capacity() == 0) m_spareIo.reserve(1);
      // Made in the table under a key no descriptor has, and taken out.
      m_spareIo.push_back(m_io.extract(m_io.emplace(-1, io_event()).first));
    }
    m_io.reserve(m_io.size() + m_spareIo.size());
  } catch (...) {
    // The next watch tries again; this one is not affected.
  }
}

bool event_loop::reserve_watches(size_t n) {
  RYL_ASSERT_OWN_LOOP_THREAD();
  const size_t want = n > m_io.size() ? n - m_io.size() : 0;
  if (m_spareIo.size() >= want) return true;
  try {
    if (m_spareIo.capacity() < want) m_spareIo.reserve(want);
    while (m_spareIo.size() < want) m_spareIo.push_back(m_io.extract(m_io.emplace(-1, io_event()).first));
    m_io.reserve(m_io.size() + m_spareIo.size());
  } catch (...) {
    return false;
  }
  return true;
}

int event_loop::add_stream(int fd, io_callback readCb, io_callback writeCb, void* arg, io_callback failedCb,
                           const io_event** watched) {
  if (add_io_event(fd, readCb, EPOLLIN, arg) != 0) return -1;
  io_event& entry = m_io.find(fd)->second;
  entry.write_callback = writeCb;
  entry.write_arg = arg;
  entry.failed_callback = failedCb;
  if (watched) *watched = &entry;
  return 0;
}

void event_loop::watch_stream(int fd, const io_event* entry, bool readable, bool writable) {
  struct epoll_event ev = {};
  ev.events = stream_pause::StreamEvents(readable, writable);
  ev.data.ptr = const_cast<io_event*>(entry);
  epoll_ctl(m_epfd, EPOLL_CTL_MOD, fd, &ev);
}

void event_loop::NodeList::push_back(loop_node* n) {
  n->m_prev = tail;
  n->m_next = nullptr;
  if (tail) {
    tail->m_next = n;
  } else {
    head = n;
  }
  tail = n;
}

void event_loop::NodeList::remove(loop_node* n) {
  if (n->m_prev) {
    n->m_prev->m_next = n->m_next;
  } else {
    head = n->m_next;
  }
  if (n->m_next) {
    n->m_next->m_prev = n->m_prev;
  } else {
    tail = n->m_prev;
  }
  n->m_prev = n->m_next = nullptr;
}

loop_node* event_loop::NodeList::pop_front() {
  loop_node* n = head;
  if (n) remove(n);
  return n;
}

event_loop::NodeList& event_loop::listOf(loop_node::Where where) {
  switch (where) {
    case loop_node::kPosted:
      return m_postedNodes;
    case loop_node::kPostsRunning:
      return m_runningNodes;
    case loop_node::kTimer:
      return m_timerNodes;
    case loop_node::kTimersDue:
    default:
      return m_dueNodes;
  }
}

void event_loop::unlinkAll(NodeList& list) {
  while (loop_node* n = list.pop_front()) {
    n->m_where = loop_node::kNowhere;
    n->m_loop.store(nullptr);
  }
}

bool event_loop::takeFirst(NodeList& list, task_func& run, task_func& failed, void*& arg) {
  loop_node* n = list.pop_front();
  if (n == nullptr) return false;
  run = n->m_run;
  failed = n->m_failed;
  arg = n->m_arg;
  n->m_where = loop_node::kNowhere;
  n->m_loop.store(nullptr);
  return true;
}

namespace {
// A log line asks for no memory once the log has written its first; should
// it throw all the same, nothing may leave a guard.
void reportThrow(const char* what) noexcept {
  try {
    if (what) {
      RYL_ERROR("event_loop callback threw: %s", what);
    } else {
      RYL_ERROR("event_loop callback threw");
    }
  } catch (...) {
  }
}
}  // namespace

template <class Fn>
bool event_loop::guarded(Fn&& fn) noexcept {
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    reportThrow(e.what());
  } catch (...) {
    reportThrow(nullptr);
  }
  return false;
}

void event_loop::runNode(task_func run, task_func failed, void* arg) {
  if (run == nullptr) return;
  if (guarded([&] { run(this, arg); }) || failed == nullptr) return;
  guarded([&] { failed(this, arg); });
}

void event_loop::ioFailed(io_event* entry) {
  if (entry->fd < 0 || entry->failed_callback == nullptr) return;
  const io_callback failed = entry->failed_callback;
  void* arg = entry->read_callback ? entry->read_arg : entry->write_arg;
  const int fd = entry->fd;
  guarded([&] { failed(this, fd, arg); });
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

bool event_loop::post(loop_node* node) {
  {
    utility::LockGuard lock(m_postLock);
    if (node->m_loop.load() != nullptr) return false;
    node->m_loop.store(this);
    node->m_where = loop_node::kPosted;
    m_postedNodes.push_back(node);
    m_postPending.store(true);
  }
  if (in_loop_thread() || m_wakeFd < 0) return true;
  uint64_t one = 1;
  ssize_t ignored = ::write(m_wakeFd, &one, sizeof one);
  (void)ignored;
  return true;
}

void event_loop::run_after(int ms, std::function<void()> fn) {
  RYL_ASSERT_OWN_LOOP_THREAD();
  m_timers.push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), m_timerSeq, std::move(fn)});
  ++m_timerSeq;
}

bool event_loop::run_after(int ms, loop_node* node) {
  RYL_ASSERT_OWN_LOOP_THREAD();
  const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  utility::LockGuard lock(m_postLock);
  if (node->m_loop.load() == this && (node->m_where == loop_node::kTimer || node->m_where == loop_node::kTimersDue)) {
    listOf(node->m_where).remove(node);
  } else if (node->m_loop.load() != nullptr) {
    return false;
  } else {
    ++m_timerNodeCount;
  }
  node->m_loop.store(this);
  node->m_where = loop_node::kTimer;
  node->m_due = due;
  m_timerNodes.push_back(node);
  return true;
}

bool event_loop::cancel(loop_node* node) {
  utility::LockGuard lock(m_postLock);
  if (node->m_loop.load() != this) return false;
  if (node->m_where == loop_node::kTimer || node->m_where == loop_node::kTimersDue) {
    RYL_ASSERT_OWN_LOOP_THREAD();
    --m_timerNodeCount;
  }
  listOf(node->m_where).remove(node);
  node->m_where = loop_node::kNowhere;
  node->m_loop.store(nullptr);
  return true;
}

int event_loop::waitMs() {
  // A post made on this thread after its round's run waits for no event.
  if (m_postPending.load()) return 0;
  bool any = !m_timers.empty();
  auto next = any ? m_timers.front().due : std::chrono::steady_clock::time_point();
  for (const auto& t : m_timers) next = t.due < next ? t.due : next;
  if (m_timerNodeCount > 0) {
    utility::LockGuard lock(m_postLock);
    for (const loop_node* n = m_timerNodes.head; n; n = n->m_next) {
      if (!any || n->m_due < next) next = n->m_due;
      any = true;
    }
    if (m_dueNodes.head) return 0;
  }
  if (!any) return kWaitMs;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
  // Rounded up, so that a timer is never found not yet due.
  const long ms = static_cast<long>(left.count()) + 1;
  return ms < 0 ? 0 : (ms > kWaitMs ? kWaitMs : static_cast<int>(ms));
}

void event_loop::run_timers() {
  if (m_timers.empty() && m_timerNodeCount == 0) return;
  const auto now = round_now();
  // A timer may set another: it goes in the list, not into this run.
  const uint64_t setBefore = m_timerSeq;
  for (size_t i = 0; i < m_timers.size();) {
    if (m_timers[i].seq >= setBefore || m_timers[i].due > now) {
      ++i;
      continue;
    }
    // Taken out before it runs (moving and erasing ask for no memory).
    std::function<void()> fn = std::move(m_timers[i].fn);
    m_timers.erase(m_timers.begin() + static_cast<long>(i));
    guarded(fn);
  }
  if (m_timerNodeCount == 0) return;  // no lock in the loop's round without node timers
  {
    utility::LockGuard lock(m_postLock);
    for (loop_node* n = m_timerNodes.head; n;) {
      loop_node* next = n->m_next;
      if (n->m_due <= now) {
        m_timerNodes.remove(n);
        n->m_where = loop_node::kTimersDue;
        m_dueNodes.push_back(n);
      }
      n = next;
    }
  }
  // One at a time, so that a callback may cancel or set any node, due or not.
  for (;;) {
    task_func run, failed;
    void* arg;
    {
      utility::LockGuard lock(m_postLock);
      if (!takeFirst(m_dueNodes, run, failed, arg)) break;
      --m_timerNodeCount;
    }
    runNode(run, failed, arg);
  }
}

void event_loop::run_posted() {
  if (!m_postPending.load()) return;  // no lock in the loop's round while nothing is posted
  {
    utility::LockGuard lock(m_postLock);
    m_postPending.store(false);
    // m_postRun is empty: its storage goes to the next posts.
    m_postRun.swap(m_posted);
    // Nodes posted while these run wait for the next round.
    m_runningNodes = m_postedNodes;
    m_postedNodes = NodeList();
    for (loop_node* n = m_runningNodes.head; n; n = n->m_next) n->m_where = loop_node::kPostsRunning;
  }
  // Each runs whatever the others do (one that throws is reported).
  for (auto& fn : m_postRun) guarded(fn);
  m_postRun.clear();
  for (;;) {
    task_func run, failed;
    void* arg;
    {
      utility::LockGuard lock(m_postLock);
      if (!takeFirst(m_runningNodes, run, failed, arg)) break;
    }
    runNode(run, failed, arg);
  }
}

void event_loop::del_io_event(int fd) {
  RYL_ASSERT_OWN_LOOP_THREAD();
  auto it = m_io.find(fd);
  if (it == m_io.end()) return;
  epoll_ctl(m_epfd, EPOLL_CTL_DEL, fd, nullptr);
  if (m_dispatching) {
    retire(it);
  } else {
    recycle(it);
  }
}

void event_loop::recycle(IoTable::iterator it) noexcept {
  IoTable::node_type gone = m_io.extract(it);
  gone.mapped().fd = -1;
  // Kept for the next watch while the list has room (asks for nothing).
  if (m_spareIo.size() < m_spareIo.capacity()) m_spareIo.push_back(std::move(gone));
}

void event_loop::retire(IoTable::iterator it) noexcept {
  IoTable::node_type gone = m_io.extract(it);
  gone.mapped().fd = -1;
  gone.key() = -2 - m_retired;
  // Back into the table it just left: it grows by nothing, so the insert
  // neither rehashes nor asks for memory.
  try {
    m_io.insert(std::move(gone));
    ++m_retired;
  } catch (...) {
    if (gone && m_spareIo.size() < m_spareIo.capacity()) m_spareIo.push_back(std::move(gone));
  }
}

void event_loop::endBatch() noexcept {
  m_dispatching = false;
  for (int i = 0; i < m_retired; ++i) {
    auto it = m_io.find(-2 - i);
    if (it != m_io.end()) recycle(it);
  }
  m_retired = 0;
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
  ev.data.ptr = &entry;
  epoll_ctl(m_epfd, EPOLL_CTL_MOD, fd, &ev);
}

std::vector<void*> event_loop::read_args_of(io_callback cb) const {
  RYL_ASSERT_OWN_LOOP_THREAD();
  std::vector<void*> args;
  for (const auto& entry : m_io) {
    if (entry.second.fd >= 0 && entry.second.read_callback == cb) args.push_back(entry.second.read_arg);
  }
  return args;
}

bool event_loop::add_task(task_func fn, void* arg) {
  RYL_ASSERT_OWN_LOOP_THREAD();
  try {
    m_tasks.emplace_back(fn, arg);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool event_loop::add_periodic(task_func fn, void* arg) {
  RYL_ASSERT_OWN_LOOP_THREAD();
  try {
    m_periodic.emplace_back(fn, arg);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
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
    if (task.first) guarded([&] { task.first(this, task.second); });
  }
  m_running.clear();
}

void event_loop::dispatch(io_event* entry, uint32_t events) {
  // Removed earlier in this batch: the entry waits, retired, until it ends.
  const int fd = entry->fd;
  if (fd < 0) return;
  // Room first, then input: what waited goes out before the replies of this
  // read are made, so that those find the socket's room and leave at once
  // instead of being copied to wait behind. A peer's end is seen first.
  if ((events & EPOLLOUT) && !(events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) && entry->write_callback) {
    entry->write_callback(this, fd, entry->write_arg);
    if (entry->fd != fd) return;
    events &= ~static_cast<uint32_t>(EPOLLOUT);
  }
  // A stream that is not read is watched for its peer's end alone: that
  // goes to the read callback like input.
  if (events & (EPOLLIN | EPOLLRDHUP)) {
    if (entry->read_callback) entry->read_callback(this, fd, entry->read_arg);
    if (entry->fd != fd) return;  // the callback removed it
  }
  if (events & EPOLLOUT) {
    if (entry->write_callback) entry->write_callback(this, fd, entry->write_arg);
    if (entry->fd != fd) return;
  }
  if (events & (EPOLLERR | EPOLLHUP)) {
    if (entry->read_callback) {
      entry->read_callback(this, fd, entry->read_arg);
    } else if (entry->write_callback) {
      entry->write_callback(this, fd, entry->write_arg);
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
        m_roundNow = std::chrono::steady_clock::now();
        execute_ready_tasks();
        run_posted();
        continue;
      }
      int n = epoll_wait(m_epfd, m_events, kMaxEvents, waitMs());
      // From here until the batch is dispatched its events point at their
      // entries: one removed meanwhile (also by a periodic callback) waits.
      m_dispatching = true;
      // One clock read a round: the timers, the periodic callbacks and the
      // connections' frame clocks take this one.
      m_roundNow = std::chrono::steady_clock::now();
      if (!m_periodic.empty()) {
        const auto now = m_roundNow;
        if (now - m_lastPeriodic >= std::chrono::seconds(1)) {
          m_lastPeriodic = now;
          for (size_t i = 0; i < m_periodic.size(); ++i) {
            guarded([&] { m_periodic[i].first(this, m_periodic[i].second); });
          }
        }
      }
      for (int i = 0; i < n; ++i) {
        auto* entry = static_cast<io_event*>(m_events[i].data.ptr);
        if (entry == nullptr) {
          uint64_t count;
          ssize_t ignored = ::read(m_wakeFd, &count, sizeof count);
          (void)ignored;
          continue;
        }
        // One that throws leaves the others of the round to run; its own
        // stream is told, so that it does not stay half handled.
        const uint32_t events = m_events[i].events;
        if (!guarded([&] { dispatch(entry, events); })) ioFailed(entry);
      }
      endBatch();
      execute_ready_tasks();
      // Timers may post (a resume): those run in this round too.
      run_timers();
      run_posted();
    } catch (const std::exception& e) {
      // Every callback is guarded on its own; this is the loop's own round.
      endBatch();
      RYL_ERROR("event_loop callback threw: %s", e.what());
    } catch (...) {
      endBatch();
      RYL_ERROR("event_loop callback threw");
    }
  }
  RYL_INFO("event_loop stop");
  m_threadRuns.store(false);
}
