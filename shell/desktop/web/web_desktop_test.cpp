#include "shell/desktop/web/web_desktop.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/testing/temp_dir.hpp"
#include "shell/config.hpp"
#include "shell/desktop/web/launch_page.hpp"
#include "shell/desktop/web/testing/page_client.hpp"

namespace loam_lib {
namespace {

using namespace std::chrono_literals;
using web::testing::Json;
using web::testing::PageClient;

// A started web desktop with its loop on a thread of its own; handlers record what reaches them
// as lines ("window main close_requested", "tray click right down 2,4,6,8", "menu check").
class DeskFixture {
 public:
  explicit DeskFixture(bool keep_closed_windows = true) {
    Handlers handlers{
        .setup = [this] { record("setup"); },
        .window_event =
            [this, keep_closed_windows](const std::string& label, WindowEvent& event) {
              static const char* kinds[] = {"close_requested", "focus_changed", "destroyed", "other"};
              std::string line = "window " + label + " " + kinds[static_cast<int>(event.kind)];
              if (event.kind == WindowEvent::Kind::focus_changed) line += event.focused ? " in" : " out";
              record(line);
              if (event.kind == WindowEvent::Kind::close_requested && keep_closed_windows) {
                event.prevent_close = true;
                (void)desktop.hide(label);
              }
            },
        .run_event =
            [this](RunEvent event) {
              if (event == RunEvent::reopen) record("reopen");
            },
        .command = nullptr,
    };
    auto started = desktop.start(config::app_context(), std::move(handlers));
    EXPECT_TRUE(started) << started.error();
    loop = std::async(std::launch::async, [this] { return desktop.run(); });
    EXPECT_TRUE(wait_for("setup"));
    TraySpec tray{.id = "loam",
                  .image = Image{1, 1, {0, 0, 0, 255}},
                  .template_image = true,
                  .tooltip = "Loam",
                  .menu_on_left_click = false,
                  .on_menu = [this](const std::string& id) { record("menu " + id); },
                  .on_event = [this](const TrayEvent& e) {
                    record(std::string("tray ") + (e.button == MouseButton::right ? "right" : "left") +
                           (e.state == ButtonState::up ? " up " : " down ") + std::to_string(int(e.rect.x)) + "," +
                           std::to_string(int(e.rect.y)) + "," + std::to_string(int(e.rect.width)) + "," +
                           std::to_string(int(e.rect.height)));
                  }};
    EXPECT_TRUE(desktop.create_tray(std::move(tray)));
    EXPECT_TRUE(desktop.create_window(config::popover_window()));
    EXPECT_TRUE(desktop.set_tray_menu("loam", {{.id = "summary", .text = "Everything is up to date", .enabled = false},
                                               MenuItem::line(),
                                               {.id = "check", .text = "Check Now", .accelerator = "CmdOrCtrl+R"}}));
  }

  ~DeskFixture() {
    desktop.exit(0);
    EXPECT_EQ(loop.get(), 0);
  }

  void record(const std::string& line) {
    std::lock_guard lock(m);
    lines.push_back(line);
    cv.notify_all();
  }
  bool wait_for(const std::string& line) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, web::testing::kBusyMachineWait, [&] { return std::find(lines.begin(), lines.end(), line) != lines.end(); });
  }
  std::vector<std::string> take() {
    std::lock_guard lock(m);
    return std::exchange(lines, {});
  }
  // The last look the desktop page was sent.
  Json look(PageClient& desk) {
    Json last;
    while (auto message = desk.next(200ms))
      if ((*message)["body"]["kind"] == "look") last = (*message)["body"];
    return last;
  }
  int port() { return std::stoi(desktop.address().substr(17)); }
  std::string token() { return desktop.address().substr(desktop.address().find('#') + 1); }

  WebDesktop desktop{{.port = 0}};
  std::future<int> loop;
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> lines;
};

// The titles of the notifications the desktop page is sent: the `expected` first ones however
// long they take, then more until it falls quiet. Each one is said to be shown, as the page does
// once it has drawn its banner.
std::vector<std::string> notices(PageClient& desk, size_t expected) {
  std::vector<std::string> titles;
  while (auto message = desk.next(titles.size() < expected ? 60s : 200ms)) {
    const Json& body = (*message)["body"];
    if (body["kind"] != "notify") continue;
    titles.push_back(body["title"]);
    EXPECT_EQ(desk.invoke("shown", {{"id", body["id"]}}), 204);
    EXPECT_TRUE(desk.answer(desk.last_seq()));
  }
  return titles;
}

Json window_of(const Json& look, const std::string& label) {
  for (const auto& w : look["windows"])
    if (w["label"] == label) return w;
  return nullptr;
}

TEST(WebDesktop, DrawsTheConfiguredWindowsCentredOnTheReportedScreen) {
  DeskFixture f;
  PageClient desk(f.port(), f.token(), {{"desk", true}});
  ASSERT_EQ(desk.invoke("screen", {{"width", 1600}, {"height", 1000}, {"scale", 2}}), 204);
  ASSERT_TRUE(desk.answer(desk.last_seq()));
  const Json look = f.look(desk);
  const Json main = window_of(look, "main");
  EXPECT_EQ(main["x"], (1600 - 1040) / 2);
  EXPECT_EQ(main["y"], 24 + (1000 - 24 - 72 - 680) / 2);
  EXPECT_EQ(main["width"], 1040);
  EXPECT_EQ(main["minWidth"], 760);
  EXPECT_EQ(main["titleBar"], "overlay");
  EXPECT_EQ(main["buttons"], (Json{{"x", 18}, {"y", 14}}));
  EXPECT_EQ(main["background"], "#141416ff");
  EXPECT_TRUE(main["visible"]);
  const Json popover = window_of(look, "popover");
  EXPECT_FALSE(popover["visible"]);
  EXPECT_FALSE(popover["decorations"]);
  EXPECT_TRUE(popover["transparent"]);
  EXPECT_TRUE(popover["alwaysOnTop"]);
  EXPECT_EQ(look["tray"]["menu"].size(), 3u);
  EXPECT_EQ(look["tray"]["image"]["rgba"], "AAAA/w==");

  // Positions go between physical pixels and the page's points by the screen's scale.
  ASSERT_TRUE(f.desktop.set_position("popover", {642, 56}));
  EXPECT_EQ(*f.desktop.outer_position("popover"), (PhysicalPosition{642, 56}));
  EXPECT_EQ(window_of(f.look(desk), "popover")["x"], 321);
  EXPECT_EQ(*f.desktop.scale_factor("popover"), 2.0);
  auto monitor = f.desktop.monitor_at({100, 100});
  ASSERT_TRUE(monitor && *monitor);
  EXPECT_EQ((*monitor)->work_position, (PhysicalPosition{0, 48}));
  EXPECT_EQ((*monitor)->work_size, (PhysicalSize{3200, 2000 - 48 - 144}));
  EXPECT_FALSE(*f.desktop.monitor_at({3200, 0}));
}

// What the person does on the desktop page reaches the shell's handlers on the loop; what the
// page cannot see (a disabled or unknown menu item, the Dock while it is not shown) changes nothing.
TEST(WebDesktop, DeskOperationsBecomeDesktopEvents) {
  DeskFixture f;
  PageClient desk(f.port(), f.token(), {{"desk", true}});
  desk.invoke("screen", {{"width", 1440}, {"height", 900}, {"scale", 2}});
  ASSERT_TRUE(f.desktop.show("popover"));
  ASSERT_TRUE(f.desktop.focus("popover"));
  ASSERT_TRUE(f.wait_for("window popover focus_changed in"));
  f.take();

  struct Case {
    std::string op;
    Json args;
    std::vector<std::string> lines;
    std::function<void()> before = nullptr;
  };
  const std::vector<Case> cases = {
      {"tray", {{"kind", "click"}, {"button", "right"}, {"state", "down"}, {"rect", {{"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}}}},
       {"tray right down 2,4,6,8"}},
      {"menu", {{"id", "check"}}, {"menu check"}},
      {"menu", {{"id", "summary"}}, {}},
      {"menu", {{"id", "quit"}}, {}},
      {"focus", {{"label", nullptr}}, {"window popover focus_changed out"}},
      {"focus", {{"label", "main"}}, {"window main focus_changed in"}},
      {"close", {{"label", "main"}}, {"window main close_requested", "window main focus_changed out"}},
      {"dock", Json::object(), {"reopen"}},
      {"dock", Json::object(), {}, [&] { (void)f.desktop.set_activation_policy(ActivationPolicy::accessory); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.args.dump());
    if (c.before) c.before();
    ASSERT_EQ(desk.invoke(c.op, c.args), 204);
    ASSERT_TRUE(desk.answer(desk.last_seq()));
    // A marker posted behind whatever the operation's events post in turn.
    f.desktop.post([&] { f.desktop.post([&] { f.record("--"); }); });
    ASSERT_TRUE(f.wait_for("--"));
    auto lines = f.take();
    lines.pop_back();
    EXPECT_EQ(lines, c.lines);
  }
  EXPECT_FALSE(*f.desktop.is_visible("main"));
}

TEST(WebDesktop, UnpreventedCloseDestroysTheWindow) {
  DeskFixture f(/*keep_closed_windows=*/false);
  PageClient desk(f.port(), f.token(), {{"desk", true}});
  ASSERT_EQ(desk.invoke("close", {{"label", "main"}}), 204);
  ASSERT_TRUE(f.wait_for("window main destroyed"));
  EXPECT_FALSE(f.desktop.has_window("main"));
  EXPECT_TRUE(window_of(f.look(desk), "main").is_null());
  EXPECT_FALSE(f.desktop.show("main"));
}

TEST(WebDesktop, NotificationsAndWindowBuiltinsGoToTheDesktopPage) {
  DeskFixture f;
  PageClient desk(f.port(), f.token(), {{"desk", true}});
  PageClient main(f.port(), f.token(), {{"label", "main"}});
  f.look(desk);
  ASSERT_TRUE(f.desktop.notify("2 updates available", "Arc and Zed"));
  EXPECT_EQ(desk.next(), (Json{{"t", "desk"},
                               {"body", {{"kind", "notify"}, {"id", 1}, {"title", "2 updates available"}, {"body", "Arc and Zed"}}}}));

  ASSERT_EQ(main.invoke("plugin:window|start_dragging", {{"label", "main"}}), 204);
  EXPECT_EQ((*main.answer(main.last_seq()))["ok"], true);
  EXPECT_EQ(desk.next(), (Json{{"t", "desk"}, {"body", {{"kind", "drag"}, {"label", "main"}}}}));

  ASSERT_EQ(main.invoke("plugin:window|internal_toggle_maximize", {{"label", "main"}}), 204);
  ASSERT_TRUE(main.answer(main.last_seq()));
  Json zoomed = window_of(f.look(desk), "main");
  EXPECT_TRUE(zoomed["zoomed"]);
  EXPECT_EQ(zoomed["width"], 1440);
  ASSERT_EQ(main.invoke("plugin:window|internal_toggle_maximize", {{"label", "main"}}), 204);
  ASSERT_TRUE(main.answer(main.last_seq()));
  EXPECT_EQ(window_of(f.look(desk), "main")["width"], 1040);

  // Resizing keeps the minimum size.
  ASSERT_EQ(desk.invoke("resize", {{"label", "main"}, {"width", 100}, {"height", 900}}), 204);
  ASSERT_TRUE(desk.answer(desk.last_seq()));
  Json resized = window_of(f.look(desk), "main");
  EXPECT_EQ(resized["width"], 760);
  EXPECT_EQ(resized["height"], 900);
}

// Notifications sent while no desktop page is connected are kept, the newest five, and shown
// when one connects; a notification some page has received is not shown again.
TEST(WebDesktop, NotificationsWaitForTheDesktopPage) {
  DeskFixture f;
  for (int i = 1; i <= 7; ++i) ASSERT_TRUE(f.desktop.notify("n" + std::to_string(i), "body"));
  PageClient desk(f.port(), f.token(), {{"desk", true}});
  EXPECT_EQ(notices(desk, 5), (std::vector<std::string>{"n3", "n4", "n5", "n6", "n7"}));

  PageClient again(f.port(), f.token(), {{"desk", true}});
  EXPECT_EQ(notices(again, 0), (std::vector<std::string>{}));
  ASSERT_TRUE(f.desktop.notify("n8", "body"));
  EXPECT_EQ(notices(desk, 1), (std::vector<std::string>{"n8"}));
  EXPECT_EQ(notices(again, 1), (std::vector<std::string>{"n8"}));
  PageClient later(f.port(), f.token(), {{"desk", true}});
  EXPECT_EQ(notices(later, 0), (std::vector<std::string>{}));
}

// A banner sent to a desktop page whose stream has ended unseen (the server still counts the
// page) is not lost: the next desktop page shows it, once, and a page that has shown a banner
// is not sent it again.
TEST(WebDesktop, ABannerNoPageShowedGoesToTheNextDesktopPageOnce) {
  DeskFixture f;
  {
    PageClient closing(f.port(), f.token(), {{"desk", true}});
    f.look(closing);
  }
  ASSERT_TRUE(f.desktop.notify("1 update available", "Arc"));
  PageClient desk(f.port(), f.token(), {{"desk", true}});
  EXPECT_EQ(notices(desk, 1), (std::vector<std::string>{"1 update available"}));
  ASSERT_TRUE(f.desktop.notify("2 updates available", "Arc and Zed"));
  EXPECT_EQ(notices(desk, 1), (std::vector<std::string>{"2 updates available"}));
  PageClient later(f.port(), f.token(), {{"desk", true}});
  EXPECT_EQ(notices(later, 0), (std::vector<std::string>{}));

  // Sent to a page that has not shown it yet: not sent to it again when another page connects,
  // and shown by that one.
  ASSERT_TRUE(f.desktop.notify("3 updates available", "Arc, Zed and Vim"));
  std::optional<Json> unshown;
  while ((unshown = desk.next(60s)) && (*unshown)["body"]["kind"] != "notify") {
  }
  ASSERT_TRUE(unshown);
  EXPECT_EQ((*unshown)["body"]["title"], "3 updates available");
  PageClient another(f.port(), f.token(), {{"desk", true}});
  EXPECT_EQ(notices(another, 1), (std::vector<std::string>{"3 updates available"}));
  EXPECT_EQ(notices(desk, 0), (std::vector<std::string>{}));
  EXPECT_EQ(notices(later, 1), (std::vector<std::string>{"3 updates available"}));
}

// The window built-ins act on the calling page's own window: a page in one window cannot zoom
// or drag another.
TEST(WebDesktop, WindowBuiltinsActOnlyOnTheCallersWindow) {
  DeskFixture f;
  PageClient desk(f.port(), f.token(), {{"desk", true}});
  PageClient main(f.port(), f.token(), {{"label", "main"}});
  PageClient popover(f.port(), f.token(), {{"label", "popover"}});
  f.look(desk);
  struct Case {
    PageClient& page;
    std::string name;
    std::string target;
  };
  const std::vector<Case> cases = {
      {main, "plugin:window|internal_toggle_maximize", "popover"},
      {main, "plugin:window|start_dragging", "popover"},
      {popover, "plugin:window|internal_toggle_maximize", "main"},
      {popover, "plugin:window|start_dragging", "main"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " on " + c.target);
    ASSERT_EQ(c.page.invoke(c.name, {{"label", c.target}}), 204);
    const auto answer = c.page.answer(c.page.last_seq());
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["ok"], false);
    EXPECT_EQ((*answer)["error"], "no window labelled \"" + c.target + "\"");
  }
  // Nothing reached the desktop page: no drag began and no window changed.
  EXPECT_FALSE(desk.next(200ms));
}

// The launch page goes once the desktop page has connected, not when a stream is refused.
TEST(WebDesktop, TheLaunchPageGoesOnceTheDesktopPageConnects) {
  loam_core::testing::TempDir parent;
  web::LaunchPage launch;
  DeskFixture f;
  auto path = launch.write(f.desktop.address(), parent.path());
  ASSERT_TRUE(path) << path.error();
  f.desktop.on_desk_connected = [&launch] { launch.remove(); };
  PageClient refused(f.port(), f.token(), {{"desk", false}});
  EXPECT_TRUE(refused.page().empty());
  EXPECT_TRUE(std::filesystem::exists(*path));
  PageClient desk(f.port(), f.token(), {{"desk", true}});
  ASSERT_FALSE(desk.page().empty());
  EXPECT_FALSE(std::filesystem::exists(path->parent_path()));
}

}  // namespace
}  // namespace loam_lib
