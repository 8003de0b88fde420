#pragma once
// The 24 commands the page may call: their names, and which run on the main thread (sync) and
// which on the blocking worker pool (async).
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace loam_lib {

enum class Command : std::uint8_t {
  snapshot,
  app_version,
  host_arch,
  get_settings,
  set_settings,
  set_choice,
  list_history,
  reveal_backups,
  open_url,
  open_app,
  reveal_app,
  show_main,
  self_update_status,
  list_apps,
  check_updates,
  update_apps,
  check_self_update,
  install_self_update,
  list_backups,
  roll_back,
  backup_summary,
  delete_backups,
  app_icon,
  send_report,
};

enum class CommandKind : std::uint8_t { sync, async };

struct CommandInfo {
  std::string_view name;
  Command command;
  CommandKind kind;
};

// Every command, in the order above.
std::span<const CommandInfo> all_commands();

// The command of exactly this name (case-sensitive, nothing trimmed), or none.
std::optional<Command> find_command(std::string_view name);

std::string_view name(Command command);
CommandKind kind(Command command);

}  // namespace loam_lib
