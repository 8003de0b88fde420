#pragma once
// The application's fixed configuration: identity, the two windows, the content security
// policy and the desktop built-ins the pages may call.
#include <string>
#include <string_view>

#include "shell/desktop/desktop.hpp"

namespace loam_lib::config {

inline constexpr std::string_view kProductName = "Loam";
inline constexpr std::string_view kVersion = LOAM_VERSION;  // major.minor.patch, "0.3.3"
inline constexpr std::string_view kIdentifier = "co.larchmere.loam";

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kPopoverLabel = "popover";
inline constexpr std::string_view kPage = "index.html";

// The origin through which the pages reach the shell's commands besides their own.
inline constexpr std::string_view kIpcOrigin = "http://ipc.localhost";
// The policy both windows show the page under.
inline constexpr std::string_view kCsp =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
    "connect-src 'self' ipc: http://ipc.localhost";

// The main window: created shown at start, 1040 x 680, centred, dark, title bar over the page.
WindowSpec main_window();

// The popover: 380 x 480, hidden, frameless, transparent, always on top.
WindowSpec popover_window();

// Desktop built-ins ("module:command") every page may call, from both windows: listening to
// and sending events, closing resources, dragging and zooming the window by its toolbar.
const std::vector<std::string>& allowed_builtins();

// The context the desktop is started with.
AppContext app_context();

}  // namespace loam_lib::config
