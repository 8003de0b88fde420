#pragma once
// The prolog of an XML document, before its root element, skipped as a Mac skips it.
#include <optional>
#include <string>
#include <string_view>

namespace loam_core::util {

// XML's white space: space, tab, carriage return, line feed.
inline bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The document from its root element on, and the encoding to read it in.
struct XmlBody {
  std::string_view bytes;
  std::string encoding;  // a name expat knows, or one it refuses
};

// Skips the prolog as a Mac does: a byte-order mark, then white space, XML declarations, comments,
// processing instructions and a document type (without an internal subset, the only place entities
// could be declared) in any order. expat would want the declaration first and only once. The
// encoding is the byte-order mark's, else UTF-16 when the first character says so, else what the
// first declaration names, else UTF-8.
std::optional<XmlBody> split_xml_prolog(std::string_view bytes);

}  // namespace loam_core::util
