/*
 * Translates command names to enum values and back from one constant array. A command's enum value
 * is also its row there, so name and kind index directly, while find_command goes through a table
 * by name length that is built at compile time. The static_assert holds the array to the enum's
 * order, which those direct lookups depend on.
 */
#include "shell/commands/table.hpp"

#include <array>

namespace loam_lib {
namespace {

using enum Command;
using enum CommandKind;

constexpr std::array<CommandInfo, 24> kCommands{{
    {"snapshot", snapshot, sync},
    {"app_version", app_version, sync},
    {"host_arch", host_arch, sync},
    {"get_settings", get_settings, sync},
    {"set_settings", set_settings, sync},
    {"set_choice", set_choice, sync},
    {"list_history", list_history, sync},
    {"reveal_backups", reveal_backups, sync},
    {"open_url", open_url, sync},
    {"open_app", open_app, sync},
    {"reveal_app", reveal_app, sync},
    {"show_main", show_main, sync},
    {"self_update_status", self_update_status, sync},
    {"list_apps", list_apps, async},
    {"check_updates", check_updates, async},
    {"update_apps", update_apps, async},
    {"check_self_update", check_self_update, async},
    {"install_self_update", install_self_update, async},
    {"list_backups", list_backups, async},
    {"roll_back", roll_back, async},
    {"backup_summary", backup_summary, async},
    {"delete_backups", delete_backups, async},
    {"app_icon", app_icon, async},
    {"send_report", send_report, async},
}};

// Names grouped by length, so a name is compared only with those as long as it.
constexpr std::size_t kLongest = 19;

// For each length, count says how many entries of index are filled; those entries are rows of
// kCommands. Lengths 8, 9 and 12 already hold four names, the most a length has room for.
struct ByLength {
  std::array<std::array<std::uint8_t, 4>, kLongest + 1> index{};
  std::array<std::uint8_t, kLongest + 1> count{};
};

constexpr ByLength by_length() {
  ByLength table;
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    const auto length = kCommands[i].name.size();
    // "open_url" (row 8) becomes index[8][1], after "snapshot" in index[8][0]. A fifth name of one
    // length, or a name longer than kLongest, would index past an array and so fail to compile.
    table.index[length][table.count[length]++] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr ByLength kByLength = by_length();

static_assert([] {
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    if (static_cast<std::size_t>(kCommands[i].command) != i) return false;
  }
  return true;
}());

}  // namespace

std::span<const CommandInfo> all_commands() { return kCommands; }

std::optional<Command> find_command(std::string_view name) {
  // Keeps length a valid index into count; an empty name passes but finds count[0] at zero.
  if (name.size() > kLongest) return std::nullopt;
  const auto length = name.size();
  for (std::uint8_t i = 0; i < kByLength.count[length]; ++i) {
    const auto& info = kCommands[kByLength.index[length][i]];
    if (info.name == name) return info.command;
  }
  return std::nullopt;
}

std::string_view name(Command command) { return kCommands[static_cast<std::size_t>(command)].name; }

CommandKind kind(Command command) { return kCommands[static_cast<std::size_t>(command)].kind; }

}  // namespace loam_lib
