#include "core/update/verify.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cctype>
#include <string>
#include <vector>

#include "core/testing/fake_tools.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/util/tools.hpp"

namespace loam_core::update {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(ParseSha256, TakesTheFirstWordWhenItIsADigest) {
  const std::string lower(64, 'a');
  const std::string mixed = "0123456789ABCDEFabcdef" + std::string(42, 'F');
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {lower, lower},
      {lower + "  Loam-1.2.zip\n", lower},                   // shasum's answer
      {"\n\t " + lower, lower},                              // leading white space
      {lower + "\xC2\xA0" "file", lower},                    // no-break space ends the word
      {mixed, "0123456789abcdefabcdef" + std::string(42, 'f')},
      {std::string(63, 'a'), std::nullopt},
      {std::string(65, 'a'), std::nullopt},
      {std::string(63, 'a') + "g", std::nullopt},
      {"sha256: " + lower, std::nullopt},                    // later words are not looked at
      {"", std::nullopt},
      {"   \n", std::nullopt},
  };
  for (const auto& [text, digest] : cases) EXPECT_EQ(parse_sha256(text), digest) << text;
}

TEST(SameDigest, IgnoresCaseOfLettersOnly) {
  EXPECT_TRUE(same_digest("00ff" + std::string(60, 'a'), "00FF" + std::string(60, 'A')));
  EXPECT_FALSE(same_digest(std::string(64, 'a'), std::string(63, 'a')));
  EXPECT_FALSE(same_digest(std::string(64, 'a'), std::string(64, 'b')));
  EXPECT_FALSE(same_digest("", "a"));
}

TEST(CheckSha256, RunsShasumAndComparesWithoutCase) {
  TempDir dir;
  testing::FakeTools tools;
  // shasum -a 256 FILE, answered by coreutils in shasum's format.
  tools.add_script(util::tool::shasum, "[ \"$1 $2\" = '-a 256' ] || exit 9\nexec sha256sum \"$3\"\n");
  const auto file = write_file(dir / "Loam 0.4.zip", "abc");
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string upper = digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  EXPECT_TRUE(check_sha256(file, digest));
  EXPECT_TRUE(check_sha256(file, upper));
  const std::string mismatch = "the download doesn't match the checksum published with the release";
  EXPECT_EQ(check_sha256(file, std::string(64, '0')).error(), mismatch);
  EXPECT_EQ(check_sha256(file, digest.substr(1)).error(), mismatch);
  EXPECT_EQ(check_sha256(file, digest + " ").error(), mismatch);

  tools.add(util::tool::shasum, "no digest here\n");
  EXPECT_EQ(check_sha256(file, digest).error(), "couldn't checksum the download");
  tools.add(util::tool::shasum, "", "shasum: Loam 0.4.zip: No such file or directory\n", 1);
  EXPECT_EQ(check_sha256(file, digest).error(), "shasum: shasum: Loam 0.4.zip: No such file or directory");
  EXPECT_EQ(tools.calls(util::tool::shasum).back(),
            (std::vector<std::string>{"-a", "256", file.string()}));
}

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
  const auto last = text.find('=') - 1;
  text[last] = alphabet[alphabet.find(text[last]) | 1];
  return text;
}

class SparkleSignature : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    crypto_sign_keypair(public_key_, secret_key_);
    key_ = base64(public_key_, sizeof public_key_);
    file_ = write_file(dir_ / "App.zip", content_);
    signature_ = sign(content_);
  }

  std::string sign(std::string_view bytes) const {
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()),
                         bytes.size(), secret_key_);
    return base64(signature, sizeof signature);
  }

  TempDir dir_;
  unsigned char public_key_[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key_[crypto_sign_SECRETKEYBYTES];
  std::string content_ = std::string("PK\x03\x04", 4) + std::string(5000, 'z');
  std::filesystem::path file_;
  std::string key_;
  std::string signature_;
};

TEST_F(SparkleSignature, Table) {
  unsigned char other_public[crypto_sign_PUBLICKEYBYTES];
  unsigned char other_secret[crypto_sign_SECRETKEYBYTES];
  crypto_sign_keypair(other_public, other_secret);
  const std::string other_key = base64(other_public, sizeof other_public);
  // y = 2 has no x on the curve: 32 bytes of the right length that are not a point.
  std::vector<unsigned char> not_a_point(32, 0);
  not_a_point[0] = 2;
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
  for (const auto& c : cases) {
    const auto result = check_sparkle_signature(file_, c.key, c.signature);
    if (c.error) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(result) << c.name << ": " << (result ? "" : result.error());
    }
  }
}

TEST_F(SparkleSignature, EveryByteOfTheFileCounts) {
  write_file(file_, content_ + "!");
  EXPECT_EQ(check_sparkle_signature(file_, key_, signature_).error(),
            "the download doesn't match its developer's signature");
  write_file(file_, "");
  EXPECT_TRUE(check_sparkle_signature(file_, key_, sign("")));
}

TEST_F(SparkleSignature, FileErrorsComeBeforeDecoding) {
  // Without a key nothing is read, so a missing file passes.
  EXPECT_TRUE(check_sparkle_signature(dir_ / "missing.zip", std::nullopt, signature_));
  const auto missing = check_sparkle_signature(dir_ / "missing.zip", "bad key", signature_);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos)
      << missing.error();
  const auto folder = check_sparkle_signature(dir_.path(), key_, signature_);
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().find("Is a directory"), std::string::npos) << folder.error();
}

}  // namespace
}  // namespace loam_core::update
