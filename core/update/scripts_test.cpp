#include "core/update/recovery.hpp"
#include "core/update/scripts.hpp"
#include "core/update/file_program.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/stat.h>
#include <cerrno>

#include "core/macos.hpp"
#include "core/testing/bundles.hpp"
#include "core/testing/fake_macos.hpp"
#include "core/testing/fake_tools.hpp"
#include "core/testing/file_tree.hpp"
#include "core/util/process.hpp"
#include "core/util/tools.hpp"

namespace loam_core::update {
namespace {

using testing::FakeTools;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace tool = util::tool;

// A text as it stands inside single quotes in a script.
std::string sh_text(std::string_view text) {
  std::string out;
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out;
}

CommitStep replace(std::uint64_t n, std::filesystem::path fresh, std::filesystem::path current,
                   std::filesystem::path aside) {
  return {n, CommitStep::Replace{std::move(fresh), std::move(current), std::move(aside)}};
}

TEST(CommitScript, GoldenTexts) {
  // Copied by Loam beforehand: the script only renames.
  EXPECT_EQ(commit_script({replace(12, "/s/Bob's $HOME App.app", "/Applications/Bob's $HOME App.app", "/s/12/old.app"),
                           {7, CommitStep::Package{"/s/1/Tom's Tool $1.pkg"}}}),
            "#!/bin/sh\n"
            "# Written by Loam for one update run.\n"
            "if [ -e '/Applications/Bob'\\''s $HOME App.app' ] || [ -L '/Applications/Bob'\\''s $HOME App.app' ]; "
            "then /bin/rm -rf '/s/12/old.app'; fi\n"
            "if [ ! -e '/s/12/old.app' ] && [ ! -L '/s/12/old.app' ] && "
            "/bin/mv '/Applications/Bob'\\''s $HOME App.app' '/s/12/old.app'; then\n"
            "  if [ ! -e '/Applications/Bob'\\''s $HOME App.app' ] && [ ! -L '/Applications/Bob'\\''s $HOME App.app' ] && "
            "/bin/mv '/Applications/.Bob'\\''s $HOME App.app.loam-new' '/Applications/Bob'\\''s $HOME App.app'; "
            "then /bin/rm -rf '/s/12/old.app'; echo 'LOAM-OK 12';\n"
            "  elif [ ! -e '/Applications/Bob'\\''s $HOME App.app' ] && [ ! -L '/Applications/Bob'\\''s $HOME App.app' ] && "
            "/bin/mv '/s/12/old.app' '/Applications/Bob'\\''s $HOME App.app'; "
            "then /bin/rm -rf '/Applications/.Bob'\\''s $HOME App.app.loam-new'; "
            "echo 'LOAM-FAIL 12 Copying the new version failed; the old one was put back';\n"
            "  else /bin/rm -rf '/Applications/.Bob'\\''s $HOME App.app.loam-new'; "
            "echo 'LOAM-FAIL 12 Copying the new version failed and the old one couldn'\\''t be put back; Loam keeps it "
            "and puts it back when it next starts'; fi\n"
            "else /bin/rm -rf '/Applications/.Bob'\\''s $HOME App.app.loam-new'; "
            "echo 'LOAM-FAIL 12 The old version could not be moved aside'; fi\n"
            "if /usr/sbin/installer -pkg '/s/1/Tom'\\''s Tool $1.pkg' -target / >/dev/null 2>&1; then "
            "echo 'LOAM-OK 7';\n"
            "else echo 'LOAM-FAIL 7 The installer package failed'; fi\n");

  // The administrator's script copies into a folder only root can enter, gives the copy the
  // installed copy's owner, flushes it, and moves only through the checking program.
  CommitStep admin = replace(0, "/s/0/unpacked/A.app", "/Applications/A.app", "/Applications/.A.app.loam-old");
  std::get<CommitStep::Replace>(admin.kind).admin = true;
  const std::string move = file_program("move", {});
  const std::string remove = file_program("remove", {"/bin/rm"});
  EXPECT_EQ(commit_script({admin}),
            "#!/bin/sh\n"
            "# Written by Loam for one update run.\n" +
                file_program_definition() +
            "if [ -e '/Applications/A.app' ] || [ -L '/Applications/A.app' ]; then " + remove +
                " '/Applications/.A.app.loam-old'; fi\n" + remove +
                " '/Applications/.A.app.loam-new' '/Applications/.A.app.loam-tmp'\n"
            "if [ ! -d '/Applications/A.app' ] || [ -L '/Applications/A.app' ]; then "
            "echo 'LOAM-FAIL 0 The old version could not be moved aside'\n"
            "elif " + file_program("copy", {"/usr/bin/ditto", "/s/0/unpacked/A.app", "/Applications/.A.app.loam-tmp",
                                                       std::to_string(::geteuid())}) +
                " && " + file_program("own", {"/Applications/.A.app.loam-tmp", "/Applications/A.app", "no-set-id"}) + " && " +
                file_program("flush", {"/Applications/.A.app.loam-tmp/new.app"}) + " && " +
                file_program("move", {"/Applications/.A.app.loam-tmp/new.app", "/Applications/.A.app.loam-new"}) +
                "; then\n"
            "if " + move + " '/Applications/A.app' '/Applications/.A.app.loam-old'; then\n"
            "  if " + move + " '/Applications/.A.app.loam-new' '/Applications/A.app'; then "
            + remove + " '/Applications/.A.app.loam-old' '/Applications/.A.app.loam-tmp'; echo 'LOAM-OK 0';\n"
            "  elif " + move + " '/Applications/.A.app.loam-old' '/Applications/A.app'; then "
            + remove + " '/Applications/.A.app.loam-new' '/Applications/.A.app.loam-tmp'; "
            "echo 'LOAM-FAIL 0 Copying the new version failed; the old one was put back';\n"
            "  else " + remove + " '/Applications/.A.app.loam-new' '/Applications/.A.app.loam-tmp'; "
            "echo 'LOAM-FAIL 0 " + sh_text(kNotPutBackByAdmin) + "'; fi\n"
            "else " + remove + " '/Applications/.A.app.loam-new' '/Applications/.A.app.loam-tmp'; "
            "echo 'LOAM-FAIL 0 The old version could not be moved aside'; fi\n"
            "else " + remove + " '/Applications/.A.app.loam-new' '/Applications/.A.app.loam-tmp'; "
            "echo 'LOAM-FAIL 0 Copying the new version failed; the old one was put back'; fi\n");
}

TEST(CommitScript, NamesProgramsThroughTheToolTable) {
  FakeTools tools;
  tools.link(tool::ditto, "/opt/fake/ditto");
  tools.link(tool::installer, "/opt/fake/installer");
  tools.link(tool::perl, "/opt/fake/perl");
  CommitStep admin = replace(0, "/n", "/c", "/a");
  std::get<CommitStep::Replace>(admin.kind).admin = true;
  const auto text = commit_script({admin, {1, CommitStep::Package{"/p.pkg"}}});
  EXPECT_NE(text.find("elif /opt/fake/perl -e \"$loam_files\" -- copy"), std::string::npos) << text;
  EXPECT_NE(text.find(" -- copy '/opt/fake/ditto' '/n' '/.c.loam-tmp' '" + std::to_string(::geteuid()) + "' && "),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("if /opt/fake/installer -pkg '/p.pkg'"), std::string::npos) << text;
}

// An installed application and a staged new version under folders whose names need quoting.
struct Installation {
  TempDir dir;
  std::filesystem::path apps = dir / "Bob's $HOME Apps";
  std::filesystem::path staging = dir / "staging \"x\"";
  std::filesystem::path current = apps / "Bob's App.app";
  std::filesystem::path fresh = staging / "0/unpacked/Bob's App.app";
  std::filesystem::path aside = staging / "0/old.app";

  Installation() {
    write_file(current / "Contents/version", "1.0");
    write_file(current / "Contents/Resources/old-only", "");
    write_file(fresh / "Contents/version", "2.0");
  }
  std::string version() const { return read_file(current / "Contents/version"); }
};

Result<std::string> run_as_user(const std::filesystem::path& script_path, const std::string& text) {
  if (auto written = write_script(script_path, text); !written) return fail(written.error());
  return macos::run_ok(std::string(tool::sh), {script_path.string()});
}

// Runs the steps as an update run does with the user's rights: Loam's copies, then the script.
Result<std::string> run_user_steps(const Installation& in, const std::vector<CommitStep>& steps,
                                   const FlushPath& flush = flush_to_disk) {
  return run_steps(in.staging / "commit.sh", steps, std::nullopt, flush);
}

TEST(CommitScript, ReplaceRunsUnderTheShell) {
  namespace fs = std::filesystem;
  {  // success: the new copy in place, nothing left aside
    FakeTools tools;
    testing::add_ditto(tools);
    Installation in;
    write_file(in.aside / "left-by-an-interrupted-run", "");
    auto out = run_user_steps(in, {replace(0, in.fresh, in.current, in.aside)});
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(*out, "LOAM-OK 0\n");
    EXPECT_EQ(in.version(), "2.0");
    EXPECT_FALSE(fs::exists(in.current / "Contents/Resources/old-only"));
    EXPECT_FALSE(fs::exists(in.aside));
    EXPECT_EQ(tools.calls(tool::ditto),
              (std::vector<std::vector<std::string>>{{in.fresh.string(), temp_copy_path(in.current).string()}}));
    EXPECT_FALSE(fs::exists(new_copy_path(in.current)));
    EXPECT_FALSE(fs::exists(temp_copy_path(in.current)));
  }
  {  // the copy fails part-way: Loam says so, the script never runs, the old version stays
    FakeTools tools;
    testing::add_ditto(tools);
    Installation in;
    testing::make_copy_fail(in.fresh);
    auto out = run_user_steps(in, {replace(3, in.fresh, in.current, in.aside)});
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(*out, "LOAM-FAIL 3 Copying the new version failed; the old one was put back\n");
    EXPECT_EQ(in.version(), "1.0");
    EXPECT_TRUE(fs::exists(in.current / "Contents/Resources/old-only"));
    EXPECT_FALSE(fs::exists(new_copy_path(in.current)));
    EXPECT_FALSE(fs::exists(temp_copy_path(in.current)));
    EXPECT_FALSE(fs::exists(in.staging / "commit.sh"));
  }
  {  // nothing to move aside; a failing step does not stop the next one
    FakeTools tools;
    testing::add_ditto(tools);
    Installation in;
    const auto gone = in.apps / "Gone.app";
    auto out = run_user_steps(in, {replace(0, in.fresh, gone, in.staging / "1/old.app"),
                                   replace(1, in.fresh, in.current, in.aside)});
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(read_script_results(*out),
              (std::vector<ScriptResult>{{0, "The old version could not be moved aside"}, {1, std::nullopt}}));
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_FALSE(fs::exists(new_copy_path(gone)));
    EXPECT_EQ(in.version(), "2.0");
  }
  {  // the application is missing and an earlier run left it aside: that copy stays
    FakeTools tools;
    testing::add_ditto(tools);
    Installation in;
    fs::create_directories(in.aside.parent_path());
    fs::rename(in.current, in.aside);
    auto out = run_user_steps(in, {replace(0, in.fresh, in.current, in.aside)});
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(*out, "LOAM-FAIL 0 The old version could not be moved aside\n");
    EXPECT_EQ(read_file(in.aside / "Contents/version"), "1.0");
  }
}

TEST(CommitScript, NothingIsMovedIntoAPlaceThatFilledMeanwhile) {
  FakeTools tools;
  testing::add_ditto(tools);
  Installation in;
  // Something stands in the place again right after the old version was moved aside.
  const auto once = in.dir / "once";
  tools.add_script(tool::mv, "/bin/mv \"$1\" \"$2\" || exit 1\nif [ ! -e " + testing::sh_quote(once.string()) +
                                 " ]; then : > " + testing::sh_quote(once.string()) +
                                 "; mkdir -p \"$1/Contents\"; echo other > \"$1/Contents/version\"; fi\n");
  auto out = run_user_steps(in, {replace(0, in.fresh, in.current, in.aside)});
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(*out, "LOAM-FAIL 0 " + std::string(kNotPutBack) + "\n");
  EXPECT_EQ(in.version(), "other\n");
  EXPECT_EQ(testing::file_tree(in.current).size(), 1u) << "nothing moved inside it";
  EXPECT_EQ(read_file(in.aside / "Contents/version"), "1.0");
  EXPECT_FALSE(std::filesystem::exists(new_copy_path(in.current)));
}

TEST(CommitScript, APutBackThatFailedSaysSoAndRecoveryPutsItBack) {
  FakeTools tools;
  testing::add_ditto(tools);
  Installation in;
  // Nothing can be moved into the place (as when its folder refuses new entries).
  tools.add_script(tool::mv, "case \"$2\" in */\"Bob's App.app\") exit 1;; esac\nexec /bin/mv \"$@\"\n");
  const auto aside = free_aside(in.staging, "aside-0");  // where recovery finds its note
  auto out = run_user_steps(in, {replace(0, in.fresh, in.current, aside)});
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(read_script_results(*out), (std::vector<ScriptResult>{{0, std::string(kNotPutBack)}}));
  EXPECT_FALSE(std::filesystem::exists(in.current));
  EXPECT_EQ(read_file(aside / "Contents/version"), "1.0");

  EXPECT_TRUE(clear_staging(in.staging));
  EXPECT_EQ(in.version(), "1.0");
  EXPECT_TRUE(std::filesystem::exists(in.current / "Contents/Resources/old-only"));
}

// The copy is made under its temporary name and gets the name the script renames in only once
// every file and folder of it is on the disk; a copy that fails leaves neither name.
TEST(CopyBeside, TheNewCopyIsMadeWholeAndFlushedOrNotAtAll) {
  namespace fs = std::filesystem;
  FakeTools tools;
  testing::add_ditto(tools);
  Installation in;
  const CommitStep::Replace step{.new_bundle = in.fresh, .current = in.current, .aside = in.aside};
  const fs::path copy = new_copy_path(in.current);
  const fs::path temp = temp_copy_path(in.current);
  write_file(copy / "left-over", "");
  write_file(temp / "left-over", "");
  std::vector<std::string> flushed;
  const FlushPath record = [&](const fs::path& path) -> Result<void> {
    flushed.push_back((fs::exists(copy) ? "named " : "") + path.lexically_relative(in.apps).string());
    return {};
  };
  ASSERT_TRUE(copy_beside(step, record));
  EXPECT_EQ(testing::file_tree(copy), testing::file_tree(in.fresh));
  EXPECT_FALSE(fs::exists(temp));
  const std::string t = temp.filename().string();
  EXPECT_EQ(flushed, (std::vector<std::string>{t + "/Contents/version", t + "/Contents", t, "named ."}));

  testing::make_copy_fail(in.fresh);
  EXPECT_FALSE(copy_beside(step));
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(in.version(), "1.0");

  // A flush that fails leaves no copy under the final name either.
  fs::remove(in.fresh / ".fake-ditto-fails");
  EXPECT_FALSE(copy_beside(step, [](const fs::path&) -> Result<void> { return fail("I/O error"); }));
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_FALSE(fs::exists(temp));
}

// The options that make perl answer every fcntl with `err`, as F_FULLFSYNC might.
std::string failing_fcntl(const FakeTools& tools, int err) {
  write_file(tools.dir() / "perl-lib/FailFlush.pm",
             "package FailFlush; BEGIN { *CORE::GLOBAL::fcntl = sub { $! = " + std::to_string(err) + "; return undef; }; } 1;\n");
  return "-I " + testing::sh_quote((tools.dir() / "perl-lib").string()) + " -MFailFlush";
}

// The administrator's script copies, owns and flushes the copy before the installed version is
// moved, and a failed flush is a failed copy: only a volume that cannot flush fully falls back.
TEST(AdministratorCopy, IsFlushedBeforeTheFirstRename) {
  const struct {
    const char* name;
    int full_flush_error;  // 0: it works
    bool flushed;
  } cases[] = {{"flushed", 0, true},
               {"the volume cannot (EINVAL)", EINVAL, true},
               {"the volume cannot (ENOTTY)", ENOTTY, true},
               {"an I/O error", EIO, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools tools;
    testing::add_ditto(tools);
    Installation in;
    const auto log = in.dir / "log";
    const std::string options = c.full_flush_error != 0 ? failing_fcntl(tools, c.full_flush_error) : "";
    // The order of the copy's steps and the renames; removals aside.
    tools.add_script(tool::perl, "[ \"$4\" = remove ] || echo \"$4 ${5##*/} ${6##*/}\" >> " +
                                     testing::sh_quote(log.string()) + "\nexec /usr/bin/perl " + options + " \"$@\"\n");
    const CommitStep::Replace step{.new_bundle = in.fresh, .current = in.current, .aside = in.aside, .admin = true};
    auto out = run_as_user(in.staging / "commit-admin.sh", commit_script({{0, step}}));
    ASSERT_TRUE(out.has_value()) << out.error();
    const std::string copied = "copy tool_usr_bin_ditto Bob's App.app\nown .Bob's App.app.loam-tmp Bob's App.app\n"
                               "flush new.app \n";
    if (c.flushed) {
      EXPECT_EQ(*out, "LOAM-OK 0\n");
      EXPECT_EQ(read_file(log), copied + "move new.app .Bob's App.app.loam-new\nmove Bob's App.app old.app\n"
                                         "move .Bob's App.app.loam-new Bob's App.app\n");
      EXPECT_EQ(in.version(), "2.0");
    } else {
      EXPECT_EQ(*out, "LOAM-FAIL 0 " + std::string(kCopyFailed) + "\n");
      EXPECT_EQ(read_file(log), copied);
      EXPECT_EQ(in.version(), "1.0");
    }
    EXPECT_FALSE(std::filesystem::exists(new_copy_path(in.current)));
    EXPECT_FALSE(std::filesystem::exists(temp_copy_path(in.current)));
  }
}

// The flush program itself, as the real perl runs it: a whole copy flushes, a FIFO in it is never
// opened; a missing copy or a symbolic link in its place fails, so the script never renames what
// it could not flush.
TEST(AdministratorCopy, TheFlushProgramFailsWhenItCannotFlush) {
  TempDir dir;
  write_file(dir / "A.app/Contents/Info.plist", "<plist/>");
  write_file(dir / "A.app/Contents/MacOS/App", "binary");
  ASSERT_EQ(::mkfifo((dir / "A.app/Contents/pipe").c_str(), 0600), 0);
  std::filesystem::create_directory_symlink(dir / "A.app", dir / "Link.app");
  const struct {
    const char* name;
    bool succeeds;
  } cases[] = {{"A.app", true}, {"Missing.app", false}, {"Link.app", false}};
  for (const auto& c : cases) {
    // Bounded, should a FIFO ever be opened.
    const auto ran = util::run_process("/usr/bin/timeout",
                                       {"60", "/bin/sh", "-c", file_program_definition() + flush_command(dir / c.name)});
    ASSERT_TRUE(ran.has_value()) << ran.error();
    EXPECT_EQ(ran->status.success(), c.succeeds) << c.name << ": " << ran->err;
  }
}

TEST(Staging, AsideCopiesOfMissingAppsArePutBackOrKept) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    bool app_in_place;
    bool place_reachable;  // its folder exists, so the copy can be moved back
    std::string want_app;  // the version in the app's place afterwards, "" for none
    bool aside_left;
  };
  const Case cases[] = {
      {"missing app goes back", false, true, "1.0", false},
      {"app in place: the aside copy goes", true, true, "2.0", false},
      {"cannot go back: kept", false, false, "", true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path staging = dir / "staging";
    const fs::path app = dir / (c.place_reachable ? "Applications" : "Gone") / "A.app";
    if (c.app_in_place) {
      testing::make_bundle(app, "com.example.a", "2.0");
      write_file(app / "Contents/version", "2.0");
    }
    if (c.place_reachable) fs::create_directories(app.parent_path());
    const fs::path aside = free_aside(staging, "aside-0");
    write_file(aside / "Contents/version", "1.0");
    ASSERT_TRUE(note_places({replace(0, dir / "new.app", app, aside)}));
    write_file(staging / "0/download.zip", "x");

    EXPECT_EQ(clear_staging(staging), !c.aside_left) << c.name;
    EXPECT_EQ(fs::exists(app) ? read_file(app / "Contents/version") : "", c.want_app) << c.name;
    EXPECT_EQ(fs::exists(aside), c.aside_left) << c.name;
    EXPECT_FALSE(fs::exists(staging / "0")) << c.name;
    EXPECT_EQ(fs::exists(staging), c.aside_left) << c.name;
    if (c.aside_left) {
      // A later step never takes the kept copy's name.
      EXPECT_EQ(free_aside(staging, "aside-0"), staging / "aside-0-2.app");
    }
  }
}

TEST(CommitScript, PackageKeepsOnlyTheResultLine) {
  for (int code : {0, 1}) {
    FakeTools tools;
    TempDir dir;
    tools.add(tool::installer, "installer: Package name is Tool\n", "installer: noise\n", code);
    const auto pkg = dir / "Tom's Tool.pkg";
    auto out = run_as_user(dir / "commit.sh", commit_script({{4, CommitStep::Package{pkg}}}));
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(*out, code == 0 ? "LOAM-OK 4\n" : "LOAM-FAIL 4 The installer package failed\n");
    EXPECT_EQ(tools.calls(tool::installer), (std::vector<std::vector<std::string>>{{"-pkg", pkg.string(), "-target", "/"}}));
  }
}

// With administrator rights the output comes back from `do shell script` with carriage returns
// between the lines; every step's result must still be read.
TEST(CommitScript, AdministratorRunReportsEveryStep) {
  FakeTools tools;
  testing::add_ditto(tools);
  testing::add_osascript(tools);
  tools.add(tool::installer);
  Installation in;
  std::vector<CommitStep> steps{replace(0, in.fresh, in.current, in.aside),
                                 {1, CommitStep::Package{in.staging / "1/Tool.pkg"}},
                                 replace(2, in.fresh, in.apps / "Gone.app", in.staging / "2/old.app")};
  for (auto& step : steps) {
    if (auto* replace = std::get_if<CommitStep::Replace>(&step.kind)) replace->admin = true;
  }
  const auto text = commit_script(steps);
  auto out = macos::run_script_as_admin(text, "Loam needs your password to replace apps it can't change on its own.");
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(*out, "LOAM-OK 0\rLOAM-OK 1\rLOAM-FAIL 2 The old version could not be moved aside\n");
  EXPECT_EQ(read_script_results(*out), (std::vector<ScriptResult>{
                                           {0, std::nullopt}, {1, std::nullopt}, {2, "The old version could not be moved aside"}}));
  EXPECT_EQ(in.version(), "2.0");
}

TEST(ScriptResults, ReadsResultLines) {
  using R = std::vector<ScriptResult>;
  struct Case {
    std::string output;
    R results;
  };
  const Case cases[] = {
      {"LOAM-OK 0\n", {{0, std::nullopt}}},
      {"LOAM-OK  7 \n", {{7, std::nullopt}}},
      {"LOAM-OK +3", {{3, std::nullopt}}},
      {"LOAM-OK 3 word\n", {}},
      {"LOAM-FAIL 2 The installer package failed\n", {{2, "The installer package failed"}}},
      {"LOAM-FAIL 5\n", {{5, "Failed"}}},
      {"LOAM-FAIL 5 \n", {{5, ""}}},
      {"LOAM-FAIL 5  two  spaces \n", {{5, " two  spaces "}}},
      {"LOAM-FAIL  5 x\n", {}},
      {"LOAM-FAIL -5 x\nLOAM-OK -1\nLOAM-OK +\nLOAM-OK \nLOAM-OK 18446744073709551616\n", {}},
      {"LOAM-OK 18446744073709551615\n", {{18446744073709551615ull, std::nullopt}}},
      {"LOAM-OK\nloam-ok 1\n LOAM-OK 1\nLOAM-FAIL\n", {}},
      {"noise\r\nLOAM-OK 1\r\nLOAM-FAIL 0 msg\r\n", {{1, std::nullopt}, {0, "msg"}}},
      {"LOAM-OK 1\rLOAM-FAIL 0 msg\rLOAM-OK 1", {{1, std::nullopt}, {0, "msg"}, {1, std::nullopt}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_script_results(c.output), c.results) << c.output;
}

TEST(ScriptResults, NextResultConsumesLinesUpToIt) {
  std::string_view rest = "noise\nLOAM-OK 1\nmore\nLOAM-FAIL 2 x\ntail\n";
  EXPECT_EQ(next_script_result(rest), (ScriptResult{1, std::nullopt}));
  EXPECT_EQ(rest, "more\nLOAM-FAIL 2 x\ntail\n");
  EXPECT_EQ(next_script_result(rest), (ScriptResult{2, "x"}));
  EXPECT_EQ(next_script_result(rest), std::nullopt);
  EXPECT_TRUE(rest.empty());
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode;
}

TEST(PrivateFiles, ScriptsAndFoldersAreTheUsersAlone) {
  TempDir dir;
  const auto staging = dir / "Caches/co.larchmere.loam/staging";
  ASSERT_TRUE(make_private_dir(staging).has_value());
  EXPECT_EQ(mode_of(staging) & 0777, 0700u);
  std::filesystem::permissions(staging, std::filesystem::perms::all);
  ASSERT_TRUE(make_private_dir(staging).has_value());  // an existing folder is made private again
  EXPECT_EQ(mode_of(staging) & 0777, 0700u);

  const auto script = staging / "commit.sh";
  ASSERT_TRUE(write_script(script, "first\n").has_value());
  EXPECT_EQ(mode_of(script) & 0777, 0700u);
  ASSERT_TRUE(write_script(script, "second\n").has_value());
  EXPECT_EQ(read_file(script), "second\n");

  // A link planted at the script's name is replaced, never written through.
  const auto target = write_file(dir / "target", "keep");
  std::filesystem::remove(script);
  std::filesystem::create_symlink(target, script);
  ASSERT_TRUE(write_script(script, "third\n").has_value());
  EXPECT_EQ(read_file(target), "keep");
  EXPECT_TRUE(S_ISREG(mode_of(script)));
  EXPECT_EQ(read_file(script), "third\n");

  const auto linked = dir / "linked";
  std::filesystem::create_directory_symlink(staging, linked);
  EXPECT_EQ(make_private_dir(linked).error(), "Not a directory (os error 20)");
  EXPECT_FALSE(write_script(dir / "missing/x.sh", "").has_value());
}

}  // namespace
}  // namespace loam_core::update
