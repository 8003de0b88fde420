#include "core/util/plist.hpp"

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <pthread.h>

#include "core/testing/bundles.hpp"
#include "core/util/plist_xml.hpp"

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

TEST(ParsePlist, NestingCountsThroughWhatTheParserSkips) {
  // Well-formed lists whose closing tags also stand where no tags are read: only the depth count
  // refuses the deep ones, and on a small stack.
  const std::string hiding_places[] = {"<?pi </array>?>", "<!-- </array> -->", "<string><![CDATA[</array>]]></string>"};
  for (const auto& hidden : hiding_places) {
    const auto nested = [&](int depth) {
      return "<plist>" + repeat("<array>" + hidden, depth) + repeat("</array>", depth) + "</plist>";
    };
    EXPECT_TRUE(parses_on_small_stack(nested(kMaxPlistDepth))) << hidden;
    EXPECT_FALSE(parses_on_small_stack(nested(20000))) << hidden;
  }
}

// The tree written back as XML, to compare trees whole.
std::string as_xml(const PlistPtr& root) {
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(static_cast<plist_t>(root.get()), &xml, &length);
  std::string out(xml, length);
  plist_to_xml_free(xml);
  return out;
}

TEST(ParsePlist, FormsAMacReadsGiveOneTree) {
  const auto forms = testing::info_plist_forms();
  const auto plain = parse_plist(forms[0].second);
  ASSERT_TRUE(plain);
  plist_t empty_key = plist_dict_get_item(static_cast<plist_t>(plain.get()), "");
  ASSERT_NE(empty_key, nullptr);
  EXPECT_STREQ(plist_get_string_ptr(empty_key, nullptr), "an empty key");
  for (const auto& [what, bytes] : forms) {
    const auto root = parse_plist(bytes);
    EXPECT_EQ(root ? as_xml(root) : "refused", as_xml(plain)) << what;
  }
}

TEST(ParsePlist, ValuesReadAsLibplistWritesThem) {
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, "uint", plist_new_uint(42));
  plist_dict_set_item(dict, "negative", plist_new_uint(std::uint64_t(-5)));
  plist_dict_set_item(dict, "real", plist_new_real(-1.5));
  plist_dict_set_item(dict, "yes", plist_new_bool(1));
  plist_dict_set_item(dict, "no", plist_new_bool(0));
  plist_dict_set_item(dict, "date", plist_new_date(730000000, 0));
  plist_dict_set_item(dict, "before 2001", plist_new_date(-86400 * 366, 0));
  const std::string bytes = "\0\1\2\3\xFF" + std::string(100, 'x');  // written over several lines
  plist_dict_set_item(dict, "data", plist_new_data(bytes.data(), bytes.size()));
  plist_dict_set_item(dict, "text <&>", plist_new_string(" <&> "));
  const PlistPtr written(dict);
  const auto read = parse_plist(as_xml(written));
  ASSERT_TRUE(read);
  EXPECT_EQ(as_xml(read), as_xml(written));
  // Hexadecimal integers, as a Mac writes some.
  const auto hex = parse_plist("<plist><array><integer>0x1F</integer><integer>-0x10</integer></array></plist>");
  ASSERT_TRUE(hex);
  std::uint64_t v = 0;
  plist_get_uint_val(plist_array_get_item(static_cast<plist_t>(hex.get()), 0), &v);
  EXPECT_EQ(v, 31u);
  plist_get_uint_val(plist_array_get_item(static_cast<plist_t>(hex.get()), 1), &v);
  EXPECT_EQ(std::int64_t(v), -16);
}

// ASCII text as UTF-16, little-endian, without a byte-order mark.
std::string utf16le(std::string_view ascii) {
  std::string out;
  for (const char c : ascii) out += {c, '\0'};
  return out;
}

TEST(ParsePlist, WhatIsNotAPropertyListIsRefused) {
  const auto list = [](std::string_view inner) { return "<plist><dict>" + std::string(inner) + "</dict></plist>"; };
  const std::pair<const char*, std::string> cases[] = {
      {"unknown element", list("<key>a</key><strong>x</strong>")},
      {"value without a key", list("<string>x</string>")},
      {"key without a value", list("<key>a</key>")},
      {"two keys in a row", list("<key>a</key><key>b</key><string>x</string>")},
      {"key outside a dictionary", "<plist><array><key>a</key></array></plist>"},
      {"element inside a text", list("<key>a</key><string>x<string>y</string></string>")},
      {"text between elements", list("<key>a</key>loose<string>x</string>")},
      {"two values", "<plist><dict/><dict/></plist>"},
      {"empty plist", "<plist></plist>"},
      {"nested plist", "<plist><plist><dict/></plist></plist>"},
      {"unclosed", "<plist><dict>"},
      {"undefined entity", list("<key>a</key><string>&nbsp;</string>")},
      {"internal subset", "<!DOCTYPE plist [<!ENTITY e \"x\">]><plist><dict/></plist>"},
      {"empty internal subset", "<!DOCTYPE plist []><plist><dict/></plist>"},
      {"internal subset naming a parameter entity", "<!DOCTYPE plist [%e;]><plist><dict/></plist>"},
      {"internal subset in UTF-16", utf16le("<!DOCTYPE plist []><plist><dict/></plist>")},
      {"text before the root", "x<plist><dict/></plist>"},
      {"unfinished declaration", "<?xml version=\"1.0\"<plist><dict/></plist>"},
      {"unknown encoding", "<?xml version=\"1.0\" encoding=\"x-unknown\"?><plist><dict/></plist>"},
      {"UTF-16 with a lone surrogate", std::string("\xFF\xFE<\0p\0>\0\x00\xD8<\0/\0p\0>\0", 18)},
  };
  for (const auto& [what, bytes] : cases) EXPECT_FALSE(parse_plist(bytes)) << what;
  // The same shapes done right read.
  EXPECT_TRUE(parse_plist(list("<key>a</key><string>&amp;&#x1F600;</string><key>b</key><array><string/></array>")));
  EXPECT_TRUE(parse_plist("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><plist><string>caf\xE9</string></plist>"));
  EXPECT_TRUE(parse_plist("<?xml version=\"1.0\" encoding=\"utf-16\"?><plist><string>8-bit</string></plist>"));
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

// An XML list of exactly `size` bytes: one long text.
std::string xml_of_size(std::size_t size) {
  const std::string open = "<plist><string>", close = "</string></plist>";
  return open + std::string(size - open.size() - close.size(), 'x') + close;
}

// A binary list of exactly `size` bytes: {"d": <data>}.
std::string binary_of_size(std::size_t size) {
  const auto written = [](std::size_t data_bytes) {
    const PlistPtr dict(plist_new_dict());
    const std::string data(data_bytes, 'x');
    plist_dict_set_item(static_cast<plist_t>(dict.get()), "d", plist_new_data(data.data(), data.size()));
    char* bin = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(static_cast<plist_t>(dict.get()), &bin, &length);
    std::string out(bin, length);
    plist_to_bin_free(bin);
    return out;
  };
  const std::size_t guess = size - 1000;
  auto bytes = written(guess + size - written(guess).size());
  EXPECT_EQ(bytes.size(), size);
  return bytes;
}

TEST(ParsePlist, EachReaderBoundsItsInput) {
  // parse_plist bounds both forms, and parse_xml_plist bounds XML given to it directly.
  EXPECT_TRUE(parse_plist(xml_of_size(kMaxPlistBytes)));
  EXPECT_FALSE(parse_plist(xml_of_size(kMaxPlistBytes + 1)));
  EXPECT_TRUE(parse_plist(binary_of_size(kMaxPlistBytes)));
  EXPECT_FALSE(parse_plist(binary_of_size(kMaxPlistBytes + 1)));
  EXPECT_TRUE(parse_xml_plist(xml_of_size(kMaxPlistBytes)));
  EXPECT_FALSE(parse_xml_plist(xml_of_size(kMaxPlistBytes + 1)));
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
