// The XML reader on arbitrary text, and the printer on whatever it accepts.
// Workflow files come from disk and may be cut short or hand-edited, so no
// input may crash the reader, loop it forever or run it out of stack. What
// parses must print as text that parses back and prints identically; the one
// exception is an unnamed root, which prints as nothing at all.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz_util.h"
#include "utils/Xml.h"

using libryl::xml::Document;
using libryl::xml::Element;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Document document;
  document.load_string(std::string(reinterpret_cast<const char*>(data), size));
  Element root;
  try {
    root = document.parse();
  } catch (const std::logic_error&) {
    return 0;
  }
  if (root.name().empty()) {
    FUZZ_CHECK(root.toString().empty());
    return 0;
  }
  const std::string printed = root.toString();
  Document again;
  again.load_string(printed);
  Element reparsed;
  try {
    reparsed = again.parse();
  } catch (const std::logic_error&) {
    FUZZ_CHECK(!"printed document does not parse");
  }
  FUZZ_CHECK(reparsed.toString() == printed);
  return 0;
}
