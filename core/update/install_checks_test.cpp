/*
 * Runs both checks against real files in temporary folders. The needs_admin tests share a fixture
 * that points HOME into its own folder, so the answers depend on what the tests build there. The
 * verify_installed test keeps one job fixed and rewrites the bundle under it for each case.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "core/app.hpp"
#include "core/testing/bundles.hpp"
#include "core/testing/phase_recorder.hpp"
#include "core/testing/scoped_env.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/update/run.hpp"

namespace loam_core::update {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

class NeedsAdmin : public ::testing::Test {
 protected:
  NeedsAdmin() {
    fs::create_directories(dir / "home");
    fs::create_directories(app);
  }
  // Must match the name needs_admin builds; both run in one process, so the pid agrees.
  fs::path probe() const { return dir / "Applications" / (".loam-write-test-" + std::to_string(::getpid())); }

  // Declared before app and home, which are built from it: members are initialised in declaration
  // order.
  testing::TempDir dir;
  fs::path app = dir / "Applications/A.app";
  testing::ScopedEnv home{"HOME", (dir / "home").c_str()};
};

TEST_F(NeedsAdmin, WritableFolderOfTheUser) {
  EXPECT_FALSE(needs_admin(app));
  EXPECT_FALSE(needs_admin(app.string() + "/"));
  EXPECT_TRUE(fs::is_empty(dir / "Applications/A.app"));
  EXPECT_FALSE(fs::exists(probe()));
}

TEST_F(NeedsAdmin, AnythingUnreadableNeedsIt) {
  EXPECT_TRUE(needs_admin(dir / "Applications/Missing.app"));
  EXPECT_TRUE(needs_admin("A.app"));  // no folder to write in
  ::setenv("HOME", "relative", 1);
  EXPECT_TRUE(needs_admin(app));
  ::unsetenv("HOME");
  EXPECT_TRUE(needs_admin(app));
}

TEST_F(NeedsAdmin, ProbeNeverOpensWhatIsAlreadyThere) {
  // A link at the probe's name must not let the probe create or empty the file it points to.
  const auto target = write_file(dir / "elsewhere/precious", "keep me");
  fs::create_symlink(target, probe());
  EXPECT_TRUE(needs_admin(app));
  EXPECT_EQ(read_file(target), "keep me");
  // The link survives because needs_admin reaches its unlink only after creating the probe itself.
  EXPECT_TRUE(fs::is_symlink(probe()));
  fs::remove(probe());
  // A dangling link is the other case: an open that followed it would create new-file.
  fs::create_symlink(dir / "elsewhere/new-file", probe());
  EXPECT_TRUE(needs_admin(app));
  EXPECT_FALSE(fs::exists(dir / "elsewhere/new-file"));
}

TEST_F(NeedsAdmin, AnotherUsersApplication) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  // The id needs no account; it only has to differ from the owner of the home folder, which root
  // created here.
  ASSERT_EQ(::chown(app.c_str(), 4242, 4242), 0);
  EXPECT_TRUE(needs_admin(app));
  EXPECT_FALSE(fs::exists(probe()));
}

TEST(VerifyInstalled, ComparesVersionAndBuild) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::pair<std::string, std::string>> now;  // version and build on disk afterwards
    const char* phase;
  };
  // The job offers 2.0, yet no case reaches it: any change from 1.0 (10) counts as done, even a
  // step back to 0.9.
  const Case cases[] = {
      {"missing", std::nullopt, "failed: The app is missing after the update"},
      {"unchanged", std::pair{"1.0", "10"}, "failed: The app is still on the old version"},
      {"new build only", std::pair{"1.0", "11"}, "done: 1.0"},
      {"older version", std::pair{"0.9", "10"}, "done: 0.9"},
  };
  const auto path = dir / "A.app";
  const auto info = [](const std::string& version, const std::string& build) {
    return std::vector<testing::PlistEntry>{{"CFBundleIdentifier", "com.example.a"},
                                            {"CFBundleShortVersionString", version},
                                            {"CFBundleVersion", build}};
  };
  testing::make_bundle(path, info("1.0", "10"));
  // Read before the loop deletes the bundle, so job.app still holds 1.0 (10) in every case.
  const Job job{.id = path.string(), .app = *app::InstalledApp::read(path), .version = "2.0"};
  for (const auto& c : cases) {
    fs::remove_all(path);
    if (c.now) testing::make_bundle(path, info(c.now->first, c.now->second));
    EXPECT_EQ(testing::describe(verify_installed(job)), c.phase) << c.name;
  }
}

}  // namespace
}  // namespace loam_core::update
