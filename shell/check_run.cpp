#include "shell/check_run.hpp"

#include <utility>
#include <vector>

#include "core/settings/choices.hpp"

namespace loam_lib {

namespace backups = loam_core::backups;
namespace check = loam_core::check;
namespace settings = loam_core::settings;
namespace update = loam_core::update;

std::optional<check::Report> reapplied_report(check::Report& report, const settings::Settings& settings,
                                              std::uint64_t now) {
  const auto before = report.hold;
  settings::apply_choices(report, settings, now);
  if (report.hold == before) return std::nullopt;
  return report;
}

void prune_keeping(const std::filesystem::path& backups_dir, std::uint32_t days, std::uint64_t cap_bytes,
                   const std::optional<backups::BundleIds>& installed, std::uint64_t now,
                   const std::set<std::filesystem::path>& keep) {
  std::vector<std::pair<update::Backup, std::uint64_t>> sized;
  std::uint64_t kept_bytes = 0;
  for (auto& backup : update::list_backups(backups_dir)) {
    const auto size = backups::dir_size(backup.path.parent_path());
    if (keep.contains(backup.path)) {
      kept_bytes += size;
    } else {
      sized.emplace_back(std::move(backup), size);
    }
  }
  // The kept backups take their room first; 1 byte rather than 0, which would mean no limit.
  std::uint64_t cap = cap_bytes;
  if (cap != 0) cap = cap > kept_bytes ? cap - kept_bytes : 1;
  for (const auto i : backups::to_prune(sized, days, cap, installed, now)) {
    backups::remove_with_empty_parents(sized[i].first.path);
  }
}

}  // namespace loam_lib
