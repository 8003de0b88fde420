#pragma once
// How the shell answers window and application events, and bringing the main window forward.
#include <string>

#include "shell/desktop/desktop.hpp"
#include "shell/inner.hpp"

namespace loam_lib {

// The popover hides on a close request and when it loses the focus; the main window hides on
// a close request while the menu-bar icon is on, and closes otherwise.
void on_window_event(Desktop& desktop, Inner& inner, const std::string& label,
                     WindowEvent& event);

// A reopen (Dock click) shows the main window; everything else is left to the desktop.
void on_run_event(Desktop& desktop, RunEvent event);

// Shows, unminimizes and focuses the main window, if it still exists. Never fails.
void show_main_window(Desktop& desktop);

}  // namespace loam_lib
