#include "core/update/stage.hpp"

#include <gtest/gtest.h>

namespace loam_core::update {
namespace {

TEST(DownloadFileName, LastPartOfTheLinkCleaned) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://example.com/files/My%20App.dmg?download=1", "My App.dmg"},
      {"https://example.com/files/App.zip#top", "App.zip"},
      {"https://example.com/a?b=/c.dmg", "a"},  // the query is cut before the last "/"
      {"https://example.com/files/", "download"},
      {"https://example.com/files/..%2F..%2Fetc", "_2F.._2Fetc"},
      {"https://example.com/%20.hidden", "hidden"},
      {"https://example.com/...", "download"},
      {"App.DMG", "App.DMG"},
      {"", "download"},
  };
  for (const auto& [url, name] : cases) EXPECT_EQ(download_file_name(url), name) << url;
}

}  // namespace
}  // namespace loam_core::update
