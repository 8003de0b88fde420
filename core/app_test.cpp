/*
 * Checks InstalledApp::read, to_json and flat_yaml against real files in temporary folders. Most
 * tests write a bundle with the helpers from core/testing, read it back and compare fields, with
 * tables that pair an input with the expected result. Two tests also compare the complete JSON
 * text, which fixes key order and nulls as well as values. The rest cover hostile or odd input:
 * broken lists, oversized files, names leading out of the bundle and paths that are not UTF-8.
 */
#include "core/app.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "core/check/report.hpp"
#include "core/testing/bundles.hpp"
#include "core/testing/bytes_read.hpp"
#include "core/testing/temp_dir.hpp"

namespace loam_core::app {
namespace {

using testing::PlistEntry;
using testing::PlistForm;

// InfoPlistFallbacks runs its table once for each form, so a rule cannot hold for one encoding of
// the list and break in the other.
constexpr PlistForm kForms[] = {PlistForm::xml, PlistForm::binary};

TEST(InstalledAppRead, InfoPlistFallbacks) {
  // The defaults are the result of a plain bundle, so a case names just what differs from it.
  // Designated initializers must follow the member order, which matters when a field is added.
  struct Case {
    const char* what;
    std::vector<PlistEntry> entries;
    bool readable = true;
    std::string version = "1";
    std::optional<std::string> build = std::nullopt;
    // The stem of "Foo.app", expected whenever the list gives neither a display name nor a bundle
    // name.
    std::string name = "Foo";
    std::optional<std::string> icon = std::nullopt;
    std::optional<std::string> feed = std::nullopt;
  };
  const std::string id = "com.example.foo";
  const Case cases[] = {
      {.what = "build only",
       .entries = {{"CFBundleIdentifier", id}, {"CFBundleVersion", "123"}},
       .version = "123",
       .build = "123"},
      {.what = "blank short version falls back to the build",
       .entries = {{"CFBundleIdentifier", id}, {"CFBundleShortVersionString", "   "}, {"CFBundleVersion", "77"}},
       .version = "77",
       .build = "77"},
      {.what = "numeric build is ignored",
       .entries = {{"CFBundleIdentifier", id},
                   {"CFBundleShortVersionString", "1.0"},
                   {"CFBundleVersion", std::int64_t{5}}},
       .version = "1.0"},
      {.what = "numeric build and no short version",
       .entries = {{"CFBundleIdentifier", id}, {"CFBundleVersion", std::int64_t{5}}},
       .readable = false},
      {.what = "no bundle id", .entries = {{"CFBundleShortVersionString", "1.0"}}, .readable = false},
      {.what = "blank bundle id",
       .entries = {{"CFBundleIdentifier", " \t"}, {"CFBundleShortVersionString", "1.0"}},
       .readable = false},
      {.what = "texts trimmed, display name first",
       .entries = {{"CFBundleIdentifier", "  " + id + "\n"},
                   {"CFBundleShortVersionString", " 2.1 "},
                   {"CFBundleDisplayName", " Foo Pro "},
                   {"CFBundleName", "FooName"}},
       .version = "2.1",
       .name = "Foo Pro"},
      {.what = "bundle name",
       .entries = {{"CFBundleIdentifier", id}, {"CFBundleShortVersionString", "1"}, {"CFBundleName", "FooName"}},
       .name = "FooName"},
      {.what = "bare icon name gets .icns",
       .entries = {{"CFBundleIdentifier", id}, {"CFBundleShortVersionString", "1"}, {"CFBundleIconFile", "AppIcon"}},
       .icon = "AppIcon.icns"},
      {.what = "icon with extension stays",
       .entries = {{"CFBundleIdentifier", id}, {"CFBundleShortVersionString", "1"}, {"CFBundleIconFile", "Icon.png"}},
       .icon = "Icon.png"},
      {.what = "hidden icon name has no extension",
       .entries = {{"CFBundleIdentifier", id}, {"CFBundleShortVersionString", "1"}, {"CFBundleIconFile", ".icns"}},
       .icon = ".icns.icns"},
      {.what = "feed without scheme",
       .entries = {{"CFBundleIdentifier", id},
                   {"CFBundleShortVersionString", "1"},
                   {"SUFeedURL", "example.com/appcast.xml"}}},
      {.what = "feed with leading space",
       .entries = {{"CFBundleIdentifier", id},
                   {"CFBundleShortVersionString", "1"},
                   {"SUFeedURL", " https://example.com/a.xml"}},
       .feed = "https://example.com/a.xml"},
      {.what = "plain http feed",
       .entries = {{"CFBundleIdentifier", id},
                   {"CFBundleShortVersionString", "1"},
                   {"SUFeedURL", "http://example.com/a.xml"}},
       .feed = "http://example.com/a.xml"},
      {.what = "feed scheme is case-sensitive",
       .entries = {{"CFBundleIdentifier", id},
                   {"CFBundleShortVersionString", "1"},
                   {"SUFeedURL", "HTTPS://example.com/a.xml"}}},
  };
  for (const auto form : kForms) {
    for (const auto& c : cases) {
      // A fresh folder for each case keeps files of an earlier bundle from affecting the next one.
      testing::TempDir tmp;
      const auto bundle = testing::make_bundle(tmp / "Foo.app", c.entries, form);
      const auto app = InstalledApp::read(bundle);
      const auto what = std::string(c.what) + (form == PlistForm::xml ? " (xml)" : " (binary)");
      ASSERT_EQ(app.has_value(), c.readable) << what;
      // The assertion above has already matched this with c.readable, so an unreadable case ends
      // here and has no fields to compare.
      if (!app) continue;
      EXPECT_EQ(app->bundle_id, id) << what;
      EXPECT_EQ(app->version, c.version) << what;
      EXPECT_EQ(app->build, c.build) << what;
      EXPECT_EQ(app->name, c.name) << what;
      // The file name comes from the folder, so it stays "Foo" even where the display name makes
      // the name "Foo Pro".
      EXPECT_EQ(app->file_name, "Foo") << what;
      EXPECT_EQ(app->icon_file, c.icon) << what;
      EXPECT_EQ(app->sparkle_feed, c.feed) << what;
      EXPECT_EQ(app->path, bundle) << what;
      EXPECT_TRUE(app->other_copies.empty()) << what;
    }
  }
}

// Fills nearly every source that read looks at, so that one bundle shows the fields landing in the
// right places together. Display name, bundle name and icon are left out on purpose of the
// expected fallbacks: the name becomes "Foo Bar" and iconFile is null.
TEST(InstalledAppRead, FullBundle) {
  testing::TempDir tmp;
  const auto bundle = testing::make_bundle(tmp / "Foo Bar.app",
                                           {{"CFBundleIdentifier", "com.example.foo"},
                                            {"CFBundleShortVersionString", "3.2.1"},
                                            {"CFBundleVersion", "321"},
                                            {"CFBundleExecutable", "FooBin"},
                                            {"LSMinimumSystemVersion", "12.0"},
                                            {"SUPublicEDKey", "a2V5"},
                                            {"SUFeedURL", "https://example.com/appcast.xml"}},
                                           PlistForm::binary);
  // The fat header lists x86_64 before arm64, and the expected vector below has the same order, so
  // sorting the architectures would fail the test.
  testing::write_file(bundle / "Contents/MacOS/FooBin", testing::macho_fat({testing::kCpuX86_64, testing::kCpuArm64}));
  testing::write_file(bundle / "Contents/_MASReceipt/receipt", "r");
  testing::write_file(bundle / "Contents/Resources/app-update.yml", "provider: github\nowner: acme\nrepo: foo\n");
  const auto app = InstalledApp::read(bundle);
  ASSERT_TRUE(app);
  EXPECT_EQ(app->file_name, "Foo Bar");
  EXPECT_EQ(app->name, "Foo Bar");
  EXPECT_EQ(app->executable, "FooBin");
  EXPECT_EQ(app->archs, (std::vector{arch::Arch::x86_64, arch::Arch::arm64}));
  EXPECT_TRUE(app->from_app_store);
  EXPECT_EQ(app->minimum_os, "12.0");
  EXPECT_EQ(app->sparkle_key, "a2V5");
  EXPECT_EQ(app->electron_feed, ElectronFeed(GithubFeed{"acme", "foo"}));
  EXPECT_FALSE(app->setapp);
  // Holds because the temporary path is valid UTF-8; otherwise id() would contain replacement
  // characters and differ from the native bytes.
  EXPECT_EQ(app->id(), bundle.native());

  auto json = to_json(*app);
  ASSERT_TRUE(json);
  // Comparing the whole text catches a moved, renamed or missing key. The path is pasted in
  // unescaped, so the temporary folder's name must not contain characters that JSON escapes, such
  // as a quote or backslash.
  EXPECT_EQ(check::dump_compact(*json),
            R"({"path":")" + bundle.native() +
                R"(","fileName":"Foo Bar","name":"Foo Bar","bundleId":"com.example.foo","version":"3.2.1",)"
                R"("build":"321","sparkleFeed":"https://example.com/appcast.xml",)"
                R"("electronFeed":{"provider":"github","owner":"acme","repo":"foo"},"fromAppStore":true,)"
                R"("minimumOs":"12.0","iconFile":null,"executable":"FooBin","archs":["x86_64","arm64"],)"
                R"("sparkleKey":"a2V5","setapp":false,"otherCopies":[]})");
}

TEST(InstalledAppRead, InfoPlistFormsAMacReads) {
  // Byte-order marks, UTF-16, CRLF and empty elements: every form reads as the plain UTF-8 list.
  testing::TempDir tmp;
  // The first form is compared with a written-out result and the others with the first, so the
  // list must not be empty and its first entry is the reference.
  const auto forms = testing::info_plist_forms();
  std::vector<std::string> read;
  for (std::size_t i = 0; i < forms.size(); ++i) {
    // A numbered parent folder keeps the bundles apart while each is still called "Cafe.app",
    // which gives them the same fileName.
    const auto bundle = tmp / std::to_string(i) / "Cafe.app";
    testing::write_file(bundle / "Contents/Info.plist", forms[i].second);
    auto app = InstalledApp::read(bundle);
    // The real paths differ by the number, so one fixed path is put in after reading to make the
    // texts comparable.
    if (app) app->path = "/Applications/Cafe.app";
    // The placeholder keeps the indices of read and forms aligned, and a form that cannot be read
    // shows up as a text mismatch instead of a dereference of an empty optional.
    read.push_back(app ? check::dump_compact(*to_json(*app)) : "unreadable");
  }
  EXPECT_EQ(read[0],
            R"({"path":"/Applications/Cafe.app","fileName":"Cafe","name":"Café ☕ 😀 & Co","bundleId":"com.example.cafe",)"
            R"("version":"2.4.1","build":"2041","sparkleFeed":"https://example.com/appcast.xml","electronFeed":null,)"
            R"("fromAppStore":false,"minimumOs":"11.0","iconFile":"AppIcon.icns","executable":"Cafe","archs":[],)"
            R"("sparkleKey":"pY4jD6nMyS4cXyUEn3FpyZ5xTKRpqRH0yxs6TEzpa0k=","setapp":false,"otherCopies":[]})");
  for (std::size_t i = 1; i < forms.size(); ++i) EXPECT_EQ(read[i], read[0]) << forms[i].first;
}

// A bad executable name costs the bundle its executable and architectures but does not make it
// unreadable.
TEST(InstalledAppRead, ExecutableNameStaysInsideTheBundle) {
  testing::TempDir tmp;
  // From Foo.app/Contents/MacOS, "../../../Outside" climbs to Contents, Foo.app and then the
  // temporary folder, so it names this file. With a real Mach-O there, following the name would
  // yield an architecture and fail the test.
  testing::write_file(tmp / "Outside", testing::macho_thin64(testing::kCpuArm64));
  for (const char* name : {"../../../Outside", "../Info.plist", ".", "..", "sub/Foo"}) {
    const auto bundle = testing::make_bundle(
        tmp / "Foo.app",
        {{"CFBundleIdentifier", "com.example.foo"}, {"CFBundleShortVersionString", "1"}, {"CFBundleExecutable", name}});
    // The bundle's stem names an executable too: an unsafe name must not fall back to it.
    testing::write_file(bundle / "Contents/MacOS/Foo", testing::macho_thin64(testing::kCpuX86_64));
    // This file exists below Contents/MacOS, so "sub/Foo" is refused for its slash and not because
    // nothing is there.
    testing::write_file(bundle / "Contents/MacOS/sub/Foo", testing::macho_thin64(testing::kCpuX86_64));
    const auto app = InstalledApp::read(bundle);
    ASSERT_TRUE(app) << name;
    EXPECT_EQ(app->executable, std::nullopt) << name;
    EXPECT_TRUE(app->archs.empty()) << name;
  }
}

// Two kinds of input must give none: bad bytes in a regular Info.plist, and paths where no regular
// Info.plist can be read. Good lists are read too, to show that the padding itself is harmless.
TEST(InstalledAppRead, UnreadableBundles) {
  testing::TempDir tmp;
  const auto good = testing::info_plist({{"CFBundleIdentifier", "com.example.foo"}, {"CFBundleShortVersionString", "1"}});
  std::string padded = good;
  // 5 << 20 is 5 MiB of spaces between tags, which XML allows. The case needs util::kMaxPlistBytes
  // to stay below the padded size; raising that bound past it means raising this number.
  padded.insert(padded.find("<dict>"), std::string(5 << 20, ' '));  // valid, but too big
  std::string bad_utf8 = good;
  // 15 is the length of "com.example.foo". The bytes 0xFF and 0xFE cannot occur anywhere in UTF-8.
  bad_utf8.replace(bad_utf8.find("com.example.foo"), 15, "com.\xFF\xFE.foo");
  std::string bad_utf8_elsewhere = good;
  // Replacing zero characters inserts the text before "</dict>". 0xC0 0xAF is an overlong form of
  // "/", which UTF-8 forbids. It sits under a key that read does not ask for, so the case shows
  // that texts are checked across the list and not just where they are used.
  bad_utf8_elsewhere.replace(bad_utf8_elsewhere.find("</dict>"), 0, "<key>Other</key><array><string>\xC0\xAF</string></array>");
  const std::pair<const char*, std::string> cases[] = {
      {"garbage", "not a property list"},
      {"empty", ""},
      {"top-level array", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>x</string></array></plist>"},
      {"truncated binary", testing::info_plist({{"CFBundleIdentifier", "a"}}, PlistForm::binary).substr(0, 20)},
      {"over the size bound", padded},
      {"invalid UTF-8 in the bundle id", bad_utf8},
      {"invalid UTF-8 in a nested text", bad_utf8_elsewhere},
      {"nesting hidden behind a comment", testing::plist_nested_behind_comment(180000)},
      {"binary key holding U+0000", testing::plist_with_nul_key()},
  };
  for (const auto& [what, bytes] : cases) {
    // The same file is overwritten in turn, so the bytes are the sole difference between the
    // cases.
    testing::write_file(tmp / "Foo.app/Contents/Info.plist", bytes);
    EXPECT_FALSE(InstalledApp::read(tmp / "Foo.app")) << what;
  }
  // The padded list itself is fine when small enough.
  std::string small_padding = good;
  small_padding.insert(small_padding.find("<dict>"), std::string(1000, ' '));
  testing::write_file(tmp / "Foo.app/Contents/Info.plist", small_padding);
  EXPECT_TRUE(InstalledApp::read(tmp / "Foo.app"));

  EXPECT_FALSE(InstalledApp::read(tmp / "Missing.app"));
  // Here Info.plist exists but is a folder, so a check for mere existence would not be enough.
  std::filesystem::create_directories(tmp / "Dir.app/Contents/Info.plist");
  EXPECT_FALSE(InstalledApp::read(tmp / "Dir.app"));
  testing::make_bundle(tmp / "x/Foo.app", "com.example.foo", "1");
  EXPECT_FALSE(InstalledApp::read(tmp / "x/Foo.app/.."));
  std::filesystem::create_directories(tmp / "Fifo.app/Contents");
  // An ordinary blocking open of a FIFO for reading waits for a writer, and this test never starts
  // one.
  ASSERT_EQ(::mkfifo((tmp / "Fifo.app/Contents/Info.plist").c_str(), 0600), 0);
  EXPECT_FALSE(InstalledApp::read(tmp / "Fifo.app"));  // and does not hang
}

TEST(InstalledAppRead, NeverReadsPastTheBound) {
  // A sparse 1 GiB Info.plist that opens like a good one is refused without being read.
  testing::TempDir tmp;
  // Without the resizing below this list would be readable: it has an id and a build, which also
  // serves as the version. The size is thus the reason for the refusal.
  const auto plist = testing::write_file(tmp / "Big.app/Contents/Info.plist",
                                         testing::info_plist({{"CFBundleIdentifier", "a"}, {"CFBundleVersion", "1"}}));
  // Growing the file adds zero bytes, which file systems with sparse files keep as a hole, so the
  // test needs hardly any disk space.
  std::filesystem::resize_file(plist, std::uintmax_t{1} << 30);
  // Taken after the file is written, so the difference below covers the call to read and little
  // else.
  const auto before = testing::bytes_read_so_far();
  EXPECT_FALSE(InstalledApp::read(tmp / "Big.app"));
  // 64u << 10 is 65,536 bytes: room for small incidental reads, yet tiny beside 1 GiB.
  EXPECT_LT(testing::bytes_read_so_far() - before, 64u << 10);
}

TEST(InstalledAppRead, ElectronFeed) {
  // The CRLF case has its keys in another order and a second owner, and still gives acme and foo.
  // An indented provider line is skipped as nested, which leaves no provider, and a single 0xFF
  // byte rejects the whole file even though the provider line is fine.
  const std::pair<const char*, std::optional<ElectronFeed>> cases[] = {
      {"provider: github\nowner: acme\nrepo: foo\n", GithubFeed{"acme", "foo"}},
      {"repo: foo\r\nprovider: github\r\nowner: acme\r\nowner: other", GithubFeed{"acme", "foo"}},
      {"provider: github\nrepo: foo\n", std::nullopt},
      {"provider: GitHub\nowner: acme\nrepo: foo\n", std::nullopt},
      {"provider: generic\nurl: 'https://example.com/updates'\n", GenericFeed{"https://example.com/updates"}},
      {"provider: generic\n", std::nullopt},
      {"provider: s3\nurl: https://example.com\n", std::nullopt},
      {"owner: acme\nrepo: foo\n", std::nullopt},
      {"  provider: github\nowner: acme\nrepo: foo\n", std::nullopt},
      {"provider: generic\nurl: https://example.com/\xFF\n", std::nullopt},
  };
  testing::TempDir tmp;
  const auto bundle = testing::make_bundle(tmp / "Foo.app", "com.example.foo", "1");
  for (const auto& [yml, want] : cases) {
    testing::write_file(bundle / "Contents/Resources/app-update.yml", yml);
    const auto app = InstalledApp::read(bundle);
    // A feed file that cannot be used leaves electron_feed empty; the app itself must still be
    // read.
    ASSERT_TRUE(app);
    EXPECT_EQ(app->electron_feed, want) << yml;
  }
}

TEST(InstalledAppRead, SetappAndReceipt) {
  testing::TempDir tmp;
  // The two signs are tested apart: a folder called exactly "Setapp", or an id ending in
  // "-setapp". Both are case-sensitive. The false cases also need a temporary folder whose own
  // path has no "Setapp" component.
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"Setapp/Foo.app", "com.example.foo", true},
      {"setapp/Foo.app", "com.example.foo", false},
      {"Apps/Foo.app", "com.example.foo-setapp", true},
      {"Apps/Foo.app", "com.example.foo-Setapp", false},
      {"Setapp.app", "com.example.foo", false},
  };
  for (const auto& [where, id, setapp] : cases) {
    const auto bundle = testing::make_bundle(tmp / where, id, "1");
    const auto app = InstalledApp::read(bundle);
    ASSERT_TRUE(app) << where;
    EXPECT_EQ(app->setapp, setapp) << where << " " << id;
    // Two cases share Apps/Foo.app, so the bundle is removed before the next one is made.
    std::filesystem::remove_all(bundle);
  }
  const auto bundle = testing::make_bundle(tmp / "Store.app", "com.example.store", "1");
  // A folder named receipt exists but is not a regular file, so it must not count as a receipt.
  std::filesystem::create_directories(bundle / "Contents/_MASReceipt/receipt");
  EXPECT_FALSE(InstalledApp::read(bundle)->from_app_store);
}

TEST(InstalledAppRead, PathThatIsNotUtf8) {
  testing::TempDir tmp;
  // 0xE9 starts a three-byte sequence in UTF-8, but a dot follows, so the name is invalid. The
  // file system must accept such names for this test to run.
  const auto bundle = testing::make_bundle(tmp / "Caf\xE9.app", "com.example.cafe", "1");
  const auto app = InstalledApp::read(bundle);
  ASSERT_TRUE(app);
  // 0xEF 0xBF 0xBD is U+FFFD in UTF-8, standing in for the one bad byte.
  EXPECT_EQ(app->file_name, "Caf\xEF\xBF\xBD");
  EXPECT_EQ(app->name, "Caf\xEF\xBF\xBD");
  EXPECT_TRUE(app->id().ends_with("/Caf\xEF\xBF\xBD.app"));
  EXPECT_EQ(to_json(*app).error(), "path contains invalid UTF-8 characters");

  // With a valid path the same record converts, which shows that the path caused the failure above
  // and that the replaced texts are no obstacle.
  InstalledApp copy = *app;
  copy.path = tmp / "Fine.app";
  EXPECT_TRUE(to_json(copy));
  // The valid copy comes first, so the loop in to_json must go past it to meet the bad one.
  copy.other_copies = {tmp / "Other.app", bundle};
  EXPECT_EQ(to_json(copy).error(), "path contains invalid UTF-8 characters");
}

TEST(FlatYaml, KeyValueLines) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The first colon alone splits a line, and "# note" after a value stays part of it. "nested:"
  // gives no pair because its value is empty, while ": empty key" gives one with an empty key.
  // 0xC2 0xA0 is a no-break space, so the trimming must know more than ASCII blanks.
  const std::pair<std::string, Pairs> cases[] = {
      {"a: 1\nb: two", {{"a", "1"}, {"b", "two"}}},
      {"url: https://x.test:8443/p # note\r\n", {{"url", "https://x.test:8443/p # note"}}},
      {"nested:\n  key: v\n\tk: v\n# c: d\n- item: x\n", {}},
      {"q: '\"mixed\"'\nr: it's fine\ns: ''\n", {{"q", "mixed"}, {"r", "it's fine"}}},
      {": empty key\nno colon\n", {{"", "empty key"}}},
      {"a: 1\na: 2\n", {{"a", "1"}, {"a", "2"}}},
      {"k:\xC2\xA0v\xC2\xA0\n", {{"k", "v"}}},
      {"", {}},
  };
  // Vectors compare in order and with duplicates, so both "a" pairs must come back as they stood
  // in the text.
  for (const auto& [text, want] : cases) EXPECT_EQ(flat_yaml(text), want) << text;
}

}  // namespace
}  // namespace loam_core::app
