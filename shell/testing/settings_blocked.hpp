#pragma once
// Makes every write of settings.json fail, for root as well, while the rest of the support
// folder stays writable: a folder stands where the write's temporary copy goes.
//
//   SettingsBlocked blocked(*inner->support_dir);
//   EXPECT_EQ(change_settings(...).error(), SettingsBlocked::kTold);
//   blocked.lift();  // writes work again
#include <filesystem>
#include <string_view>

namespace loam_lib::testing {

class SettingsBlocked {
 public:
  // What every page is told of a settings write while it is blocked.
  static constexpr std::string_view kTold = "Loam couldn't save settings.json: Is a directory (os error 21)";

  explicit SettingsBlocked(const std::filesystem::path& support) : in_the_way_(support / "settings.json.tmp") {
    std::filesystem::create_directories(in_the_way_ / "in the way");
  }
  ~SettingsBlocked() { lift(); }
  SettingsBlocked(const SettingsBlocked&) = delete;
  SettingsBlocked& operator=(const SettingsBlocked&) = delete;

  void lift() {
    std::error_code ignored;
    std::filesystem::remove_all(in_the_way_, ignored);
  }

 private:
  std::filesystem::path in_the_way_;
};

}  // namespace loam_lib::testing
