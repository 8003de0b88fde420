#pragma once
// Start-up: the shared state, the desktop application around it, the setup that runs once the
// event loop has started, and the usage ping after a first install or a new version.
//
//   loam_lib::WebDesktop desktop(...);
//   return loam_lib::run(desktop, loam_lib::Seams::real());  // ends the process itself
//
#include <cstdint>
#include <span>

#include "core/feedback.hpp"
#include "core/util/result.hpp"
#include "shell/desktop/desktop.hpp"
#include "shell/glyph.hpp"
#include "shell/inner.hpp"
#include "shell/seams.hpp"

namespace loam_lib {

// The shared state as start-up makes it: folders from HOME, a checker on its own fetcher, the
// updater when the folders are known, settings and state from the support folder.
InnerRef build_inner(Seams seams);

// Builds Inner, starts the desktop with the configuration and runs its event loop. When the
// loop ends, hands its exit code to `seams.end`, which ends the process; answers the code only
// where `end` returns (tests). A desktop that cannot be started or a failed setup is fatal.
int run(Desktop& desktop, Seams seams);

// The same with the shared state already built.
int run(Desktop& desktop, InnerRef inner);

// What runs once the loop has started: the menu-bar icon, the hidden popover, the Dock
// presence, the first refresh, the launch bookkeeping and the background threads.
// `glyph` is the PNG of the icon's image.
loam_core::Result<void> setup(Desktop& desktop, const InnerRef& inner,
                              std::span<const std::uint8_t> glyph = menu_bar_glyph());

// Sends the usage ping, up to three attempts 60 s apart; after a success records it in the
// state and saves it.
void usage_ping_thread(Desktop& desktop, const InnerRef& inner, loam_core::feedback::UsageEvent event);

}  // namespace loam_lib
