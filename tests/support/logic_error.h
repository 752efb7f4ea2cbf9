#pragma once
// The text of the std::logic_error a call throws (the parsers' errors), or
// "<no error>" when it throws none.
#include <functional>
#include <stdexcept>
#include <string>

inline std::string logicErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::logic_error& e) {
    return e.what();
  }
  return "<no error>";
}
