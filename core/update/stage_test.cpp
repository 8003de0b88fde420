#include "core/update/stage.hpp"
#include "core/update/code_identity.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/testing/bundles.hpp"
#include "core/testing/fake_macos.hpp"
#include "core/testing/fake_tools.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/testing/web_server.hpp"
#include "core/update/recovery_notes.hpp"
#include "core/update/scripts.hpp"
#include "core/update/updater.hpp"
#include "core/util/process.hpp"
#include "core/util/tools.hpp"

namespace loam_core::update {
namespace {

using testing::TempDir;

TEST(DownloadFileName, LastPartOfTheLinkCleaned) {
  // Each pair is a link and the file name expected for it. In the "..%2F..%2Fetc" case the encoded
  // slashes are no separators when the link is cut, so the whole part reaches the cleaning, which
  // leaves "_2F.._2Fetc": one plain name that cannot climb out of the job folder.
  const std::pair<const char*, const char*> cases[] = {
      {"https://example.com/files/My%20App.dmg?download=1", "My App.dmg"},
      {"https://example.com/files/App.zip#top", "App.zip"},
      {"https://example.com/a?b=/c.dmg", "a"},  // the query is cut before the last "/"
      {"https://example.com/files/", "download"},
      {"https://example.com/files/..%2F..%2Fetc", "_2F.._2Fetc"},
      {"https://example.com/%20.hidden", "hidden"},
      {"https://example.com/...", "download"},
      {"App.DMG", "App.DMG"},
      {"", "download"},
  };
  for (const auto& [url, name] : cases) EXPECT_EQ(download_file_name(url), name) << url;
}

// Staging through a loopback HTTPS server and the fake macOS tools: an installed Example 1.0
// signed by TEAM1, and downloads of Example 2.0 in each format.
class Stage : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::add_codesign(tools_);
    testing::add_spctl(tools_);
    testing::add_ditto(tools_);
    testing::add_hdiutil(tools_, {.mount_point = volume_});
    tools_.link(util::tool::tar, "/usr/bin/tar");
    tools_.add_script(util::tool::shasum, "exec sha256sum \"$3\"\n");
    installed_ =
        testing::make_bundle(dir_ / "Applications" / "Example.app", "com.example.app", "1.0");
    testing::sign_bundle(installed_, {.team = "TEAM1"});
    // One handler answers every path, so a test can add files after the server has started.
    server_.server().Get(".*", [this](const httplib::Request& request,
                                      httplib::Response& response) { answer(request, response); });
    server_.start();
  }

  void answer(const httplib::Request& request, httplib::Response& response) {
    // The handler runs on the server's threads while the test's thread may be in serve(), so both
    // take the lock before touching files_.
    std::lock_guard lock(mutex_);
    // The path looked up is already percent-decoded and has no query: a request for
    // "/files/My%20App.dmg?download=1" finds the entry "/files/My App.dmg".
    const auto it = files_.find(request.path);
    if (it == files_.end()) {
      response.status = 404;
      return;
    }
    response.set_content(it->second, "application/octet-stream");
  }

  void serve(const std::string& path, std::string bytes) {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(bytes);
  }

  // A signed Example 2.0 bundle at `where`.
  static std::filesystem::path new_version(const std::filesystem::path& where) {
    const auto bundle = testing::make_bundle(where, "com.example.app", "2.0");
    testing::sign_bundle(bundle, {.team = "TEAM1"});
    return bundle;
  }

  // The bytes of a zip archive holding Example 2.0 in a folder.
  std::string zipped_new_version() {
    TempDir tree;
    new_version(tree / "Example 2.0" / "Example.app");
    const auto archive = dir_ / "made.zip";
    // zip adds to an archive that already exists, so an earlier made.zip has to go first. The new
    // one stays in dir_ after the call, and the digest test hashes it there.
    std::filesystem::remove(archive);
    const auto made = util::run_process(
        "/bin/sh", {"-c", "cd " + testing::sh_quote(tree.path().string()) + " && zip -qry " +
                              testing::sh_quote(archive.string()) + " ."});
    EXPECT_TRUE(made && made->status.success());
    return testing::read_file(archive);
  }

  // Builds the job a check would hand to stage(): the application as it stands on disk now,
  // version 2.0 and a link to the loopback server. The source defaults to one that needs no
  // Sparkle signature.
  Job job(const std::string& path, sources::Source source = sources::Source::github) {
    Job job;
    job.app = app::InstalledApp::read(installed_).value();
    job.id = job.app.id();
    job.version = "2.0";
    job.install = check::install::Download{server_.url(path)};
    job.source = source;
    return job;
  }

  // Stages with the fixture's updater and appends each phase to phases_, which is not cleared
  // between runs. Runs with the same index share one folder, so a test that wants them apart has
  // to pass different ones.
  Result<Staged> run(const Job& job, const std::optional<std::string>& digest = std::nullopt,
                     std::size_t index = 0) {
    return stage(
        updater_, index, job,
        [this](std::string id, Phase phase) {
          phases_.emplace_back(std::move(id), std::move(phase));
        },
        digest);
  }

  std::filesystem::path staging() const { return dir_ / "staging"; }

  // Picks the detach calls out of everything hdiutil was asked to do, with their full arguments,
  // so a test can check both the number of detaches and the volume.
  std::vector<std::vector<std::string>> detaches() const {
    std::vector<std::vector<std::string>> found;
    for (const auto& call : tools_.calls(util::tool::hdiutil)) {
      if (!call.empty() && call[0] == "detach") found.push_back(call);
    }
    return found;
  }

  testing::FakeTools tools_;
  TempDir dir_;
  // Built from dir_, so it must be declared after it; members are initialised in the order of
  // declaration.
  std::filesystem::path volume_ = dir_ / "Volumes" / "Example";
  std::filesystem::path installed_;
  // The updater's fetcher is given this vector's address, so it has to be declared before updater_
  // and outlive it.
  std::vector<std::chrono::milliseconds> waits_;
  testing::TestWebServer server_;
  // Goes before the server, closing its connections so the server need not wait them out.
  Updater updater_{dir_ / "staging", dir_ / "backups", "14.0",
                   fetch::HttpFetch(testing::trusting(testing::test_certificates(), &waits_))};
  std::mutex mutex_;
  std::map<std::string, std::string> files_;
  std::vector<std::pair<std::string, Phase>> phases_;
};

TEST_F(Stage, ZipIsDownloadedVerifiedAndUnpacked) {
  const std::string zip = zipped_new_version();
  serve("/files/Example-2.0.zip", zip);
  const Job example = job("/files/Example-2.0.zip");
  const auto staged = run(example);
  ASSERT_TRUE(staged) << staged.error();
  // With what the administrator's script checks its copy against, as Loam verified it.
  const std::filesystem::path app = staging() / "0" / "unpacked" / "Example 2.0" / "Example.app";
  // Compares the whole result at once: the path inside "unpacked", the unchanged job, and an
  // identity read afresh from the same bundle. The next check is needed because two empty
  // identities would also compare equal.
  EXPECT_EQ(*staged, (Staged{unpacked::App{app}, example, code_identity(app)}));
  EXPECT_FALSE(staged->identity.empty());
  // The archive stays beside the unpacked folder, byte for byte as served.
  EXPECT_EQ(testing::read_file(staging() / "0" / "Example-2.0.zip"), zip);

  // At least three phases: the opening one with nothing received and no total, one or more from
  // the transfer, and the verifying one. How many the transfer reports is left open, so only the
  // first, the last and the one before the last are pinned down.
  ASSERT_GE(phases_.size(), 3u);
  for (const auto& [id, phase] : phases_) EXPECT_EQ(id, example.id);
  EXPECT_EQ(phases_.front().second, Phase(phase::Downloading{0, std::nullopt}));
  EXPECT_EQ(phases_[phases_.size() - 2].second, Phase(phase::Downloading{zip.size(), zip.size()}));
  EXPECT_EQ(phases_.back().second, Phase(phase::Verifying{}));
}

// A process of the user's swaps the staged bundle as Loam reads what the administrator's script
// checks its copy against: for an older build of the same developer's once Loam's checks have
// read it, or for an unsigned copy of it just while Loam reads its identity, the bundle then
// holding a program of the user's under the Info.plist Loam checked (where the installed copy
// names no developer). Root never installs either, and the installed version stays.
TEST_F(Stage, RootInstallsNoBuildButTheOneLoamChecked) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs the super-user, to run the administrator's script";
  serve("/files/Example-2.0.zip", zipped_new_version());
  const auto older = testing::make_bundle(dir_ / "older" / "Example.app", "com.example.app", "0.9");
  testing::sign_bundle(older, {.team = "TEAM1"});
  // Keeps a copy of the ordinary fake codesign under another name, because the wrapper written in
  // the loop replaces the original and still needs something to pass its calls to.
  const std::filesystem::path inner = tools_.dir() / "inner-codesign";
  std::filesystem::copy_file(util::tool_path(util::tool::codesign), inner);
  // A file holds the count of reads, since each codesign call is a new shell process and could not
  // keep it in a variable.
  const std::string reads = testing::sh_quote((dir_ / "staged-reads").string());
  // Loam's checks read the staged bundle with codesign twice, to verify it and for its team, then
  // Loam reads its identity; the staged bundle is "$path".
  const struct {
    const char* name;
    int read;                 // the read of the staged bundle the swap comes with
    std::string before, after;  // shell lines run before and after that read
    bool installed_signed;
  } cases[] = {
      {"an older build once the checks have read it", 2, "",
       "rm -rf \"$path\" && cp -a " + testing::sh_quote(older.string()) + " \"$path\"", true},
      {"an unsigned copy while Loam reads its identity", 3,
       "mv \"$path\" \"$path.away\" && cp -a \"$path.away\" \"$path\" && rm \"$path/Contents/_CodeSignature/CodeResources\"",
       "rm -rf \"$path\" && mv \"$path.away\" \"$path\"", false},
  };
  std::size_t index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts the count again, so the first read in this case is number 1.
    std::filesystem::remove(dir_ / "staged-reads");
    // Puts the installed copy back to 1.0 and drops its signature file; only a case that wants a
    // signed copy signs it again. Without this the second case would inherit the first one's
    // signature.
    installed_ = testing::make_bundle(installed_, "com.example.app", "1.0");
    std::filesystem::remove(installed_ / "Contents/_CodeSignature/CodeResources");
    if (c.installed_signed) testing::sign_bundle(installed_, {.team = "TEAM1"});
    // The shell test that is true only on the read the case has chosen.
    const std::string at = "[ $n = " + std::to_string(c.read) + " ]";
    // The wrapper takes its last argument as the path. A path under the staging folder raises the
    // stored count; another path gets n=0, which matches neither case's read. It then runs the
    // "before" lines, the real fake and the "after" lines, and exits with the fake's own status,
    // so the swap itself doesn't show to the caller. With read 2, the older build takes the
    // bundle's place after the second call has answered, and the third call sees that build.
    tools_.add_script(util::tool::codesign,
                      "for a in \"$@\"; do path=$a; done\ncase \"$path\" in " + testing::sh_quote(staging().string()) +
                          "/*) n=$(( $(cat " + reads + " 2>/dev/null || echo 0) + 1 )); echo $n > " + reads +
                          " ;; *) n=0 ;;\nesac\n" + (c.before.empty() ? "" : "if " + at + "; then " + c.before + "; fi\n") +
                          testing::sh_quote(inner.string()) + " \"$@\"\nstatus=$?\nif " + at + "; then " + c.after +
                          "; fi\nexit $status\n");
    // Each case gets its own index and so its own job folder, untouched by the swapped bundle of
    // the case before.
    const auto staged = run(job("/files/Example-2.0.zip"), std::nullopt, index++);
    ASSERT_TRUE(staged) << staged.error();
    // Proves that the swap came where the case says. If stage() ever reads the bundle more or
    // fewer times, this fails first, and the read numbers in the table need to change with it.
    ASSERT_EQ(testing::read_file(dir_ / "staged-reads"), "3\n");
    // Changes the staged bundle once more, after stage() has returned, as a process with the
    // user's rights could.
    testing::write_file(path_of(staged->unpacked) / "Contents/MacOS/helper", "the user's");
    // Puts the plain fake back, so the script's calls to codesign are neither counted nor met by a
    // swap.
    testing::add_codesign(tools_);

    // The administrator's step, as the run writes it.
    const CommitStep step{0, CommitStep::Replace{.new_bundle = path_of(staged->unpacked),
                                                 .current = installed_,
                                                 .aside = old_copy_path(installed_, 1),
                                                 .admin = true,
                                                 .identity = staged->identity,
                                                 .installed_id = file_id(installed_)}};
    const std::filesystem::path script = dir_ / "commit-admin.sh";
    ASSERT_TRUE(write_script(script, commit_script({step})));
    const auto ran = util::run_process("/bin/sh", {script.string()});
    ASSERT_TRUE(ran) << ran.error();
    // The one step, numbered 0, has to report the copy failure; the version read afterwards shows
    // that the installed application was left in place.
    EXPECT_EQ(read_script_results(ran->out), (std::vector<ScriptResult>{{0, std::string(kCopyFailed)}})) << ran->err;
    EXPECT_EQ(app::InstalledApp::read(installed_)->version, "1.0");
  }
}

TEST_F(Stage, OnlyDownloadsAreStaged) {
  Job brew = job("/files/x.zip");
  brew.install = check::install::Homebrew{"example"};
  EXPECT_EQ(run(brew).error(), "not a download");
  // The kind of install is checked before the folder is created and before the first phase is
  // reported, so a refused job leaves no trace.
  EXPECT_FALSE(std::filesystem::exists(staging()));
  EXPECT_TRUE(phases_.empty());
}

// With nothing after the last slash the name falls back to "download", which has no ending, so the
// format has to come from the zip signature in the file. Index 3 shows that the folder is named
// after the index.
TEST_F(Stage, ALinkEndingInASlashIsSavedAsDownloadAndRecognisedByContents) {
  serve("/files/latest/", zipped_new_version());
  const auto staged = run(job("/files/latest/"), std::nullopt, 3);
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_TRUE(std::filesystem::is_regular_file(staging() / "3" / "download"));
  EXPECT_EQ(path_of(staged->unpacked),
            staging() / "3" / "unpacked" / "Example 2.0" / "Example.app");
}

TEST_F(Stage, DiskImageIsCopiedOutAndDetached) {
  // The volume's contents are laid out by hand; the fake hdiutil only reports this folder as the
  // mount point. The served bytes needn't be an image, because the ".dmg" ending settles the
  // format.
  new_version(volume_ / "Example.app");
  serve("/files/My App.dmg", "an image");
  const auto staged = run(job("/files/My%20App.dmg?download=1"));
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(staged->unpacked,
            Unpacked(unpacked::App{staging() / "0" / "unpacked" / "Example.app"}));
  EXPECT_EQ(testing::read_file(staging() / "0" / "My App.dmg"), "an image");
  // The first hdiutil call is the attach, and its last argument is the saved file under its
  // decoded name.
  EXPECT_EQ(tools_.calls(util::tool::hdiutil).front().back(),
            (staging() / "0" / "My App.dmg").string());
  EXPECT_EQ(detaches(),
            (std::vector<std::vector<std::string>>{{"detach", "-force", volume_.string()}}));
}

// A package isn't unpacked, so the result is the downloaded file itself, and the team is read from
// what pkgutil prints. The installed copy is signed by TEAM1: the first output matches it and the
// second, with TEAM9, is refused although the file is the same.
TEST_F(Stage, APackageMustCarryTheInstalledTeam) {
  serve("/files/Example.pkg", "xar!package");
  tools_.add(util::tool::pkgutil, "   1. Developer ID Installer: Example Corp (TEAM1)\n");
  const auto staged = run(job("/files/Example.pkg"));
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(staged->unpacked, Unpacked(unpacked::Pkg{staging() / "0" / "Example.pkg"}));
  tools_.add(util::tool::pkgutil, "   1. Developer ID Installer: Someone Else (TEAM9)\n");
  EXPECT_EQ(run(job("/files/Example.pkg")).error(),
            "the installer package isn't signed by this app's developer");
}

TEST_F(Stage, PublishedDigestIsCheckedBeforeUnpacking) {
  serve("/files/Example-2.0.zip", zipped_new_version());
  // made.zip is the archive just served, so its sum is the one a release would publish for this
  // download.
  const auto sum = util::run_process("/usr/bin/sha256sum", {(dir_ / "made.zip").string()});
  ASSERT_TRUE(sum);
  std::string digest = parse_sha256(sum->out).value();
  // Upper case on purpose: a published digest may be written either way and still has to match.
  for (auto& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(run(job("/files/Example-2.0.zip"), digest));

  // Counted before the failing run, since the successful one above has already called ditto. An
  // unchanged count shows that the mismatch stopped staging ahead of the unpacking.
  const auto unpacked_before = tools_.calls(util::tool::ditto).size();
  EXPECT_EQ(run(job("/files/Example-2.0.zip"), std::string(64, '0')).error(),
            "the download doesn't match the checksum published with the release");
  EXPECT_EQ(tools_.calls(util::tool::ditto).size(), unpacked_before);
}

TEST_F(Stage, SparkleSignatureOnlyForSparkleDownloads) {
  // sodium_init returns 1 when the library is already initialised, so only a negative value is a
  // failure.
  ASSERT_GE(sodium_init(), 0);
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(public_key, secret_key);
  char key[sodium_base64_ENCODED_LEN(crypto_sign_PUBLICKEYBYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(key, sizeof key, public_key, sizeof public_key, sodium_base64_VARIANT_ORIGINAL);
  // Rewrites the installed bundle with the public key in its Info.plist. It has to happen before
  // job(), which reads the key from there into the job.
  testing::make_bundle(installed_, {{"CFBundleIdentifier", "com.example.app"},
                                    {"CFBundleShortVersionString", "1.0"},
                                    {"SUPublicEDKey", key}});
  const std::string zip = zipped_new_version();
  serve("/files/Example-2.0.zip", zip);

  Job sparkle = job("/files/Example-2.0.zip", sources::Source::sparkle);
  // The installed application has a key but the job carries no signature yet, and that alone must
  // stop a Sparkle download.
  EXPECT_EQ(run(sparkle).error(), "the update isn't signed by its developer");
  unsigned char signature[crypto_sign_BYTES];
  // Signs the archive's raw bytes, exactly those the server sends; making the zip again could give
  // different bytes and break the signature.
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(zip.data()),
                       zip.size(), secret_key);
  char text[sodium_base64_ENCODED_LEN(crypto_sign_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(text, sizeof text, signature, sizeof signature, sodium_base64_VARIANT_ORIGINAL);
  sparkle.signature = text;
  EXPECT_TRUE(run(sparkle));

  // Another source's download is not held to the Sparkle key.
  EXPECT_TRUE(run(job("/files/Example-2.0.zip", sources::Source::github)));
}

TEST_F(Stage, FailuresEndStagingWithTheirText) {
  const auto missing = run(job("/files/gone.zip"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("download interrupted: ")) << missing.error();
  // A failed fetch returns before the verifying phase is reported, so the opening phase is still
  // the last one.
  EXPECT_EQ(phases_.back().second, Phase(phase::Downloading{0, std::nullopt}));

  // Neither the name nor the leading bytes fit a known format, so staging ends after the download
  // and before any unpacking.
  serve("/files/blob", "neither archive nor image");
  EXPECT_EQ(run(job("/files/blob")).error(), "Loam doesn't recognise this download's format");

  serve("/files/Example.zip", zipped_new_version());
  Job other = job("/files/Example.zip");
  // Only the job's copy of the id changes; the archive still holds com.example.app, so the search
  // finds no match.
  other.app.bundle_id = "com.example.other";
  EXPECT_EQ(run(other).error(), "the download doesn't contain this app");
}

TEST_F(Stage, AStagingFolderThatCannotBeMadeGivesTheSystemError) {
  // A regular file where the staging folder should be makes create_directories fail. The empty
  // request list at the end shows that this is noticed before anything is fetched.
  testing::write_file(staging(), "a file where the folder belongs");
  serve("/files/Example.zip", zipped_new_version());
  const auto blocked = run(job("/files/Example.zip"));
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().find("os error"), std::string::npos) << blocked.error();
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace loam_core::update
