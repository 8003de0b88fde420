#include "core/platform.hpp"

#include <gtest/gtest.h>

#include "core/sources/homebrew.hpp"
#include "core/testing/fake_tools.hpp"
#include "core/util/tools.hpp"

namespace loam_core::platform {
namespace {

using testing::FakeTools;
namespace tool = util::tool;

TEST(Platform, StorefrontsFollowTheLocaleRegion) {
  struct Case {
    std::optional<std::string> locale;
    std::vector<std::string> storefronts;
  };
  // The region is what lies between the first "_" or "-" and the next one, once everything from
  // "@" on is cut. So "_FR" works without a language, "de_DE@rg=frzzzz" keeps "de", and a US
  // region yields one entry instead of "us" twice.
  const Case cases[] = {
      {std::nullopt, {"us"}},
      {"en_US", {"us"}},
      {"de_DE", {"de", "us"}},
      {"en_GB@currency=EUR", {"gb", "us"}},
      {"pt-BR", {"br", "us"}},
      {"en_us", {"us"}},
      {"zh-Hans_CN", {"us"}},
      {"fr", {"us"}},
      {"_FR", {"fr", "us"}},
      {"en__FR", {"us"}},
      {"en_U1", {"us"}},
      {"de_DE@rg=frzzzz", {"de", "us"}},
      {"en_GBR", {"us"}},
      {"", {"us"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(storefronts_for(c.locale), c.storefronts) << c.locale.value_or("(none)");
  }
}

TEST(Platform, CommandOutputIsTrimmedStdoutOfASuccessfulRun) {
  FakeTools tools;
  struct Case {
    const char* body;
    std::optional<std::string> answer;
  };
  // The two failing scripts print a usable "14.2" first, which shows that the exit status
  // outweighs the output. The first script writes to standard error too, and that text must not
  // reach the answer.
  const Case cases[] = {
      {"printf '  14.2.1 \\n'; echo noise >&2\n", "14.2.1"},
      {"printf 'a\\377b\\n'\n", "a\xEF\xBF\xBD" "b"},  // bad UTF-8 becomes U+FFFD
      {"printf '\\n \\t\\n'\n", std::nullopt},            // only white space
      {"echo 14.2; exit 1\n", std::nullopt},              // failed run
      {"echo 14.2; kill -9 $$\n", std::nullopt},          // ended by a signal
  };
  for (const auto& c : cases) {
    tools.add_script(tool::sw_vers, c.body);
    EXPECT_EQ(command_output(std::string(tool::sw_vers), {"-productVersion"}), c.answer) << c.body;
  }
  // A program that cannot start gives no answer either.
  tools.link(tool::sw_vers, tools.dir() / "missing");
  EXPECT_EQ(command_output(std::string(tool::sw_vers), {}), std::nullopt);
}

TEST(Platform, CommandOutputPassesArgumentsWithInputClosed) {
  FakeTools tools;
  // With input closed, cat ends at once and adds nothing before the brackets. printf repeats its
  // format for each argument, so the brackets show where one argument ends and the next begins.
  tools.add_script(tool::defaults, "cat; printf '[%s]' \"$@\"\n");
  EXPECT_EQ(command_output(std::string(tool::defaults), {"read", "-g", "AppleLocale"}),
            "[read][-g][AppleLocale]");
}

TEST(Platform, LocalHourReadsDateOutput) {
  FakeTools tools;
  struct Case {
    const char* out;
    std::optional<std::uint8_t> hour;
  };
  // Hours above 23 pass, because the limit is that of eight bits: 255 is accepted and 256 is not.
  // One "+" is allowed, and the last row is a digit outside ASCII, which is refused.
  const Case cases[] = {
      {"00\n", 0}, {"23\n", 23}, {"07", 7}, {"+5", 5}, {"255", 255}, {"0000000042", 42},
      {"-5", std::nullopt}, {"", std::nullopt}, {"256", std::nullopt}, {"1 2", std::nullopt},
      {"+", std::nullopt}, {"++5", std::nullopt}, {"1a", std::nullopt}, {"\xD9\xA3", std::nullopt},
  };
  for (const auto& c : cases) {
    tools.add(tool::date, c.out);
    EXPECT_EQ(local_hour(), c.hour) << c.out;
  }
  EXPECT_EQ(tools.calls(tool::date).front(), std::vector<std::string>{"+%H"});

  // The output would parse as 12, so the empty answer can come just from the exit status of 1.
  tools.add(tool::date, "12", "", 1);
  EXPECT_EQ(local_hour(), std::nullopt);
}

TEST(Platform, EnvironmentFromTheSystemTools) {
  FakeTools tools;
  tools.add(tool::sw_vers, "14.2.1\n");
  tools.add(tool::defaults, "de_DE@rg=chzzzz\n");
  auto env = environment();
  EXPECT_EQ(env.macos, "14.2.1");
  EXPECT_EQ(env.storefronts, (std::vector<std::string>{"de", "us"}));
  EXPECT_EQ(env.arch, arch::Arch::x86_64);
  // Compared with a direct call, so the test fixes no list of casks and checks that environment
  // passes on what that function finds.
  EXPECT_EQ(env.casks, sources::homebrew::installed_casks());
  // Stands before the second environment call, since the whole call list is compared and must hold
  // a single run.
  EXPECT_EQ(tools.calls(tool::sw_vers), (std::vector<std::vector<std::string>>{{"-productVersion"}}));
  EXPECT_EQ(tools.calls(tool::defaults), (std::vector<std::vector<std::string>>{{"read", "-g", "AppleLocale"}}));

  // Tools that fail leave the macOS version unknown and the store at "us".
  tools.add(tool::sw_vers, "14.2.1\n", "", 1);
  tools.add(tool::defaults, "", "The domain/default pair of (kCFPreferencesAnyApplication, AppleLocale) does not exist", 1);
  env = environment();
  EXPECT_EQ(env.macos, std::nullopt);
  EXPECT_EQ(env.storefronts, std::vector<std::string>{"us"});
}

}  // namespace
}  // namespace loam_core::platform
