#pragma once
// A sample Mac for end-to-end tests and the demo: a home folder holding a handful of application
// bundles and settings that leave updates to be installed by hand, HTTPS update sources on
// loopback that answer with real feeds and downloads (the service hosts are reached there through
// the test hooks), and stand-in macOS tools that behave as the real ones do.
//
//   SampleWorld world(folder);
//   spawn loam with world.environment() added to its own;
//   ... world.apps()[0].path now holds the offered version after an update ...
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace loam_lib::testing {

struct SampleApp {
  std::string name;       // "Sprout"
  std::string bundle_id;  // "org.loam-samples.sprout"
  std::string installed;  // the version in the bundle at the start
  std::string offered;    // the version its source offers (equal when up to date)
  std::string source;     // the source that offers it, as reports name it
  std::filesystem::path path;
};

class SampleWorld {
 public:
  // Fills `root` (an empty folder that outlives the world) and starts the web server.
  explicit SampleWorld(const std::filesystem::path& root);
  ~SampleWorld();
  SampleWorld(const SampleWorld&) = delete;
  SampleWorld& operator=(const SampleWorld&) = delete;

  std::filesystem::path home() const;
  const std::vector<SampleApp>& apps() const;
  // "NAME=VALUE" entries the program needs beside its own environment: HOME and the test hooks.
  std::vector<std::string> environment() const;
  // The CA file and host addresses the loopback servers need, for a fetcher in this process.
  std::filesystem::path ca_file() const;
  std::vector<std::string> connect_to() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace loam_lib::testing
