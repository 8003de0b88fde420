#include "shell/desktop/web/backend.hpp"

#include <gtest/gtest.h>

#include <future>

#include "core/testing/eventually.hpp"
#include "shell/desktop/web/testing/page_client.hpp"
#include "shell/testing/thread_allocations.hpp"

namespace loam_lib::web {
namespace {

using namespace std::chrono_literals;
using testing::Json;
using testing::PageClient;
using testing::RecordingBackend;

// Events reach the pages that listen to them: all pages, or those of one window.
TEST(WebTransport, EventsGoToEveryPageOrOneWindow) {
  RecordingBackend server;
  PageClient main(server.port(), server.token(), {{"label", "main"}});
  PageClient popover(server.port(), server.token(), {{"label", "popover"}});
  PageClient desk(server.port(), server.token(), {{"desk", true}});
  const std::vector<std::string> events = {"loam://report", "loam://navigate", "loam://popover-shown"};
  std::map<std::string, std::map<std::string, uint64_t>> ids;  // window -> event -> id
  for (auto* page : {&main, &popover})
    for (size_t i = 0; i < events.size(); ++i) {
      uint64_t id = page->listen(events[i], 100 + i);
      ASSERT_NE(id, 0u);
      ids[page == &main ? "main" : "popover"][events[i]] = id;
    }

  struct Case {
    std::string event;
    std::optional<std::string> label;
    std::set<std::string> reached;
  };
  const std::vector<Case> cases = {
      {"loam://report", std::nullopt, {"main", "popover"}},
      {"loam://navigate", "main", {"main"}},
      {"loam://popover-shown", "popover", {"popover"}},
      {"loam://report", "nowhere", {}},
      {"loam://unheard", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    const Json payload = {{"id", "/Applications/Café.app"}, {"n", 1}};
    server.backend().emit(c.event, payload.dump(), c.label);
    for (auto* page : {&main, &popover}) {
      const std::string window = page == &main ? "main" : "popover";
      auto message = page->next(c.reached.contains(window) ? 5000ms : 100ms);
      if (!c.reached.contains(window)) {
        EXPECT_FALSE(message) << window << " got " << message->dump();
        continue;
      }
      ASSERT_TRUE(message) << window;
      const size_t index = std::find(events.begin(), events.end(), c.event) - events.begin();
      EXPECT_EQ(*message, (Json{{"t", "event"},
                                {"handler", 100 + index},
                                {"event", {{"event", c.event}, {"id", ids[window][c.event]}, {"payload", payload}}}}));
    }
  }
  EXPECT_FALSE(desk.next(100ms));

  // After unlistening, the event no longer arrives; other listeners stay.
  ASSERT_EQ(main.invoke("plugin:event|unlisten", {{"event", "loam://report"}, {"eventId", ids["main"]["loam://report"]}}), 204);
  ASSERT_TRUE(main.answer(main.last_seq()));
  server.backend().emit("loam://report", "null");
  EXPECT_TRUE(popover.next());
  EXPECT_FALSE(main.next(100ms));
}

// Commands start in the order the page numbered them, whatever order the requests arrive in,
// and our own commands are not subject to the allow list.
TEST(WebTransport, CommandsStartInThePagesOrder) {
  RecordingBackend server(std::set<std::string>{});  // no built-in allowed
  PageClient popover(server.port(), server.token(), {{"label", "popover"}});
  for (uint64_t seq : {3, 5, 2, 4}) ASSERT_EQ(popover.invoke("step", {{"n", seq}}, seq), 204);
  EXPECT_TRUE(server.seen().empty());
  ASSERT_EQ(popover.invoke("step", {{"n", 1}}, 1), 204);
  for (uint64_t seq = 1; seq <= 5; ++seq) ASSERT_TRUE(popover.answer(seq));
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 5u);
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].label, "popover");
    EXPECT_EQ(seen[i].args["n"], i + 1);
  }
  // A number already used is refused.
  EXPECT_EQ(popover.invoke("step", {{"n", 9}}, 2), 400);
}

// Long commands are answered on the stream, so every request returns at once; with more long
// commands in flight than a browser opens connections, a quick command still answers, and
// answers and rejection texts arrive unchanged.
TEST(WebTransport, QuickCommandAnswersWhileLongOnesRun) {
  RecordingBackend server;
  PageClient main(server.port(), server.token(), {{"label", "main"}});
  PageClient popover(server.port(), server.token(), {{"label", "popover"}});
  for (int i = 0; i < 8; ++i) ASSERT_EQ((i % 2 ? main : popover).invoke("hold", {{"i", i}}), 204);

  ASSERT_EQ(main.invoke("quick", {{"value", {1, "two"}}}), 204);
  auto quick = main.answer(main.last_seq());
  ASSERT_TRUE(quick);
  EXPECT_EQ(*quick, (Json{{"t", "answer"}, {"id", main.last_seq()}, {"ok", true}, {"value", {{"value", {1, "two"}}}}}));
  ASSERT_EQ(popover.invoke("fails", {{"error", "A check is already running"}}), 204);
  auto failed = popover.answer(popover.last_seq());
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["error"], "A check is already running");
  EXPECT_EQ(server.held(), 8u);

  server.release_held();
  for (uint64_t seq = 1; seq <= 4; ++seq) {
    auto answer = main.answer(seq);
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["value"]["i"], 2 * seq - 1);
  }
}

// The desktop page's operations go to their own hook, never to the commands.
TEST(WebTransport, DeskOperationsAndMessages) {
  RecordingBackend server;
  PageClient desk(server.port(), server.token(), {{"desk", true}});
  ASSERT_EQ(desk.invoke("tray-click", {{"button", "left"}}), 204);
  ASSERT_TRUE(desk.answer(1));
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].label, "");
  EXPECT_EQ(seen[0].name, "tray-click");

  server.backend().to_desk({{"windows", Json::array()}});
  auto message = desk.next();
  ASSERT_TRUE(message);
  EXPECT_EQ(*message, (Json{{"t", "desk"}, {"body", {{"windows", Json::array()}}}}));
}

// The windows' pages of one desktop page share its stream: each gets its own answers and events
// on it, the desktop page only its own messages, and a page of the same window on another
// desktop page its own copy.
TEST(WebTransport, WindowsPagesShareTheirDesktopPagesStream) {
  RecordingBackend server;
  PageClient desk(server.port(), server.token(), {{"desk", true}});
  PageClient main(desk, "main");
  PageClient popover(desk, "popover");
  PageClient elsewhere(server.port(), server.token(), {{"label", "main"}});
  ASSERT_FALSE(main.page().empty());
  ASSERT_FALSE(popover.page().empty());
  EXPECT_EQ(server.backend().page_count(), 5u);  // two desktop pages, three windows' pages
  for (auto* page : {&main, &popover, &elsewhere}) ASSERT_NE(page->listen("loam://navigate", 7), 0u);

  server.backend().emit("loam://navigate", R"("history")", "main");
  for (auto* page : {&main, &elsewhere}) {
    auto event = page->next();
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["event"]["payload"], "history");
  }
  ASSERT_EQ(popover.invoke("quick", {{"n", 1}}), 204);
  auto answer = popover.answer(popover.last_seq());
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["value"], (Json{{"n", 1}}));
  EXPECT_FALSE(main.next(100ms));
  EXPECT_FALSE(popover.next(100ms));
  EXPECT_FALSE(desk.next(100ms));
}

// A window's page loaded again in its frame replaces the one it was: the old one takes no more
// commands and hears no more events.
TEST(WebTransport, AWindowsPageLoadedAgainReplacesTheOldOne) {
  RecordingBackend server;
  PageClient desk(server.port(), server.token(), {{"desk", true}});
  PageClient before(desk, "main");
  ASSERT_NE(before.listen("loam://report", 1), 0u);
  PageClient after(desk, "main");
  ASSERT_FALSE(after.page().empty());
  EXPECT_NE(after.page(), before.page());
  EXPECT_EQ(server.backend().page_count(), 2u);
  EXPECT_EQ(before.invoke("late"), 410);
  ASSERT_NE(after.listen("loam://report", 2), 0u);
  server.backend().emit("loam://report", "null");
  EXPECT_TRUE(after.next());
  EXPECT_FALSE(before.next(100ms));
}

// A desktop page whose stream ends is forgotten, with its windows' pages and their subscriptions.
TEST(WebTransport, ClosedPagesAreForgotten) {
  RecordingBackend server;
  {
    PageClient desk(server.port(), server.token(), {{"desk", true}});
    PageClient main(desk, "main");
    PageClient popover(desk, "popover");
    ASSERT_NE(main.listen("loam://report", 1), 0u);
    EXPECT_EQ(server.backend().page_count(), 3u);
  }
  EXPECT_TRUE(loam_core::testing::eventually([&] {
    server.backend().emit("loam://report", "null");  // a write finds the closed connection
    return server.backend().page_count() == 0;
  }));
}

// An event's payload is written once however many listen: 1,000 listeners on 20 pages cost the
// payload a few times over and a short line each, not a copy each, and every one hears it whole.
TEST(WebTransport, AnEventsPayloadIsWrittenOnceWhateverTheListeners) {
  if (!loam_lib::testing::ThreadAllocations::available()) GTEST_SKIP() << "allocations are not counted here";
  constexpr size_t kPages = 20, kListenersEach = 50, kPayload = 64 << 10;
  RecordingBackend server;
  std::vector<std::unique_ptr<PageClient>> pages;
  for (size_t p = 0; p < kPages; ++p) {
    pages.push_back(std::make_unique<PageClient>(server.port(), server.token(), Json{{"label", "main"}}));
    for (size_t i = 0; i < kListenersEach; ++i) ASSERT_NE(pages.back()->listen("loam://settings-changed", i), 0u);
  }
  const std::string payload = Json{{"ignored", std::string(kPayload, 'a')}}.dump();
  size_t built = 0;
  {
    loam_lib::testing::ThreadAllocations count;
    server.backend().emit("loam://settings-changed", payload);
    built = count.bytes();
  }
  // A copy each would be 1,000 payloads (64 MB).
  EXPECT_LT(built, 4 * payload.size() + kPages * kListenersEach * 2048);
  for (auto& page : pages) {
    for (size_t i = 0; i < kListenersEach; ++i) {
      auto event = page->next();
      ASSERT_TRUE(event);
      EXPECT_EQ((*event)["event"]["payload"]["ignored"].get_ref<const std::string&>().size(), kPayload);
    }
  }
}

}  // namespace
}  // namespace loam_lib::web
