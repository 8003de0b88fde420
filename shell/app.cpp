#include "shell/app.hpp"

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <utility>

#include "core/platform.hpp"
#include "core/scan.hpp"
#include "core/update/recovery.hpp"
#include "core/util/tools.hpp"
#include "shell/commands/dispatcher.hpp"
#include "shell/config.hpp"
#include "shell/glyph.hpp"
#include "shell/menu_actions.hpp"
#include "shell/scheduler.hpp"
#include "shell/tray.hpp"
#include "shell/windows.hpp"

namespace loam_lib {

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;
constexpr int kPingAttempts = 3;
constexpr auto kPingRetry = std::chrono::seconds(60);
constexpr const char* kTrayId = "loam";

// A Fetch owned by the checker that forwards to a fetcher shared with others.
class SharedFetch : public loam_core::fetch::Fetch {
 public:
  explicit SharedFetch(std::shared_ptr<loam_core::fetch::Fetch> target)
      : target_(std::move(target)) {}
  loam_core::Result<std::string> get(const std::string& url) override { return target_->get(url); }
  void close_idle_connections() override { target_->close_idle_connections(); }

 private:
  std::shared_ptr<loam_core::fetch::Fetch> target_;
};

// Builds the application context on a thread with an 8 MiB stack and waits for it.
AppContext context_on_large_stack(const Seams& seams) {
  struct Job {
    AppContext context;
  } job;
  pthread_attr_t attributes;
  pthread_t thread;
  bool started = pthread_attr_init(&attributes) == 0 &&
                 pthread_attr_setstacksize(&attributes, kContextStack) == 0 &&
                 pthread_create(
                     &thread, &attributes,
                     [](void* arg) -> void* {
                       static_cast<Job*>(arg)->context = config::app_context();
                       return nullptr;
                     },
                     &job) == 0;
  pthread_attr_destroy(&attributes);
  if (!started || pthread_join(thread, nullptr) != 0) {
    seams.fatal("unable to create thread with 8MiB stack");
  }
  return std::move(job.context);
}

// The pixels as an icon image, or none when they do not make one.
std::optional<Image> icon_image(Image image) {
  const auto expected = static_cast<std::size_t>(image.width) * image.height * 4;
  if (image.width == 0 || image.height == 0 || image.rgba.size() != expected) return std::nullopt;
  return image;
}

// A start-up thread that cannot start is left out with its message on standard error, and the
// start goes on.
void start_or_tell(const Seams& seams, std::string_view what, std::function<void()> body) {
  if (auto started = seams.start_thread(what, std::move(body)); !started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
  }
}

}  // namespace

InnerRef build_inner(Seams seams) {
  auto dirs = loam_core::update::Dirs::default_for_user();
  auto support = loam_core::settings::support_dir();
  auto web = seams.new_web();
  std::unique_ptr<const loam_core::update::Updater> updater;
  // What a crash left half done is settled before anything scans, prunes or installs. While a
  // script that another Loam left running still holds the installer lock, the start goes on and
  // this settles once it ends; every run, roll-back and pruning waits for the lock anyway, and
  // every run and roll-back settles it first, also when this thread cannot start. Nothing is
  // settled where the lock cannot be held: the next run or roll-back refuses and says why.
  if (dirs && !loam_core::update::recover_if_free(dirs->staging, dirs->backups, loam_core::scan::default_roots())) {
    start_or_tell(seams, "recovery", [staging = dirs->staging, backups = dirs->backups] {
      (void)loam_core::update::recover_when_free(staging, backups, loam_core::scan::default_roots());
    });
  }
  if (dirs) {
    auto macos = loam_core::platform::command_output(
        std::string(loam_core::util::tool::sw_vers), {"-productVersion"});
    updater.reset(new loam_core::update::Updater{
        .staging = dirs->staging, .backups = dirs->backups, .macos = std::move(macos), .fetch = {}});
  }
  auto loaded = support ? loam_core::settings::load_settings_file(*support) : loam_core::settings::LoadedSettings{};
  State state = support ? loam_core::settings::load_state(*support) : State{};
  auto inner = std::make_shared<Inner>(std::move(seams), std::make_unique<SharedFetch>(web.fetch),
                                       std::move(updater), std::move(dirs), std::move(support),
                                       std::move(loaded.settings), std::move(state));
  inner->settings_unread = loaded.unread;
  return inner;
}

loam_core::Result<void> setup(Desktop& desktop, const InnerRef& inner,
                              std::span<const std::uint8_t> glyph) {
  auto image = decode_png(glyph);
  if (!image) return loam_core::fail(image.error());

  TraySpec tray{
      .id = kTrayId,
      .image = icon_image(std::move(*image)),
      .template_image = true,
      .tooltip = std::string(config::kProductName),
      .menu_on_left_click = false,
      .on_menu = [&desktop, inner](const std::string& id) { on_menu(desktop, inner, id); },
      .on_event = [&desktop, inner](const TrayEvent& event) {
        on_tray_icon_event(desktop, *inner, event);
      },
  };
  if (auto created = desktop.create_tray(std::move(tray)); !created) return created;
  if (auto created = desktop.create_window(config::popover_window()); !created) return created;
  {
    std::lock_guard lock(inner->tray_lock);
    inner->tray = kTrayId;
  }
  (void)desktop.set_activation_policy(inner->settings().show_in_dock ? ActivationPolicy::regular
                                                                     : ActivationPolicy::accessory);
  refresh_tray(desktop, *inner);

  std::optional<loam_core::feedback::UsageEvent> launch;
  {
    std::lock_guard lock(inner->state_lock);
    launch = loam_core::feedback::launch_event(inner->state, config::kVersion);
  }
  persist_state(desktop, *inner);

  // Without the scheduler, checks and updates run only when the user asks for them.
  start_or_tell(inner->seams, "scheduler", [&desktop, inner] { scheduler_loop(desktop, inner); });
  if (launch) {
    start_or_tell(inner->seams, "usage ping", [&desktop, inner, event = *launch] {
      usage_ping_thread(desktop, inner, event);
    });
  }
  return {};
}

void usage_ping_thread(Desktop& desktop, const InnerRef& inner, loam_core::feedback::UsageEvent event) {
  auto web = inner->seams.new_web();
  for (int attempt = 1; attempt <= kPingAttempts; ++attempt) {
    if (loam_core::feedback::send_event(*web.post, event, config::kVersion)) {
      {
        std::lock_guard lock(inner->state_lock);
        if (event == loam_core::feedback::UsageEvent::install) inner->state.install_counted = true;
        inner->state.last_version = std::string(config::kVersion);
      }
      persist_state(desktop, *inner);
      return;
    }
    if (attempt < kPingAttempts) inner->seams.sleep(kPingRetry);
  }
}

int run(Desktop& desktop, Seams seams) { return run(desktop, build_inner(std::move(seams))); }

int run(Desktop& desktop, InnerRef inner) {
  // A write to a pipe whose reader has gone fails instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  const Seams& use = inner->seams;

  Handlers handlers{
      .setup =
          [&desktop, inner] {
            if (auto done = setup(desktop, inner); !done) {
              inner->seams.fatal("Failed to setup app: " + done.error());
            }
          },
      .window_event =
          [&desktop, inner](const std::string& label, WindowEvent& event) {
            on_window_event(desktop, *inner, label, event);
          },
      .run_event = [&desktop](RunEvent event) { on_run_event(desktop, event); },
      .command =
          [&desktop, inner](Invocation invocation) {
            return invoke_handler(desktop, inner, std::move(invocation));
          },
  };
  if (auto started = desktop.start(context_on_large_stack(use), std::move(handlers)); !started) {
    use.fatal("failed to start the application: " + started.error());
  }
  const int code = desktop.run();
  use.end(*inner, code);
  return code;
}

}  // namespace loam_lib
