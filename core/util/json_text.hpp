#pragma once
// Compact JSON text written straight into a string, byte for byte as nlohmann's compact dump
// writes it (no spaces, non-ASCII kept as it is, bytes that are not UTF-8 replaced by U+FFFD),
// without building a document first.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace loam_core::util {

class JsonText {
 public:
  explicit JsonText(std::string& out) : out_(out) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // The key of the next member of the object being written: a plain name that needs no escape.
  void key(std::string_view name);

  void string(std::string_view text);
  void string_or_null(const std::optional<std::string>& text);
  void null();
  void boolean(bool value);
  void number(std::uint64_t value);

 private:
  void separate();
  // The comma if one is due, then `text` quoted as it is (it needs no escape), and a colon after
  // a key; one append, as keys and plain texts are most of what is written.
  void append_plain(std::string_view text, bool colon);
  void open(char bracket);
  void close(char bracket);

  std::string& out_;
  bool after_value_ = false;  // a value was written at this level: the next one needs a comma
};

}  // namespace loam_core::util
