/*
 * Moves the State record between memory and state.json. A load goes from file to value tree to
 * State, and a failure at any step gives the default state instead of a partly filled one. A save
 * prints the fields in a fixed order and hands the file writer a check built on read_state, so
 * loading and saving share one idea of a good file.
 */
#include "core/settings/state.hpp"

#include <nlohmann/json.hpp>

#include "core/util/json_file.hpp"

namespace loam_core::settings {
namespace {

using nlohmann::ordered_json;

constexpr const char* kFileName = "state.json";

// An unset value is written as null, not left out; read_optional_u64 and read_optional_text turn
// it back into an empty optional.
template <class T>
ordered_json optional_json(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

// Must start as an object: a default ordered_json is null, so an empty map would be written as
// null, which read_text_map refuses.
ordered_json map_json(const std::map<std::string, std::string>& map) {
  ordered_json j = ordered_json::object();
  for (const auto& [key, value] : map) j[key] = value;
  return j;
}

}  // namespace

Result<State> read_state(const json::Value& value) {
  State s;
  using json::store;
  using V = json::Value;
  // The order here gives the array form its meaning: [5, {}] sets `last_check` to 5 and `notified`
  // to an empty map. No field is required, so `{}` reads as the default state.
  const json::Field fields[] = {
      {"lastCheck", false, [&](const V& v) { return store(s.last_check, json::read_optional_u64(v)); }},
      {"notified", false, [&](const V& v) { return store(s.notified, json::read_text_map(v)); }},
      {"lastSelfCheck", false,
       [&](const V& v) { return store(s.last_self_check, json::read_optional_u64(v)); }},
      {"selfInstallFailed", false,
       [&](const V& v) { return store(s.self_install_failed, json::read_optional_text(v)); }},
      {"autoFailed", false, [&](const V& v) { return store(s.auto_failed, json::read_text_map(v)); }},
      {"installCounted", false, [&](const V& v) { return store(s.install_counted, json::read_bool(v)); }},
      {"lastVersion", false,
       [&](const V& v) { return store(s.last_version, json::read_optional_text(v)); }},
  };
  if (auto read = json::read_record(value, "struct State", fields); !read) {
    return fail(std::move(read.error()));
  }
  return s;
}

State load_state(const std::filesystem::path& folder) {
  if (auto value = json::parse_file(folder / kFileName)) {
    if (auto state = read_state(*value)) return std::move(*state);
  }
  return State{};
}

std::string to_json(const State& s, json::Layout layout) {
  // ordered_json keeps the order of insertion, so these assignments fix the order of keys in the
  // file.
  ordered_json j = ordered_json::object();
  j["lastCheck"] = optional_json(s.last_check);
  j["notified"] = map_json(s.notified);
  j["lastSelfCheck"] = optional_json(s.last_self_check);
  j["selfInstallFailed"] = optional_json(s.self_install_failed);
  j["autoFailed"] = map_json(s.auto_failed);
  j["installCounted"] = s.install_counted;
  j["lastVersion"] = optional_json(s.last_version);
  return json::dump(j, layout);
}

Result<void> save_state(const std::filesystem::path& folder, const State& state) {
  return util::write_json_file(folder / kFileName, to_json(state, json::Layout::pretty),
                               [](std::string_view text) { return json::reads_whole(text, read_state); });
}

}  // namespace loam_core::settings
