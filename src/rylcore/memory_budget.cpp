/*
 * Works out the process's memory budget and keeps its counters. DefaultFrom reads the text of
 * /proc/self/cgroup to find the process's cgroup, walks its directories up to the mount point for
 * the lowest memory limit, and falls back to MemTotal; it then takes the lesser of a quarter of
 * that and kDefaultMostMiB. Default feeds it the live files, and the process-wide instance applies
 * the result once when it is made. configure can replace it later. held sums the atomic counters
 * and the two output-share roots.
 */
#include "rylcore/memory_budget.h"

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

namespace {

// A file that cannot be opened gives an empty string, which limitOf reads as no limit.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  if (!in.is_open()) return std::string();
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A limit file's number; "max" (v2) or nothing readable is no limit.
bool limitOf(const std::string& text, uint64_t* bytes) {
  if (text.empty() || text.compare(0, 3, "max") == 0) return false;
  uint64_t v = 0;
  bool digits = false;
  // Parsing stops at the first non-digit, so "1048576\n" gives 1048576.
  for (char c : text) {
    if (c < '0' || c > '9') break;
    digits = true;
    // Keeps v * 10 + 9 within uint64_t: a number too large to hold counts as no limit rather than
    // wrapping.
    if (v > (UINT64_MAX - 9) / 10) return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (!digits) return false;
  *bytes = v;
  return true;
}

struct Limit {
  uint64_t bytes = 0;
  std::string where;
};

// The lowest limit named by file on the way from dir up to top (top's own
// file included when it has one).
bool lowestOnPath(std::string dir, const std::string& top, const char* file, Limit* out) {
  bool found = false;
  for (;;) {
    uint64_t v = 0;
    if (limitOf(readFile(dir + "/" + file), &v) && (!found || v < out->bytes)) {
      out->bytes = v;
      out->where = dir + "/" + file;
      found = true;
    }
    // With dir "/sys/fs/cgroup/a/b" and top "/sys/fs/cgroup", this reads b, then a, then top
    // itself, and then stops because dir is no longer than top.
    if (dir.size() <= top.size()) break;
    const size_t slash = dir.find_last_of('/');
    if (slash == std::string::npos || slash < top.size()) break;
    dir.erase(slash);
  }
  return found;
}

// The cgroup path of the controller (v1) or of the unified hierarchy (v2,
// controller empty) in /proc/self/cgroup's text.
bool cgroupPath(const std::string& selfCgroup, bool unified, std::string* path) {
  std::istringstream in(selfCgroup);
  std::string line;
  while (std::getline(in, line)) {
    const size_t a = line.find(':');
    const size_t b = a == std::string::npos ? std::string::npos : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    bool match = false;
    if (unified) {
      // The unified line has hierarchy id 0 and an empty controller list, as in "0::/user.slice".
      match = line.compare(0, a, "0") == 0 && controllers.empty();
    } else {
      std::istringstream list(controllers);
      std::string c;
      while (std::getline(list, c, ',')) match = match || c == "memory";
    }
    if (!match) continue;
    *path = line.substr(b + 1);
    while (!path->empty() && path->back() == '/') path->pop_back();
    return true;
  }
  return false;
}

uint64_t memTotal(const std::string& meminfo) {
  std::istringstream in(meminfo);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 9, "MemTotal:") != 0) continue;
    uint64_t kb = 0;
    // /proc/meminfo gives kB, so the value is converted to bytes. When the line is missing the
    // result is 0, which the caller treats as unknown.
    if (std::sscanf(line.c_str() + 9, "%" SCNu64, &kb) == 1) return kb * 1024;
  }
  return 0;
}

std::string mib(uint64_t bytes) {
  char text[32];
  // Whole MiB, rounded down.
  std::snprintf(text, sizeof text, "%" PRIu64 " MiB", bytes / MemoryBudget::kMiB);
  return text;
}

}  // namespace

MemoryBudget::Choice MemoryBudget::DefaultFrom(const std::string& selfCgroup, const std::string& cgroupRoot,
                                               const std::string& meminfo) {
  Limit limit;
  bool limited = false;
  std::string path;
  if (cgroupPath(selfCgroup, true, &path)) {
    limited = lowestOnPath(cgroupRoot + path, cgroupRoot, "memory.max", &limit);
  }
  // v1's memory.limit_in_bytes is read only when v2 found no limit.
  if (!limited && cgroupPath(selfCgroup, false, &path)) {
    const std::string top = cgroupRoot + "/memory";
    limited = lowestOnPath(top + path, top, "memory.limit_in_bytes", &limit);
  }
  const uint64_t total = memTotal(meminfo);
  // v1 writes "no limit" as a number far above the machine's memory.
  if (limited && total != 0 && limit.bytes >= total) limited = false;
  Choice c;
  uint64_t usable = 0;
  std::string what;
  if (limited) {
    usable = limit.bytes;
    what = limit.where;
  } else if (total != 0) {
    usable = total;
    what = "MemTotal in /proc/meminfo";
  }
  const uint64_t most = kDefaultMostMiB * kMiB;
  if (usable == 0) {
    c.bytes = most;
    c.source = "the default of " + mib(most) + " (neither a cgroup limit nor MemTotal could be read)";
    return c;
  }
  // A 1 GiB limit gives 256 MiB, which is below 512 MiB and is kept. An 8 GiB machine gives 2 GiB,
  // which is capped to 512 MiB.
  const uint64_t quarter = usable / 4;
  c.bytes = static_cast<size_t>(quarter < most ? quarter : most);
  c.source =
      "the lesser of " + mib(most) + " and a quarter of the " + mib(usable) + " this process may use (" + what + ")";
  return c;
}

MemoryBudget::Choice MemoryBudget::Default() {
  return DefaultFrom(readFile("/proc/self/cgroup"), "/sys/fs/cgroup", readFile("/proc/meminfo"));
}

MemoryBudget::MemoryBudget()
    : m_pushedRoot(std::make_shared<OutputShare>(SIZE_MAX, true)),
      m_forwardedRoot(std::make_shared<OutputShare>(SIZE_MAX, true)) {
  const Choice c = Default();
  // total is atomic and readable without the lock; only the log text needs m_sourceLock.
  m_total.store(c.bytes);
  utility::LockGuard lock(m_sourceLock);
  m_source = c.source;
}

MemoryBudget& MemoryBudget::process() {
  // Never destroyed: connections give back while the process exits.
  static MemoryBudget* budget = new MemoryBudget();
  return *budget;
}

void MemoryBudget::configure(const Choice& choice) {
  m_total.store(choice.bytes);
  utility::LockGuard lock(m_sourceLock);
  m_source = choice.source;
}

std::string MemoryBudget::source() const {
  utility::LockGuard lock(m_sourceLock);
  return m_source;
}

size_t MemoryBudget::held(Kind kind) const {
  switch (kind) {
    case kOwnReplies:
      return m_own.load(std::memory_order_relaxed);
    case kPushed:
      // Pushed output also counts the topic-queue bytes noted by addQueued.
      return m_pushedRoot->held() + m_queued.load(std::memory_order_relaxed);
    case kFrames:
      return m_frames.load(std::memory_order_relaxed);
    case kForwarded:
      return m_forwardedRoot->held();
  }
  // Reached only for a value outside the four kinds.
  return 0;
}

// past() compares this sum with total(); each kind is read on its own, so the sum is not one
// atomic snapshot.
size_t MemoryBudget::held() const { return held(kOwnReplies) + held(kPushed) + held(kFrames) + held(kForwarded); }
