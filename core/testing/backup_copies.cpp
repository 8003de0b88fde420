/*
 * A backup is laid out in two independent parts inside one version folder: the bundle, padded to a
 * wanted size, and the .backup.json record.
 */
#include "core/testing/backup_copies.hpp"

#include <nlohmann/json.hpp>

#include "core/backups.hpp"
#include "core/testing/bundles.hpp"
#include "core/testing/temp_dir.hpp"

namespace loam_core::testing {

namespace fs = std::filesystem;

fs::path make_backup_copy(const fs::path& version_dir, const std::string& bundle_id, std::size_t bytes,
                          const std::string& name) {
  const fs::path bundle = make_bundle(version_dir / (name + ".app"), bundle_id, version_dir.filename().string());
  // Measured with the bundle already written, so the filler is just the difference: 300 bytes
  // present and 1000 wanted gives 700.
  const auto size = backups::dir_size(version_dir);
  if (bytes > size) write_file(bundle / "Contents/Resources/filler", std::string(bytes - size, 'x'));
  return bundle;
}

void set_backup_made(const fs::path& version_dir, std::int64_t made) {
  const fs::path file = version_dir / ".backup.json";
  // Parsing without exceptions turns bad text into a non-object, which then becomes an empty
  // record.
  auto record = nlohmann::json::parse(read_file(file), nullptr, false);
  if (!record.is_object()) record = nlohmann::json::object();
  record["madeNs"] = static_cast<std::uint64_t>(made) * 1'000'000'000ULL;
  write_file(file, record.dump());
}

}  // namespace loam_core::testing
