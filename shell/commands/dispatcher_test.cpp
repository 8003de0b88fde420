/*
 * Sends commands by name and JSON text and checks what comes back through the reply. The table
 * tests cover the commands themselves, names that only resemble one, and arguments that cannot be
 * read, then look at the desktop's calls, the folders and the faked tools for effects. The last
 * test needs real concurrency: HeldFolderLock keeps a settings save waiting while other commands
 * are answered, and the queued saves are then let go and compared with the order they were sent
 * in.
 */
#include "shell/commands/dispatcher.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/settings.hpp"
#include "core/testing/fake_tools.hpp"
#include "core/util/json_file.hpp"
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
  // The trailing newline is part of the faked output; the report posted by send_report must carry
  // 13.6 without it.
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
  // Ties the table to the command list by size, so a command added to the list fails here until it
  // has a row.
  ASSERT_EQ(std::size(cases), all_commands().size());
  for (const auto& c : cases) {
    const auto reply = w.send(c.name, c.args);
    const auto answer = reply->wait();
    const auto text = answer ? *answer : answer.error();
    EXPECT_EQ(reply->calls(), 1) << c.name;
    // For the rows without an expected answer this is the whole check of the text: the name was
    // found and the arguments were read, whatever the run then said.
    EXPECT_FALSE(text.starts_with("Command ") || text.starts_with("invalid args") || text == "no answer")
        << c.name << ": " << text;
    if (c.answer) {
      EXPECT_EQ(text, *c.answer) << c.name;
    }
  }
  // In table order: reveal_backups, open_url, reveal_app. open_app leaves no entry, because it
  // refused its path before running open.
  EXPECT_EQ(tools.calls(tool::open),
            (std::vector<std::vector<std::string>>{
                {"-R", home + "/Library/Application Support/co.larchmere.loam/Backups"},
                {"https://example.com/x"},
                {"-R", "/nowhere/X.app"}}));
  ASSERT_EQ(w.world.test.web->posts().size(), 1u);
  EXPECT_NE(w.world.test.web->posts()[0].second.find(R"("loam":"0.3.3","macos":"13.6")"), std::string::npos);
}

// Each name misses in its own way: case, a trailing space, a mere prefix, no letters, one wrong
// last letter in a name as long as list_backups, and a length (15) that no command has.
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
  // Gives delete_backups something to lose: had one of its refused calls run, this backup could be
  // gone at the end.
  const auto backup = w.inner->dirs->backups / "com.acme.tool/1.0/Tool.app/Contents/Info.plist";
  fs::create_directories(backup.parent_path());
  loam_core::testing::write_file(backup, "");
  (void)w.desktop.take_calls();
  // A message names the argument, the command and the reason. Arguments that are not an object,
  // such as an array or text that is not JSON, count as having no keys, so the first required key
  // is reported missing. The rows for days sit just outside its range: -1 and 36501 are each one
  // step beyond 0 to 36500.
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
  // A new world has no settings.json, so finding one would mean that a refused set_settings or
  // set_choice had saved, even if it saved only the defaults.
  EXPECT_FALSE(fs::exists(*w.inner->support_dir / "settings.json"));
  EXPECT_EQ(w.inner->settings(), Settings{});
  EXPECT_TRUE(fs::exists(backup));
  EXPECT_TRUE(tools.calls(tool::open).empty());
}

// Another process holding the support folder's lock (a descriptor of our own stands for it) for
// as long as the test wants: the wait's clock stands still, and its first pause is told.
class HeldFolderLock {
 public:
  // The program's wait is copied before its clock and sleep are replaced, so the destructor can
  // put it back.
  explicit HeldFolderLock(const fs::path& folder) : saved_(loam_core::util::folder_lock_wait()) {
    fs::create_directories(folder);
    // flock ties the lock to this open of the folder, so a save that opens the folder itself is
    // kept out even though it runs in the same process.
    fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX) == 0;
    // With no time passing, a time limit measured on this clock is not reached, however long the
    // test holds the lock.
    loam_core::util::folder_lock_wait().clock = [] { return std::chrono::steady_clock::time_point{}; };
    loam_core::util::folder_lock_wait().sleep = [this](std::chrono::milliseconds) {
      // The pause may repeat until the lock is free, but a promise takes its value once and throws
      // on a second set_value.
      std::call_once(told_, [this] { waiting_.set_value(); });
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
  }
  // Lets go, waits for the saves that waited, then puts the program's wait back.
  ~HeldFolderLock() {
    // The order matters: the saves can't finish before the lock is free, and the replaced hooks,
    // one of which points at this object, must stay until the waiting saves no longer need them.
    release();
    for (auto& save : saves_) (void)save->wait();
    loam_core::util::folder_lock_wait() = saved_;
    if (fd_ >= 0) ::close(fd_);
  }

  bool held() const { return held_; }
  // Whether a save waits for the lock, within a generous bound.
  bool save_waits() { return waiting_future_.wait_for(std::chrono::seconds(60)) == std::future_status::ready; }
  // A call that may wait for the lock, waited for before the wait is put back.
  std::shared_ptr<testing::CapturedReply> saving(std::shared_ptr<testing::CapturedReply> reply) {
    saves_.push_back(reply);
    return reply;
  }
  // Called by the test and again by the destructor; held_ makes the second call do nothing.
  void release() {
    if (held_) ::flock(fd_, LOCK_UN);
    held_ = false;
  }

 private:
  loam_core::util::FolderLockWait saved_;
  int fd_ = -1;
  bool held_ = false;
  std::once_flag told_;
  std::promise<void> waiting_;
  std::future<void> waiting_future_ = waiting_.get_future();
  std::vector<std::shared_ptr<testing::CapturedReply>> saves_;
};

// A settings change waiting for another process's lock on the support folder holds no other
// command: they answer at once. The changes queued behind it keep their order, so a later one is
// never overtaken by an earlier one's write.
TEST(Dispatcher, ASaveWaitingForAnotherProcesssLockHoldsNoOtherCommand) {
  // The save must block a thread of the pool while the test's own thread goes on to send more and
  // release the lock.
  CommandWorld w([](Seams& seams) { seams.pool = blocking_pool(); });
  // Declared after the world, so it is destroyed first and its waiting saves end while the world
  // still exists.
  HeldFolderLock lock(*w.inner->support_dir);
  ASSERT_TRUE(lock.held());
  const std::string notify_off = R"({"settings":{"notify":false}})";
  Settings off;
  off.notify = false;
  // Differs from its `seen` in notify alone, so it must turn that back on and leave the skip
  // queued before it.
  const std::string notify_on_again =
      R"({"settings":{"notify":true},"seen":)" + loam_core::settings::to_json(off) + "}";

  auto first = lock.saving(w.send("set_settings", notify_off));
  // Makes sure the first save has reached the lock before anything is queued behind it.
  ASSERT_TRUE(lock.save_waits());
  auto skip = lock.saving(w.send("set_choice", R"({"bundleId":"atlas","choice":"skip","version":"2.2"})"));
  auto later = lock.saving(w.send("set_settings", notify_on_again));
  ASSERT_EQ(w.call("app_version"), R"("0.3.3")");
  // A change isn't visible until its save has had the lock, so the defaults are still read.
  EXPECT_EQ(w.call("get_settings"), loam_core::settings::to_json(Settings{}));
  EXPECT_FALSE(first->answered() || skip->answered() || later->answered());

  lock.release();
  for (const auto& reply : {first, skip, later}) {
    const auto answer = reply->wait();
    EXPECT_TRUE(answer) << answer.error();
  }
  // Followed in order: notify goes off, atlas 2.2 is skipped, notify goes on again. That leaves
  // the defaults plus the skip. Had the first change, which has no `seen`, run last, it would have
  // replaced the whole record and lost the skip.
  Settings expected;
  expected.skipped = {{"atlas", "2.2"}};
  EXPECT_EQ(loam_core::settings::load_settings(*w.inner->support_dir), expected);
  EXPECT_EQ(w.inner->settings(), expected);
  EXPECT_EQ(later->wait(), loam_core::settings::to_json(expected));
}

}  // namespace
}  // namespace loam_lib
