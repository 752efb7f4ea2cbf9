#pragma once
// CPU time of every thread of a process so far (ns): the first field of each
// thread's schedstat; 0 without a process.
#include <dirent.h>

#include <cstdint>
#include <fstream>
#include <string>

inline uint64_t cpuNs(int pid) {
  if (pid <= 0) return 0;
  uint64_t total = 0;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(dir + "/" + e->d_name + "/schedstat");
    uint64_t ns = 0;
    if (in >> ns) total += ns;
  }
  closedir(d);
  return total;
}
