/*
 * Fixture contents are built as byte strings in memory, and only make_bundle puts them on disk.
 * Well-formed property lists come either from entries encoded by libplist or from one fixed XML
 * text that info_plist_forms respells and re-encodes. Mach-O headers and the hostile lists are put
 * together by hand, without a library that would have to accept them. The functions share no
 * changing state, so tests may call them in any order.
 */
#include "core/testing/bundles.hpp"

#include <plist/plist.h>
#include <unicode/unistr.h>

#include <cstdlib>

#include "core/testing/temp_dir.hpp"

namespace loam_core::testing {
namespace {

// Highest byte first, the order of fat headers: 0x0100000C goes out as 01 00 00 0C.
void put_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char((v >> shift) & 0xFF));
}

// Lowest byte first, as a little-endian thin header needs: 0x0100000C goes out as 0C 00 00 01.
void put_le32(std::string& out, std::uint32_t v) {
  for (int shift = 0; shift <= 24; shift += 8) out.push_back(char((v >> shift) & 0xFF));
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so turning "\n" into "\r\n" does not match its own
  // output and loop forever. `from` must not be empty, since an empty text is found at every
  // position.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// UTF-16 with its byte-order mark.
std::string utf16(std::string_view utf8, bool big_endian) {
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), std::int32_t(utf8.size())));
  std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
  // Walks code units, not characters: U+1F600 is the pair D83D DE00, written little-endian as 3D
  // D8 00 DE.
  for (std::int32_t i = 0; i < text.length(); ++i) {
    const char16_t unit = text.charAt(i);
    const char high = char(unit >> 8), low = char(unit & 0xFF);
    out += big_endian ? std::string{high, low} : std::string{low, high};
  }
  return out;
}

// The spelling matters, because info_plist_forms edits this text by plain search. If an empty
// element or the encoding were written differently, the replacement would find nothing and that
// form would silently equal the plain one.
constexpr std::string_view kInfoPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleIdentifier</key>
	<string>com.example.cafe</string>
	<key>CFBundleShortVersionString</key>
	<string>2.4.1</string>
	<key>CFBundleVersion</key>
	<string>2041</string>
	<key>CFBundleDisplayName</key>
	<string>Café ☕ 😀 &amp; Co</string>
	<key>CFBundleIconFile</key>
	<string>AppIcon</string>
	<key>CFBundleExecutable</key>
	<string>Cafe</string>
	<key>LSMinimumSystemVersion</key>
	<string>11.0</string>
	<key>SUFeedURL</key>
	<string>https://example.com/appcast.xml</string>
	<key>SUPublicEDKey</key>
	<string>pY4jD6nMyS4cXyUEn3FpyZ5xTKRpqRH0yxs6TEzpa0k=</string>
	<key>NSHighResolutionCapable</key>
	<true/>
	<key></key>
	<string>an empty key</string>
	<key>NSHumanReadableCopyright</key>
	<string></string>
	<key>CFBundleDocumentTypes</key>
	<array></array>
	<key>NSAppTransportSecurity</key>
	<dict></dict>
	<key>LSEnvironment</key>
	<data></data>
</dict>
</plist>
)";

}  // namespace

std::vector<std::pair<std::string, std::string>> info_plist_forms() {
  const std::string plain(kInfoPlist);
  // Must match the first line of kInfoPlist, since its length plus one for the line break is what
  // gets cut off to leave a list without a declaration.
  const std::string declaration = R"(<?xml version="1.0" encoding="UTF-8"?>)";
  std::string self_closing = plain;
  // Opening and closing tags must touch to match, so elements with content keep their form.
  for (const char* name : {"key", "string", "array", "dict", "data"})
    self_closing = replace_all(self_closing, "<" + std::string(name) + "></" + name + ">", "<" + std::string(name) + "/>");
  // The declaration has to name the encoding the bytes will really have, so it is changed before
  // the conversion to UTF-16.
  const std::string as_utf16 = replace_all(plain, "encoding=\"UTF-8\"", "encoding=\"UTF-16\"");
  return {
      {"plain UTF-8", plain},
      {"CRLF line ends", replace_all(plain, "\n", "\r\n")},
      {"no XML declaration", plain.substr(declaration.size() + 1)},
      {"self-closing <string/>", replace_all(plain, "<string></string>", "<string/>")},
      {"UTF-8 byte-order mark", "\xEF\xBB\xBF" + plain},
      {"UTF-16 little-endian", utf16(as_utf16, false)},
      {"UTF-16 big-endian", utf16(as_utf16, true)},
      {"empty key <key/>", replace_all(plain, "<key></key>", "<key/>")},
      {"every empty element self-closing", self_closing},
      {"UTF-16, CRLF and self-closing", utf16(replace_all(replace_all(self_closing, "UTF-8", "UTF-16"), "\n", "\r\n"), false)},
      {"white space and a comment before the declaration", "\n<!-- made by a script -->\n" + plain},
  };
}

std::string info_plist(const std::vector<PlistEntry>& entries, PlistForm form) {
  plist_t dict = plist_new_dict();
  for (const auto& e : entries) {
    if (const auto* s = std::get_if<std::string>(&e.value)) {
      // Keys and texts pass as C strings and end at their first NUL, so a key holding U+0000
      // cannot be made here; plist_with_nul_key spells out its bytes instead.
      plist_dict_set_item(dict, e.key.c_str(), plist_new_string(s->c_str()));
    } else {
      plist_dict_set_item(dict, e.key.c_str(), plist_new_uint(std::uint64_t(std::get<std::int64_t>(e.value))));
    }
  }
  char* data = nullptr;
  std::uint32_t length = 0;
  std::string out;
  if (form == PlistForm::xml) {
    plist_to_xml(dict, &data, &length);
    // Copied by length, because the binary form holds zero bytes; the buffer is the library's and
    // goes back through its own free function.
    out.assign(data, length);
    plist_to_xml_free(data);
  } else {
    plist_to_bin(dict, &data, &length);
    out.assign(data, length);
    plist_to_bin_free(data);
  }
  // The dictionary owns the values set in it, so this frees them too.
  plist_free(dict);
  return out;
}

std::filesystem::path make_bundle(const std::filesystem::path& bundle,
                                  const std::vector<PlistEntry>& entries, PlistForm form) {
  write_file(bundle / "Contents" / "Info.plist", info_plist(entries, form));
  return bundle;
}

std::filesystem::path make_bundle(const std::filesystem::path& bundle, std::string_view bundle_id,
                                  std::string_view version, PlistForm form) {
  return make_bundle(bundle,
                     {{"CFBundleIdentifier", std::string(bundle_id)},
                      {"CFBundleShortVersionString", std::string(version)}},
                     form);
}

std::string macho_thin64(std::uint32_t cpu) {
  std::string out("\xCF\xFA\xED\xFE", 4);
  put_le32(out, cpu);
  // Magic and CPU type fill the first 8 bytes; the remaining 24 header bytes stay zero.
  out.resize(32, '\0');
  return out;
}

std::string macho_fat(const std::vector<std::uint32_t>& cpus, bool wide, int count) {
  std::string out = wide ? std::string("\xCA\xFE\xBA\xBF", 4) : std::string("\xCA\xFE\xBA\xBE", 4);
  // Only a negative count means the real number of entries. Zero or a larger number is written as
  // given, so a header can claim more or fewer entries than follow.
  put_be32(out, count < 0 ? std::uint32_t(cpus.size()) : std::uint32_t(count));
  for (const auto cpu : cpus) {
    put_be32(out, cpu);
    // The CPU type takes 4 bytes of each entry and zeros the rest, 4 + 16 = 20 or 4 + 28 = 32. Two
    // narrow entries after the 8-byte header make 48 bytes.
    out.resize(out.size() + (wide ? 28 : 16), '\0');
  }
  return out;
}

std::string plist_nested_behind_comment(int hidden) {
  std::string out = "<plist><!--";
  for (int i = 0; i < hidden; ++i) out += "</array>";
  out += "-->";
  // With hidden = 3 this opens 103 arrays and closes none. A count that also took in the 3 closing
  // tags of the comment would come to 100, less than the real depth.
  for (int i = 0; i < hidden + 100; ++i) out += "<array>";
  return out;
}

std::string plist_with_nul_key() {
  constexpr std::string_view hex =
      "62706c6973743030d101026200e900005179080b100000000000000101000000000000000300000000000000000000000000000012";
  std::string out;
  // Two hex digits make one byte, and appending byte by byte keeps the zeros that a C string would
  // end at.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

}  // namespace loam_core::testing
