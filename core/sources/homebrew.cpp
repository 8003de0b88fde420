#include "core/sources/homebrew.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <system_error>
#include <utility>

#include "core/util/json_bytes.hpp"
#include "core/util/text.hpp"
#include "core/version.hpp"

namespace loam_core::sources::homebrew {

std::string index_key(std::string_view text) { return util::lower_case(text); }

namespace {

// The part after the last "/", the whole text without one.
std::string_view after_last_slash(std::string_view text) {
  const auto slash = text.rfind('/');
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

// A fault in the JSON text, at a byte offset.
struct SyntaxError {
  std::size_t at;
  std::string_view what;
};

// A strict JSON (RFC 8259) pull reader over one text. Values nobody reads are checked and
// skipped without being decoded or stored; nesting is followed without recursion.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  // The next significant character, 0 at the end of the text.
  char peek() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
    return pos_ < text_.size() ? text_[pos_] : '\0';
  }

  bool at_end() { return peek() == '\0' && pos_ == text_.size(); }

  [[noreturn]] void fail(std::string_view what) const { throw SyntaxError{pos_, what}; }

  // A string value, decoded into `out`.
  void read_string(std::string& out) {
    out.clear();
    if (peek() != '"') fail("expected a string");
    ++pos_;
    while (true) {
      const std::size_t run = pos_;
      scan_plain();
      out.append(text_.substr(run, pos_ - run));
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return;
      }
      if (c == '\\') {
        read_escape(&out);
      } else {
        read_multibyte(&out);
      }
    }
  }

  // A string read before, whose opening quote is at `at`, decoded into `out`.
  void read_string_at(std::size_t at, std::string& out) {
    const std::size_t resume = pos_;
    pos_ = at;
    read_string(out);
    pos_ = resume;
  }

  // Where the next significant character is.
  std::size_t position() {
    peek();
    return pos_;
  }

  // "true" or "false".
  bool read_bool() {
    if (literal("true")) return true;
    if (literal("false")) return false;
    fail("expected true or false");
  }

  // Any value, checked and dropped.
  void skip_value() {
    closers_.clear();
    while (true) {
      // A value.
      switch (peek()) {
        case '{':
          ++pos_;
          if (peek() == '}') {
            ++pos_;
            break;
          }
          closers_.push_back('}');
          skip_member_key();
          continue;
        case '[':
          ++pos_;
          if (peek() == ']') {
            ++pos_;
            break;
          }
          closers_.push_back(']');
          continue;
        case '"':
          ++pos_;
          skip_string_body();
          break;
        default: skip_scalar(); break;
      }
      // What follows it, closing as many containers as end here.
      while (true) {
        if (closers_.empty()) return;
        const char c = peek();
        if (c == ',') {
          ++pos_;
          if (closers_.back() == '}') skip_member_key();
          break;
        }
        if (c != closers_.back()) fail(closers_.back() == '}' ? "expected ',' or '}'" : "expected ',' or ']'");
        ++pos_;
        closers_.pop_back();
      }
    }
  }

  // Reads an object, calling `member(key)` for each member; `member` reads or skips the
  // value. The key is valid until the value is read.
  template <class F>
  void read_object(F&& member) {
    if (peek() != '{') fail("expected an object");
    ++pos_;
    if (peek() == '}') {
      ++pos_;
      return;
    }
    while (true) {
      const std::string_view key = read_key();
      if (peek() != ':') fail("expected ':'");
      ++pos_;
      member(key);
      const char c = peek();
      ++pos_;
      if (c == '}') return;
      if (c != ',') {
        --pos_;
        fail("expected ',' or '}'");
      }
    }
  }

  // Reads an array, calling `element()` for each element; `element` reads or skips it.
  template <class F>
  void read_array(F&& element) {
    if (peek() != '[') fail("expected an array");
    ++pos_;
    if (peek() == ']') {
      ++pos_;
      return;
    }
    while (true) {
      element();
      const char c = peek();
      ++pos_;
      if (c == ']') return;
      if (c != ',') {
        --pos_;
        fail("expected ',' or ']'");
      }
    }
  }

  // "line L, column C" of a byte offset (columns count bytes).
  std::string where(std::size_t at) const {
    const std::string_view before = text_.substr(0, std::min(at, text_.size()));
    const std::size_t line = 1 + static_cast<std::size_t>(std::ranges::count(before, '\n'));
    const std::size_t line_start = before.rfind('\n');
    const std::size_t column = at - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
  }

 private:
  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // Bytes that may stand for themselves inside a string: printable ASCII but '"' and '\'.
  static constexpr auto kPlain = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
    return plain;
  }();

  // Advances over plain bytes; stops at a quote, backslash or other byte, or fails at the end.
  void scan_plain() {
    while (text_.size() - pos_ >= 8 && !util::has_json_special(util::load8(text_.data() + pos_))) pos_ += 8;
    while (pos_ < text_.size() && kPlain[static_cast<unsigned char>(text_[pos_])]) ++pos_;
    if (pos_ == text_.size()) fail("unterminated string");
  }

  // The rest of a string after its opening quote, checked only.
  void skip_string_body() {
    while (true) {
      scan_plain();
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return;
      }
      if (c == '\\') {
        read_escape(nullptr);
      } else {
        read_multibyte(nullptr);
      }
    }
  }

  void skip_member_key() {
    if (peek() != '"') fail("expected a string key");
    ++pos_;
    skip_string_body();
    if (peek() != ':') fail("expected ':'");
    ++pos_;
  }

  // A key as it stands in the text when it has no escapes, else decoded.
  std::string_view read_key() {
    if (peek() != '"') fail("expected a string key");
    const std::size_t start = pos_ + 1;
    ++pos_;
    scan_plain();
    if (text_[pos_] == '"') {
      ++pos_;
      return text_.substr(start, pos_ - 1 - start);
    }
    pos_ = start - 1;
    read_string(key_);
    return key_;
  }

  // A UTF-8 sequence of two to four bytes, checked (no overlongs, surrogates or values past
  // U+10FFFF) and copied when `out` is given.
  void read_multibyte(std::string* out) {
    const auto byte = [&](std::size_t i) {
      return pos_ + i < text_.size() ? static_cast<unsigned char>(text_[pos_ + i]) : 0;
    };
    const unsigned char lead = byte(0);
    if (lead < 0x20) fail("control character in string");
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      fail("invalid UTF-8 in string");
    }
    if (byte(1) < low || byte(1) > high) fail("invalid UTF-8 in string");
    for (std::size_t i = 2; i < length; ++i) {
      if (byte(i) < 0x80 || byte(i) > 0xBF) fail("invalid UTF-8 in string");
    }
    if (out != nullptr) out->append(text_.substr(pos_, length));
    pos_ += length;
  }

  // Four hexadecimal digits after "\u".
  char32_t read_hex4() {
    char32_t value = 0;
    for (int i = 0; i < 4; ++i, ++pos_) {
      const char c = pos_ < text_.size() ? text_[pos_] : '\0';
      value <<= 4;
      if (is_digit(c)) {
        value |= static_cast<char32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value |= static_cast<char32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        value |= static_cast<char32_t>(c - 'A' + 10);
      } else {
        fail("invalid \\u escape");
      }
    }
    return value;
  }

  // One escape at the backslash, decoded into `out` when given.
  void read_escape(std::string* out) {
    ++pos_;
    const char c = pos_ < text_.size() ? text_[pos_] : '\0';
    ++pos_;
    char plain = 0;
    switch (c) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        char32_t code = read_hex4();
        if (code >= 0xDC00 && code <= 0xDFFF) fail("lone low surrogate in \\u escape");
        if (code >= 0xD800 && code <= 0xDBFF) {
          if (text_.substr(pos_, 2) != "\\u") fail("high surrogate without its low half");
          pos_ += 2;
          const char32_t low = read_hex4();
          if (low < 0xDC00 || low > 0xDFFF) fail("high surrogate without its low half");
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        if (out != nullptr) util::append_utf8(*out, code);
        return;
      }
      default: --pos_; fail("invalid escape");
    }
    if (out != nullptr) out->push_back(plain);
  }

  bool literal(std::string_view word) {
    if (peek() != word.front() || text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // A number or literal, checked and dropped.
  void skip_scalar() {
    const char c = peek();
    if (literal("true") || literal("false") || literal("null")) return;
    if (c != '-' && !is_digit(c)) fail(c == '\0' ? "unexpected end of text" : "expected a value");
    const auto digits = [&] {
      const std::size_t start = pos_;
      while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
      if (pos_ == start) fail("invalid number");
      return pos_ - start;
    };
    if (c == '-') ++pos_;
    const std::size_t start = pos_;
    if (digits() > 1 && text_[start] == '0') {
      pos_ = start + 1;
      fail("invalid number");
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      digits();
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      digits();
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string closers_;  // the containers open while skipping, by closing character
  std::string key_;      // a key that needed decoding
};

// Reads the cask list into an index, cask by cask, keeping only the fields the index needs.
// Keys repeated inside one object behave as in a parsed document: the last one counts.
class IndexReader {
 public:
  IndexReader(JsonReader& json, CaskIndex& index) : json_(json), index_(index) {}

  void read_list() {
    json_.read_array([&] {
      if (json_.peek() == '{') {
        read_cask();
      } else {
        json_.skip_value();
      }
    });
  }

 private:
  // One step of an "app" array: a name appended, or a target that renames the last name.
  struct AppStep {
    std::string name;
    bool renames = false;
  };
  // A variation's key and where its "url" string starts: decoded only for the one chosen.
  using Variation = std::pair<std::string, std::optional<std::size_t>>;

  // A text field: a string, trimmed (absent when blank), or absent for a value of any other type.
  // Application targets are file names and stay as written.
  void read_text(std::optional<std::string>& field, bool trimmed = true) {
    if (json_.peek() != '"') {
      json_.skip_value();
      field.reset();
      return;
    }
    if (!field) field.emplace();
    json_.read_string(*field);
    if (trimmed) util::trim_or_drop(field);
  }

  // A flag: a boolean, or false for a value of any other type.
  void read_flag(bool& field) {
    const char c = json_.peek();
    if (c == 't' || c == 'f') {
      field = json_.read_bool();
    } else {
      json_.skip_value();
      field = false;
    }
  }

  void read_cask() {
    cask_ = Cask{};
    std::optional<std::string> token, version;
    bool disabled = false;
    variations_.clear();
    names_.clear();
    quits_.clear();
    json_.read_object([&](std::string_view key) {
      if (key == "token") {
        read_text(token);
      } else if (key == "version") {
        read_text(version);
      } else if (key == "homepage") {
        read_text(cask_.homepage);
      } else if (key == "url") {
        read_text(cask_.url);
      } else if (key == "desc") {
        read_text(cask_.desc);
      } else if (key == "auto_updates") {
        read_flag(cask_.auto_updates);
      } else if (key == "disabled") {
        read_flag(disabled);
      } else if (key == "variations") {
        read_variations();
      } else if (key == "artifacts") {
        read_artifacts();
      } else {
        json_.skip_value();
      }
    });
    if (disabled || !token || !version) return;
    cask_.token = std::move(*token);
    cask_.version = std::move(*version);
    cask_.intel_url = intel_url();
    // A copy in every list it is filed under; the last one takes the cask itself.
    const std::size_t filings = names_.size() + quits_.size();
    std::size_t filed = 0;
    const auto file = [&](CaskIndex::Map& map, const std::string& key) {
      auto& list = map[index_key(key)];
      if (++filed == filings) {
        list.push_back(std::move(cask_));
      } else {
        list.push_back(cask_);
      }
    };
    for (const auto& name : names_) file(index_.by_app_name, name);
    for (const auto& id : quits_) file(index_.by_bundle_id, id);
  }

  void read_variations() {
    variations_.clear();
    if (json_.peek() != '{') return json_.skip_value();
    json_.read_object([&](std::string_view key) {
      auto& [name, url_at] = variations_.emplace_back(std::string(key), std::nullopt);
      if (json_.peek() != '{') return json_.skip_value();
      json_.read_object([&](std::string_view field) {
        if (field == "url") {
          url_at.reset();
          if (json_.peek() == '"') url_at = json_.position();
        }
        json_.skip_value();
      });
    });
  }

  // The first variation, in key order, that is not for Apple silicon or Linux and whose
  // address differs from the cask's own.
  std::optional<std::string> intel_url() {
    std::ranges::stable_sort(variations_, {}, &Variation::first);
    std::optional<std::string> url;
    for (std::size_t i = 0; i < variations_.size(); ++i) {
      const auto& [key, url_at] = variations_[i];
      // Of a key given twice, the last entry counts.
      if (i + 1 < variations_.size() && variations_[i + 1].first == key) continue;
      if (key.starts_with("arm64") || key.find("linux") != std::string::npos || !url_at) continue;
      url.emplace();
      json_.read_string_at(*url_at, *url);
      util::trim_or_drop(url);
      if (url && (!cask_.url || *url != *cask_.url)) return url;
    }
    return std::nullopt;
  }

  void read_artifacts() {
    names_.clear();
    quits_.clear();
    if (json_.peek() != '[') return json_.skip_value();
    json_.read_array([&] {
      if (json_.peek() != '{') return json_.skip_value();
      apps_.clear();
      artifact_quits_.clear();
      json_.read_object([&](std::string_view key) {
        if (key == "app") {
          read_apps();
        } else if (key == "uninstall") {
          read_uninstall();
        } else {
          json_.skip_value();
        }
      });
      for (auto& step : apps_) {
        if (step.renames && !names_.empty()) {
          names_.back() = std::move(step.name);
        } else {
          names_.push_back(std::move(step.name));
        }
      }
      for (auto& quit : artifact_quits_) quits_.push_back(std::move(quit));
    });
  }

  void read_apps() {
    apps_.clear();
    if (json_.peek() != '[') return json_.skip_value();
    json_.read_array([&] {
      const char c = json_.peek();
      if (c == '"') {
        json_.read_string(scratch_);
        apps_.push_back({std::string(after_last_slash(scratch_)), false});
      } else if (c == '{') {
        std::optional<std::string> target;
        json_.read_object([&](std::string_view key) {
          if (key == "target") {
            read_text(target, false);
          } else {
            json_.skip_value();
          }
        });
        if (target) apps_.push_back({std::string(after_last_slash(*target)), true});
      } else {
        json_.skip_value();
      }
    });
  }

  void read_uninstall() {
    artifact_quits_.clear();
    if (json_.peek() != '[') return json_.skip_value();
    json_.read_array([&] {
      if (json_.peek() != '{') return json_.skip_value();
      step_quits_.clear();
      json_.read_object([&](std::string_view key) {
        if (key != "quit") return json_.skip_value();
        step_quits_.clear();
        const char c = json_.peek();
        if (c == '"') {
          json_.read_string(step_quits_.emplace_back());
        } else if (c == '[') {
          json_.read_array([&] {
            if (json_.peek() != '"') return json_.skip_value();
            json_.read_string(step_quits_.emplace_back());
          });
        } else {
          json_.skip_value();
        }
      });
      for (auto& quit : step_quits_) artifact_quits_.push_back(std::move(quit));
    });
  }

  JsonReader& json_;
  CaskIndex& index_;
  std::string scratch_;

  // The cask being read.
  Cask cask_;
  std::vector<Variation> variations_;
  std::vector<std::string> names_;
  std::vector<std::string> quits_;
  std::vector<AppStep> apps_;                // of the current artifact
  std::vector<std::string> artifact_quits_;  // of the current artifact
  std::vector<std::string> step_quits_;      // of the current uninstall step
};

}  // namespace

Result<CaskIndex> CaskIndex::parse(std::string_view text) {
  CaskIndex index;
  JsonReader json(text);
  bool is_list = false;
  try {
    is_list = json.peek() == '[';
    if (is_list) {
      IndexReader(json, index).read_list();
    } else {
      json.skip_value();
    }
    if (!json.at_end()) json.fail("unexpected text after the end");
  } catch (const SyntaxError& error) {
    return fail("Homebrew index is not JSON: " + std::string(error.what) + " at " +
                json.where(error.at));
  }
  if (!is_list) return fail("Homebrew index is not JSON: the cask list is not an array");
  return index;
}

const Cask* CaskIndex::find(const app::InstalledApp& app, const InstalledCasks& installed) const {
  const std::vector<Cask>* list = nullptr;
  if (auto it = by_bundle_id.find(index_key(app.bundle_id)); it != by_bundle_id.end()) {
    list = &it->second;
  } else if (auto named = by_app_name.find(index_key(app.file_name + ".app"));
             named != by_app_name.end()) {
    list = &named->second;
  }
  if (list == nullptr || list->empty()) return nullptr;
  for (const auto& cask : *list) {
    if (installed.contains(cask.token)) return &cask;
  }
  for (const auto& cask : *list) {
    if (cask.token.find('@') == std::string::npos) return &cask;
  }
  return &list->front();
}

std::optional<Finding> finding_for(const app::InstalledApp& app, const Cask& cask,
                                   arch::Arch host) {
  const auto split = version::split_release(cask.version, app.version);
  if (split.release.empty() || split.release.front() < '0' || split.release.front() > '9') {
    return std::nullopt;
  }
  Finding finding;
  finding.source = Source::homebrew;
  finding.version = std::string(split.release);
  if (split.build) finding.build = std::string(*split.build);
  finding.is_update = version::is_update(
      cask.version, std::nullopt, app.version,
      app.build ? std::optional<std::string_view>(*app.build) : std::nullopt);
  finding.download_url = host == arch::Arch::x86_64 && cask.intel_url ? cask.intel_url : cask.url;
  finding.page_url = cask.homepage;
  finding.cask = cask.token;
  return finding;
}

InstalledCasks installed_casks(std::span<const std::filesystem::path> rooms) {
  namespace fs = std::filesystem;
  InstalledCasks casks;
  for (const auto& room : rooms) {
    std::error_code error;
    fs::directory_iterator it(room, error);
    if (error) continue;
    // An error while listing ends this room; what was read stays.
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
      std::error_code type_error;
      if (it->is_directory(type_error) && !type_error) {
        casks.insert(util::utf8_lossy(it->path().filename().native()));
      }
    }
  }
  return casks;
}

InstalledCasks installed_casks() {
  const std::vector<std::filesystem::path> rooms(std::begin(kCaskRooms), std::end(kCaskRooms));
  return installed_casks(rooms);
}

}  // namespace loam_core::sources::homebrew
