/*
 * Scripts a release feed and builds the world in which self-update code runs against it.
 * publish_release puts a release into the fake web, and release_status gives the status to compare
 * with what stored_status reads from Inner. Both take their links from the same helpers, so feed
 * and expectation agree. The world's install steps write what they were asked into its vectors
 * instead of replacing an application.
 */
#include "shell/testing/release_feed.hpp"

#include <mutex>
#include <nlohmann/json.hpp>

#include "core/testing/bundles.hpp"
#include "core/testing/web_server.hpp"
#include "core/update/updater.hpp"

namespace loam_lib::testing {

namespace {

const std::string kReleases = "https://" LOAM_GITHUB_WEB_HOST "/larchmere-studio/loamapp/releases/";
const std::string kDigest = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

std::string elsewhere(std::string_view version) {
  return "https://example.com/Loam-" + std::string(version) + ".dmg";
}

}  // namespace

// The header's extern declaration gives this constant external linkage; a namespace-scope const
// would otherwise be private to this file.
const std::string kLatestRelease =
    "https://" LOAM_GITHUB_API_HOST "/repos/larchmere-studio/loamapp/releases/latest";

// The tag carries a "v" and the file name does not: "0.4.0" ends in
// download/v0.4.0/Loam-0.4.0.dmg.
std::string release_download(std::string_view version) {
  return kReleases + "download/v" + std::string(version) + "/Loam-" + std::string(version) + ".dmg";
}

void publish_release(loam_core::testing::FakeFetch& web, std::string_view version, bool installable) {
  const std::string link = installable ? release_download(version) : elsewhere(version);
  // The nested braces make an array holding one object with one key, not an array of two strings.
  auto assets = nlohmann::json::array({{{"browser_download_url", link}}});
  if (installable) {
    // The digest is an asset of its own, named like the download plus ".sha256", and its body is
    // the bare hex text. Without `installable` neither the asset nor the body exists.
    assets.push_back({{"browser_download_url", link + ".sha256"}});
    web.set_body(link + ".sha256", kDigest);
  }
  web.set_body(kLatestRelease, nlohmann::json{{"tag_name", "v" + std::string(version)},
                                              {"body", "Faster checks."},
                                              {"html_url", kReleases + "tag/v" + std::string(version)},
                                              {"assets", assets}}
                                   .dump());
}

// The notes must stay the same text as the body in publish_release. page_url is the constant
// kPageUrl, not the release's own html_url from the feed.
loam_core::selfupdate::SelfUpdate release_status(std::string_view version, bool installable) {
  return {.current = "0.3.3",
          .version = std::string(version),
          .notes = "Faster checks.",
          .page_url = std::string(loam_core::selfupdate::kPageUrl),
          .download_url = installable ? release_download(version) : elsewhere(version),
          .sha256 = installable ? std::optional(kDigest) : std::nullopt,
          .can_install = installable};
}

// The parameter `home` hides the world's home folder of the same name inside this constructor.
// When it is false, all three locals stay empty and Inner receives them so.
SelfUpdateWorld::SelfUpdateWorld(bool home, const std::function<void(Seams&)>& adjust) {
  std::unique_ptr<const loam_core::update::Updater> updater;
  std::optional<loam_core::update::Dirs> dirs;
  std::optional<std::filesystem::path> support;
  if (home) {
    dirs = loam_core::update::Dirs::default_for_user();
    support = loam_core::settings::support_dir();
    updater.reset(new loam_core::update::Updater{.staging = dirs->staging,
                                                 .backups = dirs->backups,
                                                 .macos = "14.0",
                                                 .fetch = loam_core::fetch::HttpFetch(loam_core::testing::trusting())});
  }
  Seams seams = test.seams();
  // Must run before the seams are moved into Inner; a change made to them afterwards would not
  // reach it.
  if (adjust) adjust(seams);
  inner = std::make_shared<Inner>(std::move(seams), loam_core::testing::forward_to(*test.web), std::move(updater),
                                  std::move(dirs), std::move(support), Settings{}, State{});
}

std::filesystem::path SelfUpdateWorld::make_own_bundle() {
  return loam_core::testing::make_bundle(home.path() / "Applications/Loam.app", loam_core::selfupdate::kBundleId,
                                         "0.3.3");
}

// Starts from the real steps and replaces three of them. The lambdas for preparing and handing
// over hold `this`, so the world must outlive the steps.
SelfInstallSteps SelfUpdateWorld::steps_for(std::optional<std::filesystem::path> bundle) {
  auto steps = SelfInstallSteps::real();
  steps.own_bundle = [bundle] { return bundle; };
  steps.prepare = [this](const loam_core::update::Updater& updater, const loam_core::app::InstalledApp& running,
                         const loam_core::selfupdate::SelfUpdate& status)
      -> loam_core::Result<std::filesystem::path> {
    // Recorded before the error is looked at, so a preparation told to fail is listed too. An
    // entry is the bundle id followed by, for example, "0.3.3 -> 0.4.0".
    prepared.push_back(running.bundle_id + " " + running.version + " -> " + status.version);
    if (prepare_error) return loam_core::fail(*prepare_error);
    return loam_core::selfupdate::self_update_dir(updater.staging) / "0/unpacked/Loam.app";
  };
  steps.hand_over = [this](const std::filesystem::path& fresh,
                           const std::filesystem::path& running) -> loam_core::Result<void> {
    // Only the new bundle's file name is kept but the running one's whole path, so an entry starts
    // with "Loam.app -> " after the prepare step above.
    handed_over.push_back(fresh.filename().string() + " -> " + running.string());
    return {};
  };
  return steps;
}

// Returns a copy made while the lock is held, so the caller can compare it after the lock is
// released.
std::optional<loam_core::selfupdate::SelfUpdate> stored_status(Inner& inner) {
  std::lock_guard lock(inner.self_update_lock);
  return inner.self_update;
}

}  // namespace loam_lib::testing
