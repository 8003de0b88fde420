#include "core/notes.hpp"

#include <array>
#include <initializer_list>
#include <cstdint>
#include <optional>

#include "core/util/text.hpp"

namespace loam_core::notes {
namespace {

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The list-item mark.
void bullet(std::string& out) { out += "\n\u2022 "; }

// Where "</" followed by `name` first occurs in `text` from `from` on, ignoring ASCII case.
std::size_t find_closing(std::string_view text, std::size_t from, std::string_view name) {
  const std::size_t need = name.size() + 2;
  for (std::size_t pos = text.find("</", from); pos != std::string_view::npos;
       pos = text.find("</", pos + 1)) {
    if (text.size() - pos < need) return std::string_view::npos;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) same = ascii_lower(text[pos + 2 + i]) == name[i];
    if (same) return pos;
  }
  return std::string_view::npos;
}

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    if (n == name) return true;
  }
  return false;
}

// Pass 1: drops markup, turning block tags into line feeds and list items into bullets.
std::string strip_tags(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t pos = 0;
  while (pos < in.size()) {
    const std::size_t lt = in.find('<', pos);
    if (lt == std::string_view::npos) {
      out.append(in.substr(pos));
      break;
    }
    out.append(in.substr(pos, lt - pos));
    const std::size_t gt = in.find('>', lt + 1);
    if (gt == std::string_view::npos) break;
    pos = gt + 1;

    const std::string_view tag = util::trim(in.substr(lt + 1, gt - lt - 1));
    const bool closing = !tag.empty() && tag.front() == '/';
    std::size_t start = tag.find_first_not_of('/');
    if (start == std::string_view::npos) start = tag.size();
    std::string name;
    for (std::size_t i = start; i < tag.size() && is_ascii_alnum(tag[i]); ++i) name += ascii_lower(tag[i]);

    if (!closing && one_of(name, {"head", "style", "title", "script"})) {
      pos = find_closing(in, pos, name);
      if (pos == std::string_view::npos) break;
    } else if (one_of(name, {"p", "br", "tr", "div", "ul", "ol", "h1", "h2", "h3", "h4", "h5", "h6"})) {
      out += '\n';
    } else if (!closing && name == "li") {
      bullet(out);
    }
  }
  return out;
}

// The value of a numeric reference's digits ("+" allowed first), when it names a scalar value.
std::optional<char32_t> numeric_value(std::string_view digits, bool hex) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;  // at most eight characters, so no overflow
  for (char c : digits) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return std::nullopt;
    value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
  }
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(value);
}

std::optional<char32_t> entity_value(std::string_view name) {
  struct Named {
    std::string_view name;
    char32_t value;
  };
  static constexpr std::array<Named, 10> kNamed{{{"lt", U'<'},
                                                 {"gt", U'>'},
                                                 {"amp", U'&'},
                                                 {"quot", U'"'},
                                                 {"apos", U'\''},
                                                 {"nbsp", U' '},
                                                 {"bull", U'\u2022'},
                                                 {"mdash", U'\u2014'},
                                                 {"ndash", U'\u2013'},
                                                 {"hellip", U'\u2026'}}};
  for (const auto& n : kNamed) {
    if (n.name == name) return n.value;
  }
  if (name.starts_with("#x")) return numeric_value(name.substr(2), true);
  if (name.starts_with("#")) return numeric_value(name.substr(1), false);
  return std::nullopt;
}

// Pass 2: decodes entities; decoded text is not looked at again.
std::string decode_entities(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t pos = 0;
  while (pos < in.size()) {
    const std::size_t amp = in.find('&', pos);
    if (amp == std::string_view::npos) {
      out.append(in.substr(pos));
      break;
    }
    out.append(in.substr(pos, amp - pos));
    // The ";" must lie among the ten characters that start at the "&". Recognised names are
    // ASCII, so counting bytes gives the same answers.
    const std::size_t semi = in.substr(amp, 10).find(';');
    const std::optional<char32_t> value =
        semi == std::string_view::npos ? std::nullopt : entity_value(in.substr(amp + 1, semi - 1));
    if (value) {
      util::append_utf8(out, *value);
      pos = amp + semi + 1;
    } else {
      out += '&';
      pos = amp + 1;
    }
  }
  return out;
}

// Pass 3: collapses white space in each line and reduces blank lines.
std::string tidy_lines(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::string line;
  bool any_kept = false;
  bool last_blank = false;
  std::size_t start = 0;
  while (start <= in.size()) {
    std::size_t end = in.find('\n', start);
    if (end == std::string_view::npos) end = in.size();
    const std::string_view raw = in.substr(start, end - start);

    line.clear();
    bool gap = false;
    for (std::size_t pos = 0; pos < raw.size();) {
      const std::size_t at = pos;
      if (util::is_unicode_space(util::next_code_point(raw, pos))) {
        gap = !line.empty();
        continue;
      }
      if (gap) line += ' ';
      gap = false;
      line.append(raw.substr(at, pos - at));  // the bytes as written, even ill-formed ones
    }

    if (!line.empty()) {
      if (any_kept) out += '\n';
      out += line;
      any_kept = true;
      last_blank = false;
    } else if (any_kept && !last_blank) {
      out += '\n';  // the blank line's own break; its text is empty
      last_blank = true;
    }
    start = end + 1;
  }
  // A blank line kept at the end leaves one line feed too many.
  if (last_blank) out.pop_back();
  return out;
}

}  // namespace

std::string to_text(std::string_view html) { return tidy_lines(decode_entities(strip_tags(html))); }

}  // namespace loam_core::notes
