#include "core/util/json_text.hpp"

#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

#include "core/util/json_bytes.hpp"
#include "core/util/text.hpp"

namespace loam_core::util {
namespace {

constexpr std::string_view kHex = "0123456789abcdef";

void append_escaped(std::string& out, unsigned char c) {
  switch (c) {
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    default: {
      const char code[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(code, sizeof code);
    }
  }
}

// How many bytes from the start stand for themselves in a JSON string.
std::size_t plain_length(std::string_view text) {
  std::size_t i = 0;
  while (text.size() - i >= 8 && !has_json_special(load8(text.data() + i))) i += 8;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
    ++i;
  }
  return i;
}

// Appends `text` as a JSON string, quoted and escaped as nlohmann's dump does; its first
// `plain_prefix` bytes are known to stand for themselves.
void append_json_string(std::string& out, std::string_view text, std::size_t plain_prefix) {
  const std::size_t start = out.size();
  out += '"';
  const char* const end = text.data() + text.size();
  const char* p = text.data() + plain_prefix;
  const char* plain = text.data();  // start of the run of bytes copied as they are
  bool checked = false;             // the rest from the first byte beyond ASCII is known to be UTF-8
  while (p < end) {
    if (end - p >= 8) {
      if (!has_json_special(load8(p))) {
        p += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80 && !checked) {
      if (!is_utf8({p, static_cast<std::size_t>(end - p)})) {
        // Rare: the library's own replacement of the bad bytes, so the text stays the same.
        using nlohmann::ordered_json;
        out.resize(start);
        out += ordered_json(std::string(text)).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
        return;
      }
      checked = true;
    } else if (c < 0x20 || c == '"' || c == '\\') {
      out.append(plain, p);
      append_escaped(out, c);
      plain = p + 1;
    }
    ++p;
  }
  out.append(plain, end);
  out += '"';
}

}  // namespace

void JsonText::separate() {
  if (after_value_) out_ += ',';
}

void JsonText::open(char bracket) {
  separate();
  out_ += bracket;
  after_value_ = false;
}

void JsonText::close(char bracket) {
  out_ += bracket;
  after_value_ = true;
}

void JsonText::append_plain(std::string_view text, bool colon) {
  const bool comma = after_value_;
  const std::size_t at = out_.size();
  out_.resize_and_overwrite(at + comma + text.size() + 2 + colon, [&](char* p, std::size_t size) {
    p += at;
    if (comma) *p++ = ',';
    *p++ = '"';
    std::memcpy(p, text.data(), text.size());
    p += text.size();
    *p++ = '"';
    if (colon) *p = ':';
    return size;
  });
}

void JsonText::key(std::string_view name) {
  append_plain(name, true);
  after_value_ = false;
}

void JsonText::string(std::string_view text) {
  const std::size_t plain = plain_length(text);
  if (plain == text.size()) {
    append_plain(text, false);  // most texts
  } else {
    separate();
    append_json_string(out_, text, plain);
  }
  after_value_ = true;
}

void JsonText::string_or_null(const std::optional<std::string>& text) {
  if (text) {
    string(*text);
  } else {
    null();
  }
}

void JsonText::null() {
  separate();
  out_ += "null";
  after_value_ = true;
}

void JsonText::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
  after_value_ = true;
}

void JsonText::number(std::uint64_t value) {
  separate();
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out_.append(digits, end);
  after_value_ = true;
}

}  // namespace loam_core::util
