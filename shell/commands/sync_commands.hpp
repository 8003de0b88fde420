#pragma once
// The bodies of the commands that run on the main thread, one at a time: short copies under
// locks, one settings write, one history read or one run of /usr/bin/open.
#include <optional>
#include <string>

#include "core/settings.hpp"
#include "core/util/result.hpp"
#include "shell/commands/answer.hpp"
#include "shell/desktop/desktop.hpp"
#include "shell/inner.hpp"

namespace loam_lib::commands {

// {"reports","lastCheck","checking","updating"}, the reports ordered by lower-cased name.
Answer snapshot(const Inner& inner);
Answer app_version();
Answer host_arch();
// The record as read, normalised, written and stored, then the Dock presence and the holds
// follow it. Given the settings the page changed (`seen`), only what differs between them and
// `settings` is changed, over the settings stored at that moment. A failed write keeps them all
// the same (change_settings) and answers what every page was told.
loam_core::Result<Settings> set_settings(Desktop& desktop, Inner& inner, Settings settings,
                                         const std::optional<Settings>& seen = std::nullopt);
// The history, trimmed and newest first; empty without a support folder.
Answer list_history(const Inner& inner);
Answer reveal_backups(const Inner& inner);
Answer open_url(const std::string& url);
// Only absolute paths are opened or revealed.
Answer open_app(const std::string& path);
Answer reveal_app(const std::string& path);
// Hides the popover, brings the main window forward and, given a view, asks it to show it.
Answer show_main(Desktop& desktop, const std::optional<std::string>& view);
Answer self_update_status(const Inner& inner);

}  // namespace loam_lib::commands
