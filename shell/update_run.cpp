#include "shell/update_run.hpp"

#include <type_traits>
#include <utility>
#include <variant>

namespace loam_lib {

namespace check = loam_core::check;
namespace history = loam_core::history;
namespace update = loam_core::update;

std::optional<history::Entry> entry_for(const update::Job& job, const update::Phase& phase, std::uint64_t at,
                                        bool manual) {
  if (!update::is_final(phase)) return std::nullopt;
  history::Entry entry{
      .at = at,
      .id = job.id,
      .bundle_id = job.app.bundle_id,
      .name = job.app.name,
      .from = job.app.version,
      .to = job.version,
      .source = job.source ? std::optional<std::string>(loam_core::sources::name(*job.source)) : std::nullopt,
      .how = manual ? history::Trigger::manual : history::Trigger::automatic,
      .outcome = history::Outcome::updated,
      .message = std::nullopt,
  };
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, update::phase::Done>) {
          entry.to = p.version;
        } else if constexpr (std::is_same_v<P, update::phase::Handoff>) {
          entry.outcome = history::Outcome::handedOff;
          entry.message = p.message;
        } else if constexpr (std::is_same_v<P, update::phase::Failed>) {
          entry.outcome = history::Outcome::failed;
          entry.message = p.message;
        }
      },
      phase);
  return entry;
}

void mark_updated(check::Report& report, const InstalledNow& now) {
  if (report.app.version == now.version && report.app.build == now.build) return;
  report.status = check::Status::upToDate;
  report.app.version = now.version;
  report.app.build = now.build;
  report.hold.reset();
}

void FinishedUpdates::record(std::string id, InstalledNow now) {
  finished_.insert_or_assign(std::move(id), Finished{++serial_, std::move(now)});
}

const InstalledNow* FinishedUpdates::since(std::string_view id, std::uint64_t mark) const {
  const auto it = finished_.find(id);
  return it != finished_.end() && it->second.serial > mark ? &it->second.now : nullptr;
}

}  // namespace loam_lib
