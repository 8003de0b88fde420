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
#include "shell/finished_updates.hpp"
#include "shell/inner.hpp"

namespace loam_lib {

// The history entry of one outcome of a run; none unless the phase is final. Every entry of a
// run has the same time `at`.
std::optional<loam_core::history::Entry> entry_for(const loam_core::update::Job& job,
                                                   const loam_core::update::Phase& phase, std::uint64_t at,
                                                   bool manual);

// Makes a report that still shows the application as it was before its update show it up to
// date, with the installed version and build; a report that already shows them stays.
void mark_updated(loam_core::check::Report& report, const InstalledNow& now);

// The error an update run started while another runs answers.
inline constexpr const char* kUpdateRunning = "An update is already running";

// The jobs of the reports stored under the ids, in the order of the ids; ids without a report
// or whose report offers no update make none.
std::vector<loam_core::update::Job> jobs_for_ids(const std::vector<std::string>& ids,
                                                 const std::map<std::string, Report>& reports);

// (report id, final phase) in the order the final phases arrived.
using Outcomes = std::vector<std::pair<std::string, loam_core::update::Phase>>;

// Updates the applications of the given report ids; answers the outcomes, or kNoHome or
// "An update is already running". `manual` is false for the scheduler's automatic updates.
loam_core::Result<Outcomes> run_updates(Desktop& desktop, Inner& inner,
                                        std::vector<std::string> ids, bool manual);

}  // namespace loam_lib
