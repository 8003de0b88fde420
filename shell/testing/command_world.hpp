#pragma once
// A running shell for command tests: a home folder of its own, test seams, the fake desktop
// started with the command dispatcher and its event loop running on a thread of its own (the
// main thread of the sync commands), and Inner built as start-up builds it.
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/util/result.hpp"
#include "shell/inner.hpp"
#include "shell/testing/fake_desktop.hpp"
#include "shell/testing/test_seams.hpp"

namespace loam_lib::testing {

class CommandWorld {
 public:
  // `adjust` may change the seams before Inner is built (a real pool, another clock). Starts
  // with an empty record of desktop calls.
  explicit CommandWorld(const std::function<void(Seams&)>& adjust = {});
  ~CommandWorld();
  CommandWorld(const CommandWorld&) = delete;
  CommandWorld& operator=(const CommandWorld&) = delete;

  // Calls a command as the main window's page would and waits for its answer: the JSON text,
  // or the rejection text.
  loam_core::Result<std::string> call(const std::string& name, const std::string& args = "{}");
  // Calls without waiting.
  std::shared_ptr<CapturedReply> send(const std::string& name, const std::string& args = "{}");
  // The events sent so far ("emit {name} {payload}" or "emit_to {label} {name} {payload}"),
  // leaving the record of the desktop's calls empty.
  std::vector<std::string> take_events();
  // Waits until every sync command sent so far has run.
  void settle();

  ShellWorld world;
  FakeDesktop& desktop = world.desktop;
  InnerRef inner;

 private:
  std::thread loop_;
};

}  // namespace loam_lib::testing
