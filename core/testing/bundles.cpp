#include "core/testing/bundles.hpp"

#include <plist/plist.h>

#include <cstdlib>

#include "core/testing/temp_dir.hpp"

namespace loam_core::testing {
namespace {

void put_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char((v >> shift) & 0xFF));
}

void put_le32(std::string& out, std::uint32_t v) {
  for (int shift = 0; shift <= 24; shift += 8) out.push_back(char((v >> shift) & 0xFF));
}

}  // namespace

std::string info_plist(const std::vector<PlistEntry>& entries, PlistForm form) {
  plist_t dict = plist_new_dict();
  for (const auto& e : entries) {
    if (const auto* s = std::get_if<std::string>(&e.value)) {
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
    out.assign(data, length);
    plist_to_xml_free(data);
  } else {
    plist_to_bin(dict, &data, &length);
    out.assign(data, length);
    plist_to_bin_free(data);
  }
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
  out.resize(32, '\0');
  return out;
}

std::string macho_fat(const std::vector<std::uint32_t>& cpus, bool wide, int count) {
  std::string out = wide ? std::string("\xCA\xFE\xBA\xBF", 4) : std::string("\xCA\xFE\xBA\xBE", 4);
  put_be32(out, count < 0 ? std::uint32_t(cpus.size()) : std::uint32_t(count));
  for (const auto cpu : cpus) {
    put_be32(out, cpu);
    out.resize(out.size() + (wide ? 28 : 16), '\0');
  }
  return out;
}

std::string plist_nested_behind_comment(int hidden) {
  std::string out = "<plist><!--";
  for (int i = 0; i < hidden; ++i) out += "</array>";
  out += "-->";
  for (int i = 0; i < hidden + 100; ++i) out += "<array>";
  return out;
}

std::string plist_with_nul_key() {
  constexpr std::string_view hex =
      "62706c6973743030d101026200e900005179080b100000000000000101000000000000000300000000000000000000000000000012";
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

}  // namespace loam_core::testing
