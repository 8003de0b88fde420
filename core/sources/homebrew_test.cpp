/*
 * Exercises reading a cask list, looking up an installed application in it, turning a cask into a
 * finding, and listing the cask rooms. Most tests share one index that is parsed once from a small
 * list and handed out by const reference, so a test that needs a changed cask copies it first.
 * Smaller lists written inside single tests cover trimming, duplicate keys and malformed input.
 * The last test edits the shared list at random and compares the streaming reader with a second
 * index, built in a plain way from a complete JSON document.
 */
#include "core/sources/homebrew.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "core/testing/temp_dir.hpp"
#include "core/util/text.hpp"

namespace loam_core::sources::homebrew {
namespace {

using arch::Arch;
using nlohmann::json;

// A small cask list with the cases the matching rules care about.
constexpr std::string_view kCasks = R"([
  {"token": "foo", "version": "2.0.1,200", "homepage": "https://foo.example/",
   "url": "https://dl.example/foo-arm.dmg", "desc": "Foo", "auto_updates": true,
   "artifacts": [{"app": ["Foo.app"]}, {"uninstall": [{"quit": "com.Example.Foo", "signal": []}]},
                 {"zap": [{"trash": ["~/Library/Foo"]}]}],
   "variations": {"x86_64_linux": {"url": "https://dl.example/foo.tgz"},
                  "big_sur": {"url": "https://dl.example/foo-intel.dmg", "sha256": "ab"},
                  "arm64_sonoma": {"url": "https://dl.example/foo-arm-old.dmg"}}},
  {"token": "foo@beta", "version": "3.0b1", "artifacts": [{"app": ["Foo.app"]}]},
  {"token": "bar-beta", "version": "latest", "url": "https://dl.example/bar.zip",
   "artifacts": [{"app": ["Bar Beta.app", {"target": "Bar.app"}]}]},
  {"token": "nested", "version": "1.0", "artifacts": [{"app": ["Nested/Nested.app"]}]},
  {"token": "gone", "version": "1.0", "disabled": true, "artifacts": [{"app": ["Gone.app"]}]},
  {"token": "kept", "version": "1.0", "disabled": false, "artifacts": [{"app": ["Kept.app"]}]},
  {"token": "by-name", "version": "1.0", "artifacts": [{"app": ["Quitter.app"]}]},
  {"token": "quitter", "version": "1.0",
   "artifacts": [{"uninstall": [{"quit": ["com.example.quitter", 5]}]}]},
  42, "text", null, [],
  {"version": "1.0", "artifacts": [{"app": ["NoToken.app"]}]},
  {"token": 5, "version": "1.0", "artifacts": [{"app": ["NumberToken.app"]}]},
  {"token": "same-url", "version": "3.0", "url": "https://dl.example/same.dmg",
   "homepage": 7, "artifacts": [{"app": ["Same.app"]}],
   "variations": {"big_sur": {"url": "https://dl.example/same.dmg"}}},
  {"token": "two-variations", "version": "4.0", "url": "https://dl.example/two-arm.dmg",
   "artifacts": [{"app": ["Two.app"]}],
   "variations": {"ventura": {"url": "https://dl.example/two-ventura.dmg"},
                  "big_sur": {"url": "https://dl.example/two-big-sur.dmg"}}},
  {"token": "no-url", "version": "5.0", "artifacts": [{"app": ["NoUrl.app"]}],
   "variations": {"arm64_ventura": {"url": "https://dl.example/x.dmg"}, "sonoma": {"sha256": "1"},
                  "monterey": "https://dl.example/y.dmg", "ventura": {"url": "https://dl.example/v.dmg"}}}
])";

// The list is parsed on the first call and kept for the whole run. If parsing fails, the failure
// is recorded and an empty index is returned, so later at() calls throw and their tests fail too.
// error() is evaluated only when the expectation fails, so it is not called on a successful
// result.
const CaskIndex& fixture() {
  static const CaskIndex index = [] {
    auto parsed = CaskIndex::parse(kCasks);
    EXPECT_TRUE(parsed.has_value()) << parsed.error();
    return parsed.value_or(CaskIndex{});
  }();
  return index;
}

// Takes the file name without its ".app" ending. The default version "1.0" and absent build suit
// the tests that only look up a cask.
app::InstalledApp make_app(std::string file_name, std::string bundle_id,
                           std::string version = "1.0",
                           std::optional<std::string> build = std::nullopt) {
  app::InstalledApp app;
  // The path must be built before the next line moves file_name away; for the same reason the name
  // below is copied from the member and not from the parameter.
  app.path = "/Applications/" + file_name + ".app";
  app.file_name = std::move(file_name);
  app.name = app.file_name;
  app.bundle_id = std::move(bundle_id);
  app.version = std::move(version);
  app.build = std::move(build);
  return app;
}

// Looks the key up exactly as given, so callers pass it in lower case. An absent key gives an
// empty list, which lets a test state "not filed" as a comparison with V{} where at() would throw.
std::vector<std::string> tokens(const CaskIndex::Map& map, const std::string& key) {
  std::vector<std::string> out;
  if (auto it = map.find(key); it != map.end()) {
    for (const auto& cask : it->second) out.push_back(cask.token);
  }
  return out;
}

TEST(CaskIndex, FilesCasksUnderAppNamesAndQuitIds) {
  const auto& index = fixture();
  using V = std::vector<std::string>;
  // Both casks install Foo.app, so they share one key and keep the order of the list; find relies
  // on that order when it falls back to the first.
  EXPECT_EQ(tokens(index.by_app_name, "foo.app"), (V{"foo", "foo@beta"}));
  // The list spells this id "com.Example.Foo", so a match here shows that ids are lower-cased when
  // filed.
  EXPECT_EQ(tokens(index.by_bundle_id, "com.example.foo"), V{"foo"});
  // The quit value is an array holding this id and the number 5; the number is skipped without
  // losing the id beside it.
  EXPECT_EQ(tokens(index.by_bundle_id, "com.example.quitter"), V{"quitter"});
  // A renaming target replaces the source name; a folder in front is dropped.
  EXPECT_EQ(tokens(index.by_app_name, "bar.app"), V{"bar-beta"});
  // The target belongs to the name before it in the same array, so "Bar Beta.app" must be gone and
  // not merely joined by "Bar.app".
  EXPECT_EQ(tokens(index.by_app_name, "bar beta.app"), V{});
  EXPECT_EQ(tokens(index.by_app_name, "nested.app"), V{"nested"});
  // Disabled, token-less and mistyped casks leave no trace.
  EXPECT_EQ(tokens(index.by_app_name, "gone.app"), V{});
  // An explicit "disabled": false must behave like a missing flag.
  EXPECT_EQ(tokens(index.by_app_name, "kept.app"), V{"kept"});
  EXPECT_EQ(tokens(index.by_app_name, "notoken.app"), V{});
  // Its token is the number 5, which counts as missing, and a cask without a token is left out.
  EXPECT_EQ(tokens(index.by_app_name, "numbertoken.app"), V{});

  // Comparing the whole cask also covers the fields that find and finding_for are not tested on
  // here, such as the description and the auto-update flag. The version keeps its ",200" part,
  // since splitting it is left to finding_for.
  const Cask& foo = index.by_app_name.at("foo.app").front();
  EXPECT_EQ(foo, (Cask{"foo", "2.0.1,200", "https://foo.example/", "https://dl.example/foo-arm.dmg",
                       "https://dl.example/foo-intel.dmg", "Foo", true}));
  // A number where a text belongs counts as missing.
  EXPECT_EQ(index.by_app_name.at("same.app").front().homepage, std::nullopt);
}

TEST(CaskIndex, IntelUrlComesFromTheFirstUsableVariation) {
  const auto& index = fixture();
  // at() throws for a name that is not filed, so a missing cask can't pass for one without an
  // Intel address.
  const auto intel = [&](const std::string& name) {
    return index.by_app_name.at(name).front().intel_url;
  };
  // "x86_64_linux" is passed over for naming Linux and "arm64_sonoma" for its arm64 prefix, which
  // leaves "big_sur".
  EXPECT_EQ(intel("foo.app"), "https://dl.example/foo-intel.dmg");
  EXPECT_EQ(intel("same.app"), std::nullopt);  // the same address as the cask's own
  EXPECT_EQ(intel("two.app"), "https://dl.example/two-big-sur.dmg");  // key order, not text order
  // Four variations are tried in key order: "arm64_ventura" is for the other architecture,
  // "monterey" is a text and not an object, "sonoma" has no url, so "ventura" supplies the
  // address. The cask has no url of its own that it could equal.
  EXPECT_EQ(intel("nourl.app"), "https://dl.example/v.dmg");
  EXPECT_EQ(intel("kept.app"), std::nullopt);
}

TEST(CaskIndex, TextsAreTrimmedAndBlankOnesAbsent) {
  // No report may offer a download or a page at an empty address.
  const auto index = CaskIndex::parse(R"([
    {"token": " blank ", "version": " 2.0\n", "homepage": "  ", "url": "\t", "desc": "",
     "artifacts": [{"app": ["Blank.app", {"target": " Blank Target.app"}]}],
     "variations": {"big_sur": {"url": " "}}},
    {"token": "spaced", "version": "2.0", "homepage": " https://spaced.example/ ",
     "url": " https://dl.example/s.dmg", "artifacts": [{"app": ["Spaced.app"]}],
     "variations": {"big_sur": {"url": "https://dl.example/s.dmg "}}},
    {"token": "  ", "version": "1.0", "artifacts": [{"app": ["NoToken.app"]}]}])");
  ASSERT_TRUE(index.has_value()) << index.error();
  // The leading space in the key is intended: application names are filed untrimmed, unlike the
  // token, version and addresses checked below.
  const Cask& blank = index->by_app_name.at(" blank target.app").front();
  EXPECT_EQ(blank.token, "blank");
  EXPECT_EQ(blank.version, "2.0");
  EXPECT_EQ(blank.homepage, std::nullopt);
  EXPECT_EQ(blank.url, std::nullopt);
  EXPECT_EQ(blank.desc, std::nullopt);
  EXPECT_EQ(blank.intel_url, std::nullopt);
  // The finding is dereferenced without a check because version "2.0" starts with a digit, which
  // is what finding_for needs to give one.
  const auto finding = finding_for(make_app("Blank", "com.blank"), blank, Arch::x86_64);
  EXPECT_EQ(finding->download_url, std::nullopt);
  EXPECT_EQ(finding->page_url, std::nullopt);
  const Cask& spaced = index->by_app_name.at("spaced.app").front();
  EXPECT_EQ(spaced.homepage, "https://spaced.example/");
  EXPECT_EQ(spaced.url, "https://dl.example/s.dmg");
  EXPECT_EQ(spaced.intel_url, std::nullopt);  // the same address once trimmed
  // A token of nothing but spaces is empty once trimmed and so counts as missing, which drops the
  // whole cask.
  EXPECT_FALSE(index->by_app_name.contains("notoken.app"));
}

TEST(CaskIndex, RefusesWhatIsNotAJsonArray) {
  // The cases run from empty input and wrong top levels through trailing text, misplaced
  // punctuation, bad numbers, cut-off literals, bad escapes and lone surrogates to invalid UTF-8,
  // mismatched brackets and a leading byte order mark. The JSON library used as the reference
  // skips such a mark, but the random edits below don't insert one, so the two readers don't
  // disagree over it there.
  const char* cases[] = {
      "",
      "   ",
      R"({"token": "foo"})",
      R"("text")",
      "[] []",
      "[],",
      "[1,]",
      "[{\"a\" 1}]",
      "[{\"a\": 1,}]",
      "[{1: 2}]",
      "[01]",
      "[1.]",
      "[-]",
      "[.5]",
      "[+1]",
      "[tru]",
      "[nul]",
      "[\"unterminated]",
      "[\"tab\there\"]",
      "[\"\\x\"]",
      "[\"\\u12G4\"]",
      "[\"\\ud800\"]",
      "[\"\\udc00\\ud800\"]",
      "[\"\xff\"]",
      "[\"\xc0\xaf\"]",        // overlong
      "[\"\xed\xa0\x80\"]",    // encoded surrogate
      "[\"\xf4\x90\x80\x80\"]",  // past U+10FFFF
      "[\"\xe2\x82\"]",        // cut short
      "[{\"token\": \"a\", \"version\": \"1\", \"artifacts\": [{\"app\": [\"A.app\"]]}]",
      "\xef\xbb\xbf[]",
  };
  for (const char* text : cases) {
    const auto parsed = CaskIndex::parse(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_TRUE(parsed.error().starts_with("Homebrew index is not JSON: ")) << parsed.error();
  }
  // The text is valid JSON, so this message must come from the check of the top level and carries
  // no position.
  EXPECT_EQ(CaskIndex::parse(R"({"a": [1, 2]})").error(),
            "Homebrew index is not JSON: the cask list is not an array");
  // Lines and columns count from 1: the second line is "  2 x]", with two spaces, the digit in
  // column 3, a space, and the offending x in column 5.
  EXPECT_EQ(CaskIndex::parse("[1,\n  2 x]").error(),
            "Homebrew index is not JSON: expected ',' or ']' at line 2, column 5");
}

TEST(CaskIndex, ReadsEscapesAndOddButValidJson) {
  // The first key spells "token" with an escaped letter, so keys must be unescaped before they are
  // compared. The emoji is written as a surrogate pair that has to become one four-byte character,
  // and the "n" member holds values the reader must step over without losing its place.
  const auto parsed = CaskIndex::parse(
      " \r\n\t[ {\"tok\\u0065n\" : \"caf\\u00e9\\ud83d\\ude00\\\"\\\\\\/\\b\\f\\n\\r\\t\", "
      "\"version\":\"1\", \"n\": [-0, 1e5, 2.5E-3, -12.0e+2, true, false, null, {}, [[]]], "
      "\"artifacts\":[{\"app\":[\"D\xc3\xa9j\xc3\xa0/\\u00c9T\xc3\xa9.app\"]}]} ] \n");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  ASSERT_EQ(parsed->by_app_name.size(), 1U);
  const auto& [name, casks] = *parsed->by_app_name.begin();
  // The folder in front of the slash is dropped first, then the escaped capital É is lower-cased,
  // which an ASCII-only conversion would leave as it is.
  EXPECT_EQ(name, "\xc3\xa9t\xc3\xa9.app");  // full Unicode lower-casing
  // Trimming removes the trailing tab, carriage return, line feed and form feed, and stops at the
  // backspace, which is not white space.
  EXPECT_EQ(casks.front().token, "caf\xc3\xa9\xf0\x9f\x98\x80\"\\/\b");  // white space trimmed
}

TEST(CaskIndex, LaterDuplicateKeysWin) {
  // A later value replaces the earlier one even when it has the wrong type, so the reader may not
  // keep the first usable value. In cask "a" the number 1 replaces the token and the cask is lost;
  // in "c" the text "yes" replaces true, so the cask is no longer disabled.
  const auto parsed = CaskIndex::parse(R"([
    {"token": "a", "token": 1, "version": "1", "artifacts": [{"app": ["A.app"]}]},
    {"token": 1, "token": "b", "version": "1", "url": "x", "url": null,
     "artifacts": [{"app": ["Old.app"]}], "artifacts": [{"app": ["Old2.app"], "app": ["B.app"]}],
     "variations": {"big_sur": {"url": "i1"}, "big_sur": "none"}},
    {"token": "c", "version": "1", "disabled": true, "disabled": "yes",
     "artifacts": [{"uninstall": [{"quit": "old.id", "quit": ["c.id"]}]}],
     "variations": {"big_sur": {"url": "i1", "url": 2}, "catalina": {"url": "i2"}}}
  ])");
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  using V = std::vector<std::string>;
  EXPECT_EQ(tokens(parsed->by_app_name, "a.app"), V{});
  EXPECT_EQ(tokens(parsed->by_app_name, "old.app"), V{});
  // Two levels are replaced here: the second "artifacts" discards Old.app, and inside it the
  // second "app" discards Old2.app.
  EXPECT_EQ(tokens(parsed->by_app_name, "old2.app"), V{});
  ASSERT_EQ(tokens(parsed->by_app_name, "b.app"), V{"b"});
  EXPECT_EQ(parsed->by_app_name.at("b.app").front().url, std::nullopt);
  // The repeated "big_sur" is now a text, so the address "i1" of its first value must not survive.
  EXPECT_EQ(parsed->by_app_name.at("b.app").front().intel_url, std::nullopt);
  EXPECT_EQ(tokens(parsed->by_bundle_id, "old.id"), V{});
  ASSERT_EQ(tokens(parsed->by_bundle_id, "c.id"), V{"c"});
  // The number 2 replaces "i1" inside "big_sur", which makes that variation unusable, and the
  // search goes on to "catalina".
  EXPECT_EQ(parsed->by_bundle_id.at("c.id").front().intel_url, "i2");
}

TEST(CaskIndex, FindPrefersBundleIdThenInstalledThenPlainToken) {
  const auto& index = fixture();
  // Returns the token by value, or "(none)" for a null result, so that a failed lookup can be
  // compared like the others.
  const auto token = [&](const app::InstalledApp& app, const InstalledCasks& installed = {}) {
    const Cask* cask = index.find(app, installed);
    return cask ? cask->token : std::string("(none)");
  };
  // Bundle ids and names match whatever their case.
  EXPECT_EQ(token(make_app("Foo", "COM.EXAMPLE.FOO")), "foo");
  // The bundle id is unknown, so the name decides. With nothing installed, "foo" is preferred to
  // "foo@beta" because its token has no "@".
  EXPECT_EQ(token(make_app("FOO", "org.other")), "foo");
  // Being installed outweighs the "@" rule, so someone using the beta is offered the beta's cask.
  EXPECT_EQ(token(make_app("Foo", "org.other"), {"foo@beta"}), "foo@beta");
  EXPECT_EQ(token(make_app("Foo", "org.other"), {"foo@beta", "foo"}), "foo");
  // Found under its bundle id, never looked up by name.
  EXPECT_EQ(token(make_app("Quitter", "com.example.quitter")), "quitter");
  // The same file name with another bundle id reaches the cask filed by name, which shows that the
  // id alone made the difference above.
  EXPECT_EQ(token(make_app("Quitter", "org.other")), "by-name");
  EXPECT_EQ(token(make_app("Bar", "org.bar")), "bar-beta");
  // The cask installs under its target name, so the source name "Bar Beta" finds nothing.
  EXPECT_EQ(token(make_app("Bar Beta", "org.bar")), "(none)");
  EXPECT_EQ(token(make_app("Gone", "org.gone")), "(none)");
  EXPECT_EQ(token(make_app("Kept", "org.kept")), "kept");
}

TEST(CaskIndex, FindTakesTheFirstWhenEveryTokenHasAnAtSign) {
  const auto parsed = CaskIndex::parse(R"([
    {"token": "x@beta", "version": "1", "artifacts": [{"app": ["X.app"]}]},
    {"token": "x@nightly", "version": "1", "artifacts": [{"app": ["X.app"]}]}])");
  ASSERT_TRUE(parsed.has_value());
  // No cask here has a quit id, so the lookup goes by name. Neither token is plain and neither
  // cask is installed, which leaves list order to decide.
  EXPECT_EQ(parsed->find(make_app("X", "x"), {})->token, "x@beta");
  EXPECT_EQ(parsed->find(make_app("X", "x"), {"x@nightly"})->token, "x@nightly");
}

TEST(Homebrew, FindingForCask) {
  struct Case {
    std::string version;
    std::optional<std::string> installed_build;
    std::optional<std::string> want_version, want_build;
    bool want_update;
  };
  const std::optional<std::string> none;
  // The installed version is 1.2.3 throughout. In "1.2.3,456" the part before the comma is the
  // version and the part after it the build, so the first two rows differ only in the installed
  // build: 455 is older than 456, while 456 is equal. The last three versions don't start with a
  // digit and give no finding.
  const Case cases[] = {
      {"1.2.3,456", "455", "1.2.3", "456", true},
      {"1.2.3,456", "456", "1.2.3", "456", false},
      {"1.2.4", none, "1.2.4", none, true},
      {"latest", none, none, none, false},
      {"", none, none, none, false},
      {"v", none, none, none, false},
  };
  for (const auto& c : cases) {
    const auto app = make_app("App", "com.app", "1.2.3", c.installed_build);
    const Cask cask{"app", c.version, "https://app.example/", "https://dl.example/app.dmg",
                    std::nullopt, std::nullopt, false};
    const auto finding = finding_for(app, cask, Arch::x86_64);
    ASSERT_EQ(finding.has_value(), c.want_version.has_value()) << c.version;
    // Rows without a finding end here; their want_update value is not looked at.
    if (!finding) continue;
    EXPECT_EQ(finding->source, Source::homebrew);
    EXPECT_EQ(finding->version, c.want_version) << c.version;
    EXPECT_EQ(finding->build, c.want_build) << c.version;
    EXPECT_EQ(finding->is_update, c.want_update) << c.version;
    EXPECT_EQ(finding->cask, "app");
    EXPECT_EQ(finding->page_url, "https://app.example/");
    // A cask holds neither release notes nor a date, so both must stay absent.
    EXPECT_EQ(finding->release_notes, std::nullopt);
    EXPECT_EQ(finding->date, std::nullopt);
  }
}

TEST(Homebrew, DownloadFollowsTheHostArchitecture) {
  const auto app = make_app("Foo", "com.example.foo", "2.0");
  const Cask& foo = *fixture().find(app, {});
  EXPECT_EQ(finding_for(app, foo, Arch::x86_64)->download_url, "https://dl.example/foo-intel.dmg");
  EXPECT_EQ(finding_for(app, foo, Arch::arm64)->download_url, "https://dl.example/foo-arm.dmg");
  // A copy is changed because the fixture is shared with the other tests.
  Cask no_url = foo;
  no_url.url.reset();
  // On Apple silicon the Intel address must not stand in for a missing main one.
  EXPECT_EQ(finding_for(app, no_url, Arch::arm64)->download_url, std::nullopt);
  no_url.intel_url.reset();
  EXPECT_EQ(finding_for(app, no_url, Arch::x86_64)->download_url, std::nullopt);
}

TEST(Homebrew, InstalledCasksAreTheFoldersOfTheRooms) {
  testing::TempDir tmp;
  const auto arm = tmp / "opt";
  const auto intel = tmp / "usr";
  std::filesystem::create_directories(arm / "foo");
  std::filesystem::create_directories(intel / "bar@beta");
  std::filesystem::create_directories(tmp / "elsewhere");
  // A link counts when it leads to a folder, and is listed under its own name, "linked", not under
  // the name of the folder it leads to. The dangling link and the plain file below must be left
  // out.
  std::filesystem::create_directory_symlink(tmp / "elsewhere", intel / "linked");
  std::filesystem::create_symlink(tmp / "missing", intel / "dangling");
  testing::write_file(intel / "a-file", "x");
  // The byte 0xff is not valid UTF-8; the expected set has U+FFFD in its place.
  std::filesystem::create_directories(intel / "bad\xff");
  // The absent room stands between the two real ones to show that it doesn't stop the listing.
  const std::vector<std::filesystem::path> rooms = {arm, tmp / "absent", intel};
  EXPECT_EQ(installed_casks(rooms),
            (InstalledCasks{"foo", "bar@beta", "linked", "bad\xef\xbf\xbd"}));
  EXPECT_EQ(installed_casks(std::vector<std::filesystem::path>{tmp / "absent"}), InstalledCasks{});
}

// The index as a full JSON document would give it, to check the streaming reader against.
CaskIndex reference_index(const json& list) {
  CaskIndex index;
  // A value of the wrong type counts as missing. The result is untrimmed, as names and targets
  // need it; the text helper below adds the trimming.
  const auto raw = [](const json& o, const char* key) -> std::optional<std::string> {
    const auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto text = [&](const json& o, const char* key) {
    auto value = raw(o, key);
    util::trim_or_drop(value);
    return value;
  };
  // Converting ASCII letters is enough for the fixture's names. The cast matters because tolower
  // is undefined for negative char values.
  const auto lower_ascii = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept. For
  // "Nested/Nested.app" the cut is at 7.
  const auto base = [](const std::string& s) { return s.substr(s.rfind('/') + 1); };
  for (const auto& o : list) {
    // Only the JSON value true disables a cask; an absent flag reads as null and a text such as
    // "yes" is not equal to true.
    if (!o.is_object() || o.value("disabled", json()) == json(true)) continue;
    auto token = text(o, "token");
    auto version = text(o, "version");
    if (!token || !version) continue;
    Cask cask{*token, *version, text(o, "homepage"), text(o, "url"), std::nullopt, text(o, "desc"),
              o.value("auto_updates", json()) == json(true)};
    if (auto v = o.find("variations"); v != o.end() && v->is_object()) {
      // The library keeps object members sorted by key, so the first usable entry is the first by
      // key and not by position in the text.
      for (const auto& [key, entry] : v->items()) {
        if (key.starts_with("arm64") || key.find("linux") != std::string::npos) continue;
        if (!entry.is_object()) continue;
        const auto url = text(entry, "url");
        // An address equal to the cask's own adds nothing and the search continues. When the cask
        // has no url, the first address found differs from it and is taken.
        if (url && url != cask.url) {
          cask.intel_url = url;
          break;
        }
      }
    }
    std::vector<std::string> names, quits;
    const auto artifacts = o.value("artifacts", json());
    for (const auto& a : artifacts.is_array() ? artifacts : json::array()) {
      if (!a.is_object()) continue;
      if (auto app = a.find("app"); app != a.end() && app->is_array()) {
        for (const auto& e : *app) {
          if (e.is_string()) names.push_back(base(e.get<std::string>()));
          // The target renames the latest name collected so far, even one from an earlier
          // artifact. With no name before it, an empty one is added first so that back() is valid.
          if (e.is_object() && raw(e, "target")) {
            if (names.empty()) names.emplace_back();
            names.back() = base(*raw(e, "target"));
          }
        }
      }
      if (auto un = a.find("uninstall"); un != a.end() && un->is_array()) {
        for (const auto& step : *un) {
          if (!step.is_object() || !step.contains("quit")) continue;
          // Reading a missing key of a const object is undefined in this library, so the contains
          // check above has to come first.
          const auto& quit = step["quit"];
          if (quit.is_string()) quits.push_back(quit);
          for (const auto& q : quit.is_array() ? quit : json::array()) {
            if (q.is_string()) quits.push_back(q);
          }
        }
      }
    }
    // The cask is copied once for each name, so a name listed twice files it twice; the streaming
    // reader has to do the same for the maps to be equal.
    for (const auto& n : names) index.by_app_name[lower_ascii(n)].push_back(cask);
    for (const auto& q : quits) index.by_bundle_id[lower_ascii(q)].push_back(cask);
  }
  return index;
}

// Random small edits of the fixture: the streaming reader must refuse exactly the texts that
// a full JSON reader refuses, and read the others into the same index.
TEST(CaskIndex, AgreesWithAFullJsonReaderOnEditedTexts) {
  // The fixed seed makes each run produce the same edits, so a failure can be repeated.
  std::mt19937 random(7);
  const std::string_view pieces[] = {"{", "}", "[", "]", ",", ":", "\"", "\\", " ", "0", "-",
                                     "e", ".", "t", "true", "null", "\"x\"", "\xc3", "\\u"};
  int accepted = 0;
  for (int round = 0; round < 2000; ++round) {
    std::string text(kCasks);
    // One to three edits are made in each round. Most pieces are single JSON tokens or halves of
    // one, so that some results stay valid while others break in small ways.
    for (int edits = 1 + static_cast<int>(random() % 3); edits > 0; --edits) {
      const std::size_t at = random() % text.size();
      switch (random() % 3) {
        case 0: text.erase(at, 1 + random() % 3); break;
        case 1: text.insert(at, pieces[random() % std::size(pieces)]); break;
        // Repeats up to 39 characters in place, which can produce duplicate members as well as
        // broken text. substr makes a copy, so inserting it into the same string is fine.
        default: text.insert(at, text.substr(at, random() % 40)); break;
      }
    }
    const auto parsed = CaskIndex::parse(text);
    // accept has to come first, since parse throws on malformed text.
    const bool valid = json::accept(text) && json::parse(text).is_array();
    ASSERT_EQ(parsed.has_value(), valid) << text;
    if (!valid) continue;
    ++accepted;
    const auto want = reference_index(json::parse(text));
    EXPECT_EQ(parsed->by_app_name, want.by_app_name) << text;
    EXPECT_EQ(parsed->by_bundle_id, want.by_bundle_id) << text;
  }
  // Guards against an empty success: if nearly every edit broke the text, the two indexes would
  // hardly have been compared.
  EXPECT_GT(accepted, 100);
}

}  // namespace
}  // namespace loam_core::sources::homebrew
