#include "shell/commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "core/settings.hpp"
#include "core/testing/fake_tools.hpp"
#include "core/util/tools.hpp"
#include "shell/commands/table.hpp"
#include "shell/testing/command_world.hpp"

namespace loam_lib {
namespace {

namespace fs = std::filesystem;
namespace tool = loam_core::util::tool;
using testing::CommandWorld;

TEST(Dispatcher, EveryCommandAnswersThroughTheDesktop) {
  loam_core::testing::FakeTools tools;
  tools.add(tool::open);
  tools.add(tool::sw_vers, "13.6\n");
  CommandWorld w;
  const std::string home = w.world.home.path().string();
  const std::string defaults = loam_core::settings::to_json(Settings{});
  // The answer where this file's bodies give it; none where another module's run answers.
  const struct {
    std::string name;
    std::string args;
    std::optional<std::string> answer;
  } cases[] = {
      {"snapshot", "{}", R"({"reports":[],"lastCheck":null,"checking":false,"updating":false})"},
      {"app_version", "{}", R"("0.3.3")"},
      {"host_arch", "{}", R"("x86_64")"},
      {"get_settings", "{}", defaults},
      {"set_settings", R"({"settings":{}})", defaults},
      {"set_choice", R"({"bundleId":"a","choice":"clear"})", defaults},
      {"list_history", "{}", "[]"},
      {"reveal_backups", "{}", "null"},
      {"open_url", R"({"url":"https://example.com/x"})", "null"},
      {"open_app", R"({"path":"/nowhere/X.app"})", "/nowhere/X.app is not an app"},
      {"reveal_app", R"({"path":"/nowhere/X.app"})", "null"},
      {"show_main", "{}", "null"},
      {"self_update_status", "{}", "null"},
      {"list_apps", "{}", "[]"},
      {"check_updates", "{}", std::nullopt},
      {"update_apps", R"({"ids":[]})", std::nullopt},
      {"check_self_update", "{}", std::nullopt},
      {"install_self_update", "{}", std::nullopt},
      {"list_backups", "{}", "[]"},
      {"roll_back", R"({"path":"/nowhere/X.app"})", "that app is no longer installed"},
      {"backup_summary", "{}",
       R"({"totalBytes":0,"deletedAppsBytes":0,"count":0,"folder":")" + home +
           R"(/Library/Application Support/co.larchmere.loam/Backups"})"},
      {"delete_backups", R"({"scope":"all"})", "0"},
      {"app_icon", R"({"path":"/nowhere/X.app","iconFile":"X.icns"})", "null"},
      {"send_report", R"({"report":{"app":"Tool"}})", "null"},
  };
  ASSERT_EQ(std::size(cases), all_commands().size());
  for (const auto& c : cases) {
    const auto reply = w.send(c.name, c.args);
    const auto answer = reply->wait();
    const auto text = answer ? *answer : answer.error();
    EXPECT_EQ(reply->calls(), 1) << c.name;
    EXPECT_FALSE(text.starts_with("Command ") || text.starts_with("invalid args") || text == "no answer")
        << c.name << ": " << text;
    if (c.answer) {
      EXPECT_EQ(text, *c.answer) << c.name;
    }
  }
  EXPECT_EQ(tools.calls(tool::open),
            (std::vector<std::vector<std::string>>{
                {"-R", home + "/Library/Application Support/co.larchmere.loam/Backups"},
                {"https://example.com/x"},
                {"-R", "/nowhere/X.app"}}));
  ASSERT_EQ(w.world.test.web->posts().size(), 1u);
  EXPECT_NE(w.world.test.web->posts()[0].second.find(R"("loam":"0.3.3","macos":"13.6")"), std::string::npos);
}

TEST(Dispatcher, NamesThatAreNotCommandsAreNotFound) {
  CommandWorld w;
  for (std::string name : {"Snapshot", "snapshot ", "snap", "SNAPSHOT", "", "list_backupz", "fifteen_letters"}) {
    EXPECT_EQ(w.call(name).error(), "Command " + name + " not found");
  }
  EXPECT_TRUE(w.desktop.take_calls().empty());
}

TEST(Dispatcher, UnreadableArgumentsRejectTheCallAndChangeNothing) {
  loam_core::testing::FakeTools tools;
  tools.add(tool::open);
  CommandWorld w;
  const auto backup = w.inner->dirs->backups / "com.acme.tool/1.0/Tool.app/Contents/Info.plist";
  fs::create_directories(backup.parent_path());
  loam_core::testing::write_file(backup, "");
  (void)w.desktop.take_calls();
  const struct {
    std::string name;
    std::string args;
    std::string error;
  } cases[] = {
      {"update_apps", "{}", "invalid args `ids` for command `update_apps`: command update_apps missing required key ids"},
      {"update_apps", R"({"ids":"/A.app"})",
       "invalid args `ids` for command `update_apps`: invalid type: string \"/A.app\", expected a sequence"},
      {"update_apps", R"({"ids":["/A.app",null]})",
       "invalid args `ids` for command `update_apps`: invalid type: null, expected a string"},
      {"app_icon", "{}", "invalid args `path` for command `app_icon`: command app_icon missing required key path"},
      {"app_icon", R"({"path":"/A.app","iconFile":null})",
       "invalid args `iconFile` for command `app_icon`: invalid type: null, expected a string"},
      {"set_choice", R"(["com.acme.tool","skip"])",
       "invalid args `bundleId` for command `set_choice`: command set_choice missing required key bundleId"},
      {"set_choice", R"({"bundleId":"com.acme.tool"})",
       "invalid args `choice` for command `set_choice`: command set_choice missing required key choice"},
      {"set_choice", R"({"bundleId":"a","choice":"snooze","days":-1})",
       "invalid args `days` for command `set_choice`: invalid value: integer `-1`, expected a count from 0 to 36500"},
      {"set_choice", R"({"bundleId":"a","choice":"snooze","days":1.5})",
       "invalid args `days` for command `set_choice`: invalid type: floating point `1.5`, expected a count from 0 to 36500"},
      {"set_choice", R"({"bundleId":"a","choice":"snooze","days":36501})",
       "invalid args `days` for command `set_choice`: invalid value: integer `36501`, expected a count from 0 to 36500"},
      {"set_choice", R"({"bundleId":"a","choice":"skip","version":2})",
       "invalid args `version` for command `set_choice`: invalid type: integer `2`, expected a string"},
      {"set_settings", R"({"settings":{"notify":"yes"}})",
       "invalid args `settings` for command `set_settings`: invalid type: string \"yes\", expected a boolean"},
      {"set_settings", "[]", "invalid args `settings` for command `set_settings`: command set_settings missing required key settings"},
      {"delete_backups", R"({"scope":null})",
       "invalid args `scope` for command `delete_backups`: invalid type: null, expected a string"},
      {"delete_backups", "not json", "invalid args `scope` for command `delete_backups`: command delete_backups missing required key scope"},
      {"roll_back", R"({"path":5})", "invalid args `path` for command `roll_back`: invalid type: integer `5`, expected a string"},
      {"open_url", R"({"link":"https://example.com"})", "invalid args `url` for command `open_url`: command open_url missing required key url"},
      {"reveal_app", R"({"path":["/A.app"]})", "invalid args `path` for command `reveal_app`: invalid type: sequence, expected a string"},
      {"show_main", R"({"view":5})", "invalid args `view` for command `show_main`: invalid type: integer `5`, expected a string"},
      {"send_report", R"({"report":{"app":null}})", "invalid args `report` for command `send_report`: invalid type: null, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(w.call(c.name, c.args).error(), c.error) << c.name << " " << c.args;
  EXPECT_TRUE(w.desktop.take_calls().empty());
  EXPECT_FALSE(fs::exists(*w.inner->support_dir / "settings.json"));
  EXPECT_EQ(w.inner->settings(), Settings{});
  EXPECT_TRUE(fs::exists(backup));
  EXPECT_TRUE(tools.calls(tool::open).empty());
}

}  // namespace
}  // namespace loam_lib
