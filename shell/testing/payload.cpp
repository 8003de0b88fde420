/*
 * Parses JSON text for tests; bad text marks the test failed, which then goes on with a default
 * Value.
 */
#include "shell/testing/payload.hpp"

#include <gtest/gtest.h>

namespace loam_lib::testing {

loam_core::settings::json::Value payload(std::string_view json_text) {
  auto value = loam_core::settings::json::parse(json_text);
  EXPECT_TRUE(value) << json_text << ": " << value.error();
  return value ? std::move(*value) : loam_core::settings::json::Value{};
}

}  // namespace loam_lib::testing
