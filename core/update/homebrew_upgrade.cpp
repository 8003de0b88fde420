#include "core/update/run.hpp"
#include "core/update/scripts.hpp"
#include "core/util/paths.hpp"
#include "core/util/process.hpp"
#include "core/util/text.hpp"
#include "core/util/tools.hpp"

namespace loam_core::update {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHomebrewPath = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

// The first Homebrew program that is a regular file: Apple silicon's place, then Intel's.
std::optional<std::string> brew_program() {
  for (const auto place : {util::tool::brew_arm, util::tool::brew_intel}) {
    std::error_code ec;
    if (fs::is_regular_file(util::tool_path(place), ec)) return std::string(place);
  }
  return std::nullopt;
}

}  // namespace

std::string askpass_script(bool manual) {
  if (!manual) return "#!/bin/sh\nexit 1\n";
  return "#!/bin/sh\n"
         "# Homebrew calls this when a cask needs administrator rights.\n" +
         util::tool_path(util::tool::osascript) +
         " -e 'display dialog \"Homebrew needs your password to finish updating apps.\" with title \"Loam\""
         " default answer \"\" with hidden answer buttons {\"Cancel\", \"OK\"} default button \"OK\"'"
         " -e 'text returned of result'\n";
}

std::optional<std::string> homebrew_error(std::string_view err) {
  constexpr std::string_view marker = "Error:";
  while (!err.empty()) {
    const auto end = err.find('\n');
    std::string_view line = err.substr(0, end);
    err.remove_prefix(end == std::string_view::npos ? err.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with(marker)) continue;
    while (line.starts_with(marker)) line.remove_prefix(marker.size());
    return std::string(util::trim(line));
  }
  return std::nullopt;
}

bool is_cask_argument(std::string_view token) { return !token.starts_with('-'); }

void upgrade_casks(const fs::path& staging, const std::vector<Job>& jobs, bool manual, const Progress& progress) {
  if (jobs.empty()) return;
  const auto program = brew_program();
  if (!program) {
    for (const auto& job : jobs) progress(job.id, phase::Failed{"Homebrew isn't installed"});
    return;
  }
  for (const auto& job : jobs) progress(job.id, phase::Installing{});

  std::vector<std::string> args = {"upgrade", "--cask"};
  for (const auto& job : jobs) args.push_back(std::get<check::install::Homebrew>(job.install).cask);

  // Homebrew asks sudo for a password through this script: a dialog when the user started the
  // run, a refusal in automatic runs.
  const fs::path askpass = staging / "askpass.sh";
  (void)write_script(askpass, askpass_script(manual));
  (void)macos::run(std::string(util::tool::chmod), {"700", util::display(askpass)});

  util::ProcessOptions options;
  options.env = {{"PATH", std::string(kHomebrewPath)},
                 {"SUDO_ASKPASS", askpass.string()},
                 {"HOMEBREW_NO_ENV_HINTS", "1"},
                 {"HOMEBREW_NO_AUTO_UPDATE", "1"},
                 {"HOMEBREW_NO_COLOR", "1"}};
  // A cask's scripts may leave programs running; they must not hold the installer's lock.
  options.outlives_work = true;
  // Homebrew's exit status says little; its first "Error:" line and the versions afterwards tell.
  const auto ran = util::run_process(*program, args, options);
  const std::optional<std::string> message = ran ? homebrew_error(util::utf8_lossy(ran->err)) : ran.error();

  for (const auto& job : jobs) {
    Phase outcome = verify_installed(job);
    if (std::holds_alternative<phase::Done>(outcome)) progress(job.id, std::move(outcome));
    else progress(job.id, phase::Failed{message ? *message : "Homebrew doesn't have " + job.version + " yet"});
  }
}

}  // namespace loam_core::update
