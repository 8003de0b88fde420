#include "core/util/xml_prolog.hpp"

#include <strings.h>

#include <cstdint>

namespace loam_core::util {
namespace {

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

}  // namespace

std::optional<XmlBody> split_xml_prolog(std::string_view bytes) {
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
      return XmlBody{units.from(at), encoding.empty() ? "UTF-8" : encoding};
    } else {
      return std::nullopt;  // text, or nothing, before the root element
    }
  }
}

}  // namespace loam_core::util
