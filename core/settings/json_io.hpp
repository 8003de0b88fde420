#pragma once
// Reading and writing Loam's JSON records. Reading is strict: a JSON text becomes a tree that keeps
// repeated keys, and typed readers turn the tree into values with error texts that say what was
// found and what was expected. Writing gives the exact compact or two-space layout.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/util/result.hpp"

namespace loam_core::settings::json {

struct Value {
  enum class Kind : std::uint8_t { null, boolean, negative, number, fraction, text, array, object };
  Kind kind = Kind::null;
  bool boolean = false;
  std::int64_t negative = 0;  // an integer below 0
  std::uint64_t number = 0;   // an integer from 0 to 2^64 - 1
  double fraction = 0;        // a number with a fraction or exponent, or past the integer range
  std::string text;
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;  // in text order, repeated keys kept
};

// The two layouts: compact (no white space) and pretty (two-space indentation, ": " after keys,
// no line end after the last bracket).
enum class Layout { compact, pretty };

// Deepest nesting of arrays and objects a text or value may have.
inline constexpr std::size_t kMaxDepth = 128;

// Reads a whole text: valid UTF-8 without a byte-order mark, one JSON value with nothing but JSON
// white space around it.
Result<Value> parse(std::string_view text);

// The load rule's first steps: the file's value, or none when it is missing, unreadable, not UTF-8
// or not exactly one JSON value. Read with util::read_for_load, so a file that could not be read
// is kept before the next save writes over it.
std::optional<Value> parse_file(const std::filesystem::path& path);

// Whether `text` is one JSON value that a record's reader (read_settings, …) takes whole: what a
// file must hold to be written over without being kept aside.
template <class Read>
bool reads_whole(std::string_view text, const Read& read) {
  auto value = parse(text);
  return value && read(*value).has_value();
}

// A record in one of the layouts. Texts are escaped as JSON requires and otherwise kept as UTF-8.
std::string dump(const nlohmann::ordered_json& record, Layout layout);

// The same tree from a value already parsed elsewhere (the interface's arguments).
Result<Value> from_nlohmann(const nlohmann::json& value);
Result<Value> from_nlohmann(const nlohmann::ordered_json& value);

Result<bool> read_bool(const Value& value);
// An integer from 0 to `max`; `expected` names the type in the error ("u32").
Result<std::uint64_t> read_unsigned(const Value& value, std::uint64_t max, std::string_view expected);
Result<std::string> read_text(const Value& value);
Result<std::optional<std::string>> read_optional_text(const Value& value);
Result<std::optional<std::uint64_t>> read_optional_u64(const Value& value);
Result<std::vector<std::string>> read_text_list(const Value& value);
// Objects whose repeated keys take the later value.
Result<std::map<std::string, std::string>> read_text_map(const Value& value);
Result<std::map<std::string, std::uint64_t>> read_u64_map(const Value& value);

// A unit variant given as its name or as {"name": null}; the index of the name.
Result<std::size_t> read_variant(const Value& value, std::span<const std::string_view> names);

// Puts a read value into its field, or passes the error on.
template <class T, class U>
Result<void> store(T& field, Result<U> read) {
  if (!read) return fail(std::move(read.error()));
  field = static_cast<T>(std::move(*read));
  return {};
}

// One field of a record: its key, whether it must be given, and how its value is read.
struct Field {
  std::string_view key;
  bool required = false;
  std::function<Result<void>(const Value&)> read;
};

// How the array form of a record may end: early (the fields left out are missing), or only
// after every field.
enum class ArrayForm { may_end_early, complete };

// A record given as an object (fields by key; a field key given twice is an error; other keys
// are skipped) or as an array of the field values in order (more values than fields is an error).
// A missing required field is an error. `record` names it in errors ("struct Settings").
Result<void> read_record(const Value& value, std::string_view record, std::span<const Field> fields,
                         ArrayForm array_form = ArrayForm::may_end_early);

// What a value is, as error texts name it: "null", "integer `5`", "string \"x\"", "map", ...
std::string describe(const Value& value);

}  // namespace loam_core::settings::json
