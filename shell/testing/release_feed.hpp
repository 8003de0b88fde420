#pragma once
// Loam's release feed as the scripted web answers it, and a world for the self-update and
// scheduler tests: a home folder, the test seams, the fake desktop and Inner built from them,
// with an updater whose downloads trust the loopback test servers.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/selfupdate.hpp"
#include "core/testing/fake_fetch.hpp"
#include "core/testing/fake_tools.hpp"
#include "shell/inner.hpp"
#include "shell/self_update.hpp"
#include "shell/testing/test_seams.hpp"

namespace loam_lib::testing {

// The release service's "latest release" address for Loam.
extern const std::string kLatestRelease;

// Publishes `version` (a "v" is put before it): installable with a trusted download and its
// digest, or a download from elsewhere that Loam cannot verify.
void publish_release(loam_core::testing::FakeFetch& web, std::string_view version, bool installable = true);

// The download link publish_release gives `version`.
std::string release_download(std::string_view version);

// The status a check stores for a published release.
loam_core::selfupdate::SelfUpdate release_status(std::string_view version, bool installable = true);

struct SelfUpdateWorld : ShellWorld {
  // With `home` false Inner has no updater, folders or support folder, as without HOME.
  // `adjust` may change the seams Inner is built with.
  explicit SelfUpdateWorld(bool home = true, const std::function<void(Seams&)>& adjust = {});

  // Loam 0.3.3 as an application bundle in the home folder's Applications folder.
  std::filesystem::path make_own_bundle();
  // Steps that find `bundle` as Loam's own and record the hand-over instead of starting it;
  // preparing gives a new bundle beside the staging folder.
  SelfInstallSteps steps_for(std::optional<std::filesystem::path> bundle);

  // What the steps were asked, as the tests compare them.
  std::vector<std::string> prepared;
  std::vector<std::string> handed_over;
  // Set to make preparing fail with this text.
  std::optional<std::string> prepare_error;

  loam_core::testing::FakeTools tools;
  InnerRef inner;
};

// The stored status under its lock.
std::optional<loam_core::selfupdate::SelfUpdate> stored_status(Inner& inner);

}  // namespace loam_lib::testing
