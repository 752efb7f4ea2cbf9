#pragma once
// Turns JSON text into a Json value, as the client does with the discovery
// replies the server prints with Json::toString. It reads a subset of JSON:
// numbers without exponents, integers cut to 32 bits, strings with the usual
// escapes; so a double that toString prints with an exponent, or as inf or
// nan, does not read back. Nesting is bounded so that text from the network
// cannot exhaust the stack. Every error is a std::logic_error with a fixed
// text. A parser belongs to one thread; separate parsers may run in parallel.
#include <cstddef>
#include <string>

#include "utils/Json.h"

namespace libryl {
namespace json {

class Parser {
 public:
  // Deepest nesting of arrays and objects that parse accepts.
  static constexpr int max_depth = 64;

  Parser();
  ~Parser();

  void load(const std::string& text);
  // Reads one value from the current position and leaves the position just
  // after it; what follows is not examined, so a second call goes on from there.
  Json parse();

 private:
  void skip_white_spaces();
  char get_next_token();
  Json parse_null();
  Json parse_bool();
  Json parse_number();
  std::string parse_string();
  void parse_escape(std::string& out);
  unsigned parse_hex4();

  std::string m_str;
  size_t m_idx;
  int m_depth;
};

}  // namespace json
}  // namespace libryl
