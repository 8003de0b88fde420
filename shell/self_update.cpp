/*
 * Runs a self-update in two halves joined by one stored status, `inner.self_update`: a check fills
 * or clears it, and an install later acts on it without asking the feed again. Both sides reach it
 * under `self_update_lock` and work on a copy, so the lock is not held during slow work. The
 * command bodies wrap the two halves and turn their outcome into reply text.
 */
#include "shell/self_update.hpp"

#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/check/report.hpp"
#include "shell/config.hpp"
#include "shell/events.hpp"

namespace loam_lib {

namespace selfupdate = loam_core::selfupdate;
using loam_core::fail;
using loam_core::Result;

loam_core::Result<void> check_self(Desktop& desktop, Inner& inner) {
  const auto own = selfupdate::own_bundle();
  // A fetcher of its own, so every check asks the release feed anew.
  const Web web = inner.seams.new_web();
  auto answer = selfupdate::check(*web.fetch, config::kVersion, own);
  // Returning before the store keeps the earlier answer, so a release already found can still be
  // installed after a failed check.
  if (!answer) return fail(std::move(answer.error()));
  {
    std::lock_guard lock(inner.self_update_lock);
    inner.self_update = *answer;
  }
  (void)emit(desktop, events::self_update(*answer));
  return {};
}

SelfInstallSteps SelfInstallSteps::real() {
  return {
      .own_bundle = [] { return selfupdate::own_bundle(); },
      .prepare =
          [](const loam_core::update::Updater& updater, const loam_core::app::InstalledApp& running,
             const selfupdate::SelfUpdate& status) {
            // `download_url` is read without a test here because install_self refuses a status
            // that has none before it calls this step.
            return updater.prepare(running, *status.download_url, status.version, status.sha256);
          },
      .hand_over = [](const std::filesystem::path& fresh,
                      const std::filesystem::path& running) { return selfupdate::hand_over(fresh, running); },
  };
}

namespace {

// Sets `updating` for a self-install. It is cleared again when the install fails and stays set
// once the hand-over has started, since the process is about to end.
class SelfInstallFlag {
 public:
  // exchange sets the flag and reads its old value in one step, so of two installs starting
  // together just one sees false and holds it. The other leaves the flag alone when it is
  // destroyed.
  explicit SelfInstallFlag(std::atomic<bool>& flag) : flag_(flag), held_(!flag.exchange(true)) {}
  ~SelfInstallFlag() {
    if (held_ && !keep_) flag_ = false;
  }
  SelfInstallFlag(const SelfInstallFlag&) = delete;
  SelfInstallFlag& operator=(const SelfInstallFlag&) = delete;

  bool held() const { return held_; }
  void keep() { keep_ = true; }

 private:
  std::atomic<bool>& flag_;
  bool held_;
  bool keep_ = false;
};

}  // namespace

loam_core::Result<void> install_self(Inner& inner, const SelfInstallSteps& steps) {
  SelfInstallFlag updating(inner.updating);
  if (!updating.held()) return fail("Wait for the current updates to finish");
  std::optional<selfupdate::SelfUpdate> status;
  {
    std::lock_guard lock(inner.self_update_lock);
    status = inner.self_update;
  }
  if (!status) return fail("Loam is up to date");
  // Tested before the link, so a release with neither gets the message that tells the user where
  // to go.
  if (!status->can_install) {
    return fail("Loam can't verify this update itself. Download it from " LOAM_MAKER_HOST ".");
  }
  if (!status->download_url) return fail("the release has no download");
  const auto bundle = steps.own_bundle();
  if (!bundle) return fail("Loam isn't running from an app bundle");
  // Asked before preparing, so nothing is downloaded for a bundle that cannot be replaced.
  if (auto blocker = selfupdate::replace_blocker(*bundle)) return fail(std::move(*blocker));
  if (!inner.updater) return fail(kNoHome);
  const auto running = loam_core::app::InstalledApp::read(*bundle);
  if (!running) return fail("Loam can't read its own bundle");
  auto fresh = steps.prepare(*inner.updater, *running, *status);
  if (!fresh) return fail(std::move(fresh.error()));
  if (auto handed = steps.hand_over(*fresh, *bundle); !handed) return fail(std::move(handed.error()));
  // Every return above lets the destructor clear the flag, so a failed install can be tried again.
  updating.keep();
  return {};
}

loam_core::Result<std::string> check_self_update_body(Desktop& desktop, Inner& inner) {
  if (auto checked = check_self(desktop, inner); !checked) return fail(std::move(checked.error()));
  std::optional<selfupdate::SelfUpdate> status;
  {
    // check_self answers no status of its own, so the stored one is read back.
    std::lock_guard lock(inner.self_update_lock);
    status = inner.self_update;
  }
  return loam_core::check::dump_compact(selfupdate::to_json(status));
}

loam_core::Result<std::string> install_self_update_body(Desktop& desktop, Inner& inner,
                                                        const SelfInstallSteps& steps) {
  if (auto installed = install_self(inner, steps); !installed) return fail(std::move(installed.error()));
  desktop.exit(0);
  return std::string("null");
}

}  // namespace loam_lib
