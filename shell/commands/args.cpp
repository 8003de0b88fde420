/*
 * Looks up one key at a time in a command's parsed payload and passes the value found to a json
 * reader. A missing key and a value of the wrong type both come back through invalid_args, so they
 * share one form of text.
 */
#include "shell/commands/args.hpp"


namespace loam_lib {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

// The command name is kept as a view, so its text must outlive the reader just as the payload
// must.
Args::Args(std::string_view command, const json::Value& payload) : command_(command), payload_(payload) {}

// The pointer leads into the payload itself. A key whose value is null still gives a pointer; only
// a missing key gives nullptr, which lets required_text report the two differently.
const json::Value* Args::find(std::string_view key) const {
  if (payload_.kind != json::Value::Kind::object) return nullptr;
  // A key given twice counts with its last value, as in a parsed object.
  for (auto it = payload_.members.rbegin(); it != payload_.members.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

std::unexpected<std::string> Args::missing(std::string_view key) const {
  return loam_core::fail(
      invalid_args(key, command_, "command " + std::string(command_) + " missing required key " + std::string(key)));
}

Result<std::string> Args::required_text(std::string_view key) const {
  const auto* value = find(key);
  if (!value) return missing(key);
  return with_key(key, json::read_text(*value));
}

Result<std::optional<std::string>> Args::optional_text(std::string_view key) const {
  const auto* value = find(key);
  if (!value) return std::optional<std::string>();
  return with_key(key, json::read_optional_text(*value));
}

Result<std::optional<std::uint64_t>> Args::optional_count(std::string_view key, std::uint64_t max) const {
  const auto* value = find(key);
  if (!value || value->kind == json::Value::Kind::null) return std::optional<std::uint64_t>();
  // This text ends up in the rejection: a max of 36500 gives "a count from 0 to 36500", and no
  // limit gives "u64".
  const auto expected = max == UINT64_MAX ? std::string("u64") : "a count from 0 to " + std::to_string(max);
  auto count = json::read_unsigned(*value, max, expected);
  if (!count) return loam_core::fail(invalid_args(key, command_, count.error()));
  return std::optional<std::uint64_t>(*count);
}

Result<std::vector<std::string>> Args::text_list(std::string_view key) const {
  const auto* value = find(key);
  if (!value) return missing(key);
  return with_key(key, json::read_text_list(*value));
}

}  // namespace loam_lib
