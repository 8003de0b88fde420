#include "core/util/plist_xml.hpp"

#include <expat.h>
#include <locale.h>
#include <plist/plist.h>
#include <strings.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace loam_core::util {
namespace {

enum class Element : std::uint8_t { plist, dict, array, key, string, integer, real, date, data, yes, no };

std::optional<Element> element_named(std::string_view name) {
  static constexpr std::pair<std::string_view, Element> kNames[] = {
      {"key", Element::key},       {"string", Element::string}, {"dict", Element::dict},
      {"array", Element::array},   {"integer", Element::integer}, {"true", Element::yes},
      {"false", Element::no},      {"real", Element::real},     {"date", Element::date},
      {"data", Element::data},     {"plist", Element::plist},
  };
  for (const auto& [n, e] : kNames)
    if (n == name) return e;
  return std::nullopt;
}

bool holds_text(Element e) { return e != Element::plist && e != Element::dict && e != Element::array; }

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim_xml_space(std::string_view s) {
  while (!s.empty() && is_xml_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_xml_space(s.back())) s.remove_suffix(1);
  return s;
}

// A document's characters as code units of one or two bytes: enough to find the ASCII markers of
// its prolog, since a unit that is not ASCII never equals one that is.
class Units {
 public:
  Units(std::string_view bytes, std::size_t width, bool big_endian)
      : bytes_(bytes), width_(width), big_endian_(big_endian) {}

  std::size_t size() const { return bytes_.size() / width_; }

  char32_t at(std::size_t i) const {
    if (width_ == 1) return std::uint8_t(bytes_[i]);
    const std::uint8_t a = std::uint8_t(bytes_[2 * i]), b = std::uint8_t(bytes_[2 * i + 1]);
    return big_endian_ ? char32_t(a << 8 | b) : char32_t(b << 8 | a);
  }

  bool has(std::size_t i, std::string_view ascii) const {
    if (i + ascii.size() > size()) return false;
    for (std::size_t k = 0; k < ascii.size(); ++k)
      if (at(i + k) != char32_t(ascii[k])) return false;
    return true;
  }

  // The first unit at or after `from` where `ascii` starts; npos when there is none.
  std::size_t find(std::size_t from, std::string_view ascii) const {
    for (std::size_t i = from; i + ascii.size() <= size(); ++i)
      if (has(i, ascii)) return i;
    return std::string_view::npos;
  }

  std::string_view from(std::size_t i) const { return bytes_.substr(i * width_); }

 private:
  std::string_view bytes_;
  std::size_t width_;
  bool big_endian_;
};

// The encoding an XML declaration names; empty when it names none.
std::string_view declared_encoding(std::string_view declaration) {
  std::size_t at = declaration.find("encoding");
  if (at == std::string_view::npos) return {};
  at += 8;
  while (at < declaration.size() && is_xml_space(declaration[at])) ++at;
  if (at >= declaration.size() || declaration[at] != '=') return {};
  ++at;
  while (at < declaration.size() && is_xml_space(declaration[at])) ++at;
  if (at >= declaration.size() || (declaration[at] != '"' && declaration[at] != '\'')) return {};
  const std::size_t end = declaration.find(declaration[at], at + 1);
  if (end == std::string_view::npos) return {};
  return declaration.substr(at + 1, end - at - 1);
}

// The document from its root element on, and the encoding to read it in.
struct Body {
  std::string_view bytes;
  std::string encoding;  // a name expat knows, or one it refuses
};

// Skips the prolog as a Mac does: a byte-order mark, then white space, XML declarations, comments,
// processing instructions and a document type (without an internal subset, the only place entities
// could be declared) in any order. expat would want the declaration first and only once. The
// encoding is the byte-order mark's, else UTF-16 when the first character says so, else what the
// first declaration names, else UTF-8.
std::optional<Body> split_prolog(std::string_view bytes) {
  std::string encoding;
  std::size_t width = 1;
  bool big_endian = false;
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    bytes.remove_prefix(3);
    encoding = "UTF-8";
  } else if (bytes.starts_with("\xFF\xFE") || bytes.starts_with(std::string_view("<\0", 2))) {
    if (bytes.starts_with('\xFF')) bytes.remove_prefix(2);
    encoding = "UTF-16LE";
    width = 2;
  } else if (bytes.starts_with("\xFE\xFF") || bytes.starts_with(std::string_view("\0<", 2))) {
    if (bytes.starts_with('\xFE')) bytes.remove_prefix(2);
    encoding = "UTF-16BE";
    width = 2;
    big_endian = true;
  }
  const Units units(bytes, width, big_endian);
  std::size_t at = 0;
  for (;;) {
    while (at < units.size() && units.at(at) < 0x80 && is_xml_space(char(units.at(at)))) ++at;
    std::size_t end = std::string_view::npos;
    if (units.has(at, "<?")) {
      if ((end = units.find(at + 2, "?>")) == std::string_view::npos) return std::nullopt;
      const std::string_view instruction = bytes.substr(at, end + 2 - at);  // read only when 8-bit
      if (encoding.empty() && width == 1 && instruction.starts_with("<?xml") && is_xml_space(instruction[5])) {
        encoding = declared_encoding(instruction);
        // Bytes labelled UTF-16 are not: read them as UTF-8, as libplist always did.
        if (encoding.size() >= 6 && strncasecmp(encoding.c_str(), "UTF-16", 6) == 0) encoding = "UTF-8";
      }
      at = end + 2;
    } else if (units.has(at, "<!--")) {
      if ((end = units.find(at + 4, "-->")) == std::string_view::npos) return std::nullopt;
      at = end + 3;
    } else if (units.has(at, "<!DOCTYPE")) {
      if ((end = units.find(at, ">")) == std::string_view::npos) return std::nullopt;
      for (std::size_t i = at; i < end; ++i)
        if (units.at(i) == '[') return std::nullopt;
      at = end + 1;
    } else if (units.has(at, "<") && !units.has(at, "<!")) {
      return Body{units.from(at), encoding.empty() ? "UTF-8" : encoding};
    } else {
      return std::nullopt;  // text, or nothing, before the root element
    }
  }
}

// Values other than texts are read leniently, as libplist reads them: what cannot be read is zero.

// Decimal or 0x hexadecimal, with an optional sign; stored as libplist stores integers.
plist_t integer_node(std::string_view text) {
  std::string_view s = trim_xml_space(text);
  const bool negative = s.starts_with('-');
  if (negative || s.starts_with('+')) s.remove_prefix(1);
  int base = 10;
  if (s.starts_with("0x") || s.starts_with("0X")) {
    s.remove_prefix(2);
    base = 16;
  }
  std::uint64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v, base);
  return plist_new_uint(negative ? 0 - v : v);
}

plist_t real_node(std::string_view text) {
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", nullptr);  // "." whatever the process locale
  const std::string s(trim_xml_space(text));
  return plist_new_real(::strtod_l(s.c_str(), nullptr, c_locale));
}

// "YYYY-MM-DDTHH:MM:SSZ", kept as seconds since 2001-01-01 as libplist keeps dates.
plist_t date_node(std::string_view text) {
  const std::string_view s = trim_xml_space(text);
  const auto field = [&](std::size_t at, std::size_t n, char after) -> std::optional<int> {
    int v = 0;
    if (at + n > s.size() || (after != 0 && (at + n >= s.size() || s[at + n] != after))) return std::nullopt;
    const auto [end, ec] = std::from_chars(s.data() + at, s.data() + at + n, v);
    if (ec != std::errc() || end != s.data() + at + n) return std::nullopt;
    return v;
  };
  const auto year = field(0, 4, '-'), month = field(5, 2, '-'), day = field(8, 2, 'T');
  const auto hour = field(11, 2, ':'), minute = field(14, 2, ':'), second = field(17, 2, 'Z');
  std::int64_t seconds = 0;
  if (year && month && day && hour && minute && second) {
    using namespace std::chrono;
    const year_month_day ymd{std::chrono::year(*year), std::chrono::month(unsigned(*month)), std::chrono::day(unsigned(*day))};
    if (ymd.ok()) {
      const auto epoch = sys_days(std::chrono::year(2001) / January / 1);
      seconds = (sys_days(ymd) - epoch).count() * 86400LL + *hour * 3600LL + *minute * 60LL + *second;
    }
  }
  return plist_new_date(std::int32_t(std::clamp<std::int64_t>(seconds, INT32_MIN, INT32_MAX)), 0);
}

// Base64, skipping anything outside its alphabet (line breaks, indentation) and stopping at "=".
plist_t data_node(std::string_view text) {
  std::string bytes;
  std::uint32_t bits = 0;
  int have = 0;
  for (const char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=') break;
    else continue;
    bits = (bits << 6) | std::uint32_t(v);
    if ((have += 6) >= 8) {
      have -= 8;
      bytes.push_back(char((bits >> have) & 0xFF));
    }
  }
  return plist_new_data(bytes.data(), bytes.size());
}

// Builds the tree from expat's events. Every node is attached to its parent (or is the root) as
// soon as it is made, so the root owns everything made so far.
class Reader {
 public:
  explicit Reader(XML_Parser parser) : parser_(parser) {}

  PlistPtr take() { return failed_ ? nullptr : std::move(root_); }

  // After a stop expat may still report the end of an empty element, or more of a text.
  static void on_start(void* self, const XML_Char* name, const XML_Char**) {
    if (!of(self).failed_) of(self).start(name);
  }
  static void on_end(void* self, const XML_Char*) {
    if (!of(self).failed_) of(self).end();
  }
  static void on_text(void* self, const XML_Char* s, int len) {
    if (!of(self).failed_) of(self).text(std::string_view(s, std::size_t(len)));
  }

 private:
  struct Open {
    Element element;
    plist_t node;  // dictionaries and arrays; owned by the root
  };

  static Reader& of(void* self) { return *static_cast<Reader*>(self); }

  void fail() {
    failed_ = true;
    XML_StopParser(parser_, XML_FALSE);
  }

  // Takes the node into the open array or dictionary (under the pending key), or as the root.
  bool attach(plist_t node) {
    if (open_.empty() || open_.back().element == Element::plist) {
      if (root_) {
        plist_free(node);
        return false;
      }
      root_.reset(node);
    } else if (open_.back().element == Element::array) {
      plist_array_append_item(open_.back().node, node);
    } else if (key_) {
      plist_dict_set_item(open_.back().node, key_->c_str(), node);
      key_.reset();
    } else {
      plist_free(node);
      return false;
    }
    return true;
  }

  void start(std::string_view name) {
    const auto element = element_named(name);
    if (!element || (!open_.empty() && holds_text(open_.back().element))) return fail();
    if (lists_ > kMaxPlistDepth) return fail();  // a value inside too many arrays and dictionaries
    if (*element == Element::plist && (!open_.empty() || root_)) return fail();
    if (*element == Element::key && (open_.empty() || open_.back().element != Element::dict || key_)) return fail();
    plist_t node = nullptr;
    if (*element == Element::dict || *element == Element::array) {
      ++lists_;
      node = *element == Element::dict ? plist_new_dict() : plist_new_array();
      if (!attach(node)) return fail();
    }
    text_.clear();
    open_.push_back({*element, node});
  }

  void end() {
    const Element element = open_.back().element;
    open_.pop_back();
    plist_t node = nullptr;
    switch (element) {
      case Element::plist:
        if (!root_) fail();
        return;
      case Element::dict:
      case Element::array:
        --lists_;
        if (key_) fail();  // a key without its value
        return;
      case Element::key:
        key_ = std::move(text_);
        return;
      case Element::string: node = plist_new_string(text_.c_str()); break;
      case Element::integer: node = integer_node(text_); break;
      case Element::real: node = real_node(text_); break;
      case Element::date: node = date_node(text_); break;
      case Element::data: node = data_node(text_); break;
      case Element::yes: node = plist_new_bool(1); break;
      case Element::no: node = plist_new_bool(0); break;
    }
    if (!attach(node)) fail();
  }

  void text(std::string_view s) {
    if (!open_.empty() && holds_text(open_.back().element)) {
      text_ += s;
    } else if (!std::all_of(s.begin(), s.end(), is_xml_space)) {
      fail();  // text between elements
    }
  }

  XML_Parser parser_;
  std::vector<Open> open_;
  int lists_ = 0;  // open arrays and dictionaries
  PlistPtr root_;
  std::string text_;                // of the open text element
  std::optional<std::string> key_;  // read, waiting for its value
  bool failed_ = false;
};

// One parser a thread, reset for each list: making a parser costs more than reading an Info.plist.
// Its hash salt is drawn once a thread rather than from the system for every list.
XML_Parser thread_parser(const char* encoding) {
  struct Owned {
    XML_Parser parser = nullptr;
    ~Owned() {
      if (parser != nullptr) XML_ParserFree(parser);
    }
  };
  thread_local Owned owned;
  thread_local const unsigned long salt = (std::uint64_t(std::random_device{}()) << 32 | std::random_device{}()) | 1;
  if (owned.parser == nullptr) {
    owned.parser = XML_ParserCreate(encoding);
  } else if (!XML_ParserReset(owned.parser, encoding)) {
    return nullptr;
  }
  if (owned.parser != nullptr) XML_SetHashSalt(owned.parser, salt);
  return owned.parser;
}

}  // namespace

PlistPtr parse_xml_plist(std::string_view bytes) {
  if (bytes.size() > kMaxPlistBytes) return nullptr;
  const auto body = split_prolog(bytes);
  if (!body) return nullptr;
  const XML_Parser parser = thread_parser(body->encoding.c_str());
  if (parser == nullptr) return nullptr;
  Reader reader(parser);
  XML_SetUserData(parser, &reader);
  XML_SetElementHandler(parser, &Reader::on_start, &Reader::on_end);
  XML_SetCharacterDataHandler(parser, &Reader::on_text);
  if (XML_Parse(parser, body->bytes.data(), int(body->bytes.size()), XML_TRUE) != XML_STATUS_OK) return nullptr;
  return reader.take();
}

}  // namespace loam_core::util
