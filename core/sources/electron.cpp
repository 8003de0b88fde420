/*
 * Turns an application's Electron update feed into a finding. check picks the path by feed type: a
 * GitHub feed is fetched through the API address and read by the github source, while a web folder
 * has its latest-mac.yml fetched and handed to parse. Both paths return a fetch error as it came.
 */
#include "core/sources/electron.hpp"

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/arch.hpp"
#include "core/sources/github.hpp"
#include "core/version.hpp"

namespace loam_core::sources::electron {
namespace {

// The value of the first pair with this key.
std::optional<std::string> first(const std::vector<std::pair<std::string, std::string>>& pairs,
                                 std::string_view key) {
  for (const auto& [k, v] : pairs) {
    if (k == key) return v;
  }
  return std::nullopt;
}

std::string_view without_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

}  // namespace

Result<std::optional<Finding>> check(const app::InstalledApp& app, const app::ElectronFeed& feed,
                                     fetch::Fetch& fetch) {
  if (const auto* repo = std::get_if<app::GithubFeed>(&feed)) {
    const auto url = github::latest_release_url(repo->owner, repo->repo);
    if (!url) return fail(url.error());
    auto reply = fetch.get(*url);
    if (!reply) return fail(std::move(reply).error());
    // Loam is built for Intel Macs; the feed's files are judged for that.
    return github::parse_for(*reply, app, Source::electron, arch::Arch::x86_64);
  }
  // std::get throws on another alternative, so the GitHub case must have returned before this.
  const auto base = without_trailing_slashes(std::get<app::GenericFeed>(feed).url);
  auto reply = fetch.get(std::string(base) + "/latest-mac.yml");
  if (!reply) return fail(std::move(reply).error());
  return parse(*reply, base, app);
}

std::optional<Finding> parse(std::string_view reply, std::string_view feed_base,
                             const app::InstalledApp& app) {
  const auto pairs = app::flat_yaml(reply);
  const auto offered = first(pairs, "version");
  if (!offered) return std::nullopt;
  Finding finding;
  finding.source = Source::electron;
  // The finding shows just the release part, but the comparison below takes the full offered text.
  finding.version = std::string(version::split_release(*offered, app.version).release);
  finding.is_update = version::is_update(
      *offered, std::nullopt, app.version,
      app.build ? std::optional<std::string_view>(*app.build) : std::nullopt);
  finding.date = first(pairs, "releaseDate");
  finding.release_notes = first(pairs, "releaseNotes");
  if (const auto path = first(pairs, "path")) {
    // A full secure address stays; anything else lies in the feed folder.
    finding.download_url =
        path->starts_with("https://") ? *path : std::string(feed_base) + "/" + *path;
  }
  return finding;
}

}  // namespace loam_core::sources::electron
