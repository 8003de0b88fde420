/*
 * Exercises the download checks through their public functions, comparing exact error texts so
 * that the order of the checks is tested too. The command-line tools are replaced by FakeTools,
 * which answers for them and records their arguments, while the Ed25519 cases use real libsodium
 * keys and signatures. Two fixtures prepare a valid starting point, a signed file and a signed
 * installed bundle, and each case then changes what it wants refused. Most cases sit in tables
 * whose expected error is empty for a pass.
 */
#include "core/update/verify.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cctype>
#include <string>
#include <vector>

#include "core/testing/bundles.hpp"
#include "core/testing/fake_macos.hpp"
#include "core/testing/fake_tools.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/util/tools.hpp"

namespace loam_core::update {
namespace {

using testing::TempDir;
using testing::write_file;

// The error text of a check, none when it passed.
std::optional<std::string> error_of(const Result<void>& result) {
  // Turns a result into an optional, so that a table can hold passes and failures in one column.
  if (result) return std::nullopt;
  return result.error();
}

TEST(ParseSha256, TakesTheFirstWordWhenItIsADigest) {
  const std::string lower(64, 'a');
  // 22 characters and 42 more make 64, with both cases of letters among the digits.
  const std::string mixed = "0123456789ABCDEFabcdef" + std::string(42, 'F');
  // The no-break space and "file" are separate literals because the "f" would otherwise be read as
  // another digit of the \xA0 escape.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {lower, lower},
      {lower + "  Loam-1.2.zip\n", lower},   // shasum's answer
      {"\n\t " + lower, lower},              // leading white space
      {lower + "\xC2\xA0" + "file", lower},  // no-break space ends the word
      {mixed, "0123456789abcdefabcdef" + std::string(42, 'f')},
      {std::string(63, 'a'), std::nullopt},
      {std::string(65, 'a'), std::nullopt},
      {std::string(63, 'a') + "g", std::nullopt},
      {"sha256: " + lower, std::nullopt},  // later words are not looked at
      {"", std::nullopt},
      {"   \n", std::nullopt},
  };
  for (const auto& [text, digest] : cases) EXPECT_EQ(parse_sha256(text), digest) << text;
}

TEST(SameDigest, IgnoresCaseOfLettersOnly) {
  EXPECT_TRUE(same_digest("00ff" + std::string(60, 'a'), "00FF" + std::string(60, 'A')));
  EXPECT_FALSE(same_digest(std::string(64, 'a'), std::string(63, 'a')));
  EXPECT_FALSE(same_digest(std::string(64, 'a'), std::string(64, 'b')));
  // An empty digest differs in length from "a", so the comparison ends before any character is
  // looked at.
  EXPECT_FALSE(same_digest("", "a"));
}

TEST(CheckSha256, RunsShasumAndComparesWithoutCase) {
  TempDir dir;
  testing::FakeTools tools;
  // shasum -a 256 FILE, answered by coreutils in shasum's format.
  tools.add_script(util::tool::shasum,
                   "[ \"$1 $2\" = '-a 256' ] || exit 9\nexec sha256sum \"$3\"\n");
  // The space in the name shows that the path reaches shasum as a single argument; the fake passes
  // on only its third one.
  const auto file = write_file(dir / "Loam 0.4.zip", "abc");
  // The SHA-256 of the three bytes "abc", the text just written to the file.
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  EXPECT_TRUE(check_sha256(file, digest));
  EXPECT_TRUE(check_sha256(file, upper));
  const std::string mismatch = "the download doesn't match the checksum published with the release";
  EXPECT_EQ(check_sha256(file, std::string(64, '0')).error(), mismatch);
  // With 63 characters the lengths differ, so this is a mismatch and not a checksum failure: the
  // expected digest is not parsed.
  EXPECT_EQ(check_sha256(file, digest.substr(1)).error(), mismatch);
  // Callers have to pass the digest without white space, since only shasum's answer goes through
  // parse_sha256.
  EXPECT_EQ(check_sha256(file, digest + " ").error(), mismatch);

  // From here the tool gives fixed answers. This one exits successfully, but its first word is
  // "no", so parsing is what fails.
  tools.add(util::tool::shasum, "no digest here\n");
  EXPECT_EQ(check_sha256(file, digest).error(), "couldn't checksum the download");
  // A non-zero exit ends in run_ok, whose text is the tool's name followed by its error output.
  // That is why "shasum:" appears twice in the expected error.
  tools.add(util::tool::shasum, "", "shasum: Loam 0.4.zip: No such file or directory\n", 1);
  EXPECT_EQ(check_sha256(file, digest).error(),
            "shasum: shasum: Loam 0.4.zip: No such file or directory");
  // Only the last call is compared, and it must hold the exact arguments in order.
  EXPECT_EQ(tools.calls(util::tool::shasum).back(),
            (std::vector<std::string>{"-a", "256", file.string()}));
}

// The encoded length includes a terminating zero byte, 45 for a 32-byte key, so the text is cut
// there to leave 44 characters.
std::string base64(const unsigned char* bytes, std::size_t size) {
  std::string text(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.find('\0'));
  return text;
}

// Sets the unused low bit of the last character before the padding, giving a text that
// decodes to the same bytes under a lax decoder but is not canonical.
std::string with_stray_bits(std::string text) {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Needs padded text. A 32-byte key has 43 characters before "=", or 258 bits, which leaves 2
  // unused; a 64-byte signature has 86, or 516 bits, which leaves 4. The low bit is unused in
  // both.
  const auto last = text.find('=') - 1;
  // A canonical text has that bit clear, so setting it always changes the character, for example
  // 'A' (0) to 'B' (1).
  text[last] = alphabet[alphabet.find(text[last]) | 1];
  return text;
}

class SparkleSignature : public ::testing::Test {
 protected:
  // Makes a new key pair for each test. The order matters: libsodium is initialised before the
  // keys are made, and sign() needs the secret key to be filled in.
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    crypto_sign_keypair(public_key_, secret_key_);
    key_ = base64(public_key_, sizeof public_key_);
    file_ = write_file(dir_ / "App.zip", content_);
    signature_ = sign(content_);
  }

  // Signs any bytes with the fixture's secret key, so a test can make a valid signature for other
  // content than the file's.
  std::string sign(std::string_view bytes) const {
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()),
                         bytes.size(), secret_key_);
    return base64(signature, sizeof signature);
  }

  TempDir dir_;
  unsigned char public_key_[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key_[crypto_sign_SECRETKEYBYTES];
  // 5004 bytes in all, starting like a ZIP file. The checks never look at the format, so no real
  // archive is needed.
  std::string content_ = std::string("PK\x03\x04", 4) + std::string(5000, 'z');
  std::filesystem::path file_;
  std::string key_;
  // Belongs to content_; a test that rewrites the file has to sign again to pass.
  std::string signature_;
};

TEST_F(SparkleSignature, Table) {
  unsigned char other_public[crypto_sign_PUBLICKEYBYTES];
  unsigned char other_secret[crypto_sign_SECRETKEYBYTES];
  // A second valid pair, so that its key decodes and is a point, and only the verification can
  // refuse it.
  crypto_sign_keypair(other_public, other_secret);
  const std::string other_key = base64(other_public, sizeof other_public);
  // y = 2 has no x on the curve: 32 bytes of the right length that are not a point.
  std::vector<unsigned char> not_a_point(32, 0);
  // Ed25519 stores y with its lowest byte first, so this one byte makes y = 2.
  not_a_point[0] = 2;
  // 31 bytes also encode to 44 characters, ending in "==". The text is as long as a real key, and
  // only the decoded length gives it away.
  const std::string short_key = base64(public_key_, 31);
  std::string urlsafe_key = std::string(42, 'A') + "-=";

  const std::string key_unreadable = "the app's update signature key is unreadable";
  const std::string signature_unreadable = "the update's signature is unreadable";
  const std::string mismatch = "the download doesn't match its developer's signature";
  struct Case {
    const char* name;
    std::optional<std::string> key;
    std::optional<std::string> signature;
    std::optional<std::string> error;
  };
  // Most rows spoil one value and keep the other good. The short signature keeps 84 characters,
  // which are 21 whole groups or 63 bytes, so its added "==" is surplus as well. The last two rows
  // are well formed throughout and fail only in the verification.
  const Case cases[] = {
      {"good", key_, signature_, std::nullopt},
      {"good, padded with white space", " " + key_ + "\n", "\t" + signature_ + " \n", std::nullopt},
      {"no key at all", std::nullopt, std::nullopt, std::nullopt},
      {"no signature", key_, std::nullopt, "the update isn't signed by its developer"},
      {"short key", short_key, signature_, key_unreadable},
      {"key without its padding", key_.substr(0, key_.size() - 1), signature_, key_unreadable},
      {"key with stray bits", with_stray_bits(key_), signature_, key_unreadable},
      {"key in the URL-safe alphabet", urlsafe_key, signature_, key_unreadable},
      {"empty key", "", signature_, key_unreadable},
      {"key that is not a point", base64(not_a_point.data(), 32), signature_, key_unreadable},
      {"short signature", key_, signature_.substr(0, 84) + "==", signature_unreadable},
      {"signature with stray bits", key_, with_stray_bits(signature_), signature_unreadable},
      {"signature not Base64", key_, "not base64 at all", signature_unreadable},
      {"unreadable key reported before unreadable signature", short_key, "x", key_unreadable},
      {"wrong signature", key_, sign("other bytes"), mismatch},
      {"other developer's key", other_key, signature_, mismatch},
  };
  // The file stays the same for all rows; only the key and the signature vary.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(check_sparkle_signature(file_, c.key, c.signature)), c.error) << c.name;
  }
}

TEST_F(SparkleSignature, EveryByteOfTheFileCounts) {
  // One byte more than was signed is enough to fail, so the whole mapped length takes part.
  write_file(file_, content_ + "!");
  EXPECT_EQ(check_sparkle_signature(file_, key_, signature_).error(),
            "the download doesn't match its developer's signature");
  // An empty file is not mapped at all. It must still verify against a signature of the empty
  // text, through the pointer MappedFile gives when there is no mapping.
  write_file(file_, "");
  EXPECT_TRUE(check_sparkle_signature(file_, key_, sign("")));
}

TEST_F(SparkleSignature, FileErrorsComeBeforeDecoding) {
  // Without a key nothing is read, so a missing file passes.
  EXPECT_TRUE(check_sparkle_signature(dir_ / "missing.zip", std::nullopt, signature_));
  // The key can't be decoded either, so the file error shows that the file is opened first.
  const auto missing = check_sparkle_signature(dir_ / "missing.zip", "bad key", signature_);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos)
      << missing.error();
  // A folder opens without an error and is refused only after fstat. Key and signature are good
  // here, so nothing else could fail.
  const auto folder = check_sparkle_signature(dir_.path(), key_, signature_);
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().find("Is a directory"), std::string::npos) << folder.error();
}

// The signing checks of what was unpacked, through the fake codesign, spctl and pkgutil, which
// read a bundle's signature from inside it.
class UnpackedChecks : public ::testing::Test {
 protected:
  // Installs version 1.0, build 100, signed by TEAM1; the tests compare downloads with these
  // values. No pkgutil answer is set up here, so the package test adds its own.
  void SetUp() override {
    testing::add_codesign(tools_);
    testing::add_spctl(tools_);
    const auto installed = testing::make_bundle(dir_ / "Applications" / "Example.app",
                                                {{"CFBundleIdentifier", "com.example.app"},
                                                 {"CFBundleShortVersionString", "1.0"},
                                                 {"CFBundleVersion", "100"}});
    testing::sign_bundle(installed, {.team = "TEAM1"});
    job_.id = installed.string();
    job_.app = app::InstalledApp::read(installed).value();
  }

  // The downloaded bundle, with these Info.plist entries over the usual ones.
  std::filesystem::path download(std::vector<testing::PlistEntry> entries = {}) {
    // There is no CFBundleVersion by default, so the usual download is newer by its version alone,
    // 2.0 over 1.0.
    std::vector<testing::PlistEntry> all = {{"CFBundleIdentifier", "com.example.app"},
                                            {"CFBundleShortVersionString", "2.0"}};
    for (auto& entry : entries) {
      // An entry replaces the usual one with the same key, so that the Info.plist doesn't hold the
      // key twice.
      std::erase_if(all, [&](const auto& e) { return e.key == entry.key; });
      all.push_back(std::move(entry));
    }
    // The signature lies inside the bundle, so the whole folder goes before the next one is made.
    // Otherwise a case could inherit the signature of the case before it. The new bundle is
    // unsigned until the test signs it.
    std::filesystem::remove_all(fresh_);
    return testing::make_bundle(fresh_, all);
  }

  // Drops the Info.plist text on success, so that error_of can take the result. By default the Mac
  // has macOS 14.0 and no digest was published.
  Result<void> check(std::optional<std::string> macos = "14.0", bool digest_given = false) {
    const auto checked = check_unpacked(job_, update::unpacked::App{fresh_}, macos, digest_given);
    if (!checked) return fail(checked.error());
    return {};
  }

  testing::FakeTools tools_;
  TempDir dir_;
  Job job_;
  // Built from dir_, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  std::filesystem::path fresh_ = dir_ / "0" / "unpacked" / "Example.app";
};

TEST_F(UnpackedChecks, ApplicationTable) {
  using Entries = std::vector<testing::PlistEntry>;
  struct Case {
    const char* name;
    Entries entries;
    std::optional<testing::Signature> signature;  // none: unsigned
    std::optional<std::string> error;
  };
  const testing::Signature team1{.team = "TEAM1"};
  // Rows about the bundle id, version or macOS carry a good TEAM1 signature, so nothing else can
  // refuse them. The minimum of 14.1 is just above the 14.0 that check() passes. Version 0.9 is
  // accepted because build 200 is above 100. The broken signature keeps the right team, while the
  // ad-hoc one verifies but has no team and so fails in team_check.
  const Case cases[] = {
      {"newer and signed by the same team", {}, team1, std::nullopt},
      {"other bundle id",
       {{"CFBundleIdentifier", "com.example.other"}},
       team1,
       "the download is a different app (com.example.other)"},
      {"same version, greater build",
       {{"CFBundleShortVersionString", "1.0"}, {"CFBundleVersion", "101"}},
       team1,
       std::nullopt},
      {"same version and build",
       {{"CFBundleShortVersionString", "1.0"}, {"CFBundleVersion", "100"}},
       team1,
       "the download is version 1.0, not newer than 1.0"},
      {"same version, no build",
       {{"CFBundleShortVersionString", "1.0"}},
       team1,
       "the download is version 1.0, not newer than 1.0"},
      {"older version, greater build",
       {{"CFBundleShortVersionString", "0.9"}, {"CFBundleVersion", "200"}},
       team1,
       std::nullopt},
      {"needs a newer macOS",
       {{"LSMinimumSystemVersion", "14.1"}},
       team1,
       "version 2.0 needs macOS 14.1 or later"},
      {"broken signature",
       {},
       testing::Signature{.team = "TEAM1", .intact = false},
       "signature check failed: codesign: " + fresh_.string() +
           ": a sealed resource is missing or invalid"},
      {"other developer",
       {},
       testing::Signature{.team = "TEAM2"},
       "the download is signed by a different developer"},
      {"ad-hoc signed",
       {},
       testing::Signature{.team = std::nullopt},
       "the download isn't signed by its developer"},
  };
  for (const auto& c : cases) {
    // Makes the bundle anew for each row; signing has to come after it.
    download(c.entries);
    if (c.signature) testing::sign_bundle(fresh_, *c.signature);
    EXPECT_EQ(error_of(check()), c.error) << c.name;
  }
}

TEST_F(UnpackedChecks, ApplicationThatCannotBeRead) {
  // A bundle folder without an Info.plist, which is enough for reading it to fail.
  std::filesystem::create_directories(fresh_ / "Contents");
  EXPECT_EQ(check().error(), "the download doesn't contain a readable app");
}

TEST_F(UnpackedChecks, InstalledCopyWithoutBuildRefusesTheSameVersion) {
  // Has version 2.0 but no build, so build 999 of the download has nothing to be compared with and
  // the equal versions decide.
  const auto installed = testing::make_bundle(dir_ / "Plain.app", "com.example.app", "2.0");
  job_.app = app::InstalledApp::read(installed).value();
  download({{"CFBundleVersion", "999"}});
  testing::sign_bundle(fresh_, {.team = "TEAM1"});
  EXPECT_EQ(check().error(), "the download is version 2.0, not newer than 2.0");
}

TEST_F(UnpackedChecks, ArchitectureIsCheckedBeforeTheSignature) {
  // Names the executable, so that the architectures are read from the file written next. The
  // download is left unsigned, which would give another error if the signature came first.
  download({{"CFBundleExecutable", "Example"}});
  testing::write_file(fresh_ / "Contents" / "MacOS" / "Example",
                      testing::macho_thin64(testing::kCpuArm64));
  EXPECT_EQ(check().error(), "this download only runs on Apple silicon Macs");
  EXPECT_EQ(tools_.calls(util::tool::codesign).size(), 1u);  // only the installed team

  // With both architectures in one file the same application can run on an Intel host. It is
  // signed now, because the check goes on to the signature.
  testing::write_file(fresh_ / "Contents" / "MacOS" / "Example",
                      testing::macho_fat({testing::kCpuArm64, testing::kCpuX86_64}));
  testing::sign_bundle(fresh_, {.team = "TEAM1"});
  EXPECT_TRUE(check());
}

TEST_F(UnpackedChecks, PackageMustBeSignedByTheInstalledTeam) {
  // The content is no real package; the fake pkgutil gives its answer without needing one.
  const auto pkg = testing::write_file(dir_ / "0" / "Example.pkg", "xar!");
  // Each call reads the installed team again, so the change made to the installed copy at the end
  // of the test takes effect.
  const auto check_pkg = [&] {
    return check_unpacked(job_, update::unpacked::Pkg{pkg}, "14.0", false);
  };
  // Stops right before the team, so each answer below adds its own team and the closing bracket.
  const std::string signed_by =
      "Package \"Example.pkg\":\n   Status: signed by a developer certificate issued by Apple\n"
      "   Certificate Chain:\n    1. Developer ID Installer: Example Corp (";
  tools_.add(util::tool::pkgutil, signed_by + "TEAM1)\n");
  EXPECT_TRUE(check_pkg());
  EXPECT_EQ(tools_.calls(util::tool::pkgutil).back(),
            (std::vector<std::string>{"--check-signature", pkg.string()}));
  tools_.add(util::tool::pkgutil, signed_by + "TEAM2)\n");
  EXPECT_EQ(check_pkg().error(), "the installer package isn't signed by this app's developer");
  // The exit status of 1 makes run_ok fail, so the answer is not searched for a team and the text
  // differs from that for a wrong team.
  tools_.add(util::tool::pkgutil, "Package \"Example.pkg\":\n   Status: no signature\n", "", 1);
  EXPECT_EQ(check_pkg().error(), "the installer package isn't signed");

  // An unsigned installed copy accepts no package.
  tools_.add(util::tool::pkgutil, signed_by + "TEAM1)\n");
  // Removes the installed copy's signature and with it the team. The package answer is the one
  // accepted at the start, so only this change can cause the refusal.
  std::filesystem::remove_all(job_.app.path / "Contents" / "_CodeSignature");
  EXPECT_EQ(check_pkg().error(), "the installer package isn't signed by this app's developer");
}

TEST(TeamCheck, EveryRow) {
  testing::FakeTools tools;
  testing::add_spctl(tools);
  TempDir dir;
  // The two bundles differ only in notarization, which is what the fake spctl answers from. Teams
  // are passed to team_check as plain values, so no codesign is needed.
  const auto notarized = testing::make_bundle(dir / "Notarized.app", "com.example.app", "2.0");
  testing::sign_bundle(notarized, {.team = "TEAM1", .notarized = true});
  const auto not_notarized = testing::make_bundle(dir / "Plain.app", "com.example.app", "2.0");
  testing::sign_bundle(not_notarized, {.team = "TEAM1", .notarized = false});
  const std::optional<std::string> none;
  const std::string unsigned_text = "the download isn't signed by its developer";
  struct Case {
    std::optional<std::string> installed;
    std::optional<std::string> fresh;
    bool digest;
    std::filesystem::path path;
    std::optional<std::string> error;
  };
  // The equal teams row uses the bundle that isn't notarized, which shows that Gatekeeper has no
  // say there. In the last row a published digest doesn't make up for the missing notarization.
  const Case cases[] = {
      {none, none, true, notarized, std::nullopt},
      {none, none, false, notarized, unsigned_text},
      {"TEAM1", "TEAM1", false, not_notarized, std::nullopt},
      {"TEAM1", "TEAM2", true, notarized, "the download is signed by a different developer"},
      {"TEAM1", none, true, notarized, unsigned_text},
      {"TEAM1", none, false, notarized, unsigned_text},
      {none, "TEAM1", false, notarized, std::nullopt},
      {none, "TEAM1", true, not_notarized, "the download isn't notarized by Apple"},
  };
  int row = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(team_check(c.installed, c.fresh, c.digest, c.path)), c.error)
        << "row " << row++;
  }
  // Gatekeeper is asked only when the installed copy is unsigned and the download signed.
  EXPECT_EQ(tools.calls(util::tool::spctl).size(), 2u);
}

TEST(RunsHere, ArchitecturesAndMinimumMacOs) {
  using arch::Arch;
  // Fills in only the fields runs_here reads; the version appears in the error text.
  const auto app_with = [](std::vector<Arch> archs, std::optional<std::string> minimum) {
    app::InstalledApp app;
    app.version = "3.1";
    app.archs = std::move(archs);
    app.minimum_os = std::move(minimum);
    return app;
  };
  const std::string silicon = "this download only runs on Apple silicon Macs";
  struct Case {
    app::InstalledApp app;
    std::optional<std::string> macos;
    Arch host;
    std::optional<std::string> error;
  };
  // The host is given in each row, so the result doesn't depend on the machine running the test.
  // As text "12.10" would sort before "12.9", so that row needs a comparison by number. 12.6 and
  // 12.6.0 count as equal, and an unknown macOS lets even a minimum of 99 pass.
  const Case cases[] = {
      {app_with({}, std::nullopt), "12.0", Arch::x86_64, std::nullopt},
      {app_with({Arch::arm64}, std::nullopt), "12.0", Arch::x86_64, silicon},
      {app_with({Arch::arm64, Arch::x86_64}, std::nullopt), "12.0", Arch::x86_64, std::nullopt},
      {app_with({Arch::x86_64}, std::nullopt), "12.0", Arch::arm64, std::nullopt},
      {app_with({}, "13.0"), "12.6.1", Arch::x86_64, "version 3.1 needs macOS 13.0 or later"},
      {app_with({}, "12.10"), "12.9", Arch::x86_64, "version 3.1 needs macOS 12.10 or later"},
      {app_with({}, "12.6"), "12.6.0", Arch::x86_64, std::nullopt},
      {app_with({}, "99"), std::nullopt, Arch::x86_64, std::nullopt},
      {app_with({Arch::arm64}, "99"), "12.0", Arch::x86_64, silicon},  // architecture first
  };
  int row = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(runs_here(c.app, c.macos, c.host)), c.error) << "row " << row++;
  }
}

}  // namespace
}  // namespace loam_core::update
