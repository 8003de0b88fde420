/*
 * Turns one job's download link into a checked, unpacked update. Data runs one way: link to saved
 * file, file to digest and signature checks, then to a format, an unpacked item and its comparison
 * with the job's application. The first step that fails ends the run with its own error text, so
 * later steps can rely on the earlier ones.
 */
#include "core/update/stage.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "core/update/code_identity.hpp"
#include "core/update/file_name.hpp"
#include "core/update/updater.hpp"
#include "core/util/json_file.hpp"

namespace loam_core::update {

namespace fs = std::filesystem;

std::string download_file_name(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  if (const auto slash = url.rfind('/'); slash != std::string_view::npos) {
    url.remove_prefix(slash + 1);
  }
  const std::string name = file_name_from_url(url);
  // Keeps the name from being empty or hidden. A name of ".zip" would become "download.zip", which
  // still has the ending that format_from_name reads.
  if (name.empty() || name.starts_with('.')) return "download" + name;
  return name;
}

Result<Staged> stage(const Updater& updater, std::size_t index, const Job& job,
                     const Progress& progress, const std::optional<std::string>& digest) {
  const auto* download = std::get_if<check::install::Download>(&job.install);
  if (download == nullptr) return fail("not a download");

  const fs::path folder = updater.staging / std::to_string(index);
  const fs::path into = folder / "unpacked";
  std::error_code ec;
  // Creates the job folder along with "unpacked", so the download has a place to land; folders
  // that already exist are no error.
  fs::create_directories(into, ec);
  if (ec) return fail(util::os_error_text(ec));
  const fs::path file = folder / download_file_name(download->url);

  progress(job.id, phase::Downloading{0, std::nullopt});
  auto fetched = updater.fetch.download(
      download->url, file, [&](std::uint64_t received, std::optional<std::uint64_t> total) {
        progress(job.id, phase::Downloading{received, total});
      });
  if (!fetched) return fail(fetched.error());
  progress(job.id, phase::Verifying{});

  // Both checks on the raw file come before unpack, so no unpacking tool runs on bytes that fail
  // them.
  if (digest) {
    if (auto matches = check_sha256(file, *digest); !matches) return fail(matches.error());
  }
  if (job.source == sources::Source::sparkle) {
    if (auto signed_ = check_sparkle_signature(file, job.app.sparkle_key, job.signature);
        !signed_) {
      return fail(signed_.error());
    }
  }
  const auto format = download_format(file);
  if (!format) return fail(format.error());
  auto unpacked = unpack(*format, file, into, job.app.bundle_id);
  if (!unpacked) return fail(unpacked.error());
  const auto checked = check_unpacked(job, *unpacked, updater.macos, digest.has_value());
  if (!checked) return fail(checked.error());
  // What was checked, as the administrator's script checks it again where only root can enter:
  // the Info.plist the checks read, whatever stands in the staged bundle by now, and the signature
  // the checks demanded.
  std::string identity;
  // A package leaves the identity empty.
  if (const auto* app = std::get_if<unpacked::App>(&*unpacked)) {
    identity = code_identity(app->path, *checked, Unsigned::refused);
  }
  return Staged{std::move(*unpacked), job, std::move(identity)};
}

}  // namespace loam_core::update
