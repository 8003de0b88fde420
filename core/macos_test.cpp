/*
 * Tests the tool wrappers, their parsers and the quoting functions. The parsers and quoting are
 * fed plain tables of text, while the wrappers run against fake tools whose recorded calls are
 * compared with the exact arguments expected. A few checks reach the system itself: one reads the
 * real df, and the running-application test starts real processes and also tries the installed
 * pgrep. Fakes are set up before the wrapper is called, and replacing one in the middle of a test
 * switches the remaining checks to a failing tool.
 */
#include "core/macos.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <initializer_list>
#include <memory>
#include <utility>

#include "core/testing/fake_macos.hpp"
#include "core/testing/fake_tools.hpp"
#include "core/testing/scoped_env.hpp"
#include "core/util/tools.hpp"

namespace loam_core::macos {
namespace {

using testing::FakeTools;
using testing::TempDir;
using Strings = std::vector<std::string>;
namespace tool = util::tool;

TEST(MacosRun, ErrorTexts) {
  FakeTools tools;
  tools.add("/usr/bin/chatty", "out \xff\n", "  something broke \n\n", 2);
  tools.add("/bin/quiet", "", "", 1);
  tools.add_script("/bin/killed", "kill -9 $$\n");
  // This path has no file name, so the error starts with a bare colon.
  tools.add("/x/..", "", "error", 1);
  tools.link(tool::ditto, "/nonexistent/ditto");  // a table entry that cannot start
  struct Case {
    std::string program;
    std::string error;
  };
  // Failing to start names the full program path and the system error, while a tool that ran and
  // failed is named by its file name with its trimmed standard error. A tool that says nothing, or
  // is killed, leaves that text empty.
  const Case cases[] = {
      {"/usr/bin/loam-no-such-tool", "/usr/bin/loam-no-such-tool: No such file or directory (os error 2)"},
      {std::string(tool::ditto), "/usr/bin/ditto: No such file or directory (os error 2)"},
      {"/usr/bin/chatty", "chatty: something broke"},
      {"/bin/quiet", "quiet: "},
      {"/bin/killed", "killed: "},
      {"/x/..", ": error"},
  };
  for (const auto& c : cases) {
    auto out = run_ok(c.program, {"a"});
    ASSERT_FALSE(out.has_value()) << c.program;
    EXPECT_EQ(out.error(), c.error);
  }
  // `run` itself fails only when the program cannot start.
  EXPECT_EQ(run("/usr/bin/loam-no-such-tool", {}).error(), "/usr/bin/loam-no-such-tool: No such file or directory (os error 2)");
  // The same tool that made run_ok fail is a success for run: the exit code is handed over, and
  // the invalid byte FF is still there unreplaced.
  auto captured = run("/usr/bin/chatty", {"x y"});
  ASSERT_TRUE(captured.has_value());
  EXPECT_EQ(captured->status.code, 2);
  EXPECT_EQ(captured->out, "out \xff\n");
  EXPECT_EQ(tools.calls("/usr/bin/chatty").back(), Strings{"x y"});
}

TEST(MacosRun, SuccessGivesUntrimmedLossyOutput) {
  FakeTools tools;
  tools.add("/usr/bin/tool", "  a \xff b\n", "warning\n", 0);
  // The byte FF comes back as EF BF BD, the replacement character, and the surrounding white space
  // is kept. The warning on standard error does not appear.
  EXPECT_EQ(run_ok("/usr/bin/tool", {}), "  a \xEF\xBF\xBD b\n");
}

TEST(MacosParsers, MountPoint) {
  // Wraps the given entities in a complete property list, so each case differs only in the part
  // under test.
  auto plist = [](std::string_view entities) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>system-entities</key>" +
           std::string(entities) + "</dict></plist>\n";
  };
  // Begins with a six-character "<dict>", which one case below cuts off with substr(6) to place
  // the key directly inside its own dictionary.
  const std::string mounted = "<dict><key>mount-point</key><string>/Volumes/My App</string></dict>";
  struct Case {
    std::string output;
    std::optional<std::string> mount;
  };
  // Text before the XML is skipped. An entity that is a string, one without a mount point and one
  // whose mount point is a number are passed over, and the first text value beats a later one. An
  // empty mount point is still an answer, unlike a missing one.
  const Case cases[] = {
      {plist("<array>" + mounted + "</array>"), "/Volumes/My App"},
      {"Agreeing to the licence...\nexpected CRC32 $1234\n" + plist("<array>" + mounted + "</array>"),
       "/Volumes/My App"},
      {plist("<array><string>x</string><dict><key>dev-entry</key><string>/dev/disk4</string></dict>"
             "<dict><key>mount-point</key><integer>3</integer></dict>" +
             mounted + "<dict><key>mount-point</key><string>/Volumes/Second</string></dict></array>"),
       "/Volumes/My App"},
      {plist("<array><dict><key>mount-point</key><string></string></dict></array>"), ""},
      {plist("<array><dict><key>dev-entry</key><string>/dev/disk4</string></dict></array>"), std::nullopt},
      {plist("<dict>" + mounted.substr(6)), std::nullopt},  // entities not an array
      {"<?xml version=\"1.0\"?><plist version=\"1.0\"><array>" + mounted + "</array></plist>", std::nullopt},
      {"no property list at all", std::nullopt},
      {"<?xml version=\"1.0\"?><plist><dict><key>system-entities", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_mount_point(c.output), c.mount) << c.output;
}

TEST(MacosParsers, Df) {
  const std::string header = "Filesystem 1024-blocks Used Available Capacity Mounted on\n";
  struct Case {
    std::string output;
    std::optional<std::uint64_t> bytes;
  };
  // The fourth column is multiplied by 1024, so 12 gives 12288 and +7 gives 7168. Runs of spaces,
  // tabs, a carriage return and a missing final line feed make no difference. A minus sign, a lone
  // plus or a unit suffix gives none. 18014398509481983 is the largest count whose bytes fit in 64
  // bits, and 18446744073709551616 does not even fit as a count.
  const Case cases[] = {
      {header + "/dev/disk1s1 488245288 400000000 12 90% /\n", 12288},
      {header + "/dev/disk1s1   1  2\t+7  x\r\n", 7168},
      {header + "/dev/disk1s1 1 2 0 0% /", 0},
      {header, std::nullopt},
      {header + "/dev/disk1s1 1 2\n", std::nullopt},
      {header + "/dev/disk1s1 1 2 -5 0% /\n", std::nullopt},
      {header + "/dev/disk1s1 1 2 + 0% /\n", std::nullopt},
      {header + "/dev/disk1s1 1 2 12k 0% /\n", std::nullopt},
      {header + "/dev/disk1s1 1 2 18446744073709551615 0% /\n", std::nullopt},  // bytes overflow
      {header + "/dev/disk1s1 1 2 18446744073709551616 0% /\n", std::nullopt},
      {header + "/dev/disk1s1 1 2 18014398509481983 0% /\n", 18014398509481983ull * 1024},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_df(c.output), c.bytes) << c.output;
}

TEST(MacosParsers, TeamIds) {
  struct Case {
    std::string output;
    std::optional<std::string> team;
  };
  // The key must open the line in exactly this case. A first line saying "not set" ends the
  // search, so the later team is not picked up.
  const Case codesign[] = {
      {"Executable=/A.app/Contents/MacOS/A\nAuthority=Developer ID Application: A (ABCDE12345)\n"
       "TeamIdentifier=ABCDE12345\n",
       "ABCDE12345"},
      {"TeamIdentifier=  T1 \r\n", "T1"},
      {"TeamIdentifier=not set\nTeamIdentifier=LATER\n", std::nullopt},
      {"TeamIdentifier=   \n", std::nullopt},
      {" TeamIdentifier=T1\n", std::nullopt},
      {"teamidentifier=T1\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : codesign) EXPECT_EQ(parse_team_id(c.output), c.team) << c.output;

  // The last parentheses on the first installer line decide. When that line has none, the second
  // installer line is not tried, and the text between the parentheses is kept with its spaces.
  const Case pkgutil[] = {
      {"Package \"A.pkg\":\n   Status: signed by a developer certificate issued by Apple for distribution\n"
       "   Certificate Chain:\n    1. Developer ID Installer: Ada (Labs) (ABCDE12345)\n",
       "ABCDE12345"},
      {"1. Developer ID Installer: Ada ()\n", std::nullopt},
      {"1. Developer ID Installer: Ada )x(\n", std::nullopt},
      {"1. Developer ID Installer: Ada\n2. Developer ID Installer: Bob (B)\n", std::nullopt},
      {"1. Developer ID Installer: Ada ( T 1 )\n", " T 1 "},
      {"1. Developer ID Application: Ada (A)\n", std::nullopt},
  };
  for (const auto& c : pkgutil) EXPECT_EQ(parse_pkg_team_id(c.output), c.team) << c.output;
}

TEST(MacosParsers, Quoting) {
  // Raw strings show the characters as they are, so each special character on the left reappears
  // on the right behind one backslash.
  EXPECT_EQ(regex_escape(R"(\.^$|?*+()[]{})"), R"(\\\.\^\$\|\?\*\+\(\)\[\]\{\})");
  // A dash, a space and letters outside ASCII need no escape; the bytes of a multi-byte letter
  // pass through unchanged.
  EXPECT_EQ(regex_escape("/Apps/Ü-1 é.app"), "/Apps/Ü-1 é\\.app");
  EXPECT_EQ(applescript_quote(R"(say "hi" \ there)"), R"("say \"hi\" \\ there")");
  EXPECT_EQ(applescript_quote(""), "\"\"");
  EXPECT_EQ(shell_quote("/Applications/Bob's App.app"), R"('/Applications/Bob'\''s App.app')");
}

TEST(MacosDiskImage, AttachAndDetach) {
  FakeTools tools;
  TempDir dir;
  // The angle brackets and ampersand have special meaning in XML, so the name comes back whole
  // only if the property list is decoded and not merely searched.
  const auto volume = dir / "Volumes/My <&> App";
  testing::add_hdiutil(tools, {.mount_point = volume});
  auto mounted = attach_dmg(dir / "My App.dmg");
  ASSERT_TRUE(mounted.has_value()) << mounted.error();
  EXPECT_EQ(*mounted, volume.string());
  // The answer to a licence question must reach the tool's standard input.
  EXPECT_EQ(testing::hdiutil_input(tools), "Y\n");
  detach_dmg(*mounted);
  EXPECT_EQ(tools.calls(tool::hdiutil),
            (std::vector<Strings>{
                {"attach", "-plist", "-nobrowse", "-readonly", "-noautoopen", "-noverify", (dir / "My App.dmg").string()},
                {"detach", "-force", volume.string()}}));
}

// Three failures with three texts: the tool ran and refused, it succeeded without mounting
// anything, or it could not be started.
TEST(MacosDiskImage, AttachFailures) {
  {
    FakeTools tools;
    testing::add_hdiutil(tools, {.attach_error = "hdiutil: attach failed - image not recognized"});
    EXPECT_EQ(attach_dmg("/tmp/x.dmg").error(), "could not open the disk image: hdiutil: attach failed - image not recognized");
  }
  {
    FakeTools tools;
    testing::add_hdiutil(tools, {});
    EXPECT_EQ(attach_dmg("/tmp/x.dmg").error(), "the disk image has no volume");
  }
  {
    FakeTools tools;
    tools.link(tool::hdiutil, "/nonexistent/hdiutil");
    EXPECT_EQ(attach_dmg("/tmp/x.dmg").error(), "hdiutil: No such file or directory (os error 2)");
    detach_dmg("/Volumes/X");  // ignored
  }
}

TEST(MacosFreeBytes, MeasuresNearestExistingFolder) {
  FakeTools tools;
  TempDir dir;
  tools.add(tool::df, "Filesystem 1024-blocks Used Available Capacity Mounted on\n/dev/disk1 100 50 12 50% /\n");
  // Three levels are missing, so the climb ends at the temporary folder, the same argument df gets
  // for the existing path in the next call.
  EXPECT_EQ(free_bytes(dir / "not/yet/made"), 12288u);
  EXPECT_EQ(free_bytes(dir.path()), 12288u);
  EXPECT_EQ(tools.calls(tool::df), (std::vector<Strings>{{"-k", dir.path().string()}, {"-k", dir.path().string()}}));
  // A relative path with nothing existing on the way up ends the climb without an answer, which
  // the unchanged count of two df calls confirms.
  EXPECT_EQ(free_bytes("loam-no-such-folder/below"), std::nullopt);
  EXPECT_EQ(tools.calls(tool::df).size(), 2u);

  tools.add(tool::df, "", "df: broken", 1);
  EXPECT_EQ(free_bytes(dir.path()), std::nullopt);
}

// No FakeTools here, so the wrapper runs the df of the machine. The amount varies, hence the loose
// check above zero.
TEST(MacosFreeBytes, ReadsTheSystemDf) {
  TempDir dir;  // the real df -k prints the same columns
  const auto bytes = free_bytes(dir / "missing");
  ASSERT_TRUE(bytes.has_value());
  EXPECT_GT(*bytes, 0u);
}

// A process started from an executable inside a bundle, killed at the end of the test.
class BundleProcess {
 public:
  // Copies /bin/sleep into the bundle and passes the copy's full path as the first argument, so
  // the command line pgrep sees starts with the bundle path. Sixty seconds outlast the checks, and
  // the environment is empty.
  explicit BundleProcess(const std::filesystem::path& bundle) {
    const auto exe = bundle / "Contents/MacOS/sleeper";
    std::filesystem::create_directories(exe.parent_path());
    std::filesystem::copy_file("/bin/sleep", exe, std::filesystem::copy_options::overwrite_existing);
    const std::string path = exe.string();
    std::string seconds = "60";
    char* argv[] = {const_cast<char*>(path.c_str()), seconds.data(), nullptr};
    char* envp[] = {nullptr};
    // The process id is not dependable after a failed spawn, so it is set to -1, which started()
    // and stop() both read as no process.
    if (::posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, envp) != 0) pid_ = -1;
  }
  ~BundleProcess() { stop(); }
  void stop() {
    // The guard is essential: kill with -1 would signal every process the user may signal. Waiting
    // afterwards removes the dead child, so a later pgrep cannot find it, and resetting the id
    // makes a second stop do nothing.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

TEST(MacosIsRunning, MatchesOnlyTheLiteralBundlePath) {
  TempDir dir;
  const auto app = dir / "A+1.0.app";
  BundleProcess look_alike(dir / "AA1x0.app");      // matches "A+1.0" taken as a pattern
  BundleProcess other_copy(dir / "old/A+1.0.app");  // the same bundle elsewhere
  ASSERT_TRUE(look_alike.started() && other_copy.started());

  // The fake pgrep and, where installed, the system's own behave the same.
  std::vector<bool> fakes{true};
  if (std::filesystem::exists("/usr/bin/pgrep")) fakes.push_back(false);
  for (bool fake : fakes) {
    FakeTools tools;
    if (fake) testing::add_pgrep(tools);
    // Both neighbours are already running here, so a pattern without escaping or without an anchor
    // would wrongly report the application.
    EXPECT_FALSE(is_running(app)) << fake;
    {
      // The inner scope ends the process through its destructor, so the check after it sees the
      // application gone.
      BundleProcess running(app);
      ASSERT_TRUE(running.started());
      EXPECT_TRUE(is_running(app)) << fake;
      // The copy under "old" is found by its own path, so its absence from the other answers comes
      // from the anchor and not from a process that failed to run.
      EXPECT_TRUE(is_running(dir / "old/A+1.0.app")) << fake;
    }
    EXPECT_FALSE(is_running(app)) << fake;
  }
  FakeTools tools;
  // A fake that merely records shows the exact pattern, here with the result ignored.
  tools.add(tool::pgrep);
  is_running(app);
  EXPECT_EQ(tools.calls(tool::pgrep), (std::vector<Strings>{{"-f", "^" + regex_escape(app.string()) + "/Contents/MacOS/"}}));
  tools.link(tool::pgrep, "/nonexistent/pgrep");
  EXPECT_FALSE(is_running(app));
}

TEST(MacosSigning, TeamsSignaturesAndGatekeeper) {
  FakeTools tools;
  TempDir dir;
  testing::add_codesign(tools);
  testing::add_spctl(tools);
  // The "{}" in an expected error is replaced by the bundle path in the loop, since the temporary
  // folder is not known when the table is written.
  struct Case {
    std::string name;
    std::optional<testing::Signature> signature;
    std::optional<std::string> team;
    std::string verify_error;  // empty: passes
    bool gatekeeper;
  };
  // The three answers are independent. An ad-hoc signature passes the check yet has no team,
  // NotNotarized.app has a team and an intact signature but is turned down by Gatekeeper, and
  // Broken.app keeps its team although its signature check fails.
  const Case cases[] = {
      {"Unsigned.app", std::nullopt, std::nullopt,
       "signature check failed: codesign: {}: code object is not signed at all\nIn architecture: x86_64", false},
      {"Adhoc.app", testing::Signature{}, std::nullopt, "", false},
      {"Team.app", testing::Signature{.team = "ABCDE12345"}, "ABCDE12345", "", true},
      {"NotNotarized.app", testing::Signature{.team = "T1", .notarized = false}, "T1", "", false},
      {"Broken.app", testing::Signature{.team = "T2", .intact = false}, "T2",
       "signature check failed: codesign: {}: a sealed resource is missing or invalid", true},
      {"Missing.app", std::nullopt, std::nullopt, "signature check failed: codesign: {}: No such file or directory",
       false},
  };
  for (const auto& c : cases) {
    const auto bundle = dir / c.name;
    // Missing.app gets no folder at all, which separates a bundle that cannot be read from one
    // that is unsigned.
    if (c.name != "Missing.app") testing::write_file(bundle / "Contents/Info.plist", "");
    if (c.signature) testing::sign_bundle(bundle, *c.signature);
    EXPECT_EQ(team_id(bundle), c.team) << c.name;
    auto verified = verify_signature(bundle);
    std::string expected = c.verify_error;
    if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, bundle.string());
    EXPECT_EQ(verified ? "" : verified.error(), expected) << c.name;
    EXPECT_EQ(gatekeeper_accepts(bundle), c.gatekeeper) << c.name;
  }
  // Each round calls team_id and then verify_signature, so the first two codesign calls both
  // belong to Unsigned.app. Reordering the loop body or the table would move these positions.
  EXPECT_EQ(tools.calls(tool::codesign).at(0), (Strings{"-dv", "--verbose=2", (dir / "Unsigned.app").string()}));
  EXPECT_EQ(tools.calls(tool::codesign).at(1),
            (Strings{"--verify", "--deep", "--strict", (dir / "Unsigned.app").string()}));
  EXPECT_EQ(tools.calls(tool::spctl).at(0), (Strings{"--assess", "--type", "execute", (dir / "Unsigned.app").string()}));
  // The code directory hash: none only where codesign says nobody signed that very bundle.
  const auto unsigned_hash = cd_hash(dir / "Unsigned.app");
  ASSERT_TRUE(unsigned_hash.has_value()) << unsigned_hash.error();
  EXPECT_EQ(*unsigned_hash, std::nullopt);
  // An error is folded into none by value_or, so this holds only when the call succeeded and a
  // hash was found.
  EXPECT_TRUE(cd_hash(dir / "Team.app").value_or(std::nullopt).has_value());
  EXPECT_FALSE(cd_hash(dir / "Missing.app").has_value());
  // The right sentence about a different bundle does not count, because the path is part of the
  // comparison.
  EXPECT_FALSE(parse_not_signed((dir / "Other.app").string() + ": code object is not signed at all\n", dir / "Unsigned.app"));

  // From here codesign cannot start. The same Unsigned.app that gave a successful none above must
  // now give an error, since nothing was learned about its signature.
  tools.link(tool::codesign, "/nonexistent/codesign");
  EXPECT_FALSE(cd_hash(dir / "Unsigned.app").has_value());
  tools.link(tool::spctl, "/nonexistent/spctl");
  EXPECT_EQ(team_id(dir / "Team.app"), std::nullopt);
  EXPECT_EQ(verify_signature(dir / "Team.app").error(),
            "signature check failed: /usr/bin/codesign: No such file or directory (os error 2)");
  EXPECT_FALSE(gatekeeper_accepts(dir / "Team.app"));
}

TEST(MacosAdmin, ScriptAndPromptReachTheShellUnchanged) {
  FakeTools tools;
  TempDir dir;
  testing::add_osascript(tools);
  // The folder name holds an apostrophe, double quotes, a dollar sign and a backslash, characters
  // that one of the two quoting layers would change if it were left out.
  const auto odd = dir / "Bob's \"Apps\" $HOME \\n";
  std::filesystem::create_directories(odd);
  // Apostrophes, quotes, backslashes, dollars and line feeds, as a script text.
  const std::string script = "#!/bin/sh\ncd " + shell_quote(odd.string()) +
                             " && printf '%s\\n' \"$(basename \"$PWD\")\"\n"
                             "echo 'LOAM-OK 0'\nprintf '%s\\n' 'LOAM-FAIL 1 it'\\''s \"bad\" \\ $PATH'\n";
  const std::string prompt = "Loam needs \"your\" password \\ to replace apps.";
  auto out = run_script_as_admin(script, prompt);
  ASSERT_TRUE(out.has_value()) << out.error();
  // The first line shows $HOME and \n still as plain characters, so neither was expanded on the
  // way. Line feeds between lines come back as carriage returns, and the last character is a line
  // feed.
  EXPECT_EQ(*out, "Bob's \"Apps\" $HOME \\n\rLOAM-OK 0\rLOAM-FAIL 1 it's \"bad\" \\ $PATH\n");
  EXPECT_EQ(testing::osascript_prompts(tools), Strings{prompt});
  // The recorder keeps one line per call, so only the first line of this long argument shows.
  const auto calls = tools.calls(tool::osascript);
  ASSERT_FALSE(calls.empty());
  // Shows the nesting: the AppleScript literal opens first, then the cleared environment with its
  // one variable, then the script as a single shell word.
  EXPECT_EQ(calls[0], (Strings{"-e", "do shell script \"/usr/bin/env -i 'PATH=/usr/bin:/bin:/usr/sbin:/sbin' /bin/sh -c '#!/bin/sh"}));
}

// Nothing of the caller's environment reaches the administrator's script: variables that change
// what perl loads, what a library loader injects and what any program reads are gone, and the
// search path is the system's own.
TEST(MacosAdmin, TheScriptRunsWithNothingOfTheCallersEnvironment) {
  FakeTools tools;
  testing::add_osascript(tools);
  // A module perl loads where these reach it (the stand-in prompt is a perl program itself).
  TempDir dir;
  testing::write_file(dir / "Canary.pm", "package Canary; 1;\n");
  std::vector<std::unique_ptr<testing::ScopedEnv>> set;
  // Each variable would change something if it got through: perl's options and module path, the
  // libraries a loader injects, the helper codesign uses, the search path, and one with no meaning
  // beyond being detectable.
  for (const auto& [name, value] : std::initializer_list<std::pair<std::string, std::string>>{
           {"PERL5OPT", "-MCanary"}, {"PERL5LIB", dir.path().string()}, {"DYLD_INSERT_LIBRARIES", "/tmp/evil.dylib"},
           {"CODESIGN_ALLOCATE", "/tmp/evil"}, {"PATH", "/tmp/evil:/usr/bin:/bin"}, {"LOAM_CANARY", "1"}}) {
    // The vector keeps the guards alive until the test ends, so the variables are still set when
    // the script runs below.
    set.push_back(std::make_unique<testing::ScopedEnv>(name.c_str(), value.c_str()));
  }
  auto out = run_script_as_admin("/usr/bin/env\n", "p");
  ASSERT_TRUE(out.has_value()) << out.error();
  std::vector<std::string> names;
  std::string path;
  // Line ends may be carriage returns or line feeds, so either one splits. Without a further line
  // end, at jumps to the size and ends the loop; adding one to npos would wrap to zero and start
  // over.
  for (std::size_t at = 0; at < out->size();) {
    const auto end = out->find_first_of("\r\n", at);
    const std::string line = out->substr(at, end - at);
    at = end == std::string::npos ? out->size() : end + 1;
    if (line.starts_with("PATH=")) path = line.substr(5);
    if (!line.empty()) names.push_back(line.substr(0, line.find('=')));
  }
  EXPECT_EQ(path, "/usr/bin:/bin:/usr/sbin:/sbin");
  // Besides PATH, a shell may set PWD, SHLVL and _ by itself, so these are tolerated. Any other
  // name would have come from the caller.
  for (const auto& name : names) EXPECT_TRUE(name == "PATH" || name == "PWD" || name == "SHLVL" || name == "_") << name;
}

TEST(MacosAdmin, FailuresAndCancel) {
  {
    FakeTools tools;
    testing::add_osascript(tools);
    // The script writes to both streams before failing. The error carries what it said on standard
    // error and its exit status 3, while the partial output is not returned.
    auto out = run_script_as_admin("echo partial; echo 'no permission' >&2; exit 3\n", "p");
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(out.error().starts_with("osascript: 0:")) << out.error();
    EXPECT_TRUE(out.error().ends_with("execution error: no permission (3)")) << out.error();
  }
  {
    FakeTools tools;
    TempDir dir;
    testing::add_osascript(tools, {.cancel = true});
    auto out = run_script_as_admin("touch " + shell_quote((dir / "ran").string()), "p");
    ASSERT_FALSE(out.has_value());
    // The code -128 is how a caller can tell a cancelled prompt from a script that failed, and the
    // absent file below shows that the script did not run.
    EXPECT_NE(out.error().find("-128"), std::string::npos) << out.error();
    EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
  }
}

TEST(MacosQuit, ChecksUntilTheAppIsGone) {
  struct Case {
    std::uint64_t seconds;
    int running_checks;  // how many pgrep calls still find the app
    bool quit;
    std::size_t pgrep_calls;
    std::size_t sleeps;
  };
  // Zero seconds leave one check and no sleep. With 2 seconds and three positive answers, the
  // fourth check finds the application gone after three sleeps. With 1 second and an application
  // that stays, four checks each followed by a sleep and one last check make five. An application
  // that is gone at once costs a single check, however long the limit.
  const Case cases[] = {
      {0, 0, true, 1, 0}, {0, 1, false, 1, 0}, {2, 3, true, 4, 3}, {1, 100, false, 5, 4}, {20, 0, true, 1, 0},
  };
  for (const auto& c : cases) {
    FakeTools tools;
    TempDir dir;
    testing::add_osascript(tools, {.on_quit = "printf '%s' \"$1\" > " + testing::sh_quote((dir / "quit").string())});
    const auto count = testing::sh_quote((dir / "count").string());
    // Each pgrep call is a new process, so the count is kept in a file that starts from zero when
    // absent. The comparison is the script's last command and therefore its exit status: the first
    // running_checks calls succeed, meaning still running, and the later ones fail.
    tools.add_script(tool::pgrep, tools.record_calls(tool::pgrep) + "n=$(($(cat " + count + " 2>/dev/null || echo 0) + 1))\n" +
                                      "echo $n > " + count + "\n[ $n -le " + std::to_string(c.running_checks) +
                                      " ]\n");
    std::vector<std::chrono::milliseconds> sleeps;
    // The identifier holds a quote and a backslash, and the file written by the fake's quit
    // handler must show both unchanged. The sleeper records each wait and returns at once, so the
    // case with 1 second takes no real second.
    const bool quit = quit_app(dir / "A.app", "com.example.\"a\\b", c.seconds,
                               [&](std::chrono::milliseconds d) { sleeps.push_back(d); });
    EXPECT_EQ(quit, c.quit) << c.seconds << " " << c.running_checks;
    EXPECT_EQ(tools.calls(tool::pgrep).size(), c.pgrep_calls) << c.seconds << " " << c.running_checks;
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(c.sleeps, std::chrono::milliseconds(250)));
    EXPECT_EQ(testing::read_file(dir / "quit"), "com.example.\"a\\b");
  }
}

}  // namespace
}  // namespace loam_core::macos
