/*
 * Turns a check report into a job, a phase into the name and JSON sent to the shell, and a home
 * folder into the installer's folders. The JSON takes its phase name from the same function other
 * callers use, so the two cannot drift apart.
 */
#include "core/update/job.hpp"

#include <nlohmann/json.hpp>

#include "core/util/paths.hpp"

namespace loam_core::update {

std::optional<Job> Job::from_report(const check::Report& report) {
  // The status alone is not enough, because best is dereferenced below.
  if (report.status != check::Status::updateAvailable || !report.best) return std::nullopt;
  return Job{
      .id = report.id,
      .app = report.app,
      .version = report.best->version,
      .signature = report.best->signature,
      .install = report.install,
      .source = report.best->source,
  };
}

std::string_view name(const Phase& phase) {
  // One overload per alternative and no catch-all, so a phase added to the variant does not
  // compile until it is named here.
  struct Names {
    std::string_view operator()(const phase::Queued&) const { return "queued"; }
    std::string_view operator()(const phase::Downloading&) const { return "downloading"; }
    std::string_view operator()(const phase::Verifying&) const { return "verifying"; }
    std::string_view operator()(const phase::Waiting&) const { return "waiting"; }
    std::string_view operator()(const phase::Installing&) const { return "installing"; }
    std::string_view operator()(const phase::Done&) const { return "done"; }
    std::string_view operator()(const phase::Handoff&) const { return "handoff"; }
    std::string_view operator()(const phase::Failed&) const { return "failed"; }
  };
  return std::visit(Names{}, phase);
}

bool is_final(const Phase& phase) {
  // Unlike the names, this list is not checked by the compiler: a new final phase has to be added
  // by hand.
  return std::holds_alternative<phase::Done>(phase) || std::holds_alternative<phase::Handoff>(phase) ||
         std::holds_alternative<phase::Failed>(phase);
}

nlohmann::ordered_json to_json(std::string_view id, const Phase& phase) {
  nlohmann::ordered_json json;
  json["id"] = id;
  json["phase"] = name(phase);
  if (const auto* downloading = std::get_if<phase::Downloading>(&phase)) {
    json["received"] = downloading->received;
    // An unknown size is written as null, not left out: 512 bytes received gives "received": 512,
    // "total": null. Both arms are wrapped because a number and nullptr share no common type.
    json["total"] = downloading->total ? nlohmann::ordered_json(*downloading->total) : nlohmann::ordered_json(nullptr);
  } else if (const auto* waiting = std::get_if<phase::Waiting>(&phase)) {
    json["message"] = waiting->message;
  } else if (const auto* handoff = std::get_if<phase::Handoff>(&phase)) {
    json["message"] = handoff->message;
  } else if (const auto* failed = std::get_if<phase::Failed>(&phase)) {
    json["message"] = failed->message;
  } else if (const auto* done = std::get_if<phase::Done>(&phase)) {
    json["version"] = done->version;
  }
  return json;
}

std::optional<Dirs> Dirs::default_for_user() {
  const auto home = util::home_dir();
  if (!home) return std::nullopt;
  return for_home(*home);
}

// Only builds paths. Staging may vanish when the caches are emptied, while backups and recovery
// notes sit together in the support folder, outside them.
Dirs Dirs::for_home(const std::filesystem::path& home) {
  const auto support = home / "Library/Application Support/co.larchmere.loam";
  return Dirs{
      .staging = home / "Library/Caches/co.larchmere.loam/staging",
      .backups = support / "Backups",
      .recovery = support / "Recovery",
  };
}

}  // namespace loam_core::update
