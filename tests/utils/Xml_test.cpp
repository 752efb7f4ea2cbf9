/*
 * Tests libryl::xml. Document takes text from a string or a file, and parse() turns it into an
 * Element tree, throwing std::logic_error with a fixed message on malformed input. An Element
 * holds a name, text, attributes and children. toString prints attributes sorted by name with
 * empty values left out, and prints an unnamed element as nothing. Lookups by an out-of-range
 * index or an absent name return the shared Element::null(). The tables pin the exact printed
 * output and error messages, including the top-level handling of a '<' that starts no element and
 * the failure of every cut document.
 */
#include "utils/Xml.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "logic_error.h"

namespace {

using libryl::xml::Document;
using libryl::xml::Element;

// Loads the text into a fresh Document and returns parse()'s root by value, so each call is
// independent of earlier ones.
Element parseText(const std::string& text) {
  Document document;
  document.load_string(text);
  return document.parse();
}

// The error parsing text throws, or "<no error>".
std::string errorOf(const std::string& text) {
  return logicErrorOf([&] { parseText(text); });
}

// nested(2) yields <n><n></n></n>: depth opening tags, then as many closing tags.
std::string nested(int depth) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += "<n>";
  for (int i = 0; i < depth; ++i) out += "</n>";
  return out;
}

// Each case pairs an input with its printed root. A later duplicate attribute wins, and an empty
// value removes it from the print. '<', '&', '>' and quotes pass through unescaped. Text beside a
// child is not printed. Declarations, comments and leading blanks are skipped, only the first
// top-level element is read, and a NUL inside element text is kept.
TEST(XmlParseTest, AcceptedTextsPrintBack) {
  struct Case {
    std::string text;
    std::string printed;
  } cases[] = {
      {"<a x=\"1\" y=\"2\">hi</a>", "<a x=\"1\" y=\"2\">hi</a>"},
      {"<a y=\"2\"  x = \"1\" x=\"3\">t</a>", "<a x=\"3\" y=\"2\">t</a>"},
      {"<a x=\"1\" x=\"\">t</a>", "<a x=\"1\">t</a>"},
      {"<a x=\"\">t</a>", "<a>t</a>"},
      {"<a v=\"<&>\"/>", "<a v=\"<&>\"></a>"},
      {"<a>x > \"y\" & z</a>", "<a>x > \"y\" & z</a>"},
      {"<a><b/><c>t</c></a>", "<a><b></b><c>t</c></a>"},
      {"<a>hi<b/></a>", "<a><b></b></a>"},
      {"<a><!-- c --><b/><!-- d --></a>", "<a><b></b></a>"},
      {"<a><!-- one --><!-- two --></a>", "<a></a>"},
      {"<?xml version=\"1.0\"?>\r\n<!-- head -->\n<r/>", "<r></r>"},
      {"<?xml?><r/>", "<r></r>"},
      {"<a:b-c_1 d:e=\"f\"/>", "<a:b-c_1 d:e=\"f\"></a:b-c_1>"},
      {"<_a/>", "<_a></_a>"},
      {" \t<a/> trailing <b> never read", "<a></a>"},
      {std::string("<a>x\0y</a>", 10), std::string("<a>x\0y</a>", 10)},
      // No element starts: the unnamed element, without an error.
      {"hello", ""},
      {"<?xml?> text", ""},
      {"<?xml?><!-- c --></r>", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Element root;
    // The root is default-constructed and then assigned so that ASSERT_NO_THROW can wrap the
    // parse.
    ASSERT_NO_THROW(root = parseText(c.text));
    EXPECT_EQ(root.toString(), c.printed);
  }
}

TEST(XmlParseTest, ContentShapes) {
  Element blanks = parseText("<a> hi </a>");
  // Leading blanks of text are dropped but trailing ones are kept: " hi " becomes "hi ".
  EXPECT_EQ(blanks.text(), "hi ");
  EXPECT_EQ(blanks.size(), 0);

  Element two = parseText("<a><b/><c>t</c></a>");
  ASSERT_EQ(two.size(), 2);
  EXPECT_EQ(two[0].name(), "b");
  EXPECT_EQ(two[0].size(), 0);
  // A lookup by name returns the child named c, whatever its position.
  EXPECT_EQ(two["c"].text(), "t");

  // The start tag right before its end tag yields one unnamed child; the
  // empty-element form yields none.
  Element closed = parseText("<a></a>");
  ASSERT_EQ(closed.size(), 1);
  EXPECT_EQ(closed[0].name(), "");
  EXPECT_EQ(parseText("<a/>").size(), 0);

  Element mixed = parseText("<a>hi<b k=\"v\"/></a>");
  EXPECT_EQ(mixed.text(), "hi");
  ASSERT_EQ(mixed.size(), 1);
  // attr reads through a non-constant element only, so look-ups are copied.
  Element b = mixed["b"];
  EXPECT_EQ(b.attr("k"), "v");

  Element attrs = parseText("<a k=\"v\" e=\"\"/>");
  EXPECT_EQ(attrs.attr("k"), "v");
  EXPECT_EQ(attrs.toString(), "<a k=\"v\"></a>");
}

// Each malformed input maps to its exact message, compared verbatim, including the two messages
// with x and tail joined to their end. A NUL before any element reads as an empty document. 65
// nested elements pass the depth limit, while 64 stay within it.
TEST(XmlParseTest, ErrorTexts) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "xml document is empty"},
      {" \t\r\n ", "xml document is empty"},
      {std::string("\0<a/>", 5), "xml document is empty"},
      {"<?xml version=\"1.0\"", "xml declaration is error"},
      {"<?xml?", "xml declaration is error"},
      {"<!-- never closed", "xml comment is error"},
      {"<?xml?><!-- c -", "xml comment is error"},
      {"<a><!-- never closed </a>", "xml comment is error"},
      {"<a/ >", "xml empty element is error"},
      {"<a x=\"1\"/", "xml empty element is error"},
      {"<a x='1'/>", "xml element attr value should be in double quotes"},
      {"<a x=", "xml element attr value should be in double quotes"},
      {"<a x/>", "xml element attr is errorx"},
      {"<a x", "xml element attr is errorx"},
      {"<a 1=\"2\"/>", "xml element attr is error"},
      {"<a>hi<b/>tail</a>", "xml element attr is errortail"},
      {"<a><b></c></a>", "xml element b end tag not found"},
      {"<a><b></b></ab>", "xml element a end tag not found"},
      {"<a></a >", "xml element a end tag not found"},
      {"<a><b></b>", "xml element a end tag not found"},
      {"<a>", "xml element a end tag not found"},
      {"<a>text", "xml element a end tag not found"},
      {"<a x=\"unterminated", "xml element a end tag not found"},
      {std::string("<a \0/>", 6), "xml element a end tag not found"},
      {"<a><</a>", "xml parse error"},
      {"<a>< b/></a>", "xml parse error"},
      {"<a><1/></a>", "xml parse error"},
      {"<a><!x></a>", "xml parse error"},
      {"<a><!-x--></a>", "xml parse error"},
      {"<a><?php?></a>", "xml parse error"},
      {"<a><", "xml parse error"},
      {nested(65), "xml nesting too deep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(errorOf(c.text), c.error);
  }
}

// What the reader makes of a '<' at the top of a document that does not
// start an element. Nothing there can make it loop (it returns once), so it
// gives the unnamed element, without an error, wherever that loses nothing.
// Where an element follows declarations, processing instructions or
// comments, it skips them and reads that element: stopping there would drop
// the document's root without a word. And a document cut inside one of them,
// or right after a '<', fails as every other cut document does, rather than
// loading as an empty one.
TEST(XmlParseTest, TheTopLevelOfADocument) {
  struct Case {
    std::string text;
    std::string printed;  // "": the unnamed element
    std::string error;    // "": none
    const char* why;
  } cases[] = {
      {"< a>", "", "", "no element starts: a blank is no name"},
      {"< a></a>", "", "", "no element starts: a blank is no name"},
      {"<1>", "", "", "no element starts: a digit is no name"},
      {"<1/><r/>", "", "", "text before the root, as any other text"},
      {"<!x>", "", "", "no element starts and no comment either"},
      {"<!-x--><r/>", "", "", "no element starts and no comment either"},
      {"</r>", "", "", "an end tag"},
      {"<?pi?>", "", "", "a processing instruction and nothing after it"},
      {"<?pi data?> \n", "", "", "a processing instruction and nothing after it"},
      {"<?pi?>text", "", "", "text after the instruction"},
      {"<?pi?><1/>", "", "", "after the instruction no element starts"},
      {"<?xml?><?xml?>", "", "", "a second declaration and nothing after it"},
      {"<?xml?><!-- c --><?xml?>", "", "", "a second declaration and nothing after it"},
      {"<?pi?><r/>", "<r></r>", "", "the root after an instruction is read"},
      {"<?pi a=\"1\"?>\n<r k=\"v\">t</r>", "<r k=\"v\">t</r>", "", "the root after an instruction is read"},
      {"<?xml?><?xml?><r/>", "<r></r>", "", "the root after a second declaration is read"},
      {"<?xml?><!-- c --><?xml?><r/>", "<r></r>", "", "the root after a second declaration is read"},
      {"<?a?><!-- c --><?b?> <!-- d --><r/>", "<r></r>", "", "any number, in any order"},
      {"<!-- one --><!-- two --><r/>", "<r></r>", "", "the root after a second comment is read"},
      {"<", "", "xml parse error", "cut right after the '<'"},
      {" \n<", "", "xml parse error", "cut right after the '<'"},
      {std::string("<\0<r/>", 6), "", "xml parse error", "a NUL ends the text as its end does"},
      {"<?pi", "", "xml declaration is error", "cut inside an instruction"},
      {"<?xml?><?xml", "", "xml declaration is error", "cut inside a second declaration"},
      {"<?pi?><!-- open", "", "xml comment is error", "cut inside a comment"},
      {"<!-- a --><!-- b", "", "xml comment is error", "cut inside a second comment"},
  };
  // A thrown logic_error is caught rather than failing the test. Each row then checks either its
  // error or, when there is none, the printed root. A row expecting the unnamed element also
  // checks that it has no name and no children.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " (" + c.why + ")");
    Element root;
    std::string error;
    try {
      root = parseText(c.text);
    } catch (const std::logic_error& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
    if (!error.empty()) continue;
    EXPECT_EQ(root.toString(), c.printed);
    if (c.printed.empty()) {
      EXPECT_TRUE(root.name().empty());
      EXPECT_EQ(root.size(), 0);
    }
  }
  // Inside an element the same '<' is still refused: there the reader would
  // append unnamed children for ever.
  for (const char* inner : {"<a>< b/></a>", "<a><1/></a>", "<a><?pi?></a>", "<a><!x></a>"}) {
    SCOPED_TRACE(inner);
    EXPECT_EQ(errorOf(inner), "xml parse error");
  }
  // The first declaration and the comment after it still have to be closed.
  EXPECT_EQ(errorOf("<?xml <r/>"), "xml declaration is error");
  EXPECT_EQ(errorOf("<?xml?><!-- <r/>"), "xml comment is error");
}

// Every proper prefix of the valid document must throw: cut 0 is the empty document, and the last
// cut drops only the final '>'.
TEST(XmlParseTest, EveryCutOfADocumentThrows) {
  const std::string text = "<w a=\"1\"><s k=\"v\">t</s><!--c--><e/> <f></f></w>";
  ASSERT_NO_THROW(parseText(text));
  for (size_t cut = 0; cut < text.size(); ++cut) {
    SCOPED_TRACE(text.substr(0, cut));
    EXPECT_THROW(parseText(text.substr(0, cut)), std::logic_error);
  }
}

// The walk follows first children through the 64 <n> levels. The innermost <n></n> holds one
// unnamed child, as ContentShapes shows, so the walk stops after exactly 64 names.
TEST(XmlParseTest, DepthLimit) {
  Element deepest = parseText(nested(64));
  const Element* walk = &deepest;
  int named = 0;
  while (!walk->name().empty()) {
    ++named;
    walk = &(*walk)[0];
  }
  EXPECT_EQ(named, 64);
  // Printing gives back the input, because the unnamed innermost child prints as nothing.
  EXPECT_EQ(parseText(nested(64)).toString(), nested(64));

  // 65 open tags fail on depth before any missing end tag is reported, with or without content
  // inside.
  std::string open65;
  for (int i = 0; i < 65; ++i) open65 += "<n>";
  EXPECT_EQ(errorOf(open65 + "<x/>"), "xml nesting too deep");
  EXPECT_EQ(errorOf(open65), "xml nesting too deep");
}

// Elements built by hand print like parsed ones: attributes sorted by name, and text dropped once
// children exist. size() counts both appended children.
TEST(XmlElementTest, BuildAndPrint) {
  Element root("workflow");
  root.attr("name", "update");
  root.attr("id", "7");
  Element step("step", "download");
  step.attr("n", "1");
  root.append(step);
  root.append(Element("done"));
  root.text("not printed beside children");
  EXPECT_EQ(root.toString(),
            "<workflow id=\"7\" name=\"update\"><step n=\"1\">download</step><done></done></workflow>");
  EXPECT_EQ(root.size(), 2);

  // Unnamed elements print as nothing, whatever they hold, also as children.
  Element unnamed;
  unnamed.text("t");
  unnamed.attr("k", "v");
  unnamed.append(step);
  EXPECT_EQ(unnamed.toString(), "");
  Element holder("h", "ignored");
  holder.append(unnamed);
  EXPECT_EQ(holder.toString(), "<h></h>");
  EXPECT_EQ(holder.size(), 1);
}

// Setting a key again replaces its value, and setting it to empty hides it from the print.
TEST(XmlElementTest, Attributes) {
  Element e("e");
  e.attr("k", "v");
  e.attr("k", "w");
  EXPECT_EQ(e.attr("k"), "w");
  e.attr("k", "");
  EXPECT_EQ(e.toString(), "<e></e>");

  // Reading a missing attribute inserts it empty, and it is then printed.
  EXPECT_EQ(e.attr("missing"), "");
  EXPECT_EQ(e.toString(), "<e missing=\"\"></e>");
  e.attr("missing") = "set";
  EXPECT_EQ(e.toString(), "<e missing=\"set\"></e>");
}

// A lookup by name returns the first child with that name, while an index reaches every child.
// Index -1, 3 (one past the last) and 1000 all return Element::null(), compared by address.
// Lookups on null give null again, so chained paths need no checks.
TEST(XmlElementTest, LookUpsAndNull) {
  Element root = parseText("<r><a>1</a><b>2</b><a>3</a></r>");
  EXPECT_EQ(root["a"].text(), "1");
  EXPECT_EQ(root["b"].text(), "2");
  EXPECT_EQ(root[2].text(), "3");
  for (int index : {-1, 3, 1000}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(&root[index], &Element::null());
  }
  EXPECT_EQ(&root["c"], &Element::null());
  EXPECT_EQ(&root["c"]["d"][0], &Element::null());
  EXPECT_EQ(root["c"].toString(), "");
  EXPECT_EQ(Element::null().name(), "");
  EXPECT_EQ(Element::null().size(), 0);
}

// Clearing the original leaves the copy's text, attribute and child intact, so the copy shares
// nothing. clear() empties the name, text, attributes and children, so naming the cleared element
// again prints it bare.
TEST(XmlElementTest, CopyIsDeepAndClearEmpties) {
  Element original = parseText("<r k=\"v\">t<c x=\"1\"/></r>");
  Element copy(original);
  original.clear();
  EXPECT_EQ(original.name(), "");
  EXPECT_EQ(original.text(), "");
  EXPECT_EQ(original.size(), 0);
  EXPECT_EQ(original.toString(), "");
  original.name("r");
  EXPECT_EQ(original.toString(), "<r></r>");
  EXPECT_EQ(copy.text(), "t");
  EXPECT_EQ(copy.toString(), "<r k=\"v\"><c x=\"1\"></c></r>");
}

// Each test gets a fresh directory. A test that writes a file records it in m_file so that
// TearDown can unlink it first, since rmdir fails on a directory that is not empty.
class XmlFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the six X's in place, so the template must be a writable array and not a
    // string literal.
    char dir[] = "/tmp/ryl-xml-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    m_dir = dir;
  }
  void TearDown() override {
    if (!m_file.empty()) unlink(m_file.c_str());
    rmdir(m_dir.c_str());
  }
  std::string m_dir, m_file;
};

TEST_F(XmlFileTest, LoadsFileBytesUnchanged) {
  m_file = m_dir + "/workflow.xml";
  // Binary mode writes the CRLF line ends as they are; the parser must keep them inside text, as
  // the check on the first step shows.
  std::ofstream(m_file, std::ios::binary)
      << "<?xml version=\"1.0\"?>\r\n<!-- w -->\r\n<workflow name=\"up\">\r\n"
         "  <step id=\"1\">line one\r\nline two\r\n</step>\r\n  <step id=\"2\"/>\r\n</workflow>\r\n";
  Document document;
  document.load_file(m_file);
  Element root = document.parse();
  EXPECT_EQ(root.name(), "workflow");
  EXPECT_EQ(root.attr("name"), "up");
  ASSERT_EQ(root.size(), 2);
  EXPECT_EQ(root[0].text(), "line one\r\nline two\r\n");
  Element second = root[1];
  EXPECT_EQ(second.attr("id"), "2");
}

// Loading a missing file replaces the earlier string with nothing, so parse reports an empty
// document instead of reading <stale/>.
TEST_F(XmlFileTest, MissingFileIsAnEmptyDocument) {
  Document document;
  document.load_string("<stale/>");
  document.load_file(m_dir + "/absent.xml");
  try {
    document.parse();
    FAIL() << "a missing file parsed";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "xml document is empty");
  }
}

}  // namespace
