#pragma once
// An installed application's compact JSON text, written directly: the same bytes as dumping
// to_json(app), without building the document first (a check announces hundreds at a time).
#include "core/app.hpp"
#include "core/util/json_text.hpp"

namespace loam_core::app {

// Whether the application's path and its other copies are UTF-8, as its JSON needs.
bool has_utf8_paths(const InstalledApp& app);

// Writes the application's object as the next value; its paths must be UTF-8.
void write_json(util::JsonText& j, const InstalledApp& app);

}  // namespace loam_core::app
