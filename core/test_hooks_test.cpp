// A test build takes tool paths, the servers' CA and host addresses from the environment; any
// other build leaves the tool table and the fetcher's configuration as they are.
#include "core/test_hooks.hpp"

#include <gtest/gtest.h>

#include "core/testing/scoped_env.hpp"
#include "core/util/tools.hpp"

namespace loam_core::test_hooks {
namespace {

TEST(TestHooks, TakenOnlyByTestBuilds) {
  testing::ScopedEnv tools("LOAM_TEST_TOOLS", "/usr/bin/sw_vers=/opt/fake/sw_vers\nmalformed\n");
  testing::ScopedEnv ca("LOAM_TEST_CA_FILE", "/opt/fake/ca.pem");
  testing::ScopedEnv hosts("LOAM_TEST_CONNECT_TO", "api.github.com:443:127.0.0.1:4443\n");
  apply_tool_overrides();
  fetch::AgentConfig config;
  apply(config);
  const std::string sw_vers = util::tool_path(util::tool::sw_vers);
  util::clear_tool_overrides();

  if (enabled()) {
    EXPECT_EQ(sw_vers, "/opt/fake/sw_vers");
    EXPECT_EQ(config.ca_bundle, "/opt/fake/ca.pem");
    EXPECT_EQ(config.connect_to, std::vector<std::string>{"api.github.com:443:127.0.0.1:4443"});
  } else {
    EXPECT_EQ(sw_vers, util::tool::sw_vers);
    EXPECT_TRUE(config.ca_bundle.empty());
    EXPECT_TRUE(config.connect_to.empty());
  }
}

}  // namespace
}  // namespace loam_core::test_hooks
