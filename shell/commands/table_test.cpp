/*
 * Checks the command table through its public functions. One test walks the whole table in both
 * directions and counts the kinds, the other tries near misses of real names.
 */
#include "shell/commands/table.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace loam_lib {
namespace {

TEST(CommandTable, ThirteenSyncAndElevenAsyncWithUniqueNames) {
  std::set<std::string_view> names;
  int sync = 0;
  for (const auto& info : all_commands()) {
    names.insert(info.name);
    EXPECT_EQ(find_command(info.name), info.command) << info.name;
    EXPECT_EQ(name(info.command), info.name);
    if (info.kind == CommandKind::sync) ++sync;
  }
  EXPECT_EQ(names.size(), 24u);
  EXPECT_EQ(sync, 13);
  // Together with the count of 13 sync commands, this list pins down which 11 of the 24 are async.
  for (auto async : {"list_apps", "check_updates", "update_apps", "check_self_update", "install_self_update",
                     "list_backups", "roll_back", "backup_summary", "delete_backups", "app_icon", "send_report"}) {
    EXPECT_EQ(kind(*find_command(async)), CommandKind::async) << async;
  }
}

TEST(CommandTable, OnlyExactNamesMatch) {
  // "list_backupz" is as long as "list_backups", so it reaches the string comparison, while
  // "fifteen_letters" has a length no command has.
  for (std::string near : {"Snapshot", "snapshot ", " snapshot", "snap", "SNAPSHOT", "",
                           "list_backupz", "reveal_backups_", "check_self_updates", "install_self_update!",
                           "open-url", "fifteen_letters", "sixteen_letters_"}) {
    EXPECT_EQ(find_command(near), std::nullopt) << near;
  }
  // The explicit length keeps the trailing zero byte in the string, making nine characters.
  EXPECT_EQ(find_command(std::string("snapshot\0", 9)), std::nullopt);
  EXPECT_EQ(find_command("snapshot"), Command::snapshot);
}

}  // namespace
}  // namespace loam_lib
