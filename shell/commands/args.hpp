#pragma once
// The one reader of a command's arguments. Every command reads its keys in a fixed order, and
// the first key that cannot be read rejects the call with
//   "invalid args `{key}` for command `{command}`: {reason}"
// before the command's body runs. Keys the command does not read are ignored.
//
//   Args args("update_apps", payload);
//   auto ids = args.text_list("ids");
//   if (!ids) return reject(ids.error());
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings/json_io.hpp"
#include "core/util/result.hpp"

namespace loam_lib {

namespace json = loam_core::settings::json;
using loam_core::Result;

// The rejection text of an argument that cannot be read.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

class Args {
 public:
  // `payload` must outlive the reader; an argument object is expected, anything else reads as
  // an object without keys.
  Args(std::string_view command, const json::Value& payload);

  // A JSON string that must be there.
  Result<std::string> required_text(std::string_view key) const;
  // Missing or null is none; otherwise a JSON string.
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  // Missing or null is none; otherwise a JSON integer from 0 to `max`.
  Result<std::optional<std::uint64_t>> optional_count(std::string_view key, std::uint64_t max = UINT64_MAX) const;
  // A JSON array of strings that must be there.
  Result<std::vector<std::string>> text_list(std::string_view key) const;
  // A record that must be there, read by the record's own reader.
  template <class T>
  Result<T> record(std::string_view key, Result<T> (*read)(const json::Value&)) const {
    const auto* value = find(key);
    if (!value) return missing(key);
    return with_key(key, read(*value));
  }
  // Missing or null is none; otherwise a record read by its own reader.
  template <class T>
  Result<std::optional<T>> optional_record(std::string_view key, Result<T> (*read)(const json::Value&)) const {
    const auto* value = find(key);
    if (!value || value->kind == json::Value::Kind::null) return std::optional<T>();
    auto read_value = with_key(key, read(*value));
    if (!read_value) return loam_core::fail(std::move(read_value.error()));
    return std::optional<T>(std::move(*read_value));
  }

 private:
  const json::Value* find(std::string_view key) const;
  std::unexpected<std::string> missing(std::string_view key) const;
  template <class T>
  Result<T> with_key(std::string_view key, Result<T> read) const {
    if (!read) return loam_core::fail(invalid_args(key, command_, read.error()));
    return read;
  }

  std::string_view command_;
  const json::Value& payload_;
};

}  // namespace loam_lib
