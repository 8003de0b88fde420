#pragma once
// The history of what Loam did to the user's applications: history.json in the support folder,
// a compact JSON array, newest first, 30 days and at most 1,000 entries.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/util/result.hpp"

namespace loam_core::history {

// How a step was started; written as the enumerator's name.
enum class Trigger : std::uint8_t { automatic = 0, manual = 1 };

// What came of it; written as the enumerator's name.
enum class Outcome : std::uint8_t { updated = 0, failed = 1, handedOff = 2, rolledBack = 3 };

// Members are the snake_case forms of the JSON keys, in the file's order.
struct Entry {
  std::uint64_t at = 0;               // Unix seconds
  std::string id;                     // the report id (the application's path as text)
  std::string bundle_id;
  std::string name;
  std::string from;                   // installed version before the step
  std::optional<std::string> to;      // version after it (or offered, or restored)
  std::optional<std::string> source;  // "sparkle", …, "homebrew"; none for roll-backs
  Trigger how = Trigger::manual;
  Outcome outcome = Outcome::updated;
  std::optional<std::string> message;

  bool operator==(const Entry&) const = default;
};

// Entries older than this many seconds fall away.
inline constexpr std::uint64_t kKeepSeconds = 2'592'000;
// At most this many entries are kept.
inline constexpr std::size_t kMaxEntries = 1000;

// The entries of history.json in file order; empty when it is missing or has any error. A file
// that could not be read is kept before the next append writes over it (util::read_for_load).
std::vector<Entry> load(const std::filesystem::path& folder);

// Adds the entries after those in the file, trims the whole list and writes it back. Appends to
// one file are serialised, so entries added at the same time by two threads are all kept. A file
// with any entry load would not take, or that cannot be read, is first kept beside it.
Result<void> append(const std::filesystem::path& folder, std::vector<Entry> entries,
                    std::uint64_t now);

// Entries at most 30 days old (future ones count as new), newest first (stable), at most 1,000.
std::vector<Entry> trimmed(std::vector<Entry> entries, std::uint64_t now);

// The compact array of history.json, also the interface's answer.
std::string to_json(const std::vector<Entry>& entries);

}  // namespace loam_core::history
