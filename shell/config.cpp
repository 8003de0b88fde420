/*
 * Builds the window specs and the start context from the constants in the header. Each call
 * returns a fresh value, except the list of built-ins, which is created once and shared by
 * reference.
 */
#include "shell/config.hpp"

namespace loam_lib::config {

WindowSpec main_window() {
  return WindowSpec{
      .label = std::string(kMainLabel),
      .page = std::string(kPage),
      .title = std::string(kProductName),
      .size = {1040, 680},
      .min_size = LogicalSize{760, 480},
      .centered = true,
      .title_bar = TitleBarStyle::overlay,
      .hidden_title = true,
      .window_buttons = LogicalPosition{18, 14},
      .theme = Theme::dark,
      .background = Rgba{0x14, 0x14, 0x16, 255},
  };
}

// Starts invisible, so it has to be shown explicitly after it is created.
WindowSpec popover_window() {
  return WindowSpec{
      .label = std::string(kPopoverLabel),
      .page = std::string(kPage),
      .title = std::string(kProductName),
      .size = {380, 480},
      .resizable = false,
      .decorations = false,
      .transparent = true,
      .shadow = true,
      .always_on_top = true,
      .visible = false,
  };
}

const std::vector<std::string>& allowed_builtins() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<std::string> commands{
      "event:listen",        "event:unlisten",
      "event:emit",          "event:emit_to",
      "resources:close",     "window:start_dragging",
      "window:internal_toggle_maximize",
  };
  return commands;
}

AppContext app_context() {
  // Only the main window is listed here, so the popover has to be created separately.
  AppContext context{
      .product_name = std::string(kProductName),
      .version = std::string(kVersion),
      .identifier = std::string(kIdentifier),
      .windows = {main_window()},
      .csp = std::string(kCsp),
      .ipc_origin = std::string(kIpcOrigin),
      .transparent_windows = true,
  };
  // Each label gets its own copy of the same list.
  for (const auto& label : {kMainLabel, kPopoverLabel}) {
    context.allowed_builtins.emplace_back(std::string(label), allowed_builtins());
  }
  return context;
}

}  // namespace loam_lib::config
