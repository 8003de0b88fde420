#pragma once
// Command arguments for tests, written as JSON text.
#include <string_view>

#include "core/settings/json_io.hpp"

namespace loam_lib::testing {

// The parsed argument object; a text that is not JSON fails the test that wrote it.
loam_core::settings::json::Value payload(std::string_view json_text);

}  // namespace loam_lib::testing
