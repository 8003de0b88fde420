#include "core/util/plist_xml.hpp"

#include <expat.h>
#include <locale.h>
#include <plist/plist.h>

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

#include "core/util/xml_prolog.hpp"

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

std::string_view trim_xml_space(std::string_view s) {
  while (!s.empty() && is_xml_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_xml_space(s.back())) s.remove_suffix(1);
  return s;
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
  const auto body = split_xml_prolog(bytes);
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
