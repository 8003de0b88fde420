#include "core/util/process.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "core/testing/eventually.hpp"
#include "core/testing/fake_tools.hpp"
#include "core/testing/thread_starts.hpp"
#include "core/util/tools.hpp"

namespace loam_core::util {
namespace {

using testing::FakeTools;

TEST(Process, ExitStatusTexts) {
  FakeTools tools;
  struct Case {
    const char* body;
    std::string text;
    bool success;
  };
  // In the last two scripts the shell signals itself through $$, so the wait status reports a
  // signal rather than an exit code.
  const Case cases[] = {
      {"exit 0\n", "exit status: 0", true},
      {"exit 3\n", "exit status: 3", false},
      {"kill -9 $$\n", "signal: 9 (SIGKILL)", false},
      {"kill -TERM $$\n", "signal: 15 (SIGTERM)", false},
  };
  for (const auto& c : cases) {
    tools.add_script("/usr/bin/probe", c.body);
    auto out = run_process("/usr/bin/probe", {});
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(out->status.text(), c.text);
    EXPECT_EQ(out->status.success(), c.success);
  }
}

TEST(Process, DrainsLargeOutputOnBothStreams) {
  FakeTools tools;
  // A megabyte on each stream, written interleaved: a reader of one pipe at a time would hang.
  tools.add_script("/usr/bin/chatty",
                   "i=0; while [ $i -lt 16 ]; do head -c 65536 /dev/zero | tr '\\0' o; "
                   "head -c 65536 /dev/zero | tr '\\0' e >&2; i=$((i+1)); done\n");
  auto out = run_process("/usr/bin/chatty", {});
  ASSERT_TRUE(out.has_value()) << out.error();
  // 16 rounds of 65536 bytes make 1048576, which is 1 << 20.
  EXPECT_EQ(out->out.size(), 1u << 20);
  EXPECT_EQ(out->err.size(), 1u << 20);
  // An 'e' here would mean that standard error had leaked into standard output.
  EXPECT_EQ(out->out.find_first_not_of('o'), std::string::npos);
}

TEST(Process, InputEnvironmentAndArguments) {
  FakeTools tools;
  tools.add_script("/usr/bin/echoer", "cat; printf '|%s|' \"$EXTRA\" \"$@\"\n");
  ProcessOptions options;
  // 200001 bytes exceed the 65536-byte buffer in pump, so the echoed text takes several reads.
  options.input = std::string(200000, 'y') + "\n";
  options.env["EXTRA"] = "value with spaces";
  auto out = run_process("/usr/bin/echoer", {"a b", "-c", "'quoted'"}, options);
  ASSERT_TRUE(out.has_value()) << out.error();
  // The shell's printf repeats its format until the arguments run out, so EXTRA and the three
  // arguments give four |...| groups, each argument still whole.
  EXPECT_EQ(out->out, *options.input + "|value with spaces||a b||-c||'quoted'|");

  // Without input, standard input is the null device: cat ends at once.
  out = run_process("/usr/bin/echoer", {});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->out, "||");
}

TEST(Process, RefusesNulAndReportsMissingPrograms) {
  FakeTools tools;
  const auto marker = tools.dir() / "started";
  tools.add_script("/usr/bin/marker", "touch " + testing::sh_quote(marker.string()) + "\n");
  // The explicit length keeps the NUL; built from the literal alone, the string would end after
  // "a".
  auto refused = run_process("/usr/bin/marker", {std::string("a\0b", 3)});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "an argument holds a NUL byte");
  EXPECT_FALSE(std::filesystem::exists(marker));

  auto missing = run_process((tools.dir() / "no-such-program").string(), {});
  ASSERT_FALSE(missing.has_value());
  // posix_spawn returns the error number itself, here ENOENT, and run_process turns it into this
  // text.
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(Process, ChildThatClosesItsInputDoesNotKillUs) {
  FakeTools tools;
  tools.add_script("/usr/bin/early", "exec 0<&-; exit 0\n");
  ProcessOptions options;
  // With 4 MiB still to deliver, the write meets a closed pipe; as SIGPIPE is ignored, pump sees
  // EPIPE, drops the input and goes on to the exit status.
  options.input = std::string(4 << 20, 'x');
  auto out = run_process("/usr/bin/early", {}, options);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_TRUE(out->status.success());
}

// The program starts and runs on its own, also when no thread is left to wait for its end.
TEST(Process, DetachedLaunchDoesNotWait) {
  for (const bool threads_left : {true, false}) {
    SCOPED_TRACE(threads_left ? "a reaper starts" : "no thread for a reaper");
    FakeTools tools;
    const auto marker = tools.dir() / "ran";
    tools.add_script("/usr/bin/later", "touch " + testing::sh_quote(marker.string()) + "\n");
    const std::atomic<bool> allowed{threads_left};
    ASSERT_TRUE(spawn_detached("/usr/bin/later", {}, {}, false, testing::starting_while(allowed)).has_value());
    // spawn_detached may return before the script has run, so the marker has to be polled for.
    EXPECT_TRUE(testing::eventually([&] { return std::filesystem::exists(marker); }));
  }
}

TEST(Tools, OverridesMapMacPaths) {
  EXPECT_EQ(tool_path(tool::hdiutil), "/usr/bin/hdiutil");
  {
    FakeTools tools;
    tools.add(tool::hdiutil, "answer\n");
    EXPECT_NE(tool_path(tool::hdiutil), "/usr/bin/hdiutil");
    auto out = run_process(std::string(tool::hdiutil), {"attach", "x y"});
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->out, "answer\n");
    EXPECT_EQ(tools.calls(tool::hdiutil), (std::vector<std::vector<std::string>>{{"attach", "x y"}}));
  }
  // The override ends with the scope of the FakeTools object.
  EXPECT_EQ(tool_path(tool::hdiutil), "/usr/bin/hdiutil");
}

}  // namespace
}  // namespace loam_core::util
