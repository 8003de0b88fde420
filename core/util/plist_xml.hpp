#pragma once
// XML property lists read with expat: a byte-order mark, UTF-16 and empty elements are taken as a
// Mac takes them, and nesting is a plain depth count (expat does not recurse).
#include <string_view>

#include "core/util/plist.hpp"

namespace loam_core::util {

// Parses an XML property list into a libplist tree. Null when the XML is not well-formed, has a
// document type with an internal subset, nests arrays and dictionaries deeper than
// kMaxPlistDepth, or is not a property list (an unknown element, a dictionary value without a key,
// a key without a value, text between elements, more than one value).
PlistPtr parse_xml_plist(std::string_view bytes);

}  // namespace loam_core::util
