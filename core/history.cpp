/*
 * Reads, extends and writes the stored list of steps taken on applications. Loading runs text
 * through json::parse, read_entries and read_entry, and one bad entry makes the whole list count
 * as unreadable. Appending uses the same reader inside util::update_json_file: one callback leaves
 * the entries it read in a shared local, the other joins the new ones to them, trims and
 * serialises. The field table, the two name arrays and to_json describe one format and have to
 * change together.
 */
#include "core/history.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/settings/json_io.hpp"
#include "core/util/json_file.hpp"

namespace loam_core::history {
namespace {

namespace json = settings::json;
using nlohmann::ordered_json;

constexpr const char* kFileName = "history.json";
// Positions match the enumerators' values: read_enum casts an index to the enum and to_json
// indexes by the enum. Reordering a list alone would change the meaning of stored files.
constexpr std::string_view kTriggers[] = {"automatic", "manual"};
constexpr std::string_view kOutcomes[] = {"updated", "failed", "handedOff", "rolledBack"};

template <class E, std::size_t N>
Result<E> read_enum(const json::Value& value, const std::string_view (&names)[N]) {
  auto index = json::read_variant(value, names);
  if (!index) return fail(std::move(index.error()));
  return static_cast<E>(*index);
}

Result<Entry> read_entry(const json::Value& value) {
  Entry e;
  using json::store;
  using V = json::Value;
  // The order matters as well as the names, since an entry may also be written as a plain array
  // whose values are matched by position. Fields marked false may be missing and then keep the
  // default set in Entry.
  const json::Field fields[] = {
      {"at", true, [&](const V& v) { return store(e.at, json::read_unsigned(v, UINT64_MAX, "u64")); }},
      {"id", true, [&](const V& v) { return store(e.id, json::read_text(v)); }},
      {"bundleId", true, [&](const V& v) { return store(e.bundle_id, json::read_text(v)); }},
      {"name", true, [&](const V& v) { return store(e.name, json::read_text(v)); }},
      {"from", true, [&](const V& v) { return store(e.from, json::read_text(v)); }},
      {"to", false, [&](const V& v) { return store(e.to, json::read_optional_text(v)); }},
      {"source", false, [&](const V& v) { return store(e.source, json::read_optional_text(v)); }},
      {"how", true, [&](const V& v) { return store(e.how, read_enum<Trigger>(v, kTriggers)); }},
      {"outcome", true,
       [&](const V& v) { return store(e.outcome, read_enum<Outcome>(v, kOutcomes)); }},
      {"message", false, [&](const V& v) { return store(e.message, json::read_optional_text(v)); }},
  };
  if (auto read = json::read_record(value, "struct Entry", fields, json::ArrayForm::complete);
      !read) {
    return fail(std::move(read.error()));
  }
  return e;
}

// All the entries of a file's value; none when anything in it is wrong.
std::optional<std::vector<Entry>> read_entries(const json::Value& value) {
  if (value.kind != json::Value::Kind::array) return std::nullopt;
  std::vector<Entry> entries;
  entries.reserve(value.items.size());
  for (const auto& item : value.items) {
    auto entry = read_entry(item);
    if (!entry) return std::nullopt;
    entries.push_back(std::move(*entry));
  }
  return entries;
}

// The entries of a file's text; none when anything in it is wrong.
std::optional<std::vector<Entry>> entries_in(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::nullopt;
  return read_entries(*value);
}

// An absent text is written as null, so the key stays in the output.
ordered_json optional_json(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

}  // namespace

std::vector<Entry> load(const std::filesystem::path& folder) {
  const auto text = util::read_for_load(folder / kFileName);
  if (!text) return {};
  return entries_in(*text).value_or(std::vector<Entry>{});
}

std::vector<Entry> trimmed(std::vector<Entry> entries, std::uint64_t now) {
  // The first test guards the unsigned subtraction: an entry 60 seconds ahead of now would
  // otherwise wrap to a huge age and be dropped. An age of exactly kKeepSeconds is kept.
  std::erase_if(entries, [now](const Entry& e) { return e.at < now && now - e.at > kKeepSeconds; });
  // Stability keeps entries with equal times in the order append joined them, the file's before
  // the new ones.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.at > b.at; });
  // After the sort the surplus at the end is the oldest.
  if (entries.size() > kMaxEntries) entries.erase(entries.begin() + kMaxEntries, entries.end());
  return entries;
}

Result<void> append(const std::filesystem::path& folder, std::vector<Entry> entries,
                    std::uint64_t now) {
  if (entries.empty()) return {};
  // Filled by the second callback and used up by the first, so the check has to run before the new
  // text is made. If the check finds damage or does not run, the list starts empty.
  std::optional<std::vector<Entry>> stored;  // the file's entries, when every one of them reads
  return util::update_json_file(
      folder / kFileName,
      [&](std::optional<std::string>) -> Result<std::string> {
        auto all = std::move(stored).value_or(std::vector<Entry>{});
        // The entries are moved out, so this callback can give the full list just once.
        all.insert(all.end(), std::make_move_iterator(entries.begin()),
                   std::make_move_iterator(entries.end()));
        return to_json(trimmed(std::move(all), now));
      },
      [&](std::string_view text) {
        stored = entries_in(text);
        return stored.has_value();
      });
}

std::string to_json(const std::vector<Entry>& entries) {
  ordered_json list = ordered_json::array();
  for (const auto& e : entries) {
    ordered_json j = ordered_json::object();
    j["at"] = e.at;
    j["id"] = e.id;
    j["bundleId"] = e.bundle_id;
    j["name"] = e.name;
    j["from"] = e.from;
    j["to"] = optional_json(e.to);
    j["source"] = optional_json(e.source);
    j["how"] = kTriggers[static_cast<std::size_t>(e.how)];
    j["outcome"] = kOutcomes[static_cast<std::size_t>(e.outcome)];
    j["message"] = optional_json(e.message);
    list.push_back(std::move(j));
  }
  return json::dump(list, json::Layout::compact);
}

}  // namespace loam_core::history
