#include "core/update/code_identity.hpp"

#include <openssl/evp.h>

#include <array>

#include "core/macos.hpp"
#include "core/util/bounded_file.hpp"
#include "core/util/plist.hpp"

namespace loam_core::update {

std::string code_identity(const std::filesystem::path& bundle, std::string_view info_plist, Unsigned unsigned_bundle) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(info_plist.data(), info_plist.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) return {};
  // A bundle whose signature cannot be read at this instant has no identity: only one nobody
  // signed, where that may be, is known by its Info.plist alone.
  const auto hash = macos::cd_hash(bundle);
  if (!hash || (!*hash && unsigned_bundle == Unsigned::refused)) return {};
  std::string out = *hash ? "cdhash:" + **hash + " " : "";
  out += "plist:";
  constexpr std::string_view hex = "0123456789abcdef";
  for (unsigned int i = 0; i < size; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0xf];
  }
  return out;
}

std::string code_identity(const std::filesystem::path& bundle) {
  const auto plist = util::read_bounded(bundle / "Contents/Info.plist", util::kMaxPlistBytes);
  if (!plist) return {};
  return code_identity(bundle, *plist);
}

}  // namespace loam_core::update
