#pragma once
// What an update run works on: a job per application, the phases it reports, the folders the
// installer owns and the callback through which progress reaches the shell.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/app.hpp"
#include "core/check/report.hpp"
#include "core/sources/finding.hpp"

namespace loam_core::update {

// One application to update. A plain value, never changed once made.
struct Job {
  std::string id;         // the report id; progress is reported under it
  app::InstalledApp app;  // the installed copy as read for the report
  std::string version;    // the offered version
  // The Sparkle edSignature (Base64) of the offered download.
  std::optional<std::string> signature = std::nullopt;
  check::Install install = check::install::None{};
  // The source of the best finding; none for Loam's own update.
  std::optional<sources::Source> source = std::nullopt;

  // A job for a report that offers an update (status updateAvailable with a best finding),
  // whatever its hold, notice or route; otherwise none.
  static std::optional<Job> from_report(const check::Report& report);

  bool operator==(const Job&) const = default;
};

// The progress of one job as the user sees it. Done, Handoff and Failed are final.
namespace phase {
struct Queued {  // the run has accepted the job
  bool operator==(const Queued&) const = default;
};
struct Downloading {
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total = std::nullopt;  // none while the size is unknown
  bool operator==(const Downloading&) const = default;
};
struct Verifying {
  bool operator==(const Verifying&) const = default;
};
struct Waiting {  // "Asking {name} to quit…"
  std::string message;
  bool operator==(const Waiting&) const = default;
};
struct Installing {
  bool operator==(const Installing&) const = default;
};
struct Done {  // the version the application now reports
  std::string version;
  bool operator==(const Done&) const = default;
};
struct Handoff {  // where the user finishes the update
  std::string message;
  bool operator==(const Handoff&) const = default;
};
struct Failed {  // shown to the user unchanged
  std::string message;
  bool operator==(const Failed&) const = default;
};
}  // namespace phase

using Phase = std::variant<phase::Queued, phase::Downloading, phase::Verifying, phase::Waiting,
                           phase::Installing, phase::Done, phase::Handoff, phase::Failed>;

// "queued", "downloading", "verifying", "waiting", "installing", "done", "handoff", "failed".
std::string_view name(const Phase& phase);

// Done, Handoff or Failed.
bool is_final(const Phase& phase);

// The payload of the "loam://update" event: "id", "phase", then the phase's own fields
// ("received" and "total" (null when unknown); "message"; "version").
nlohmann::ordered_json to_json(std::string_view id, const Phase& phase);

// Receives (job id, phase) for every step of a run. Shared by reference and called from
// several threads at once, so it must be thread-safe; each thread calls it in the order its
// work happens. Every job of a run that is not a repeated id gets exactly one final phase,
// and nothing after it.
using Progress = std::function<void(std::string id, Phase phase)>;

// The folders the installer owns under the user's home folder. Nothing is created here.
struct Dirs {
  std::filesystem::path staging;  // ~/Library/Caches/co.larchmere.loam/staging
  std::filesystem::path backups;  // ~/Library/Application Support/co.larchmere.loam/Backups
  // ~/Library/Application Support/co.larchmere.loam/Recovery: the notes that recovery reads, where
  // no cleaning of the caches reaches them.
  std::filesystem::path recovery;

  // The folders of the user running the process; none when HOME is unset, empty or relative.
  static std::optional<Dirs> default_for_user();
  // The folders under a home folder.
  static Dirs for_home(const std::filesystem::path& home);

  bool operator==(const Dirs&) const = default;
};

}  // namespace loam_core::update
