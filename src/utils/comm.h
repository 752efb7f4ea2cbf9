#pragma once
// Stateless process and text helpers. All static; safe from any thread.
#include <string>

class CComm {
 public:
  // Local time as "YYYY-MM-DD hh:mm:ss.mmm", the time text of every log line.
  static std::string GetCurrentTimeMs();
};
