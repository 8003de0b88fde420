#pragma once
// Loam's own updates: the newest release of its repository and whether it can install itself,
// the running bundle, whether that bundle can be replaced where it is, and the hand-over to a
// script that swaps the bundle once Loam has quit. Downloading, verifying and backing up the
// new version is Updater::prepare.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/app.hpp"
#include "core/fetch.hpp"
#include "core/update/job.hpp"
#include "core/update/stage.hpp"
#include "core/util/durable.hpp"
#include "core/util/result.hpp"

namespace loam_core::selfupdate {

// Where Loam's releases are published.
inline constexpr std::string_view kAccount = "larchmere-studio";
inline constexpr std::string_view kRepository = "loamapp";
// The maker's download page, offered with every status.
inline constexpr std::string_view kPageUrl = "https://" LOAM_MAKER_HOST "/download?from=app";
// A release file's published digest is the file's link followed by this.
inline constexpr std::string_view kDigestSuffix = ".sha256";
// How the running Loam is described when its release is judged.
inline constexpr std::string_view kBundleId = "co.larchmere.loam";
// The swap script polls every 0.2 s for Loam to end, at most this often (one minute), so a
// process id taken over by another program cannot keep it waiting for ever.
inline constexpr unsigned kSwapWaitPolls = 300;

// The status of Loam's newest release.
struct SelfUpdate {
  std::string current;                        // the running version
  std::string version;                        // the release's version
  std::optional<std::string> notes;           // the release notes, unchanged
  std::optional<std::string> page_url;        // always the maker's download page
  std::optional<std::string> download_url;    // the release file, trusted or not
  std::optional<std::string> sha256;          // the published digest, lower case
  bool can_install = false;                   // trusted link, and a team or a digest to check

  bool operator==(const SelfUpdate&) const = default;
};

// null without a newer release, else {"current","version","notes","pageUrl","downloadUrl",
// "sha256","canInstall"} with null for absent texts.
nlohmann::ordered_json to_json(const std::optional<SelfUpdate>& status);

// True for a release download of one of the account's repositories:
// "https://{GitHub web host}/larchmere-studio/{repository}/releases/download/…", with a name
// GitHub allows for the repository and no "." or ".." path segment (plain or percent-encoded)
// that could lead the request out of the account's releases.
bool is_trusted_download(std::string_view url);

// Asks the release feed for the newest release. None when it is not newer than `current` (or
// is a draft or pre-release); errors are the fetcher's or the release reader's texts. A trusted
// link's ".sha256" asset is fetched for the digest; the running bundle's signing team is read
// when a bundle is given.
Result<std::optional<SelfUpdate>> check(fetch::Fetch& fetch, std::string_view current,
                                        const std::optional<std::filesystem::path>& bundle);

// The path of this process's executable, or none.
std::optional<std::filesystem::path> running_executable();

// The application bundle three folders above an executable (X.app/Contents/MacOS/X), or none
// when that folder's name does not end in ".app".
std::optional<std::filesystem::path> own_bundle(const std::filesystem::path& executable);

// The bundle Loam runs from, or none.
std::optional<std::filesystem::path> own_bundle();

// Why the bundle cannot be replaced where it is (a translocated or disk-image copy, or a folder
// the user cannot write), or none. The write probe is created anew, never through a symbolic
// link, and removed again.
std::optional<std::string> replace_blocker(const std::filesystem::path& bundle);

// Stages Loam's own release for `job` into the job folder "0" of `folder`, checking the
// published digest when there is one.
using SelfStager = std::function<Result<update::Staged>(
    const std::filesystem::path& folder, const update::Job& job, const std::optional<std::string>& digest)>;

// The folder Loam's own update is staged in: the staging folder's sibling "self-update".
std::filesystem::path self_update_dir(const std::filesystem::path& staging);

// Updater::prepare with the staging step given: empties the self-update folder, stages the
// release there, backs up the running bundle into `backups` and gives the new bundle's path.
// An installer package is refused after the backup. Holds the installer lock throughout.
Result<std::filesystem::path> prepare(const std::filesystem::path& staging, const std::filesystem::path& backups,
                                      const app::InstalledApp& running, std::string_view url,
                                      std::string_view version, const std::optional<std::string>& digest,
                                      const SelfStager& stage_into);

// Where Loam's volume cannot exchange two folders in one step, its update is refused with this.
inline constexpr std::string_view kCannotExchange =
    "Loam can't replace itself on this volume. Download the new version from " LOAM_MAKER_HOST;

// Exchanges what stands at two paths in one step: util::exchange_paths, or a stand-in in tests.
using Exchange = std::function<Result<void>(const std::filesystem::path&, const std::filesystem::path&)>;

// Hands Loam's place to the new bundle and starts swap.sh (in the job folder two folders above
// the new bundle) detached, keeping the installer lock until it ends. The new bundle is copied
// whole beside the running one and flushed, then the two are exchanged in one step, so the place
// always holds a whole Loam; where the volume cannot exchange, the update is refused with
// kCannotExchange. The script waits for process `pid` to end, then removes the old copy and opens
// Loam again. Once exchanged, the update is done: when the script cannot be started, this process
// holds the lock until it ends, so the copy it runs from stays until then. The caller ends the
// process on success.
Result<void> hand_over(const std::filesystem::path& new_bundle, const std::filesystem::path& running,
                       std::uint32_t pid, const Exchange& exchange = util::exchange_paths);

// hand_over for this process.
Result<void> hand_over(const std::filesystem::path& new_bundle, const std::filesystem::path& running);

// The swap script: waits for `pid` to end (polling at most `polls` times), removes the old copy
// at the hidden sibling of `place`, then opens the bundle at `place`, which does not inherit the
// installer lock the script holds.
std::string swap_script(std::uint32_t pid, const std::filesystem::path& place, unsigned polls = kSwapWaitPolls);

}  // namespace loam_core::selfupdate
