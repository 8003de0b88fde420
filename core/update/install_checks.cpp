/*
 * Two independent checks on an installed bundle: one rereads it from disk and turns what it finds
 * into a final phase, the other learns whether replacing it takes administrator rights.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/app.hpp"
#include "core/update/run.hpp"
#include "core/util/paths.hpp"

namespace loam_core::update {

Phase verify_installed(const Job& job) {
  const auto now = app::InstalledApp::read(job.app.path);
  if (!now) return phase::Failed{"The app is missing after the update"};
  // Both must match to count as unchanged: 1.0 (10) becoming 1.0 (11) is Done. The offered version
  // is not compared.
  if (now->version == job.app.version && now->build == job.app.build) {
    return phase::Failed{"The app is still on the old version"};
  }
  return phase::Done{now->version};
}

bool needs_admin(const std::filesystem::path& bundle) {
  const auto home = util::home_dir();
  struct stat home_info {};
  if (!home || ::stat(home->c_str(), &home_info) != 0) return true;
  struct stat bundle_info {};
  if (::stat(bundle.c_str(), &bundle_info) != 0 || bundle_info.st_uid != home_info.st_uid) return true;

  // With a trailing slash, "/Applications/A.app/" has no filename and is cut to
  // "/Applications/A.app"; otherwise the probe would land inside the bundle.
  const std::filesystem::path named = bundle.has_filename() ? bundle : bundle.parent_path();
  const std::filesystem::path folder = named.parent_path();
  if (folder.empty() || folder == named) return true;

  // A probe file that must be new: a file or symbolic link already there is never opened.
  const auto probe = folder / (".loam-write-test-" + std::to_string(::getpid()));
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return true;
  ::close(fd);
  ::unlink(probe.c_str());
  return false;
}

}  // namespace loam_core::update
