// The JSON parser on arbitrary text, and the printer on whatever it accepts.
// The client parses discovery replies that come off the network, so no input
// may crash it or run it out of stack. What parses must print as valid UTF-8
// (whatever bytes its strings held) that parses back to a value printing
// identically. The one exception is a double
// whose printed form (an exponent, inf, nan or -0) lies outside the number
// grammar the parser reads: such a text still goes through the parser, but
// without the comparison.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz_util.h"
#include "utf8_check.h"
#include "utils/Json.h"

using libryl::json::Json;

namespace {

bool structural(char c) { return c == '[' || c == ']' || c == '{' || c == '}' || c == ',' || c == ':' || c == '"'; }

bool plainNumber(const std::string& token) {
  if (token == "-0") return false;
  for (char c : token) {
    if (!(c == '-' || c == '.' || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Walks printed text, skipping strings (their quotes and backslashes are
// escaped), and checks every bare word that is not a literal.
bool numbersReadBack(const std::string& printed) {
  size_t i = 0;
  while (i < printed.size()) {
    char c = printed[i];
    if (c == '"') {
      for (++i; i < printed.size() && printed[i] != '"'; ++i) {
        if (printed[i] == '\\') ++i;
      }
      ++i;
    } else if (structural(c)) {
      ++i;
    } else {
      size_t start = i;
      while (i < printed.size() && !structural(printed[i])) ++i;
      std::string token = printed.substr(start, i - start);
      if (token != "null" && token != "true" && token != "false" && !plainNumber(token)) return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Json value;
  try {
    value.parse(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const std::logic_error&) {
    return 0;
  }
  std::string printed = value.toString();
  FUZZ_CHECK(utf8check::valid(printed));
  bool comparable = numbersReadBack(printed);
  Json again;
  try {
    again.parse(printed);
  } catch (const std::logic_error&) {
    FUZZ_CHECK(!comparable);
    return 0;
  }
  if (comparable) FUZZ_CHECK(again.toString() == printed);
  return 0;
}
