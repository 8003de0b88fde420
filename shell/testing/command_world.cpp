/*
 * Sends test commands through the fake desktop to invoke_handler, while a loop thread runs posted
 * work until the destructor asks for the exit and joins it.
 */
#include "shell/testing/command_world.hpp"

#include <future>

#include "shell/app.hpp"
#include "shell/commands/dispatcher.hpp"

namespace loam_lib::testing {

CommandWorld::CommandWorld(const std::function<void(Seams&)>& adjust) {
  auto seams = world.test.seams();
  if (adjust) adjust(seams);
  inner = build_inner(std::move(seams));
  (void)desktop.start(AppContext{}, Handlers{.command = [this](Invocation invocation) {
                        return invoke_handler(desktop, inner, std::move(invocation));
                      }});
  loop_ = std::thread([this] { desktop.run(); });
  // The loop takes posted work after its start-up steps, so once this returns the calls they
  // recorded can be dropped.
  settle();
  (void)desktop.take_calls();
}

CommandWorld::~CommandWorld() {
  desktop.exit(0);
  loop_.join();
}

loam_core::Result<std::string> CommandWorld::call(const std::string& name, const std::string& args) {
  return send(name, args)->wait();
}

std::shared_ptr<CapturedReply> CommandWorld::send(const std::string& name, const std::string& args) {
  return desktop.invoke("main", name, args);
}

std::vector<std::string> CommandWorld::take_events() {
  std::vector<std::string> events;
  for (auto& call : desktop.take_calls()) {
    if (call.starts_with("emit")) events.push_back(std::move(call));
  }
  return events;
}

// Posted work runs in order, so when this marker runs, everything posted before it is done.
void CommandWorld::settle() {
  std::promise<void> done;
  desktop.post([&] { done.set_value(); });
  done.get_future().wait();
}

}  // namespace loam_lib::testing
