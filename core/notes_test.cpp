/*
 * Runs HTML snippets through to_text and compares each result with the exact text expected. One
 * parameterised body serves all the rows, and each row becomes its own test, so a failing row does
 * not hide the others. The rows see the passes combined: tags go first, then entities, then white
 * space. An expected value therefore reflects what the later passes made of the earlier ones'
 * output.
 */
#include "core/notes.hpp"

#include <gtest/gtest.h>

#include <string>

namespace loam_core::notes {
namespace {

struct Case {
  const char* what;
  // Built from a literal, so a NUL inside a row would end the snippet there.
  std::string html;
  // Compared byte for byte: a leftover space or line feed at either end fails the row.
  std::string text;
};

// Printed by gtest when a case fails, so the failing row is named.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class ToText : public ::testing::TestWithParam<Case> {};

TEST_P(ToText, Converts) {
  const Case& c = GetParam();
  EXPECT_EQ(to_text(c.html), c.text) << c.what;
}

// The length rows pin the ten-character window that starts at the "&". "&#1114111;" is ten
// characters, so its ";" is the last one seen and the reference decodes; "&#01114111;" has the
// same value but its ";" is the eleventh, so it stays as written. Blank lines come from counting
// breaks: "</p><p>" gives two line feeds, hence "Hello\n\nWorld", while "</div><h7>" gives one
// because h7 is not a block tag. "&lt;b&gt;" survives as "<b>" since tags are stripped before
// entities are decoded.
INSTANTIATE_TEST_SUITE_P(
    Cases, ToText,
    ::testing::Values(
        // Plain text and white space.
        Case{"plain text keeps its lines", "Fixed a crash.\nFaster sync.", "Fixed a crash.\nFaster sync."},
        Case{"white space runs collapse", "  a \t b\u00a0\u2003c  \r\n\n\n\nd\re  ", "a b c\n\nd e"},
        Case{"blank lines at the start vanish", "\n\n \nx", "x"},
        Case{"empty input", "", ""},
        Case{"markup only", "<p></p>", ""},
        Case{"ill-formed bytes pass through", "a\xff b", "a\xff b"},
        // Block tags.
        Case{"two paragraphs", "<p>Hello</p><p>World</p>", "Hello\n\nWorld"},
        Case{"line break", "one<br>two<BR/>three< br class=x >four", "one\ntwo\nthree\nfour"},
        Case{"headings and divs", "<h2>New</h2><div>a</div><h7>b</h7>", "New\n\na\nb"},
        Case{"table cells are not separated", "<table><tr><td>A</td><td>B</td></tr></table>", "AB"},
        // Lists.
        Case{"list on one source line", "<ul><li>One</li><li>Two</li></ul>", "\u2022 One\n\u2022 Two"},
        Case{"list items on their own lines", "<ul>\n<li>One</li>\n<li>Two</li>\n</ul>",
             "\u2022 One\n\n\u2022 Two"},
        Case{"item text on a new line", "<ul><li>\nOne</li></ul>", "\u2022\nOne"},
        Case{"closing li adds nothing", "a</li>b", "ab"},
        // Dropped content.
        Case{"style and script content", "<style>p{color:red}</style>A<script>alert(1)</script>B", "AB"},
        Case{"capital closing tag ends the drop", "<style>x</STYLE >y", "y"},
        Case{"self-closing script drops the rest", "a<script/>b<p>c</p>", "a"},
        Case{"head and title", "<head><title>T</title></head>body", "body"},
        Case{"escaped tag survives", "&lt;b&gt;bold&lt;/b&gt;", "<b>bold</b>"},
        Case{"bare < swallows to the next >", "1 < 2 and 3 > 2", "1 2"},
        Case{"bare < without > drops the rest", "a < b", "a"},
        Case{"comment ends at its first >", "x<!-- a > b -->y", "x b -->y"},
        Case{"doctype and unknown tags", "<!DOCTYPE html><span>s</span><foo:bar>t", "st"},
        // Entities.
        Case{"named entities", "&amp; &quot;q&quot; &apos;&bull;&mdash;&ndash;&hellip;",
             "& \"q\" '\u2022\u2014\u2013\u2026"},
        Case{"nbsp is an ordinary space and collapses", "a&nbsp;&nbsp;b", "a b"},
        Case{"decoded ampersand starts nothing", "&amp;lt;", "&lt;"},
        Case{"names are case-sensitive", "&AMP; &Mdash; &#X41;", "&AMP; &Mdash; &#X41;"},
        Case{"hex and decimal references", "&#x41;&#65;&#x4a;&#X4a;&#39;", "AAJ&#X4a;'"},
        Case{"plus sign allowed, minus not", "&#+66;&#x+43;&#-66;", "BC&#-66;"},
        Case{"empty number", "&#;&#x;", "&#;&#x;"},
        Case{"surrogate stays", "&#xD800;&#55296;", "&#xD800;&#55296;"},
        Case{"highest code point fits the window", "&#1114111;", "\U0010FFFF"},
        Case{"past the highest code point", "&#1114112;&#x110000;", "&#1114112;&#x110000;"},
        Case{"leading zero makes it too long", "&#01114111;", "&#01114111;"},
        Case{"eight-character name", "&#x10FFFF;", "\U0010FFFF"},
        Case{"unknown name", "&copy; &foo;", "&copy; &foo;"},
        Case{"ampersand and space", "Tom & Jerry &", "Tom & Jerry &"},
        Case{"semicolon past the window", "&hellip0000;", "&hellip0000;"},
        Case{"reference to a line feed breaks the line", "a&#10;b", "a\nb"}));

}  // namespace
}  // namespace loam_core::notes
