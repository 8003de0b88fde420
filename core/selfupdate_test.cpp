/*
 * Exercises Loam's own update from the release reply to the reopened app: judging links, reading
 * the feed, staging with a backup, exchanging the bundles and running the generated shell script.
 * Fakes stand in for the fetcher and for system tools such as codesign and open, while files,
 * child processes and the installer lock are real. The fixtures lay out folders as prepare and
 * hand_over expect them, and one of them starts after the exchange so that the script can be run
 * alone. Tests that need a real exchange skip themselves on a volume without it.
 */
#include "core/selfupdate.hpp"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/testing/fake_fetch.hpp"
#include "core/testing/fake_macos.hpp"
#include "core/testing/fake_tools.hpp"
#include "core/testing/forked_child.hpp"
#include "core/testing/path_watcher.hpp"
#include "core/testing/scoped_env.hpp"
#include "core/testing/unholdable_lock.hpp"
#include "core/update/installer_lock.hpp"
#include "core/update/recovery.hpp"
#include "core/update/updater.hpp"
#include "core/util/durable.hpp"
#include "core/util/process.hpp"
#include "core/util/tools.hpp"

namespace loam_core::selfupdate {
namespace {

using testing::installer_lock_free;

using testing::FakeFetch;
using testing::FakeTools;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
namespace tool = util::tool;

// The fake fetcher finds its replies by exact address, so this must match what check asks for,
// letter by letter.
const std::string kLatest = "https://" LOAM_GITHUB_API_HOST "/repos/larchmere-studio/loamapp/releases/latest";
const std::string kReleases = "https://" LOAM_GITHUB_WEB_HOST "/larchmere-studio/";
const std::string kDmg = kReleases + "loamapp/releases/download/v0.4.0/Loam-0.4.0.dmg";
// Sixty-four hex digits, upper case letters in the first half and lower case in the second, so a
// digest passed on without lowering differs from kDigestLower.
const std::string kDigest = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";
const std::string kDigestLower = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// A latest-release reply offering `link`, with a ".sha256" asset beside it when asked.
std::string release(const std::string& link, bool digest_asset, std::string_view tag = "v0.4.0") {
  // The extra pair of braces makes the array's one element an object with a single key, rather
  // than an array of two strings.
  nlohmann::json assets = nlohmann::json::array({{{"browser_download_url", link}}});
  if (digest_asset) assets.push_back({{"browser_download_url", link + ".sha256"}});
  // There is no "draft" or "prerelease" field here; a test that needs one parses this text and
  // adds it.
  return nlohmann::json{{"tag_name", tag},
                        {"body", "Faster checks."},
                        {"html_url", kReleases + "loamapp/releases/tag/" + std::string(tag)},
                        {"assets", assets}}
      .dump();
}

// The refused rows vary the account, host, scheme, path or dot segments. "larchmere-studio-x" and
// the longer host name show that a matching beginning is not enough. In the row with four "..",
// the climb from "download" passes "releases", "loamapp" and the account, so the request would
// land in another account although the text begins with the right one.
TEST(SelfUpdateTrust, OnlyTheAccountsReleaseDownloads) {
  const std::string web = "https://" LOAM_GITHUB_WEB_HOST "/";
  const struct {
    std::string url;
    bool trusted;
  } cases[] = {
      {kDmg, true},
      {kReleases + "loam-beta/releases/download/v1/Loam.zip?x=1", true},  // any repository of the account
      {web + "someone-else/loamapp/releases/download/v0.4.0/Loam.dmg", false},
      {web + "larchmere-studio-x/loamapp/releases/download/v0.4.0/Loam.dmg", false},
      {"https://" LOAM_GITHUB_WEB_HOST ".evil.test/larchmere-studio/loamapp/releases/download/v1/Loam.dmg", false},
      {"http://" LOAM_GITHUB_WEB_HOST "/larchmere-studio/loamapp/releases/download/v1/Loam.dmg", false},
      {kReleases + "loamapp/raw/main/Loam.dmg", false},         // outside the release downloads
      {kReleases + "loamapp/releases/latest/Loam.dmg", false},
      {kReleases + "/releases/download/v1/Loam.dmg", false},    // empty repository segment
      {kReleases + "loamapp", false},
      {kReleases + "loamapp/releases/download/../../../../mallory/tool/releases/download/v1/Loam.dmg", false},
      {kReleases + "loamapp/releases/download/%2E%2e/%2e./x/Loam.dmg", false},
      {kReleases + "../mallory/releases/download/v1/Loam.dmg", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_trusted_download(c.url), c.trusted) << c.url;
}

// The running bundle as the check sees it: absent, unsigned, or signed by a team.
enum class Bundle { none, unsigned_copy, signed_copy };

// A missing or unreadable digest is not an error of the check: the status still arrives, and
// can_install then depends on the signing team. The digest counts when it is the first word of the
// reply, so "digest  file name" is read and "not a digest ..." is not.
TEST(SelfUpdateCheck, InstallableOnlyWithATrustedLinkAndSomethingToVerify) {
  const std::string other = "https://" LOAM_GITHUB_WEB_HOST "/someone-else/loamapp/releases/download/v1/Loam.dmg";
  const struct {
    std::string name;
    std::string link;
    bool digest_asset;
    std::optional<std::string> digest_body;  // none: the digest request fails
    Bundle bundle;
    std::optional<std::string> sha256;
    // Expected value: a trusted link, and at least one of digest or team. The last row has a team
    // but a foreign link, so it stays false.
    bool can_install;
  } cases[] = {
      {"digest, unsigned bundle", kDmg, true, kDigest + "  Loam-0.4.0.dmg\n", Bundle::unsigned_copy, kDigestLower, true},
      {"digest, no bundle", kDmg, true, kDigest, Bundle::none, kDigestLower, true},
      {"team, no digest asset", kDmg, false, std::nullopt, Bundle::signed_copy, std::nullopt, true},
      {"neither team nor digest", kDmg, false, std::nullopt, Bundle::unsigned_copy, std::nullopt, false},
      {"no bundle, no digest", kDmg, false, std::nullopt, Bundle::none, std::nullopt, false},
      {"digest request fails", kDmg, true, std::nullopt, Bundle::unsigned_copy, std::nullopt, false},
      {"digest unreadable", kDmg, true, "not a digest " + kDigest, Bundle::unsigned_copy, std::nullopt, false},
      {"digest and team", kDmg, true, kDigest, Bundle::signed_copy, kDigestLower, true},
      {"another account, signed", other, true, kDigest, Bundle::signed_copy, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Folder, tools and fetcher are made anew for each row, because the request and codesign
    // counts at the end must start from zero.
    TempDir dir;
    FakeTools tools;
    testing::add_codesign(tools);
    const auto bundle = dir / "Applications/Loam.app";
    std::filesystem::create_directories(bundle);
    // Only this row kind gets a team. The bundle folder exists for the others too; Bundle::none
    // merely means that it is not passed to check.
    if (c.bundle == Bundle::signed_copy) testing::sign_bundle(bundle, {.team = "LARCH12345"});

    FakeFetch web;
    web.set_body(kLatest, release(c.link, c.digest_asset));
    // A reply or an error is set for the digest even in rows that must not ask for it; the request
    // count below tells whether check did.
    const std::string digest_url = c.link + ".sha256";
    if (c.digest_body) web.set_body(digest_url, *c.digest_body);
    else web.set_error(digest_url, digest_url + ": http status: 500");

    const auto status = check(web, "0.3.3", c.bundle == Bundle::none ? std::nullopt : std::optional(bundle));
    // Two layers are unwrapped: the Result says that the feed could be read, the optional inside
    // it says that 0.4.0 is newer than 0.3.3.
    ASSERT_TRUE(status.has_value()) << status.error();
    ASSERT_TRUE(status->has_value());
    EXPECT_EQ((*status)->download_url, c.link);
    EXPECT_EQ((*status)->sha256, c.sha256);
    EXPECT_EQ((*status)->can_install, c.can_install);
    // The digest is only asked for a trusted link that names one.
    EXPECT_EQ(web.count(digest_url), is_trusted_download(c.link) && c.digest_asset ? 1u : 0u);
    // The signature is read once whenever a bundle is given, even when the link is not trusted, as
    // in the last row.
    EXPECT_EQ(tools.calls(tool::codesign).size(), c.bundle == Bundle::none ? 0u : 1u);
  }
}

TEST(SelfUpdateCheck, StatusAndItsJson) {
  FakeFetch web;
  web.set_body(kLatest, release(kDmg, true));
  web.set_body(kDmg + ".sha256", kDigest);
  const auto status = check(web, "0.3.3", std::nullopt);
  ASSERT_TRUE(status.has_value() && status->has_value());
  // The whole request list is compared, so the order counts (feed first, then digest) and an
  // additional request would fail the test.
  EXPECT_EQ(web.requests(), (std::vector<std::string>{kLatest, kDmg + ".sha256"}));
  // Comparing the dumped text also fixes the order of the keys, which ordered_json keeps as
  // inserted.
  EXPECT_EQ(to_json(*status).dump(),
            nlohmann::ordered_json({{"current", "0.3.3"},
                                    {"version", "0.4.0"},
                                    {"notes", "Faster checks."},
                                    {"pageUrl", "https://" LOAM_MAKER_HOST "/download?from=app"},
                                    {"downloadUrl", kDmg},
                                    {"sha256", kDigestLower},
                                    {"canInstall", true}})
                .dump());
  EXPECT_EQ(to_json(std::nullopt), nullptr);

  // With no optional text set, the keys must still be present with null, so a reader can rely on
  // all seven of them.
  SelfUpdate bare;
  bare.current = "1";
  bare.version = "2";
  EXPECT_EQ(to_json(bare).dump(),
            R"({"current":"1","version":"2","notes":null,"pageUrl":null,"downloadUrl":null,"sha256":null,"canInstall":false})");
}

TEST(SelfUpdateCheck, NothingNewerOrNothingReadable) {
  FakeFetch web;
  // The tag "v0.3.3" and the running "0.3.3" count as equal, so the leading "v" must not make the
  // release look newer.
  web.set_body(kLatest, release(kDmg, true, "v0.3.3"));
  auto same = check(web, "0.3.3", std::nullopt);
  ASSERT_TRUE(same.has_value());
  EXPECT_FALSE(same->has_value());

  // 9.0.0 is well above 0.3.3, so the pre-release mark alone can be what rules this release out.
  nlohmann::json draft = nlohmann::json::parse(release(kDmg, true, "v9.0.0"));
  draft["prerelease"] = true;
  web.set_body(kLatest, draft.dump());
  auto skipped = check(web, "0.3.3", std::nullopt);
  ASSERT_TRUE(skipped.has_value());
  EXPECT_FALSE(skipped->has_value());
  // The count covers both checks so far: a release that is not offered costs no second request.
  EXPECT_EQ(web.count(kDmg + ".sha256"), 0u);

  web.set_body(kLatest, "<html>");
  auto garbled = check(web, "0.3.3", std::nullopt);
  ASSERT_FALSE(garbled.has_value());
  // Only the beginning is compared, because the rest describes the parse failure in detail.
  EXPECT_TRUE(garbled.error().starts_with("GitHub reply is not JSON: ")) << garbled.error();

  web.set_error(kLatest, kLatest + ": timeout");
  // The fetcher's error comes through unchanged, with no prefix added.
  EXPECT_EQ(check(web, "0.3.3", std::nullopt).error(), kLatest + ": timeout");
}

// Going up from ".../Loam.app/Contents/MacOS/Loam" drops "Loam", "MacOS" and "Contents" and leaves
// the bundle. The ending is matched with its case, so ".APP" fails, and a folder named just ".app"
// fails too because nothing stands before the ending. Paths with too few folders give none.
TEST(OwnBundle, ThreeFoldersAboveTheExecutable) {
  const struct {
    std::filesystem::path executable;
    std::optional<std::filesystem::path> bundle;
  } cases[] = {
      {"/Applications/Loam.app/Contents/MacOS/Loam", "/Applications/Loam.app"},
      {"/Users/a/Loam 2.app/x/y/Loam", "/Users/a/Loam 2.app"},  // middle names are not checked
      {"/Loam.app/Contents/MacOS/Loam", "/Loam.app"},
      {"/usr/local/bin/loam", std::nullopt},
      {"/Applications/Loam.APP/Contents/MacOS/Loam", std::nullopt},
      {"/Applications/.app/Contents/MacOS/Loam", std::nullopt},
      {"/Contents/MacOS/Loam", std::nullopt},
      {"MacOS/Loam", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(own_bundle(c.executable), c.bundle) << c.executable;

  const auto self = running_executable();
  ASSERT_TRUE(self.has_value());
  // The running executable is this test program, so renaming its build target means changing this
  // name as well.
  EXPECT_EQ(self->filename(), "loam_core_tests");
}

TEST(ReplaceBlocker, TranslocatedDiskImageAndUnwritableCopies) {
  TempDir dir;
  const std::string move = "Move Loam to your Applications folder to update it";
  // Never created, so the write probe fails there and the text names this folder rather than the
  // bundle in it.
  const auto missing = dir / "gone";
  const std::string cant_write = "Loam can't write to " + missing.string() +
                                 ". Download the new version from " LOAM_MAKER_HOST;
  // The first two rows expect the advice to move Loam although nothing needs to exist at those
  // paths, so the location is judged before writing is tried. "AppTranslocations" differs from the
  // system's folder name by one letter and must not match.
  const struct {
    std::filesystem::path bundle;
    std::optional<std::string> blocker;
  } cases[] = {
      {"/private/var/folders/zz/T/AppTranslocation/1A2B/d/Loam.app", move},
      {"/Volumes/Loam/Loam.app", move},
      {dir / "AppTranslocations/Loam.app", std::nullopt},
      {missing / "Loam.app", cant_write},
      {dir / "Loam.app", std::nullopt},
      {"Loam.app", std::nullopt},  // no folder to probe
  };
  // This folder has to exist before the loop, or its row would report a failed write instead of no
  // blocker.
  std::filesystem::create_directories(dir / "AppTranslocations");
  for (const auto& c : cases) EXPECT_EQ(replace_blocker(c.bundle), c.blocker) << c.bundle;

  // The probe's name carries the process id, so it can be worked out here and two running copies
  // do not use the same file.
  const auto probe = ".loam-write-test-" + std::to_string(::getpid());
  EXPECT_FALSE(std::filesystem::exists(dir / probe));
}

TEST(ReplaceBlocker, ProbeNeverWritesThroughALink) {
  TempDir dir;
  const auto apps = dir / "Applications";
  const auto precious = write_file(dir / "precious", "keep me");
  const auto probe = apps / (".loam-write-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(apps);
  // The link is planted at the very name the probe will use. Opening that name for writing in the
  // ordinary way would follow it and change the file "precious".
  std::filesystem::create_symlink(precious, probe);

  EXPECT_EQ(replace_blocker(apps / "Loam.app"), std::nullopt);
  EXPECT_EQ(read_file(precious), "keep me");
  // symlink_status looks at the link itself instead of its target, so a link left behind would be
  // noticed.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(probe)));
}

// 300 polls of 0.2 s make the limit of one minute. The apostrophe in "Bob's" is written as '\''
// (close the quote, an escaped apostrophe, open it again), so the shell sees one path. "kill -0"
// sends no signal and merely asks whether the process exists, and "9>&-" closes descriptor 9 for
// the opened app.
TEST(SwapScript, GoldenText) {
  EXPECT_EQ(swap_script(4242, "/Applications/Bob's Loam.app"),
            "#!/bin/sh\n"
            "# Written by Loam to replace itself once it has quit.\n"
            "i=0; while [ \"$i\" -lt 300 ] && /bin/kill -0 4242 2>/dev/null; do /bin/sleep 0.2; i=$((i + 1)); done\n"
            "/bin/rm -rf '/Applications/.Bob'\\''s Loam.app.loam-new'\n"
            "/usr/bin/open '/Applications/Bob'\\''s Loam.app' 9>&-\n");
}

// A short-lived process standing in for the Loam that hands over: it ends on its own (or when
// ended) and is reaped at once, as the system does for a quitting application.
class ShortLived {
 public:
  // The text is taken by value because posix_spawn wants arguments of type char*, and data() of an
  // own copy provides one.
  explicit ShortLived(std::string seconds = "0.3") {
    char sleep[] = "/bin/sleep";
    char* argv[] = {sleep, seconds.data(), nullptr};
    // posix_spawn returns the error number itself, so zero is success and errno is not consulted.
    EXPECT_EQ(::posix_spawn(&pid_, sleep, nullptr, nullptr, argv, environ), 0);
    // Reaping has to happen while the test goes on. An ended child that nobody has waited for
    // still has its process id, so "kill -0" would keep succeeding and the script would poll up to
    // its limit.
    reaper_ = std::thread([this] {
      int status = 0;
      ::waitpid(pid_, &status, 0);
      ended_ = true;
    });
  }
  // Joining waits for the process to end, so a long sleep delays the end of the test unless end()
  // is called first.
  ~ShortLived() { reaper_.join(); }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
  bool ended() const { return ended_; }
  void end() const {
    // Nothing is signalled once the process is known to be reaped, since its id may by then belong
    // to another one.
    if (!ended_) ::kill(pid_, SIGTERM);
  }

 private:
  pid_t pid_ = 0;
  // Written by the reaper thread and read by the test's thread, hence atomic; pid_ is set before
  // that thread starts and needs no such care.
  std::atomic<bool> ended_ = false;
  std::thread reaper_;
};

// A running Loam 1.0 in an Applications folder and a staged Loam 2.0 in the self-update layout.
struct SwapFixture {
  // The paths below are initialised from this folder and from one another, so the order of these
  // members matters.
  TempDir dir;
  FakeTools tools;
  std::filesystem::path current = dir / "Applications/Loam.app";
  std::filesystem::path staging = dir / "staging";
  std::filesystem::path job = self_update_dir(staging) / "0";
  // hand_over finds the job folder by going two levels up from this path, which is why "unpacked"
  // stands between them.
  std::filesystem::path fresh = job / "unpacked/Loam.app";
  // One hidden name beside Loam serves twice: before the exchange it holds the copy of the new
  // version, afterwards the old one.
  std::filesystem::path old_copy = update::new_copy_path(current);

  SwapFixture() {
    testing::add_ditto(tools);
    tools.add(tool::open);
    write_file(current / "Contents/version", "1.0");
    // Exists in 1.0 alone, so its absence later shows that the bundle was replaced as a whole and
    // not merged.
    write_file(current / "Contents/Resources/old-only", "");
    write_file(fresh / "Contents/version", "2.0");
  }
  std::string version() const { return read_file(current / "Contents/version"); }
  std::vector<std::vector<std::string>> opened() const { return tools.calls(tool::open); }
  // Whether the installer lock is free now, for this process and every other.
  bool lock_free() const { return update::InstallerLock::try_take(staging) != nullptr; }
};

// The state the exchange leaves: the new Loam in the place, the old one at its hidden sibling.
struct ExchangedFixture : SwapFixture {
  ExchangedFixture() {
    std::filesystem::create_directories(old_copy.parent_path());
    // The old bundle has to leave first, because a rename onto a folder that is not empty fails.
    std::filesystem::rename(current, old_copy);
    std::filesystem::rename(fresh, current);
  }
  // Runs the script in the foreground and returns once it has ended, so callers can check its
  // results without polling.
  Result<util::ProcessOutput> run(std::uint32_t pid, unsigned polls = kSwapWaitPolls) const {
    const auto script = write_file(job / "swap.sh", swap_script(pid, current, polls));
    return util::run_process(std::string(tool::sh), {script.string()});
  }
};

TEST(SwapScript, WaitsForTheProcessThenRemovesTheOldCopyAndOpens) {
  ExchangedFixture f;
  ShortLived loam;
  const auto ran = f.run(loam.pid());
  ASSERT_TRUE(ran.has_value()) << ran.error();
  // The process lasts 0.3 s, far less than the minute the script may wait, so the script went on
  // because it ended and not because the polls ran out.
  EXPECT_TRUE(loam.ended());
  EXPECT_EQ(f.version(), "2.0");
  EXPECT_FALSE(std::filesystem::exists(f.old_copy));
  EXPECT_EQ(f.opened(), (std::vector<std::vector<std::string>>{{f.current.string()}}));
}

TEST(SwapScript, WaitEndsWhenTheIdBelongsToAProcessThatStays) {
  // This test's own process outlives the script, like an id taken over by another program.
  ExchangedFixture f;
  const auto naps = f.dir / "naps";
  // Each nap adds one newline to the file and takes no real time, so the file's size is the number
  // of polls.
  f.tools.add_script(tool::sleep, "echo >> " + testing::sh_quote(naps.string()) + "\n");
  const auto ran = f.run(static_cast<std::uint32_t>(::getpid()), 3);
  ASSERT_TRUE(ran.has_value()) << ran.error();
  // With a limit of 3 the counter passes through 0, 1 and 2 and the loop stops at 3. The removal
  // and the opening still follow.
  EXPECT_EQ(read_file(naps).size(), 3u);
  EXPECT_EQ(f.version(), "2.0");
  EXPECT_FALSE(std::filesystem::exists(f.old_copy));
  EXPECT_EQ(f.opened().size(), 1u);
}

// Waits, at most ten seconds, for a detached script to record its call of `open`.
bool wait_for_open(const FakeTools& tools) {
  // 1000 looks with 10 ms between them make the ten seconds.
  for (int i = 0; i < 1000; ++i) {
    // Waiting for the newline means that a record still being written is not taken for a finished
    // one.
    if (read_file(tools.calls_file(tool::open)).ends_with('\n')) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Whether this volume exchanges two paths in one step.
bool can_exchange(const TempDir& dir) {
  // Support depends on the volume holding the temporary folder, so it is tried with a real
  // exchange of two empty files.
  return !util::exchange_unsupported(
      util::exchange_paths(write_file(dir / "probe-a", ""), write_file(dir / "probe-b", "")));
}

TEST(HandOver, ExchangesTheBundlesSoThePlaceIsNeverEmptyThenStartsTheScriptDetached) {
  SwapFixture f;
  if (!can_exchange(f.dir)) GTEST_SKIP() << "no atomic exchange on this volume";
  // A second thread looks at Loam's place from before the hand-over until Loam is opened again.
  testing::PathWatcher watcher(f.current / "Contents/version");
  ShortLived loam;
  const auto handed = hand_over(f.fresh, f.current, loam.pid());
  // The new version stands in the place before the old Loam ends.
  const std::string at_hand_over = f.version();
  // Read after the version on purpose: if the process is still running now, it was also running
  // when the version was read. On a slow machine it may have ended already, and the check below is
  // then left out.
  const bool ended_before = loam.ended();
  ASSERT_TRUE(wait_for_open(f.tools));
  watcher.stop();
  ASSERT_TRUE(handed.has_value()) << handed.error();
  if (!ended_before) {
    EXPECT_EQ(at_hand_over, "2.0");
  }
  // Without a single look, zero missing files would prove nothing.
  EXPECT_GT(watcher.looks(), 0);
  EXPECT_EQ(watcher.missing(), 0);
  EXPECT_TRUE(loam.ended());
  EXPECT_EQ(f.version(), "2.0");
  EXPECT_FALSE(std::filesystem::exists(f.current / "Contents/Resources/old-only"));
  EXPECT_FALSE(std::filesystem::exists(f.old_copy));
  EXPECT_EQ(f.opened(), (std::vector<std::vector<std::string>>{{f.current.string()}}));
  EXPECT_EQ(read_file(f.job / "swap.sh"), swap_script(loam.pid(), f.current));
  // Start-up recovery learns from this note where previous.app belongs.
  EXPECT_TRUE(read_file(f.job / "previous.app.place").starts_with(f.current.string() + '\0'));
  // The script is readable, writable and executable for its owner and closed to everyone else.
  EXPECT_EQ(std::filesystem::status(f.job / "swap.sh").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

// The swap script keeps the installer lock from its start, so no Loam started while the old one
// quits settles the copy the script is about to remove.
TEST(HandOver, TheScriptHoldsTheLockWhileItWaits) {
  SwapFixture f;
  if (!can_exchange(f.dir)) GTEST_SKIP() << "no atomic exchange on this volume";
  // Long enough that the script is surely still waiting during the next checks; end() then cuts it
  // short.
  ShortLived loam("30");
  const auto handed = hand_over(f.fresh, f.current, loam.pid());
  ASSERT_TRUE(handed.has_value()) << handed.error();
  EXPECT_FALSE(f.lock_free()) << "the waiting script does not hold the lock";
  EXPECT_EQ(read_file(f.old_copy / "Contents/version"), "1.0");
  loam.end();
  ASSERT_TRUE(wait_for_open(f.tools));
  bool freed = false;
  // The script records the opening before it exits and lets go of the lock, so the lock may become
  // free slightly later and is polled for.
  for (int i = 0; i < 1000 && !(freed = f.lock_free()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(freed);
  EXPECT_FALSE(std::filesystem::exists(f.old_copy));
}

// Where nothing can be exchanged, two renames would leave a moment with no Loam at its place:
// the update is refused before anything moves.
TEST(HandOver, RefusedWhereTheVolumeCannotExchange) {
  // exchange_error is what the injected exchange reports, and message is what hand_over must make
  // of it: a missing ability becomes the advice to download, other errors pass unchanged.
  struct Case {
    const char* name;
    std::string exchange_error;
    std::string message;
  };
  const Case cases[] = {
      {"the volume cannot", std::string(util::kNoExchange), std::string(kCannotExchange)},
      {"another error", "Permission denied (os error 13)", "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SwapFixture f;
    // The process id 1 is a mere filler, because the hand-over ends before a script that could
    // wait for it is written.
    const auto handed = hand_over(f.fresh, f.current, 1,
                                  [&](const std::filesystem::path&, const std::filesystem::path&) -> Result<void> {
                                    return fail(c.exchange_error);
                                  });
    ASSERT_FALSE(handed.has_value());
    EXPECT_EQ(handed.error(), c.message);
    EXPECT_EQ(f.version(), "1.0");
    EXPECT_TRUE(std::filesystem::exists(f.current / "Contents/Resources/old-only"));
    // The new version is copied beside Loam before the exchange is tried, so a refusal has to
    // remove that copy again.
    EXPECT_FALSE(std::filesystem::exists(f.old_copy)) << "the new copy beside Loam is left";
    EXPECT_FALSE(std::filesystem::exists(f.job / "swap.sh"));
    EXPECT_TRUE(f.lock_free());
    // The next start's recovery keeps the running Loam.
    EXPECT_TRUE(update::recover_if_free(f.staging, f.dir / "Backups", {}));
    EXPECT_EQ(f.version(), "1.0");
    EXPECT_TRUE(f.opened().empty());
  }
}

// Once the bundles are exchanged the new Loam stands at the place, so a later failure counts the
// update as done: the old Loam ends, and the copy it runs from stays until it has.
TEST(HandOver, AFailureAfterTheExchangeKeepsTheRunningCopyUntilItsProcessEnds) {
  struct Case {
    const char* name;
    std::function<void(SwapFixture&)> break_it;
  };
  // The first case puts a filled folder where the script file belongs, so writing it fails; the
  // second points the shell at a file that does not exist, so starting it fails. Both strike after
  // the exchange.
  const Case cases[] = {
      {"swap.sh cannot be written", [](SwapFixture& f) { std::filesystem::create_directories(f.job / "swap.sh/x"); }},
      {"the shell cannot start", [](SwapFixture& f) { f.tools.link(tool::sh, f.dir / "absent"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SwapFixture f;
    if (!can_exchange(f.dir)) GTEST_SKIP() << "no atomic exchange on this volume";
    c.break_it(f);
    // A process of its own is needed because hand_over here keeps the installer lock until its
    // process ends; run directly, it would leave this test holding the lock. getpid inside the
    // lambda gives the child's id.
    testing::ForkedChild loam([&]() -> std::string {
      const auto handed = hand_over(f.fresh, f.current, static_cast<std::uint32_t>(::getpid()));
      return handed ? "done" : handed.error();
    });
    ASSERT_GT(loam.pid(), 0);
    // Success is reported although no script was started, since the new version is already in
    // place.
    EXPECT_EQ(loam.answer(), "done");
    EXPECT_EQ(f.version(), "2.0");
    // While the old Loam runs, no recovery may take the copy it was started from.
    EXPECT_FALSE(update::recover_if_free(f.staging, f.dir / "Backups", {}));
    EXPECT_EQ(read_file(f.old_copy / "Contents/version"), "1.0");
    // Ending the child releases the lock, so the same recovery call that was refused above now
    // goes through and removes the old copy.
    loam.finish();
    EXPECT_TRUE(update::recover_if_free(f.staging, f.dir / "Backups", {}));
    EXPECT_FALSE(std::filesystem::exists(f.old_copy));
    EXPECT_EQ(f.version(), "2.0");
    // With no script running, nothing reopens Loam in this case.
    EXPECT_TRUE(f.opened().empty());
  }
}

// Where no process can hold the installer lock, a Loam started meanwhile could settle the copy
// being swapped: the hand-over refuses before anything is noted, copied or exchanged.
TEST(HandOver, ALockNoProcessCanHoldRefusesIt) {
  for (const auto& c : testing::UnholdableLock::kCases) {
    SCOPED_TRACE(c.name);
    SwapFixture f;
    // Built after the fixture because it works on that fixture's staging path, and undone before
    // the next row.
    const testing::UnholdableLock unholdable(f.staging, c.kind);
    int exchanges = 0;
    const auto handed = hand_over(f.fresh, f.current, 1,
                                  [&](const std::filesystem::path&, const std::filesystem::path&) -> Result<void> {
                                    // The stub counts and succeeds, so a hand-over that ignored
                                    // the lock would carry on and show up in the checks below.
                                    ++exchanges;
                                    return {};
                                  });
    ASSERT_FALSE(handed.has_value());
    EXPECT_EQ(handed.error(), c.refusal);
    EXPECT_EQ(exchanges, 0);
    EXPECT_EQ(f.version(), "1.0");
    EXPECT_FALSE(std::filesystem::exists(f.old_copy));
    // Start-up recovery reads this note, so none may be left behind for an exchange that was never
    // begun.
    EXPECT_FALSE(std::filesystem::exists(f.job / "previous.app.place"));
    EXPECT_TRUE(installer_lock_free());
  }
}

// A bundle directly under the root has no job folder two levels up and is refused by a text of its
// own. In the second call such a path can be formed but does not exist, so the system's error
// comes back.
TEST(HandOver, NeedsAFolderTwoLevelsUp) {
  EXPECT_EQ(hand_over("/Loam.app", "/Applications/Loam.app", 1).error(), "no staging folder");
  TempDir dir;
  const auto error = hand_over(dir / "missing/unpacked/Loam.app", dir / "Loam.app", 1);
  ASSERT_FALSE(error.has_value());
  EXPECT_EQ(error.error(), "No such file or directory (os error 2)");
}

// Loam 0.3.3 running from an Applications folder, with a leftover of an earlier self-update.
struct PrepareFixture {
  TempDir dir;
  FakeTools tools;
  std::filesystem::path staging = dir / "Caches/co.larchmere.loam/staging";
  std::filesystem::path self_update = dir / "Caches/co.larchmere.loam/self-update";
  std::filesystem::path backups = dir / "Backups";
  // Backups are filed by bundle id, then version, then the bundle's name.
  std::filesystem::path backup = backups / "co.larchmere.loam/0.3.3/Loam.app";
  app::InstalledApp running;

  PrepareFixture() {
    testing::add_ditto(tools);
    running.path = dir / "Applications/Loam.app";
    running.file_name = "Loam";
    running.name = "Loam";
    running.bundle_id = std::string(kBundleId);
    running.version = "0.3.3";
    write_file(running.path / "Contents/version", "0.3.3");
    // The leftover serves both ways: it must be gone once staging starts, and still there when the
    // lock refuses the update.
    write_file(self_update / "0/swap.sh", "old");
  }
  // Stages by placing the unpacked item where stage would; records what it was asked.
  SelfStager stager(bool package, std::optional<update::Job>& job, std::optional<std::string>& digest,
                    bool& locked) const {
    // The three outputs are captured by reference and the fixture through this, so all of them
    // must outlive the returned function.
    return [=, this, &job, &digest, &locked](const std::filesystem::path& folder, const update::Job& asked,
                                             const std::optional<std::string>& published) -> Result<update::Staged> {
      job = asked;
      digest = published;
      locked = !installer_lock_free();
      EXPECT_EQ(folder, self_update);
      // Checked inside the stager because prepare has to empty the folder before it stages;
      // afterwards the order could not be told.
      EXPECT_FALSE(std::filesystem::exists(self_update / "0/swap.sh"));
      const auto item = write_file(folder / "0/unpacked" / (package ? "Loam.pkg" : "Loam.app/Contents/version"), "0.4.0");
      if (package) return update::Staged{update::unpacked::Pkg{item}, asked};
      // write_file gave the path of "Loam.app/Contents/version", so two steps up lead to the
      // bundle itself.
      return update::Staged{update::unpacked::App{item.parent_path().parent_path()}, asked};
    };
  }
};

TEST(Prepare, StagesIntoAnEmptiedFolderThenBacksUp) {
  PrepareFixture f;
  std::optional<update::Job> job;
  std::optional<std::string> digest;
  bool locked = false;
  const std::string url = kDmg;
  const auto fresh = prepare(f.staging, f.backups, f.running, url, "0.4.0", kDigestLower,
                             f.stager(false, job, digest, locked));
  ASSERT_TRUE(fresh.has_value()) << fresh.error();
  EXPECT_EQ(*fresh, f.self_update / "0/unpacked/Loam.app");
  EXPECT_EQ(read_file(f.backup / "Contents/version"), "0.3.3");
  // The first value was recorded while the stager ran, the second is asked after prepare returned:
  // held during the work, free afterwards.
  EXPECT_TRUE(locked);
  EXPECT_TRUE(installer_lock_free());
  EXPECT_EQ(digest, kDigestLower);
  ASSERT_TRUE(job.has_value());
  // The job is named by the path of the running bundle, not by its bundle id.
  EXPECT_EQ(job->id, f.running.path.string());
  EXPECT_EQ(job->app, f.running);
  EXPECT_EQ(job->version, "0.4.0");
  EXPECT_EQ(job->install, check::Install(check::install::Download{url}));
  EXPECT_EQ(job->signature, std::nullopt);
  EXPECT_EQ(job->source, std::nullopt);
}

TEST(Prepare, InstallerPackageRefusedAfterTheBackup) {
  PrepareFixture f;
  std::optional<update::Job> job;
  std::optional<std::string> digest;
  bool locked = false;
  const auto fresh = prepare(f.staging, f.backups, f.running, kDmg, "0.4.0", std::nullopt,
                             f.stager(true, job, digest, locked));
  EXPECT_EQ(fresh.error(), "the update is an installer package; install it by hand");
  // The kind of the staged item is judged after the backup, so a refused package still leaves a
  // backup behind.
  EXPECT_TRUE(std::filesystem::exists(f.backup));
  EXPECT_EQ(digest, std::nullopt);
}

TEST(Prepare, StagingFailureComesBeforeAnyBackup) {
  PrepareFixture f;
  const auto fresh = prepare(f.staging, f.backups, f.running, kDmg, "0.4.0", kDigestLower,
                             [](const std::filesystem::path&, const update::Job&,
                                const std::optional<std::string>&) -> Result<update::Staged> {
                               return fail("the download doesn't match the checksum published with the release");
                             });
  EXPECT_EQ(fresh.error(), "the download doesn't match the checksum published with the release");
  // Not even the backup folder may be created when staging fails.
  EXPECT_FALSE(std::filesystem::exists(f.backups));
  EXPECT_TRUE(installer_lock_free());
}

// Where no process can hold the installer lock, nothing is emptied, staged or backed up.
TEST(Prepare, ALockNoProcessCanHoldRefusesIt) {
  for (const auto& c : testing::UnholdableLock::kCases) {
    SCOPED_TRACE(c.name);
    PrepareFixture f;
    const testing::UnholdableLock unholdable(f.staging, c.kind);
    int stages = 0;
    const auto fresh = prepare(f.staging, f.backups, f.running, kDmg, "0.4.0", kDigestLower,
                               [&](const std::filesystem::path&, const update::Job&,
                                   const std::optional<std::string>&) -> Result<update::Staged> {
                                 ++stages;
                                 // This text differs from the expected refusal, so a stager that
                                 // was called after all would also show in the error.
                                 return fail("staged");
                               });
    ASSERT_FALSE(fresh.has_value());
    EXPECT_EQ(fresh.error(), c.refusal);
    EXPECT_EQ(stages, 0);
    EXPECT_EQ(read_file(f.self_update / "0/swap.sh"), "old");
    EXPECT_FALSE(std::filesystem::exists(f.backups));
    EXPECT_TRUE(installer_lock_free());
  }
}

TEST(Prepare, UpdaterStagesInTheSelfUpdateFolder) {
  PrepareFixture f;
  // A real fetcher is used, yet no server is needed: the plain http link is refused before a
  // connection is made.
  const update::Updater updater{f.staging, f.backups, "14.0", fetch::HttpFetch()};
  const std::string insecure = "http://127.0.0.1/Loam-0.4.0.dmg";
  EXPECT_EQ(updater.prepare(f.running, insecure, "0.4.0", std::nullopt).error(),
            "refusing to download over an insecure connection: " + insecure);
  // The job folder is emptied and laid out before the link is judged, so "unpacked" exists
  // although nothing was downloaded.
  EXPECT_TRUE(std::filesystem::is_directory(f.self_update / "0/unpacked"));
  EXPECT_FALSE(std::filesystem::exists(f.self_update / "0/swap.sh"));
  // The ordinary staging folder merely serves to locate its sibling and is not created by a
  // self-update.
  EXPECT_FALSE(std::filesystem::exists(f.staging));
  EXPECT_FALSE(std::filesystem::exists(f.backups));
}

}  // namespace
}  // namespace loam_core::selfupdate
