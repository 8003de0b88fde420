#pragma once
// A fixture for update runs: a temporary home and Applications folder and the fake macOS tools
// a run starts.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/check/report.hpp"
#include "core/fetch/http_fetch.hpp"
#include "core/testing/fake_tools.hpp"
#include "core/testing/phase_recorder.hpp"
#include "core/update/job.hpp"

namespace loam_core::update {
struct Updater;
}

namespace loam_core::testing {

// HOME points at a temporary home folder; /usr/bin/open, pgrep (nothing runs), osascript, ditto,
// cp, df (plenty of room) and the installer are fakes; no Homebrew is installed.
class RunFixture : public ::testing::Test {
 protected:
  RunFixture();
  ~RunFixture() override;

  std::filesystem::path home() const { return dir / "home"; }
  std::filesystem::path apps() const { return dir / "Applications"; }
  std::filesystem::path staging() const;
  std::filesystem::path backups() const;
  // The updater of the staging and backups folders, made on first use with these options for
  // its web fetcher.
  const update::Updater& updater();
  void use_fetch_options(fetch::HttpOptions options) { fetch_options_ = std::move(options); }

  // An installed application Name.app (bundle id com.example.name, version 1.0) and a job that
  // offers version 2.0 through `route`.
  update::Job job_for(std::string_view name, check::Install route);
  update::Job download_job(std::string_view name);

  // What df reports as available, in 1024-byte blocks.
  void set_free_kib(std::uint64_t kib);
  void no_homebrew();

  TempDir dir;
  FakeTools tools;

 private:
  std::optional<std::string> saved_home_;
  fetch::HttpOptions fetch_options_;
  std::unique_ptr<update::Updater> updater_;
};

}  // namespace loam_core::testing
