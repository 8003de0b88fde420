#pragma once
// A desktop for the shell's tests: records every call in order as a readable line, can be told
// to fail any operation, and lets a test fire window, application, menu and icon events and
// call commands. Safe to use from many threads; handlers run outside its lock.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/desktop/desktop.hpp"

namespace loam_lib::testing {

// The reply of one command call, kept for the test.
class CapturedReply : public Reply {
 public:
  void resolve(std::string json) override;
  void reject(std::string error) override;

  // Waits for the answer: the JSON text, or the rejection's text. Empty error "no answer" when
  // none came within the time.
  Result<std::string> wait(std::chrono::milliseconds limit = std::chrono::seconds(60));
  bool answered() const;
  // How often resolve or reject was called (the first one counts).
  int calls() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Result<std::string>> answer_;
  int calls_ = 0;
};

class FakeDesktop : public Desktop {
 public:
  // What the fake knows about one window.
  struct Window {
    WindowSpec spec;
    bool visible = false;
    bool minimized = false;
    bool focused = false;
    double scale = 2.0;
    PhysicalPosition position{};
    PhysicalSize size{};
  };

  // Makes every later call of `operation` (its name as logged, "hide", "create_tray", …) fail
  // with `error`. The call is still logged.
  void fail(const std::string& operation, std::string error = "failed");
  void succeed(const std::string& operation);

  // Every call so far, oldest first: the operation's name and its arguments.
  std::vector<std::string> calls() const;
  // The calls so far, leaving the record empty.
  std::vector<std::string> take_calls();
  // Waits until a call that starts with `prefix` has been recorded.
  bool wait_for_call(const std::string& prefix,
                     std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

  // The windows that exist now, by label; none when `label` does not exist.
  std::optional<Window> window(const std::string& label) const;
  void set_scale(const std::string& label, double scale);
  void set_monitors(std::vector<Monitor> monitors);
  // The menu-bar icon's spec (without handlers), visibility, title, tooltip and menu.
  struct Tray {
    std::optional<Image> image;
    bool template_image = false;
    bool menu_on_left_click = true;
    bool visible = true;
    std::optional<std::string> title{};
    std::optional<std::string> tooltip{};
    Menu menu{};
  };
  std::optional<Tray> tray(const std::string& id) const;
  const AppContext& context() const { return context_; }

  // Events from the user. A close request that the handler does not prevent destroys the
  // window (and fires its destroyed event). Each answers after the handler has run.
  WindowEvent fire_window(const std::string& label, WindowEvent event);
  void fire_run(RunEvent event);
  void click_menu(const std::string& tray_id, const std::string& item_id);
  void fire_tray(const std::string& tray_id, const TrayEvent& event);
  // Calls a command as a page of `label` would.
  std::shared_ptr<CapturedReply> invoke(const std::string& label, const std::string& name,
                                        const std::string& args = "{}");

  // Desktop. run() starts the context's windows, runs setup, then the posted work, and returns
  // once exit() was asked (also when asked before run()).
  Result<void> start(AppContext context, Handlers handlers) override;
  int run() override;
  void exit(int code) override;
  void post(std::function<void()> work) override;
  Result<void> set_activation_policy(ActivationPolicy policy) override;
  Result<void> notify(const std::string& title, const std::string& body) override;
  Result<void> emit(const std::string& event, const std::string& payload) override;
  Result<void> emit_to(const std::string& label, const std::string& event,
                       const std::string& payload) override;
  Result<void> create_window(const WindowSpec& spec) override;
  bool has_window(const std::string& label) override;
  Result<void> show(const std::string& label) override;
  Result<void> hide(const std::string& label) override;
  Result<void> unminimize(const std::string& label) override;
  Result<void> focus(const std::string& label) override;
  Result<bool> is_visible(const std::string& label) override;
  Result<double> scale_factor(const std::string& label) override;
  Result<PhysicalPosition> outer_position(const std::string& label) override;
  Result<PhysicalSize> outer_size(const std::string& label) override;
  Result<void> set_position(const std::string& label, PhysicalPosition position) override;
  Result<std::optional<Monitor>> monitor_at(PhysicalPosition point) override;
  Result<void> create_tray(TraySpec spec) override;
  Result<void> set_tray_visible(const std::string& id, bool visible) override;
  Result<void> set_tray_title(const std::string& id,
                              const std::optional<std::string>& title) override;
  Result<void> set_tray_tooltip(const std::string& id,
                                const std::optional<std::string>& tooltip) override;
  Result<void> set_tray_menu(const std::string& id, Menu menu) override;

  // How a window spec and a menu are written in the record.
  static std::string describe(const WindowSpec& spec);
  static std::string describe(const Menu& menu);

 private:
  // Records the call; answers the error it was told to fail with.
  std::optional<std::string> record(const std::string& operation, const std::string& args);
  // Records the call, then changes the window under the lock; fails for a missing window.
  Result<void> on_window(const std::string& operation, const std::string& label,
                         const std::function<void(Window&)>& change);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::map<std::string, std::string> failures_;
  std::map<std::string, Window> windows_;
  std::vector<Monitor> monitors_;
  struct TrayEntry {
    Tray tray;
    std::function<void(const std::string&)> on_menu;
    std::function<void(const TrayEvent&)> on_event;
  };
  std::map<std::string, TrayEntry> trays_;
  AppContext context_;
  Handlers handlers_;
  std::deque<std::function<void()>> posted_;
  std::optional<int> exit_code_;
};

}  // namespace loam_lib::testing
