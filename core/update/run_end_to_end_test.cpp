// One update run through the real staging, the fake macOS tools and a loopback web server.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "core/backups.hpp"
#include "core/testing/bundles.hpp"
#include "core/testing/fake_macos.hpp"
#include "core/testing/run_fixture.hpp"
#include "core/testing/web_server.hpp"
#include "core/update/run.hpp"
#include "core/update/updater.hpp"
#include "core/util/process.hpp"
#include "core/util/tools.hpp"

namespace loam_core::update {
namespace {

namespace fs = std::filesystem;
namespace tool = util::tool;
using testing::describe;
using testing::read_file;
using testing::sh_quote;
using testing::write_file;
using Strings = std::vector<std::string>;

// A process whose command line starts inside the bundle, as a running application's does.
class RunningApp {
 public:
  // Copies the system's `sleep` into the bundle and starts it by its full path, so the process has
  // a command line beginning with the bundle's path. It lives for 60 seconds unless it is killed
  // first.
  explicit RunningApp(const fs::path& bundle) {
    const auto exe = bundle / "Contents/MacOS/app";
    fs::create_directories(exe.parent_path());
    fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
    // `posix_spawn` takes pointers to non-const characters, so the arguments live in local strings
    // whose buffers can be passed.
    std::string path = exe.string();
    std::string seconds = "60";
    char* argv[] = {path.data(), seconds.data(), nullptr};
    char* envp[] = {nullptr};
    // A failed spawn leaves the pid unspecified, so it is set back to -1, which the destructor
    // skips.
    if (::posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, envp) != 0) pid_ = -1;
  }
  ~RunningApp() {
    // `kill` with -1 would signal every process the user may signal, and with 0 the test's own
    // process group. A process that was already killed stays a zombie until `waitpid` below, so
    // its pid cannot have gone to another process.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

class RunEndToEnd : public testing::RunFixture {};

TEST_F(RunEndToEnd, ZipAndDiskImageReplaceTheirApps) {
  const testing::Signature team{.team = "TEAM0001"};
  // Installed: Zippy (running) and Imagey, both 1.0.
  const Job zippy_job = job_for("Zippy", check::install::None{});
  // Both jobs start with no install route; the copies made further down get their download links
  // once the server runs.
  const Job imagey_job = job_for("Imagey", check::install::None{});
  testing::sign_bundle(zippy_job.app.path, team);
  testing::sign_bundle(imagey_job.app.path, team);
  const RunningApp running(zippy_job.app.path);
  // Stops the test here if the spawn failed: the quit script below would otherwise run `kill -9
  // -1`.
  ASSERT_GT(running.pid(), 0);

  // Version 2.0 of each: Zippy in a zip archive, Imagey on a disk image's volume.
  const auto zip_root = dir / "zip";
  testing::sign_bundle(testing::make_bundle(zip_root / "Zippy.app", "com.example.zippy", "2.0"), team);
  // Zipping from inside the folder makes the archive's entries start at `Zippy.app` instead of a
  // long path.
  auto zipped = util::run_process("/bin/sh", {"-c", "cd " + sh_quote(zip_root.string()) + " && zip -qr ../Zippy.zip Zippy.app"});
  ASSERT_TRUE(zipped && zipped->status.success());
  const auto volume = dir / "volume";
  testing::sign_bundle(testing::make_bundle(volume / "Imagey.app", "com.example.imagey", "2.0"), team);

  testing::TestWebServer server;
  const std::string zip_bytes = read_file(dir / "Zippy.zip");
  server.server().Get("/Zippy.zip", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(zip_bytes, "application/zip");
  });
  server.server().Get("/Imagey.dmg", [](const httplib::Request&, httplib::Response& res) {
    // These 4096 bytes are no real disk image. The new Imagey comes from the `volume` folder,
    // which the fake `hdiutil` gives as its mount point.
    res.set_content(std::string(4096, 'd'), "application/x-apple-diskimage");
  });
  server.start();

  testing::add_codesign(tools);
  testing::add_spctl(tools);
  testing::add_pgrep(tools);
  testing::add_hdiutil(tools, {.mount_point = volume});
  testing::add_osascript(tools, {.on_quit = "kill -9 " + std::to_string(running.pid()) + "\n"});

  Job zippy = zippy_job;
  zippy.install = check::install::Download{server.url("/Zippy.zip")};
  zippy.source = sources::Source::github;
  Job imagey = imagey_job;
  imagey.install = check::install::Download{server.url("/Imagey.dmg")};
  imagey.source = sources::Source::github;

  testing::PhaseRecorder recorder;
  use_fetch_options(testing::trusting());
  updater().run_with({zippy, imagey}, recorder.sink(), true);

  EXPECT_EQ(describe(recorder.final_of(zippy.id)), "done: 2.0");
  EXPECT_EQ(describe(recorder.final_of(imagey.id)), "done: 2.0");
  const auto zippy_phases = recorder.names(zippy.id);
  const auto imagey_phases = recorder.names(imagey.id);
  // These sizes keep the iterator arithmetic below in range: "queued" plus the last four phases
  // for Zippy, plus the last three for Imagey. What comes between is not compared.
  ASSERT_GE(zippy_phases.size(), 5u);
  ASSERT_GE(imagey_phases.size(), 4u);
  EXPECT_EQ(zippy_phases.front(), "queued");
  EXPECT_EQ(Strings(zippy_phases.end() - 4, zippy_phases.end()), (Strings{"verifying", "waiting", "installing", "done"}));
  // Imagey was not running, so it has no "waiting" phase.
  EXPECT_EQ(Strings(imagey_phases.end() - 3, imagey_phases.end()), (Strings{"verifying", "installing", "done"}));

  // The new versions are in the Applications folder, the old ones in the backups folder.
  EXPECT_EQ(app::InstalledApp::read(zippy.app.path)->version, "2.0");
  EXPECT_EQ(app::InstalledApp::read(imagey.app.path)->version, "2.0");
  Strings backed_up;
  for (const auto& backup : list_backups(backups())) {
    backed_up.push_back(backup.bundle_id + " " + app::InstalledApp::read(backup.path)->version);
  }
  // Sorted so that the comparison does not depend on the order in which the backups are listed.
  std::ranges::sort(backed_up);
  EXPECT_EQ(backed_up, (Strings{"com.example.imagey 1.0", "com.example.zippy 1.0"}));

  // Zippy was asked to quit and opened again; the disk image was detached; nothing is left.
  EXPECT_EQ(tools.calls(tool::open), (std::vector<Strings>{{zippy.app.path.string()}}));
  const auto hdiutil = tools.calls(tool::hdiutil);
  ASSERT_EQ(hdiutil.size(), 2u);
  EXPECT_EQ(hdiutil[1], (Strings{"detach", "-force", volume.string()}));
  EXPECT_FALSE(fs::exists(staging()));
  // One request for each download, so nothing was fetched twice.
  EXPECT_EQ(server.requests().size(), 2u);
}

}  // namespace
}  // namespace loam_core::update
