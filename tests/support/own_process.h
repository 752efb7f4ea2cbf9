#pragma once
// This test process as the kernel sees it: its thread count and the CPU time
// all its threads have used (and, from eventually.h, a poll for a condition
// with a deadline).
#include <dirent.h>
#include <sys/resource.h>

#include "eventually.h"

inline int ownThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (struct dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

inline double ownCpuSeconds() {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
