#include "core/selfupdate.hpp"

#include <fcntl.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <cerrno>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/arch.hpp"
#include "core/backups.hpp"
#include "core/fetch/http_fetch.hpp"
#include "core/macos.hpp"
#include "core/sources/github.hpp"
#include "core/update/installer_lock.hpp"
#include "core/update/recovery.hpp"
#include "core/update/scripts.hpp"
#include "core/update/updater.hpp"
#include "core/update/verify.hpp"
#include "core/util/durable.hpp"
#include "core/util/json_file.hpp"
#include "core/util/paths.hpp"
#include "core/util/process.hpp"
#include "core/util/tools.hpp"

namespace loam_core::selfupdate {
namespace {

namespace tool = util::tool;

std::optional<std::string> text_of(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A path's folder, or none for a root or a single name.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path) {
  const std::filesystem::path named = path.has_filename() ? path : path.parent_path();
  if (!named.has_relative_path()) return std::nullopt;
  std::filesystem::path parent = named.parent_path();
  if (parent.empty()) return std::nullopt;
  return parent;
}

// "." or "..", also written with "%2e".
bool is_dot_segment(std::string_view segment) {
  std::string decoded;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment.substr(i, 3) == "%2e" || segment.substr(i, 3) == "%2E") {
      decoded += '.';
      i += 2;
    } else {
      decoded += segment[i];
    }
  }
  return decoded == "." || decoded == "..";
}

// The release file's published digest: the first asset named like the link followed by
// ".sha256", fetched once; none when anything is missing or unreadable.
std::optional<std::string> published_digest(fetch::Fetch& fetch, std::string_view reply,
                                            const std::string& link) {
  const auto release = nlohmann::json::parse(reply, nullptr, false);
  if (release.is_discarded() || !release.is_object()) return std::nullopt;
  const auto assets = release.find("assets");
  if (assets == release.end() || !assets->is_array()) return std::nullopt;
  const std::string wanted = link + std::string(kDigestSuffix);
  for (const auto& asset : *assets) {
    if (!asset.is_object() || text_of(asset, "browser_download_url") != wanted) continue;
    const auto text = fetch.get(wanted);
    if (!text) return std::nullopt;
    return update::parse_sha256(*text);
  }
  return std::nullopt;
}

// Creates an empty probe file in the folder and removes it again. The probe must be new: a file
// or symbolic link already there under its name is removed, never opened.
bool can_create_in(const std::filesystem::path& folder) {
  const auto probe = folder / (".loam-write-test-" + std::to_string(::getpid()));
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(probe.c_str(), kFlags, 0600);
  if (fd < 0 && errno == EEXIST && ::unlink(probe.c_str()) == 0) fd = ::open(probe.c_str(), kFlags, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

std::string quote(const std::filesystem::path& path) { return macos::shell_quote(util::display(path)); }

// Once the bundles are exchanged: flushes the place's folder, then writes swap.sh into `folder`
// and starts it detached with the installer lock's descriptor.
Result<void> start_swap(const std::filesystem::path& folder, const std::filesystem::path& place, std::uint32_t pid) {
  if (place.has_parent_path()) {
    if (auto synced = util::sync_folder(place.parent_path()); !synced) return synced;
  }
  const auto script = folder / "swap.sh";
  if (auto written = update::write_script(script, swap_script(pid, place)); !written) return written;
  return util::spawn_detached(std::string(tool::sh), {script.native()}, {}, true);
}

}  // namespace

nlohmann::ordered_json to_json(const std::optional<SelfUpdate>& status) {
  if (!status) return nullptr;
  const auto text = [](const std::optional<std::string>& value) -> nlohmann::ordered_json {
    if (!value) return nullptr;
    return *value;
  };
  nlohmann::ordered_json out;
  out["current"] = status->current;
  out["version"] = status->version;
  out["notes"] = text(status->notes);
  out["pageUrl"] = text(status->page_url);
  out["downloadUrl"] = text(status->download_url);
  out["sha256"] = text(status->sha256);
  out["canInstall"] = status->can_install;
  return out;
}

bool is_trusted_download(std::string_view url) {
  constexpr std::string_view kPrefix = "https://" LOAM_GITHUB_WEB_HOST "/";
  if (!url.starts_with(kPrefix)) return false;
  url.remove_prefix(kPrefix.size());
  if (!url.starts_with(kAccount) || url.substr(kAccount.size()).substr(0, 1) != "/") return false;
  url.remove_prefix(kAccount.size() + 1);

  const auto slash = url.find('/');
  if (slash == std::string_view::npos || !sources::github::is_repo_name(url.substr(0, slash))) return false;
  if (!url.substr(slash + 1).starts_with("releases/download/")) return false;

  // The client resolves dot segments, which would climb out of the account's releases.
  const std::string_view path = url.substr(0, url.find_first_of("?#"));
  for (std::size_t start = 0; start <= path.size();) {
    const auto end = std::min(path.find('/', start), path.size());
    if (is_dot_segment(path.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

Result<std::optional<SelfUpdate>> check(fetch::Fetch& fetch, std::string_view current,
                                        const std::optional<std::filesystem::path>& bundle) {
  const auto url = sources::github::latest_release_url(kAccount, kRepository);
  if (!url) return fail(url.error());
  auto reply = fetch.get(*url);
  if (!reply) return fail(std::move(reply).error());

  app::InstalledApp self;
  self.path = bundle.value_or(std::filesystem::path());
  self.file_name = "Loam";
  self.name = "Loam";
  self.bundle_id = kBundleId;
  self.version = current;
  auto finding = sources::github::parse_for(*reply, self, sources::Source::github, arch::Arch::x86_64);
  if (!finding) return fail(std::move(finding).error());
  if (!*finding || !(*finding)->is_update) return std::nullopt;

  const auto& link = (*finding)->download_url;
  const bool trusted = link && is_trusted_download(*link);
  std::optional<std::string> digest;
  if (trusted) digest = published_digest(fetch, *reply, *link);
  const bool signed_copy = bundle && macos::team_id(*bundle).has_value();

  SelfUpdate status;
  status.current = std::string(current);
  status.version = std::move((*finding)->version);
  status.notes = std::move((*finding)->release_notes);
  status.page_url = std::string(kPageUrl);
  status.download_url = link;
  status.sha256 = std::move(digest);
  status.can_install = trusted && (signed_copy || status.sha256.has_value());
  return status;
}

std::optional<std::filesystem::path> running_executable() {
#if defined(__APPLE__)
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return std::nullopt;
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  return std::filesystem::path(buffer);
#else
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path;
#endif
}

std::optional<std::filesystem::path> own_bundle(const std::filesystem::path& executable) {
  std::filesystem::path bundle = executable;
  for (int level = 0; level < 3; ++level) {
    auto parent = parent_of(bundle);
    if (!parent) return std::nullopt;
    bundle = std::move(*parent);
  }
  const auto name = util::file_name(bundle.native());
  if (!name) return std::nullopt;
  const auto dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0 || name->substr(dot + 1) != "app") return std::nullopt;
  return bundle;
}

std::optional<std::filesystem::path> own_bundle() {
  const auto executable = running_executable();
  if (!executable) return std::nullopt;
  return own_bundle(*executable);
}

std::optional<std::string> replace_blocker(const std::filesystem::path& bundle) {
  const std::string text = util::display(bundle);
  if (text.find("/AppTranslocation/") != std::string::npos || text.starts_with("/Volumes/")) {
    return "Move Loam to your Applications folder to update it";
  }
  const auto folder = parent_of(bundle);
  if (!folder || can_create_in(*folder)) return std::nullopt;
  return "Loam can't write to " + util::display(*folder) + ". Download the new version from " LOAM_MAKER_HOST;
}

std::filesystem::path self_update_dir(const std::filesystem::path& staging) {
  return staging.parent_path() / "self-update";
}

Result<std::filesystem::path> prepare(const std::filesystem::path& staging, const std::filesystem::path& backups,
                                      const app::InstalledApp& running, std::string_view url,
                                      std::string_view version, const std::optional<std::string>& digest,
                                      const SelfStager& stage_into) {
  const auto lock = update::InstallerLock::take(staging);
  if (!lock) return fail(lock.error());
  update::Job job;
  job.id = running.id();
  job.app = running;
  job.version = std::string(version);
  job.install = check::install::Download{std::string(url)};

  const auto folder = self_update_dir(staging);
  std::error_code ignored;
  // An earlier swap cut short is settled first; an aside copy that cannot go back stays.
  if (update::settle_self_update(staging)) std::filesystem::remove_all(folder, ignored);
  auto staged = stage_into(folder, job, digest);
  if (!staged) return fail(std::move(staged).error());
  if (auto backup = update::backup_app(backups, running); !backup) return fail(std::move(backup).error());
  if (std::holds_alternative<update::unpacked::Pkg>(staged->unpacked)) {
    return fail("the update is an installer package; install it by hand");
  }
  return update::path_of(staged->unpacked);
}

Result<void> hand_over(const std::filesystem::path& new_bundle, const std::filesystem::path& running,
                       std::uint32_t pid, const Exchange& exchange) {
  const auto unpacked = parent_of(new_bundle);
  const auto folder = unpacked ? parent_of(*unpacked) : std::nullopt;
  if (!folder) return fail("no staging folder");
  if (!std::filesystem::is_directory(*folder)) return fail(util::os_error_text(ENOENT));
  // The swap script keeps the lock until it has opened Loam again, so a Loam started meanwhile
  // settles nothing it is still moving. Its lock file is the staging folder's: beside this one.
  const auto lock = update::InstallerLock::take(folder->parent_path());
  if (!lock) return fail(lock.error());
  const auto step = update::replace_in_place(*folder, new_bundle, running, "previous");
  // Start-up recovery finds the running bundle's place in this note.
  if (auto noted = update::note_places({{0, step}}); !noted) return noted;
  if (auto copied = update::copy_beside(step); !copied) return copied;
  // One exchange: Loam's place holds a whole Loam at every moment, and the old copy waits at the
  // hidden sibling for the script to remove. Two renames instead could leave no Loam at all.
  const auto fresh = update::new_copy_path(running);
  if (auto exchanged = exchange(fresh, running); !exchanged) {
    std::error_code ignored;
    std::filesystem::remove_all(fresh, ignored);
    if (util::exchange_unsupported(exchanged)) return fail(std::string(kCannotExchange));
    return exchanged;
  }
  // The new Loam stands at the place and this process runs from the old copy: the update is done
  // whatever fails now. Without the script this process holds the lock until it ends, so no
  // recovery removes the copy it runs from before then; the next start does.
  if (!start_swap(*folder, running, pid)) (*lock)->hold_until_exit();
  return {};
}

Result<void> hand_over(const std::filesystem::path& new_bundle, const std::filesystem::path& running) {
  return hand_over(new_bundle, running, static_cast<std::uint32_t>(::getpid()));
}

std::string swap_script(std::uint32_t pid, const std::filesystem::path& place, unsigned polls) {
  std::string out = "#!/bin/sh\n# Written by Loam to replace itself once it has quit.\n";
  out += "i=0; while [ \"$i\" -lt " + std::to_string(polls) + " ] && " + util::tool_path(tool::kill) +
         " -0 " + std::to_string(pid) + " 2>/dev/null; do " + util::tool_path(tool::sleep) +
         " 0.2; i=$((i + 1)); done\n";
  // The new Loam already stands in the place; the old one waits where the new copy was.
  out += util::tool_path(tool::rm) + " -rf " + quote(update::new_copy_path(place)) + "\n";
  // The script holds the installer lock until it ends; the new Loam must not inherit it, or it
  // would wait for itself.
  out += util::tool_path(tool::open) + " " + quote(place) + " " + std::to_string(util::kKeptDescriptor) + ">&-\n";
  return out;
}

}  // namespace loam_core::selfupdate

namespace loam_core::update {

Result<std::filesystem::path> Updater::prepare(const app::InstalledApp& running, std::string_view url,
                                               std::string_view version,
                                               const std::optional<std::string>& digest) const {
  return selfupdate::prepare(staging, backups, running, url, version, digest,
                             [this](const std::filesystem::path& folder, const Job& job,
                                    const std::optional<std::string>& published) {
                               // Its own fetcher, set up as every fetcher is.
                               const Updater self_update{folder, backups, macos, fetch::HttpFetch()};
                               return stage(self_update, 0, job, [](std::string, Phase) {}, published);
                             });
}

}  // namespace loam_core::update
