#pragma once
// A shell for tests of check and update runs: a home folder of its own whose Applications
// folder the scan finds, test seams whose scripted web answers the checker, an updater that
// trusts the loopback test servers, the fake macOS tools an update run starts, and a fake
// desktop whose menu-bar icon "loam" exists. Nothing runs an event loop: the runs are called
// directly.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/testing/fake_tools.hpp"
#include "shell/inner.hpp"
#include "shell/testing/test_seams.hpp"

namespace loam_lib::testing {

class RunWorld {
 public:
  // `change_seams`, when given, changes the test seams that `inner` is built with.
  explicit RunWorld(const std::function<void(Seams&)>& change_seams = {});

  // Installs {name}.app in the home folder's Applications (bundle id com.example.{name in lower
  // case}, the version given) with a Sparkle feed that offers `offered` (none when empty).
  // Answers the report id.
  std::string add_app(std::string_view name, std::string_view version, std::string_view offered = "");
  // The feed address of an application added with add_app.
  static std::string feed_of(std::string_view name);
  std::filesystem::path apps() const;

  // The events sent so far, "{name} {payload}", leaving the record of the desktop's calls empty.
  std::vector<std::string> take_events();
  // The names of the events sent so far, leaving the record empty.
  std::vector<std::string> take_event_names();

  ShellWorld world;
  FakeDesktop& desktop = world.desktop;
  TestSeams& test = world.test;
  loam_core::testing::FakeTools tools;
  InnerRef inner;
};

}  // namespace loam_lib::testing
