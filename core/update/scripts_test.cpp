#include "core/update/recovery.hpp"
#include "core/update/scripts.hpp"
#include "core/update/code_identity.hpp"
#include "core/update/file_program.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/stat.h>
#include <cerrno>
#include <functional>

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
  // Copied by Loam beforehand, and what the renames leave removed by Loam: the script only renames.
  EXPECT_EQ(commit_script({replace(12, "/s/Bob's $HOME App.app", "/Applications/Bob's $HOME App.app", "/s/12/old.app"),
                           {7, CommitStep::Package{"/s/1/Tom's Tool $1.pkg"}}}),
            "#!/bin/sh\n"
            "# Written by Loam for one update run.\n"
            "if [ ! -e '/s/12/old.app' ] && [ ! -L '/s/12/old.app' ] && "
            "/bin/mv '/Applications/Bob'\\''s $HOME App.app' '/s/12/old.app'; then\n"
            "  if [ ! -e '/Applications/Bob'\\''s $HOME App.app' ] && [ ! -L '/Applications/Bob'\\''s $HOME App.app' ] && "
            "/bin/mv '/Applications/.Bob'\\''s $HOME App.app.loam-new' '/Applications/Bob'\\''s $HOME App.app'; "
            "then echo 'LOAM-OK 12';\n"
            "  elif [ ! -e '/Applications/Bob'\\''s $HOME App.app' ] && [ ! -L '/Applications/Bob'\\''s $HOME App.app' ] && "
            "/bin/mv '/s/12/old.app' '/Applications/Bob'\\''s $HOME App.app'; "
            "then echo 'LOAM-FAIL 12 Copying the new version failed; the old one was put back';\n"
            "  else echo 'LOAM-FAIL 12 Copying the new version failed and the old one couldn'\\''t be put back; Loam keeps it "
            "and puts it back when it next starts'; fi\n"
            "else echo 'LOAM-FAIL 12 The old version could not be moved aside'; fi\n"
            "if /usr/sbin/installer -pkg '/s/1/Tom'\\''s Tool $1.pkg' -target / >/dev/null 2>&1; then "
            "echo 'LOAM-OK 7';\n"
            "else echo 'LOAM-FAIL 7 The installer package failed'; fi\n");

  // The administrator's step is one run of the file program, its exit status the step's outcome.
  CommitStep admin = replace(0, "/s/0/unpacked/A.app", "/Applications/A.app", "/Applications/.A.app.loam-old");
  std::get<CommitStep::Replace>(admin.kind).admin = true;
  std::get<CommitStep::Replace>(admin.kind).identity = "cdhash:0a1b";
  std::get<CommitStep::Replace>(admin.kind).installed_id = "5:77";
  EXPECT_EQ(commit_script({admin}),
            "#!/bin/sh\n"
            "# Written by Loam for one update run.\n" +
                file_program_definition() +
                file_program("replace", {"/usr/bin/ditto", "/usr/bin/codesign", "/Applications/A.app", "5:77",
                                         "/Applications/.A.app.loam-old", "/s/0/unpacked/A.app", "-", "cdhash:0a1b"}) +
                "\ncase $? in 0) echo 'LOAM-OK 0';; "
                "1) echo 'LOAM-FAIL 0 Copying the new version failed; the old one was put back';; "
                "2) echo 'LOAM-FAIL 0 The old version could not be moved aside';; "
                "*) echo 'LOAM-FAIL 0 " + sh_text(kNotPutBackByAdmin) + "';; esac\n");
}

TEST(CommitScript, NamesProgramsThroughTheToolTable) {
  FakeTools tools;
  tools.link(tool::ditto, "/opt/fake/ditto");
  tools.link(tool::codesign, "/opt/fake/codesign");
  tools.link(tool::installer, "/opt/fake/installer");
  tools.link(tool::perl, "/opt/fake/perl");
  TempDir dir;
  const auto fresh = write_file(dir / "N.app/Contents/Info.plist", "<plist/>").parent_path().parent_path();
  struct stat st {};
  ASSERT_EQ(::lstat(fresh.c_str(), &st), 0);
  CommitStep admin = replace(0, fresh, "/c", "/.c.loam-old");
  std::get<CommitStep::Replace>(admin.kind).admin = true;
  const auto text = commit_script({admin, {1, CommitStep::Package{"/p.pkg"}}});
  // The staged bundle named with its device, inode and owner as Loam saw it; no identity and no
  // installed copy read: "-".
  EXPECT_NE(text.find("/opt/fake/perl -e \"$loam_files\" -- replace '/opt/fake/ditto' '/opt/fake/codesign' '/c' "
                      "'-' '/.c.loam-old' '" + fresh.string() + "' '" + std::to_string(st.st_dev) + ":" +
                      std::to_string(st.st_ino) + ":" + std::to_string(st.st_uid) + "' '-'\n"),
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

// The old version holds a set-uid helper that a hard link elsewhere names too: once the new version
// is in, Loam removes the old copy, and the link keeps no set-id bit.
TEST(CommitScript, TheOldCopyGoesWithItsSetIdBitsFirst) {
  FakeTools tools;
  testing::add_ditto(tools);
  Installation in;
  const auto helper = write_file(in.current / "Contents/MacOS/helper", "old helper");
  std::filesystem::permissions(helper, static_cast<std::filesystem::perms>(04755));
  const auto linked = in.dir / "linked-helper";
  ASSERT_EQ(::link(helper.c_str(), linked.c_str()), 0);
  auto out = run_user_steps(in, {replace(0, in.fresh, in.current, in.aside)});
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(*out, "LOAM-OK 0\n");
  EXPECT_EQ(in.version(), "2.0");
  EXPECT_FALSE(std::filesystem::exists(in.aside));
  struct stat info {};
  ASSERT_EQ(::lstat(linked.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  EXPECT_EQ(read_file(linked), "old helper");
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

// The options that make perl log each flush (an fcntl) and each rename, in order, and answer every
// fcntl with `err` (as F_FULLFSYNC might) unless it is 0.
std::string logging_perl(const FakeTools& tools, const std::filesystem::path& log, int err) {
  const std::string to_log = "open(my $l, '>>', " + testing::sh_quote(log.string()) + ") or die; print $l ";
  write_file(tools.dir() / "perl-lib/LogFlush.pm",
             "package LogFlush; BEGIN { *CORE::GLOBAL::fcntl = sub { " + to_log + "\"flush\\n\"; close($l); " +
                 (err != 0 ? "$! = " + std::to_string(err) + "; return undef; " : "return CORE::fcntl($_[0], $_[1], $_[2]); ") +
                 "}; *CORE::GLOBAL::rename = sub { " + to_log + "\"rename $_[0] $_[1]\\n\"; close($l); "
                 "return CORE::rename($_[0], $_[1]); }; } 1;\n");
  return "-I " + testing::sh_quote((tools.dir() / "perl-lib").string()) + " -MLogFlush";
}

// An administrator's step for the installation, with the identity Loam reads of its new copy; both
// copies read as one application's, as root checks.
CommitStep::Replace admin_step(const Installation& in) {
  testing::make_bundle(in.current, "com.example.bob", "1.0");
  testing::make_bundle(in.fresh, "com.example.bob", "2.0");
  return {.new_bundle = in.fresh, .current = in.current, .aside = old_copy_path(in.current, 1), .admin = true,
          .identity = code_identity(in.fresh), .installed_id = file_id(in.current)};
}

// The administrator's step copies, owns and flushes the copy before the installed version is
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
    testing::add_codesign(tools);
    Installation in;
    const auto log = in.dir / "log";
    tools.add_script(tool::perl, "exec /usr/bin/perl " + logging_perl(tools, log, c.full_flush_error) + " \"$@\"\n");
    auto out = run_as_user(in.staging / "commit-admin.sh", commit_script({{0, admin_step(in)}}));
    ASSERT_TRUE(out.has_value()) << out.error();
    // Each file of the copy, its two folders, then its temporary folder, then root's record of the
    // copy it moves aside, the folder holding that and the place's folder, before the first rename;
    // the place's folder once more before the temporary folder goes.
    const std::string flushes = [&] {
      std::string all;
      for (std::size_t i = 0; i < testing::file_tree(in.fresh).size() + 6; ++i) all += "flush\n";
      return all;
    }();
    if (c.flushed) {
      EXPECT_EQ(*out, "LOAM-OK 0\n");
      EXPECT_EQ(read_file(log), flushes + "rename Bob's App.app .Bob's App.app.loam-old\n"
                                          "rename new.app ../Bob's App.app\nflush\nflush\n");
      EXPECT_EQ(in.version(), "2.0");
    } else {
      EXPECT_EQ(*out, "LOAM-FAIL 0 " + std::string(kCopyFailed) + "\n");
      EXPECT_EQ(read_file(log), "flush\n");
      EXPECT_EQ(in.version(), "1.0");
    }
    EXPECT_EQ(std::filesystem::exists(old_copy_path(in.current, 1)), false);
    EXPECT_FALSE(std::filesystem::exists(temp_copy_path(in.current)));
  }
}

// The administrator's step as the real perl runs it, bounded should a FIFO ever be opened: a
// staged bundle holding a FIFO, a missing one and a link in its place are never installed.
TEST(AdministratorCopy, AStagedBundleItCannotCopyWholeFailsTheStep) {
  namespace fs = std::filesystem;
  FakeTools tools;
  testing::add_ditto(tools);
  const struct {
    const char* name;
    std::function<void(const Installation&)> arrange;
  } cases[] = {
      {"a FIFO inside", [](const Installation& in) { ASSERT_EQ(::mkfifo((in.fresh / "Contents/pipe").c_str(), 0600), 0); }},
      {"missing", [](const Installation& in) { fs::remove_all(in.fresh); }},
      {"a link", [](const Installation& in) {
         fs::rename(in.fresh, in.dir / "elsewhere");
         fs::create_directory_symlink(in.dir / "elsewhere", in.fresh);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installation in;
    const auto step = admin_step(in);
    const std::string script = commit_script({{0, step}});
    c.arrange(in);
    const auto ran = util::run_process("/usr/bin/timeout", {"60", "/bin/sh", "-c", script});
    ASSERT_TRUE(ran.has_value()) << ran.error();
    EXPECT_EQ(read_script_results(ran->out), (std::vector<ScriptResult>{{0, std::string(kCopyFailed)}})) << ran->err;
    EXPECT_EQ(in.version(), "1.0");
    EXPECT_FALSE(fs::exists(temp_copy_path(in.current)));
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
  testing::add_codesign(tools);
  testing::add_osascript(tools);
  tools.add(tool::installer);
  Installation in;
  const auto gone = in.apps / "Gone.app";
  std::vector<CommitStep> steps{{0, admin_step(in)},
                                 {1, CommitStep::Package{in.staging / "1/Tool.pkg"}},
                                 replace(2, in.fresh, gone, old_copy_path(gone, 1))};
  for (auto& step : steps) {
    if (auto* replace = std::get_if<CommitStep::Replace>(&step.kind)) {
      replace->admin = true;
      replace->identity = code_identity(in.fresh);
    }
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
