#include "core/icon.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "core/testing/fake_tools.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/util/tools.hpp"

namespace loam_core::icon {
namespace {

using testing::FakeTools;
using testing::TempDir;
namespace fs = std::filesystem;
constexpr auto kSips = util::tool::sips;

TEST(Icon, Base64) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xFF\xFE\x00", 3), "//4A"}, {"\xFB\xFF", "+/8="},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base64(in), out) << in;
}

TEST(Icon, CacheKeyIsSipHash13OfPathAndTime) {
  const std::pair<std::string, std::uint64_t> vectors[] = {
      {"a", 0x407448d2b89b1813ULL},
      {"abcdefgh", 0x3f7b849c0b8e35eaULL},
      {"abcdefghi", 0xf89b34a3d11eb6e5ULL},
      {std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e", 15), 0xf30eb725bb91c9eaULL},
  };
  for (const auto& [in, hash] : vectors) EXPECT_EQ(siphash13(in), hash) << in;

  EXPECT_EQ(cache_name("/Applications/Foo.app/Contents/Resources/AppIcon.icns", 1700000000, 123456789),
            "b7dba35ec66ed682.png");
  EXPECT_EQ(cache_name("/x", -1, 0), "06dae2d11a730165.png");  // leading zero kept
}

// A home folder, an application with an icon, and a fake sips that writes a small file.
class IconCache : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
    ::setenv("HOME", home_.path().c_str(), 1);
    app_ = apps_ / "Foo.app";
    testing::write_file(icon_path(), "icns bytes");
    use_sips("printf 'PNG:%s' \"$6\" > \"$8\"\n");
  }
  void TearDown() override {
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
    else ::unsetenv("HOME");
  }

  // Installs a sips body; every run first records its arguments, one line each.
  void use_sips(const std::string& body) {
    sips_ = tools_.add_script(kSips, "printf '%s\\n' \"$@\" >> \"$0.args\"\n" + body);
  }
  // Arguments of every sips run so far, eight to a run.
  std::vector<std::string> sips_args() const {
    std::vector<std::string> lines;
    std::istringstream in(testing::read_file(sips_.string() + ".args"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  fs::path icon_path() const { return app_ / "Contents/Resources/AppIcon.icns"; }
  fs::path cache_dir() const { return home_.path() / "Library/Caches/co.larchmere.loam/icons"; }
  fs::path cache_file() const {
    struct stat st {};
    EXPECT_EQ(::stat(icon_path().c_str(), &st), 0);
    return cache_dir() / cache_name(icon_path().native(), st.st_mtim.tv_sec,
                                    static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
  }
  std::vector<std::string> cache_entries() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(cache_dir(), ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string expected_url() const { return "data:image/png;base64," + base64("PNG:" + icon_path().string()); }

  FakeTools tools_;
  TempDir home_;
  TempDir apps_;
  fs::path app_;
  fs::path sips_;
  std::optional<std::string> saved_home_;
};

TEST_F(IconCache, ConvertsOnceAndThenServesTheCacheFile) {
  EXPECT_EQ(data_url(app_, "AppIcon.icns"), expected_url());
  const auto args = sips_args();
  ASSERT_EQ(args.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 7),
            (std::vector<std::string>{"-s", "format", "png", "-Z", "64", icon_path().string(), "--out"}));
  // Written under another name in the cache folder, then moved into place.
  EXPECT_EQ(fs::path(args[7]).parent_path(), cache_dir());
  EXPECT_NE(args[7], cache_file().string());
  EXPECT_EQ(cache_entries(), std::vector<std::string>{cache_file().filename()});

  EXPECT_EQ(data_url(app_, "AppIcon.icns"), expected_url());
  EXPECT_EQ(sips_args().size(), 8u);  // no second conversion

  // A new modification time is a new icon version: a second file, a second conversion.
  fs::last_write_time(icon_path(), fs::last_write_time(icon_path()) + std::chrono::seconds(5));
  EXPECT_EQ(data_url(app_, "AppIcon.icns"), expected_url());
  EXPECT_EQ(sips_args().size(), 16u);
  EXPECT_EQ(cache_entries().size(), 2u);
}

TEST_F(IconCache, FailedConversionLeavesNothingBehind) {
  // Half a file, then a failure: the cache must not serve it later.
  use_sips("printf 'PN' > \"$8\"; exit 1\n");
  EXPECT_EQ(data_url(app_, "AppIcon.icns"), std::nullopt);
  EXPECT_TRUE(cache_entries().empty());

  use_sips("printf 'PNG:%s' \"$6\" > \"$8\"\n");
  EXPECT_EQ(data_url(app_, "AppIcon.icns"), expected_url());

  // sips that claims success without writing anything gives no icon either.
  fs::last_write_time(icon_path(), fs::last_write_time(icon_path()) + std::chrono::seconds(5));
  use_sips("exit 0\n");
  EXPECT_EQ(data_url(app_, "AppIcon.icns"), std::nullopt);
  EXPECT_EQ(cache_entries().size(), 1u);
}

TEST_F(IconCache, ConcurrentRequestsAllGetTheIcon) {
  std::vector<std::optional<std::string>> answers(6);
  std::vector<std::thread> threads;
  for (auto& answer : answers) threads.emplace_back([&] { answer = data_url(app_, "AppIcon.icns"); });
  for (auto& t : threads) t.join();
  for (const auto& answer : answers) EXPECT_EQ(answer, expected_url());
  EXPECT_EQ(cache_entries(), std::vector<std::string>{cache_file().filename()});
}

TEST_F(IconCache, EveryFailureGivesNone) {
  // Names that leave the resources folder are refused before anything is touched.
  for (const char* name : {"../Info.plist", "sub/Icon.icns", "/etc/passwd"}) {
    EXPECT_EQ(data_url(app_, name), std::nullopt) << name;
  }
  EXPECT_EQ(data_url(app_, "Missing.icns"), std::nullopt);
  EXPECT_EQ(data_url("-s/Foo.app", "AppIcon.icns"), std::nullopt);
  EXPECT_TRUE(sips_args().empty());
  EXPECT_FALSE(fs::exists(cache_dir()));

  // A folder where the cache file belongs: the conversion runs, but there is nothing to read.
  fs::create_directories(cache_file());
  EXPECT_EQ(data_url(app_, "AppIcon.icns"), std::nullopt);
  EXPECT_EQ(sips_args().size(), 8u);
  EXPECT_EQ(cache_entries(), std::vector<std::string>{cache_file().filename()});
  fs::remove(cache_file());

  // Without a home folder there is no cache, even when the file is there.
  EXPECT_EQ(data_url(app_, "AppIcon.icns"), expected_url());
  for (const char* home : {"", "relative/home"}) {
    ::setenv("HOME", home, 1);
    EXPECT_EQ(data_url(app_, "AppIcon.icns"), std::nullopt);
  }
  ::unsetenv("HOME");
  EXPECT_EQ(data_url(app_, "AppIcon.icns"), std::nullopt);
}

TEST_F(IconCache, UncreatableCacheFolderGivesNone) {
  testing::write_file(home_.path() / "Library/Caches/co.larchmere.loam", "a file in the way");
  EXPECT_EQ(data_url(app_, "AppIcon.icns"), std::nullopt);
  EXPECT_TRUE(sips_args().empty());
}

}  // namespace
}  // namespace loam_core::icon
