#pragma once
// Loam's own updates: asking for a newer release and publishing the answer, and installing it
// by staging the release and handing the bundle swap to a script that runs once Loam has quit.
//
//   if (auto installed = install_self(inner); installed) desktop.exit(0);
//   else show(installed.error());
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/app.hpp"
#include "core/selfupdate.hpp"
#include "core/update/updater.hpp"
#include "core/util/result.hpp"
#include "shell/desktop/desktop.hpp"
#include "shell/inner.hpp"

namespace loam_lib {

// Asks the release feed, with a fetcher of its own, whether a newer Loam exists; stores the
// answer (none clears it) and sends "loam://self-update" with it. When the feed cannot be read
// nothing is stored or sent and its error text is answered.
loam_core::Result<void> check_self(Desktop& desktop, Inner& inner);

// What installing Loam's own release runs on; tests replace the parts that would touch the
// running program.
struct SelfInstallSteps {
  // The bundle Loam runs from, or none.
  std::function<std::optional<std::filesystem::path>()> own_bundle;
  // Downloads, verifies and stages the release; the new bundle's path.
  std::function<loam_core::Result<std::filesystem::path>(
      const loam_core::update::Updater& updater, const loam_core::app::InstalledApp& running,
      const loam_core::selfupdate::SelfUpdate& status)>
      prepare;
  // Starts the script that swaps the bundles once this process has ended.
  std::function<loam_core::Result<void>(const std::filesystem::path& fresh, const std::filesystem::path& running)>
      hand_over;

  static SelfInstallSteps real();
};

// Installs the stored release, refusing while updates run, without a release that can be
// verified and downloaded, outside a replaceable bundle and without a home folder. Holds the
// `updating` flag from its first test on; on success it stays set, because the caller must now
// end the process with code 0.
loam_core::Result<void> install_self(Inner& inner, const SelfInstallSteps& steps = SelfInstallSteps::real());

// The body of the command check_self_update: checks, then answers the stored status as JSON
// text ("null" when none), or the check's error text.
loam_core::Result<std::string> check_self_update_body(Desktop& desktop, Inner& inner);

// The body of the command install_self_update: installs, asks the desktop to exit with code 0
// and answers "null"; or the refusal's text.
loam_core::Result<std::string> install_self_update_body(Desktop& desktop, Inner& inner,
                                                        const SelfInstallSteps& steps = SelfInstallSteps::real());

}  // namespace loam_lib
