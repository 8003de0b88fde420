/*
 * Turns closing a window into hiding it: the handler sets prevent_close for the desktop to read
 * and hides the window itself. Results of desktop calls are dropped, so a failed step does not
 * stop the next.
 */
#include "shell/windows.hpp"

#include "shell/config.hpp"

namespace loam_lib {

void on_window_event(Desktop& desktop, Inner& inner, const std::string& label,
                     WindowEvent& event) {
  using Kind = WindowEvent::Kind;
  if (label == config::kPopoverLabel) {
    if (event.kind == Kind::close_requested) {
      event.prevent_close = true;
      (void)desktop.hide(label);
    } else if (event.kind == Kind::focus_changed && !event.focused) {
      (void)desktop.hide(label);
    }
    return;
  }
  // Reached by each label except the popover's.
  if (event.kind == Kind::close_requested && inner.settings().menu_bar) {
    event.prevent_close = true;
    (void)desktop.hide(label);
  }
}

void on_run_event(Desktop& desktop, RunEvent event) {
  if (event == RunEvent::reopen) show_main_window(desktop);
}

void show_main_window(Desktop& desktop) {
  const std::string label(config::kMainLabel);
  if (!desktop.has_window(label)) return;
  (void)desktop.show(label);
  (void)desktop.unminimize(label);
  (void)desktop.focus(label);
}

}  // namespace loam_lib
