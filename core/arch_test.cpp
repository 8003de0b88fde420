/*
 * Checks the header decoder, the executable reader and the download name rules. The first and last
 * tests are tables of input and expected result, and the middle one builds a small bundle in a
 * temporary folder to go through real files. Several rows sit right at a limit, so a change of one
 * byte or one word rule shows up as a named failure.
 */
#include "core/arch.hpp"

#include <gtest/gtest.h>

#include "core/testing/bundles.hpp"
#include "core/testing/temp_dir.hpp"

namespace loam_core::arch {
namespace {

using testing::kCpuArm64;
using testing::kCpuI386;
using testing::kCpuPowerPc;
using testing::kCpuX86_64;
using testing::macho_fat;
using testing::macho_thin64;

TEST(MachoArchs, Headers) {
  const std::string fat_x86_arm = macho_fat({kCpuX86_64, kCpuArm64});
  // 40 entries claimed, but only the first 16 are looked at: arm64 sits in entry 17.
  std::vector<std::uint32_t> many(16, kCpuI386);
  many.push_back(kCpuArm64);
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<Arch> want;
  };
  // The cuts of fat_x86_arm sit on either side of the second CPU field, which fills bytes 28 to
  // 31: 32 bytes still give both architectures, 31 only the first. The arm64e row overwrites bytes
  // 12 to 15, just after the first CPU type, to show that the subtype is ignored. Expected lists
  // are compared in order, so x86_64 before arm64 matters.
  const Case cases[] = {
      {"thin arm64", macho_thin64(kCpuArm64), {Arch::arm64}},
      {"thin x86_64", macho_thin64(kCpuX86_64), {Arch::x86_64}},
      {"thin other cpu", macho_thin64(kCpuI386), {}},
      {"thin cut before cpu", macho_thin64(kCpuArm64).substr(0, 7), {}},
      {"fat x86_64 then arm64", fat_x86_arm, {Arch::x86_64, Arch::arm64}},
      {"fat arm64 twice", macho_fat({kCpuArm64, kCpuArm64}), {Arch::arm64}},
      {"fat 64-bit entries", macho_fat({kCpuArm64, kCpuX86_64}, true), {Arch::arm64, Arch::x86_64}},
      {"fat with i386 and ppc", macho_fat({kCpuI386, kCpuX86_64, kCpuPowerPc}), {Arch::x86_64}},
      {"fat arm64e subtype", macho_fat({kCpuArm64}).replace(12, 4, std::string("\x80\0\0\x02", 4)), {Arch::arm64}},
      {"fat capped at 16 entries", macho_fat(many, false, 40), {}},
      {"fat entries run past the bytes", fat_x86_arm.substr(0, 8 + 20 + 4), {Arch::x86_64, Arch::arm64}},
      {"fat second cpu field cut", fat_x86_arm.substr(0, 8 + 20 + 3), {Arch::x86_64}},
      {"fat without count", fat_x86_arm.substr(0, 7), {}},
      {"thin 32-bit", std::string("\xCE\xFA\xED\xFE\x07\0\0\0", 8), {}},
      {"big-endian thin", std::string("\xFE\xED\xFA\xCF\x01\0\0\x07", 8), {}},
      {"script", "#!/bin/sh\necho hi\n", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(macho_archs(c.bytes), c.want) << c.what;
}

TEST(AppArchs, ReadsTheMainExecutable) {
  testing::TempDir tmp;
  const auto bundle = tmp / "Foo.app";
  // The padding makes the file longer than the single 4096-byte read, showing that the header
  // alone is enough.
  testing::write_file(bundle / "Contents/MacOS/Foo", macho_fat({kCpuArm64, kCpuX86_64}) + std::string(8000, 'x'));
  testing::write_file(bundle / "Contents/MacOS/Helper", macho_thin64(kCpuX86_64));
  testing::write_file(bundle / "Contents/MacOS/Empty", "");
  // Seen from Contents/MacOS, "../../../Outside" leads to this file and "../Outside" to the next.
  // Both are valid arm64 executables, so an empty result below means the name was refused, not
  // that nothing was there.
  testing::write_file(tmp / "Outside", macho_thin64(kCpuArm64));
  testing::write_file(bundle / "Contents/Outside", macho_thin64(kCpuArm64));

  // Without a name the stem of "Foo.app" is used, so this reads Contents/MacOS/Foo.
  EXPECT_EQ(app_archs(bundle, std::nullopt), (std::vector{Arch::arm64, Arch::x86_64}));
  EXPECT_EQ(app_archs(bundle, "Helper"), std::vector{Arch::x86_64});
  EXPECT_TRUE(app_archs(bundle, "Empty").empty());
  EXPECT_TRUE(app_archs(bundle, "Missing").empty());
  EXPECT_TRUE(app_archs(tmp / "Bar.app", std::nullopt).empty());
  EXPECT_TRUE(app_archs(tmp / "..", std::nullopt).empty());
  // Names that would leave Contents/MacOS read nothing.
  for (const char* name : {"../Outside", "../../../Outside", ".", "..", "/etc/hosts"})
    EXPECT_TRUE(app_archs(bundle, std::string(name)).empty()) << name;
  // The length of 12 keeps the NUL and what follows it. Were the name let through, the C path
  // would end at the NUL and open the real Helper, giving x86_64.
  EXPECT_TRUE(app_archs(bundle, std::string("Helper\0/../x", 12)).empty());
}

TEST(BuildOf, DownloadNames) {
  const auto universal = BuildArch::universal();
  const auto unknown = BuildArch::unknown();
  const auto arm = BuildArch::only(Arch::arm64);
  const auto intel = BuildArch::only(Arch::x86_64);
  // Words must match whole: "universal2" and "app_universal" are other words, while
  // "apple-silicon" splits and leaves "silicon". "x86-64" counts through "x86" alone. The two web
  // addresses show that folder names have no say.
  const std::pair<const char*, BuildArch> cases[] = {
      {"App-1.0-universal.dmg", universal},
      {"App-1.0-univ.zip", universal},
      {"App-fat.dmg", universal},
      {"App-Universal.dmg", universal},
      {"App-universal2.dmg", unknown},
      {"App_universal.dmg", unknown},
      {"App-arm64.dmg", arm},
      {"App-aarch64.zip", arm},
      {"App-M1.dmg", arm},
      {"App-apple-silicon.dmg", arm},
      {"App-AppleSilicon.dmg", arm},
      {"App-x86_64.dmg", intel},
      {"App-x64.zip", intel},
      {"App-Intel.dmg", intel},
      {"App-amd64.tar.gz", intel},
      {"App-x86-64.dmg", intel},
      {"App_x86_64.dmg", unknown},
      {"App-arm64-x64.zip", unknown},
      {"App-arm64-universal.dmg", universal},
      {"App-1.0.dmg", unknown},
      {"https://example.com/arm64/App-1.0.dmg", unknown},
      {"https://example.com/universal/App-x64.dmg", intel},
      {"", unknown},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(build_of(name), want) << name;
}

}  // namespace
}  // namespace loam_core::arch
