/*
 * Carries the settings between settings.json and a Settings value. Loading goes from text through
 * json::parse and read_settings to normalised(), and saving goes through to_record and json::dump.
 * The keys to_record writes and those in the field table of read_settings_record have to stay in
 * step, or a saved setting would not come back. Values are brought into range only on loading:
 * save_settings and update_settings write what they are given, and the latter hands its callback
 * the file's values unnormalised.
 */
#include "core/settings.hpp"

#include <algorithm>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "core/util/json_file.hpp"
#include "core/util/paths.hpp"

namespace loam_core::settings {
namespace {

using nlohmann::ordered_json;

constexpr const char* kFileName = "settings.json";
// Seven days of 24 hours. Only normalised() applies it, so a larger number in the file is lowered
// on loading, not refused.
constexpr std::uint32_t kMaxCheckEveryHours = 168;

// std::unique drops only equal neighbours, so the sort has to come first: {b, a, b} becomes {a, b,
// b} and then {a, b}.
void sort_unique(std::vector<std::string>& list) {
  std::stable_sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

Result<std::uint32_t> read_u32(const json::Value& value) {
  auto n = json::read_unsigned(value, UINT32_MAX, "u32");
  if (!n) return fail(std::move(n.error()));
  return static_cast<std::uint32_t>(*n);
}

// The bound is that of the byte, not 23: an hour of 24 or more is accepted here and folded into
// the day by normalised().
Result<std::uint8_t> read_hour(const json::Value& value) {
  auto n = json::read_unsigned(value, UINT8_MAX, "u8");
  if (!n) return fail(std::move(n.error()));
  return static_cast<std::uint8_t>(*n);
}

// Null, [from, to] or {"from": …, "to": …}.
Result<std::optional<QuietHours>> read_quiet_hours(const json::Value& value) {
  // This is a success that holds no hours, unlike the failure below, so a null in the file does
  // not spoil the rest of the record.
  if (value.kind == json::Value::Kind::null) return std::optional<QuietHours>();
  QuietHours hours;
  // The lambdas write into `hours` through references, so it must outlive the read. Both keys are
  // required: half a pair is an error, not a range starting or ending at 0.
  const json::Field fields[] = {
      {"from", true, [&](const json::Value& v) { return json::store(hours.from, read_hour(v)); }},
      {"to", true, [&](const json::Value& v) { return json::store(hours.to, read_hour(v)); }},
  };
  if (auto read = json::read_record(value, "struct QuietHours", fields); !read) {
    return fail(std::move(read.error()));
  }
  return std::optional<QuietHours>(hours);
}

// ordered_json keeps insertion order, so the order of these assignments is the order of keys in
// the file. Every key is written whatever its value, which read_whole_settings depends on.
ordered_json to_record(const Settings& s) {
  ordered_json j = ordered_json::object();
  j["checkEveryHours"] = s.check_every_hours;
  j["notify"] = s.notify;
  j["autoUpdate"] = s.auto_update;
  j["menuBar"] = s.menu_bar;
  j["showInDock"] = s.show_in_dock;
  j["ignored"] = ordered_json(s.ignored);
  j["beta"] = ordered_json(s.beta);
  // The empty object is set before the loop so that a map without entries is still written as {};
  // the loop alone would leave the key out.
  j["skipped"] = ordered_json::object();
  for (const auto& [id, version] : s.skipped) j["skipped"][id] = version;
  j["snoozed"] = ordered_json::object();
  for (const auto& [id, until] : s.snoozed) j["snoozed"][id] = until;
  j["pinned"] = ordered_json::object();
  for (const auto& [id, major] : s.pinned) j["pinned"][id] = major;
  j["autoSkipOpen"] = s.auto_skip_open;
  j["autoNoPassword"] = s.auto_no_password;
  j["askMajor"] = s.ask_major;
  if (s.quiet_hours) {
    j["quietHours"] = ordered_json::object();
    j["quietHours"]["from"] = s.quiet_hours->from;
    j["quietHours"]["to"] = s.quiet_hours->to;
  } else {
    // An explicit null keeps the key present, and read_quiet_hours turns it back into no quiet
    // hours.
    j["quietHours"] = nullptr;
  }
  j["backupDays"] = s.backup_days;
  j["backupMaxGb"] = s.backup_max_gb;
  return j;
}

// A file's settings when it holds one record that reads whole; not normalised.
std::optional<Settings> settings_in(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::nullopt;
  auto read = read_settings(*value);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// Missing keys do not count against a record here, since settings_in reads through read_settings.
bool reads_whole(std::string_view text) { return settings_in(text).has_value(); }

// The record with every key given when `every_key`, else with the defaults for those missing.
Result<Settings> read_settings_record(const json::Value& value, bool every_key) {
  // The member initialisers supply the values for keys that are missing. On an error this partly
  // filled value is dropped, never returned.
  Settings s;
  using json::store;
  using V = json::Value;
  const json::Field fields[] = {
      {"checkEveryHours", every_key, [&](const V& v) { return store(s.check_every_hours, read_u32(v)); }},
      {"notify", every_key, [&](const V& v) { return store(s.notify, json::read_bool(v)); }},
      {"autoUpdate", every_key, [&](const V& v) { return store(s.auto_update, json::read_bool(v)); }},
      {"menuBar", every_key, [&](const V& v) { return store(s.menu_bar, json::read_bool(v)); }},
      {"showInDock", every_key, [&](const V& v) { return store(s.show_in_dock, json::read_bool(v)); }},
      {"ignored", every_key, [&](const V& v) { return store(s.ignored, json::read_text_list(v)); }},
      {"beta", every_key, [&](const V& v) { return store(s.beta, json::read_text_list(v)); }},
      {"skipped", every_key, [&](const V& v) { return store(s.skipped, json::read_text_map(v)); }},
      {"snoozed", every_key, [&](const V& v) { return store(s.snoozed, json::read_u64_map(v)); }},
      {"pinned", every_key, [&](const V& v) { return store(s.pinned, json::read_u64_map(v)); }},
      {"autoSkipOpen", every_key, [&](const V& v) { return store(s.auto_skip_open, json::read_bool(v)); }},
      {"autoNoPassword", every_key,
       [&](const V& v) { return store(s.auto_no_password, json::read_bool(v)); }},
      {"askMajor", every_key, [&](const V& v) { return store(s.ask_major, json::read_bool(v)); }},
      {"quietHours", every_key, [&](const V& v) { return store(s.quiet_hours, read_quiet_hours(v)); }},
      {"backupDays", every_key, [&](const V& v) { return store(s.backup_days, read_u32(v)); }},
      {"backupMaxGb", every_key, [&](const V& v) { return store(s.backup_max_gb, read_u32(v)); }},
  };
  if (auto read = json::read_record(value, "struct Settings", fields); !read) {
    return fail(std::move(read.error()));
  }
  return s;
}

}  // namespace

Settings Settings::normalised() && {
  // With both icons off the application would show neither, so the Dock icon is forced on.
  if (!menu_bar) show_in_dock = true;
  // Zero passes unchanged, so "no scheduled checks" survives; 500 becomes 168.
  check_every_hours = std::min(check_every_hours, kMaxCheckEveryHours);
  sort_unique(ignored);
  sort_unique(beta);
  if (quiet_hours) {
    // 24 becomes 0 and 25 becomes 1.
    quiet_hours->from %= 24;
    quiet_hours->to %= 24;
  }
  return std::move(*this);
}

std::optional<std::filesystem::path> support_dir() {
  auto home = util::home_dir();
  if (!home) return std::nullopt;
  return *home / "Library/Application Support/co.larchmere.loam";
}

Result<Settings> read_settings(const json::Value& value) { return read_settings_record(value, false); }

Result<Settings> read_whole_settings(const json::Value& value) {
  // Only an object names its keys, so any other kind is refused before the fields are looked at.
  if (value.kind != json::Value::Kind::object) {
    return fail("invalid type: " + json::describe(value) + ", expected struct Settings");
  }
  return read_settings_record(value, true);
}

// Drops the `unread` flag, so a caller that must tell defaults from an unreadable file needs
// load_settings_file.
Settings load_settings(const std::filesystem::path& folder) { return load_settings_file(folder).settings; }

LoadedSettings load_settings_file(const std::filesystem::path& folder, const util::RetryPause& pause) {
  LoadedSettings loaded;
  auto text = util::load_file(folder / kFileName, pause);
  if (!text) {
    // Only a failed read sets the flag. A missing file, or one whose text does not parse, leaves
    // it false and keeps the defaults.
    loaded.unread = true;
  } else if (*text) {
    if (auto settings = settings_in(**text)) loaded.settings = std::move(*settings);
  }
  // normalised() returns a new value, so this assigns from a temporary and not from the object
  // itself.
  loaded.settings = std::move(loaded.settings).normalised();
  return loaded;
}

std::string to_json(const Settings& settings, json::Layout layout) {
  return json::dump(to_record(settings), layout);
}

Result<void> save_settings(const std::filesystem::path& folder, const Settings& settings) {
  return util::write_json_file(folder / kFileName, to_json(settings, json::Layout::pretty), reads_whole);
}

Result<Settings> update_settings(const std::filesystem::path& folder,
                                 const std::function<Settings(std::optional<Settings> on_disk)>& change) {
  // Filled inside the callback, so the answer is the very value that was serialised, not one read
  // back from the file.
  Settings written;
  auto done = util::update_json_file(
      folder / kFileName,
      [&](std::optional<std::string> current) -> Result<std::string> {
        // Text that does not read whole gives `change` the same empty optional as a missing file.
        written = change(current ? settings_in(*current) : std::nullopt);
        return to_json(written, json::Layout::pretty);
      },
      reads_whole);
  if (!done) return fail(std::move(done.error()));
  return written;
}

}  // namespace loam_core::settings
