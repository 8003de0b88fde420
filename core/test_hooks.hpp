#pragma once
// Test builds only (LOAM_TEST_HOOKS): the program takes its tool paths, the CA of the test
// servers and the addresses of the service hosts from its environment, so end-to-end tests run
// it against loopback servers and stand-in tools. In other builds these functions do nothing.
//
//   LOAM_TEST_TOOLS       lines "MACOS_PATH=PROGRAM": the program started for a macOS path
//   LOAM_TEST_CA_FILE     PEM file the servers' certificates are verified against
//   LOAM_TEST_CONNECT_TO  lines "HOST:PORT:ADDRESS:PORT": where a service host is reached
#include "core/fetch/http_fetch.hpp"

namespace loam_core::test_hooks {

// True in a build made with LOAM_TEST_HOOKS.
bool enabled();

// Points the tool table at the programs named by LOAM_TEST_TOOLS.
void apply_tool_overrides();

// Adds the CA file and the host addresses of the environment to an agent's configuration.
void apply(fetch::AgentConfig& config);

}  // namespace loam_core::test_hooks
