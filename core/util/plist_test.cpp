#include "core/util/plist.hpp"

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <pthread.h>

#include "core/testing/bundles.hpp"

#include <string>
#include <vector>

namespace loam_core::util {
namespace {

std::string xml_nested(int depth, std::string_view inner = "") {
  std::string x = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key>";
  for (int i = 0; i < depth; ++i) x += "<array>";
  x += inner;
  for (int i = 0; i < depth; ++i) x += "</array>";
  return x + "</dict></plist>";
}

void put_be(std::string& s, std::uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) s.push_back(char((v >> (8 * i)) & 0xFF));
}

// A binary list {"a": [[[...]]]} nested `depth` arrays deep; with `cycle` the innermost array
// holds the outermost one instead of nothing.
std::string binary_nested(int depth, bool cycle = false) {
  std::string b = "bplist00";
  std::vector<std::uint64_t> offsets;
  offsets.push_back(b.size());
  b.push_back(char(0xD1));  // dict of one: key object 1, value object 2
  put_be(b, 1, 4);
  put_be(b, 2, 4);
  offsets.push_back(b.size());
  b += "\x51" "a";
  for (int i = 0; i < depth; ++i) {
    offsets.push_back(b.size());
    const bool last = i == depth - 1;
    if (last && !cycle) {
      b.push_back(char(0xA0));
    } else {
      b.push_back(char(0xA1));
      put_be(b, last ? 2 : 3 + i, 4);
    }
  }
  const std::uint64_t table = b.size();
  for (const auto o : offsets) put_be(b, o, 4);
  b.append(6, '\0');
  b.push_back(4);  // offset size
  b.push_back(4);  // reference size
  put_be(b, offsets.size(), 8);
  put_be(b, 0, 8);
  put_be(b, table, 8);
  return b;
}

TEST(ParsePlist, NestingIsBounded) {
  // Nesting far past the bound would overflow the parser's stack; it is refused before parsing.
  const std::pair<std::string, bool> cases[] = {
      {xml_nested(kMaxPlistDepth - 1), true},
      {xml_nested(kMaxPlistDepth + 1), false},
      {xml_nested(200000), false},
      {xml_nested(kMaxPlistDepth - 1, "<string>" + std::string(5000, 'x') + "</string><array/><dict/>"), true},
      {xml_nested(3, "<string>&lt;array&gt;</string>"), true},
      {binary_nested(kMaxPlistDepth - 1), true},
      {binary_nested(kMaxPlistDepth + 1), false},
      {binary_nested(300000), false},
      {binary_nested(3, true), false},  // a cycle
  };
  for (const auto& [bytes, ok] : cases) EXPECT_EQ(parse_plist(bytes) != nullptr, ok) << bytes.size();
}

// Parses on a thread with a 512 KiB stack, as a worker thread might have.
bool parses_on_small_stack(const std::string& bytes) {
  struct Job {
    const std::string* bytes;
    bool parsed = false;
  } job{&bytes};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 512 * 1024);
  pthread_t thread;
  const auto body = [](void* arg) -> void* {
    auto* j = static_cast<Job*>(arg);
    j->parsed = parse_plist(*j->bytes) != nullptr;
    return nullptr;
  };
  EXPECT_EQ(pthread_create(&thread, &attr, body, &job), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  return job.parsed;
}

std::string repeat(std::string_view part, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += part;
  return out;
}

TEST(ParsePlist, NestingCountsOnlyRealTags) {
  // Closing tags hidden where the parser does not read tags must not pay for real nesting.
  constexpr int kHidden = 20000;
  const std::string closers = repeat("</array>", kHidden);
  const std::string deep = repeat("<array>", kHidden + 100);
  const std::string hidden[] = {
      testing::plist_nested_behind_comment(kHidden),
      "<plist><dict><key>a</key><string><![CDATA[" + closers + "]]></string><key>b</key>" + deep,
      "<plist><?pi " + closers + "?>" + deep,
      "<!DOCTYPE plist \"" + closers + "\"><plist>" + deep,
      "<plist><!-- unfinished " + closers + deep,
      "<plist>" + closers + deep,
      "<plist><array></dict>" + deep,
  };
  for (const auto& bytes : hidden) EXPECT_FALSE(parses_on_small_stack(bytes)) << bytes.substr(0, 40);

  // What a parser skips is skipped here too, so lists that use it still read.
  const std::pair<std::string, std::string> readable[] = {
      {"<!-- <array><array> -->", ""},
      {"<?xml version=\"1.0\"?><!DOCTYPE plist PUBLIC \"-//x//EN\" \"x.dtd\">", ""},
      {"", "<string><![CDATA[<array><dict>]]></string>"},
      {"", "<string>&lt;array&gt;&#60;dict&#62;</string><array /><dict/>"},
  };
  for (const auto& [prolog, inner] : readable) {
    EXPECT_TRUE(parses_on_small_stack(prolog + xml_nested(kMaxPlistDepth - 2, inner))) << prolog << inner;
  }
}

TEST(ParsePlist, BinaryTextsTheParserCannotTakeAreRefused) {
  // {"\u00E9\0": "y"}, a UTF-16 key holding U+0000: the parser aborts the process on it.
  const std::string nul_key = testing::plist_with_nul_key();
  EXPECT_FALSE(parse_plist(nul_key));
  // The same list with the key's U+0000 made U+0041 reads; a NUL in an ASCII value does not.
  std::string fine = nul_key;
  fine[15] = 'A';
  EXPECT_TRUE(parse_plist(fine));
  std::string nul_value = fine;
  nul_value[17] = '\0';
  EXPECT_FALSE(parse_plist(nul_value));
}

TEST(ParsePlist, DamagedBinaryTablesAreRefused) {
  const std::string good = binary_nested(4);
  ASSERT_TRUE(parse_plist(good));
  // Flip every trailer byte and cut the list at every length: refused or parsed, never a crash.
  for (std::size_t i = good.size() - 32; i < good.size(); ++i) {
    for (const unsigned char v : {0x00, 0x01, 0x09, 0x7F, 0xFF}) {
      std::string bad = good;
      bad[i] = char(v);
      (void)parse_plist(bad);
    }
  }
  for (std::size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(parse_plist(good.substr(0, n))) << n;
}

TEST(ParsePlist, SizeAndTexts) {
  EXPECT_FALSE(parse_plist(""));
  EXPECT_FALSE(parse_plist(std::string(kMaxPlistBytes + 1, ' ')));
  const std::string ok = "<plist><dict><key>k</key><string>caf\xC3\xA9</string></dict></plist>";
  const auto root = parse_plist(ok);
  ASSERT_TRUE(root);
  EXPECT_EQ(plist_get_node_type(static_cast<plist_t>(root.get())), PLIST_DICT);
  EXPECT_FALSE(parse_plist("<plist><dict><key>k</key><string>caf\xE9</string></dict></plist>"));
  EXPECT_FALSE(parse_plist("<plist><dict><key>k\xFF</key><string>x</string></dict></plist>"));
}

}  // namespace
}  // namespace loam_core::util
