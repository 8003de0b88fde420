// The bundle's Info.plist, entitlements, disk-image layout and icon files, read back as a Mac would.
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

const std::string dir = LOAM_PACKAGING_DIR;

// A file that cannot be opened gives an empty string, not an error. The callers notice it through
// a null plist, a failed decode or a size check.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

using PlistPtr = std::unique_ptr<void, void (*)(plist_t)>;

// The root stays null when the bytes do not parse, so callers test get() before using it. The
// pointer owns the whole tree, and nodes taken from it must not outlive it.
PlistPtr read_plist(const std::string& path) {
  const std::string text = read_file(path);
  plist_t root = nullptr;
  plist_from_memory(text.data(), static_cast<uint32_t>(text.size()), &root);
  return {root, plist_free};
}

// An absent key and a value of another type both give "<missing>", which matches no expected
// value. The library hands out its own copy of the string, so it is freed here.
std::string string_of(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (!node || plist_get_node_type(node) != PLIST_STRING) return "<missing>";
  char* value = nullptr;
  plist_get_string_val(node, &value);
  std::string out = value;
  free(value);
  return out;
}

uint64_t integer_of(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  // The largest value stands for a missing or wrongly typed entry, as no expected number comes
  // near it.
  if (!node || plist_get_node_type(node) != PLIST_UINT) return UINT64_MAX;
  uint64_t value = 0;
  plist_get_uint_val(node, &value);
  return value;
}

// The defaults mean that decoding failed: a width of 0 matches no expected size.
struct PngSize {
  uint32_t width = 0, height = 0;
  int colour_type = -1;
};

// Decodes the whole image with libpng, so a damaged file fails here.
PngSize decode_png(const std::string& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return {};
  image.format = PNG_FORMAT_RGBA;
  // RGBA takes four bytes a pixel, so a 32 by 32 image needs 4096 bytes. The first call has read
  // only the header; damaged pixel data shows up in the finishing call.
  std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
  return {image.width, image.height, PNG_COLOR_TYPE_RGBA};
}

// Each char goes through uint8_t first, since a signed char of 0x80 or more would spread its sign
// bit. The bytes 00 00 01 00 give 256 here and 65536 in le32. Callers make sure that four bytes
// are there.
uint32_t be32(const std::string& s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
         (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

uint32_t le32(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) | (uint32_t(uint8_t(s[at + 1])) << 8) |
         (uint32_t(uint8_t(s[at + 2])) << 16) | (uint32_t(uint8_t(s[at + 3])) << 24);
}

TEST(Bundle, InfoPlistNamesLoamAndTheRealMinimumSystem) {
  auto info = read_plist(dir + "/Info.plist");
  ASSERT_NE(info.get(), nullptr);
  ASSERT_EQ(plist_get_node_type(info.get()), PLIST_DICT);
  const std::map<std::string, std::string> expected = {
      {"CFBundleIdentifier", "co.larchmere.loam"},
      {"CFBundleName", "Loam"},
      {"CFBundleExecutable", "loam"},
      {"CFBundlePackageType", "APPL"},
      {"CFBundleShortVersionString", LOAM_PROJECT_VERSION},
      {"CFBundleVersion", LOAM_PROJECT_VERSION},
      {"CFBundleIconFile", "icon.icns"},
      {"LSMinimumSystemVersion", "12.0"},
  };
  for (const auto& [key, value] : expected) EXPECT_EQ(string_of(info.get(), key.c_str()), value) << key;
  // Pins the number itself, so a version bump has to change this line too.
  EXPECT_EQ(std::string(LOAM_PROJECT_VERSION), "0.3.3");
}

TEST(Bundle, EntitlementsHoldOnlyAppleEvents) {
  auto ent = read_plist(dir + "/loam.entitlements");
  ASSERT_NE(ent.get(), nullptr);
  // Exactly one entry is allowed, so adding any other entitlement fails here.
  ASSERT_EQ(plist_dict_get_size(ent.get()), 1u);
  plist_t node = plist_dict_get_item(ent.get(), "com.apple.security.automation.apple-events");
  ASSERT_NE(node, nullptr);
  ASSERT_EQ(plist_get_node_type(node), PLIST_BOOLEAN);
  uint8_t value = 0;
  plist_get_bool_val(node, &value);
  EXPECT_TRUE(value);
}

TEST(Bundle, DiskImageLayout) {
  auto layout = read_plist(dir + "/dmg-layout.plist");
  ASSERT_NE(layout.get(), nullptr);
  // The two X positions lie evenly about the middle of the window: 180 and 480 are both 150 away
  // from 330, half of 660.
  const std::map<std::string, uint64_t> expected = {{"windowWidth", 660}, {"windowHeight", 400},
                                                    {"appX", 180},        {"appY", 170},
                                                    {"applicationsX", 480}, {"applicationsY", 170}};
  for (const auto& [key, value] : expected) EXPECT_EQ(integer_of(layout.get(), key.c_str()), value) << key;
}

TEST(Bundle, PngIconsHaveTheirNamedSizes) {
  const std::map<std::string, uint32_t> sizes = {
      {"32x32.png", 32}, {"128x128.png", 128}, {"128x128@2x.png", 256}};
  for (const auto& [name, size] : sizes) {
    const PngSize png = decode_png(read_file(dir + "/icons/" + name));
    EXPECT_EQ(png.width, size) << name;
    EXPECT_EQ(png.height, size) << name;
  }
}

TEST(Bundle, IcnsEntriesAreWholePngsOfTheirSizes) {
  const std::string icns = read_file(dir + "/icons/icon.icns");
  ASSERT_GE(icns.size(), 8u);
  ASSERT_EQ(icns.substr(0, 4), "icns");
  // Bytes 4 to 7 hold the length of the whole file, header included, so a cut or padded file
  // fails.
  ASSERT_EQ(be32(icns, 4), icns.size());
  const std::map<std::string, uint32_t> pixel_size = {
      {"icp4", 16}, {"icp5", 32}, {"ic11", 32}, {"icp6", 64}, {"ic12", 64}, {"ic07", 128},
      {"ic08", 256}, {"ic13", 256}, {"ic09", 512}, {"ic14", 512}, {"ic10", 1024}};
  std::map<std::string, uint32_t> seen;
  for (size_t at = 8; at < icns.size();) {
    ASSERT_LE(at + 8, icns.size());
    const std::string kind = icns.substr(at, 4);
    const uint32_t length = be32(icns, at + 4);
    // The length counts the entry's own 8-byte header. A smaller value would wrap length - 8
    // below, and zero would keep the loop in place.
    ASSERT_GE(length, 8u);
    ASSERT_LE(at + length, icns.size());
    seen[kind] = decode_png(icns.substr(at + 8, length - 8)).width;
    at += length;
  }
  // Comparing whole maps catches missing and extra kinds as well, and a damaged image shows as
  // width 0.
  EXPECT_EQ(seen, pixel_size);
}

TEST(Bundle, IcoEntriesAreWholePngsOfTheirSizes) {
  const std::string ico = read_file(dir + "/icons/icon.ico");
  ASSERT_GE(ico.size(), 6u);
  const unsigned count = uint8_t(ico[4]) | (uint8_t(ico[5]) << 8);
  ASSERT_EQ(count, 4u);
  std::vector<uint32_t> widths;
  for (unsigned i = 0; i < count; ++i) {
    // The directory starts after 6 bytes and has 16 bytes an entry, so entry 2 begins at 38.
    const size_t entry = 6 + 16 * i;
    const uint32_t length = le32(ico, entry + 8), offset = le32(ico, entry + 12);
    // Widened before adding, so a large offset and length cannot wrap round in 32 bits.
    ASSERT_LE(size_t(offset) + length, ico.size());
    const PngSize png = decode_png(ico.substr(offset, length));
    // One byte cannot hold 256, so that width is stored as 0.
    EXPECT_EQ(uint8_t(ico[entry]), png.width % 256);
    widths.push_back(png.width);
  }
  EXPECT_EQ(widths, (std::vector<uint32_t>{16, 32, 48, 256}));
}

TEST(Bundle, PackagingScriptParses) {
  // With -n bash only checks the syntax and runs nothing. The quotes keep a path with spaces in
  // one piece.
  const std::string command = "bash -n '" + dir + "/package.sh'";
  EXPECT_EQ(std::system(command.c_str()), 0);
}

}  // namespace
