#include "core/update/stage.hpp"

#include <string>
#include <system_error>
#include <variant>

#include "core/update/file_name.hpp"
#include "core/util/json_file.hpp"

namespace loam_core::update {

namespace fs = std::filesystem;

std::string download_file_name(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  if (const auto slash = url.rfind('/'); slash != std::string_view::npos) url.remove_prefix(slash + 1);
  const std::string name = file_name_from_url(url);
  if (name.empty() || name.starts_with('.')) return "download" + name;
  return name;
}

}  // namespace loam_core::update
