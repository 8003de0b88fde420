#pragma once
// An update run: jobs made from stored reports, the updater's progress sent to the pages, the
// history entries of the outcomes, and the updated reports marked with what is now installed.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/check/report.hpp"
#include "core/history.hpp"
#include "core/update/job.hpp"
#include "core/util/result.hpp"
#include "shell/desktop/desktop.hpp"
#include "shell/inner.hpp"

namespace loam_lib {

// What an update left installed.
struct InstalledNow {
  std::string version;
  std::optional<std::string> build;

  bool operator==(const InstalledNow&) const = default;
};

// The history entry of one outcome of a run; none unless the phase is final. Every entry of a
// run has the same time `at`.
std::optional<loam_core::history::Entry> entry_for(const loam_core::update::Job& job,
                                                   const loam_core::update::Phase& phase, std::uint64_t at,
                                                   bool manual);

// Makes a report that still shows the application as it was before its update show it up to
// date, with the installed version and build; a report that already shows them stays.
void mark_updated(loam_core::check::Report& report, const InstalledNow& now);

// The applications that update runs have installed, numbered in the order they finished, so
// that a check that began before an update finished does not bring back its old offer. Kept
// with the reports, under their lock.
class FinishedUpdates {
 public:
  // The number of the last recorded update; a check takes it before it scans.
  std::uint64_t mark() const { return serial_; }
  void record(std::string id, InstalledNow now);
  // What an update finished after `mark` left installed for the report id; none otherwise.
  const InstalledNow* since(std::string_view id, std::uint64_t mark) const;

 private:
  struct Finished {
    std::uint64_t serial;
    InstalledNow now;
  };
  std::uint64_t serial_ = 0;
  std::map<std::string, Finished, std::less<>> finished_;
};

// (report id, final phase) in the order the final phases arrived.
using Outcomes = std::vector<std::pair<std::string, loam_core::update::Phase>>;

// Updates the applications of the given report ids; answers the outcomes, or kNoHome or
// "An update is already running". `manual` is false for the scheduler's automatic updates.
loam_core::Result<Outcomes> run_updates(Desktop& desktop, Inner& inner,
                                        std::vector<std::string> ids, bool manual);

}  // namespace loam_lib
