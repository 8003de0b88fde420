#pragma once
// The desktop Loam runs on in a browser: a loopback server whose desktop page draws the menu bar
// with the status item and its menu, the windows in their frames (each an embedded page under
// its label), the Dock and notification banners. What the person does there comes back as the
// window, icon, menu and application events of Desktop.
//
//   loam_lib::WebDesktop desktop({.port = 0});
//   desktop.on_listening = [](const std::string& address) { std::cout << address << "\n"; };
//   return loam_lib::run(desktop, loam_lib::Seams::real());
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "shell/desktop/desktop.hpp"
#include "shell/desktop/web/backend.hpp"

namespace loam_lib {

class WebDesktop : public Desktop {
 public:
  struct Options {
    int port = 0;  // 0: a free port
    // Starts the server's threads (tests pass their own).
    loam_core::util::StartThread start_thread = loam_core::util::start_thread;
  };

  explicit WebDesktop(Options options);
  ~WebDesktop() override;

  // Called by start() once the server listens, with the address to open (the token in its
  // fragment).
  std::function<void(const std::string& address)> on_listening;
  // Called, on a server thread, each time a desktop page connects.
  std::function<void()> on_desk_connected;
  std::string address() const;

  Result<void> start(AppContext context, Handlers handlers) override;
  int run() override;
  void exit(int code) override;
  void post(std::function<void()> work) override;
  Result<void> set_activation_policy(ActivationPolicy policy) override;
  Result<void> notify(const std::string& title, const std::string& body) override;
  Result<void> emit(const std::string& event, const std::string& payload) override;
  Result<void> emit_to(const std::string& label, const std::string& event, const std::string& payload) override;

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
  Result<void> set_tray_title(const std::string& id, const std::optional<std::string>& title) override;
  Result<void> set_tray_tooltip(const std::string& id, const std::optional<std::string>& tooltip) override;
  Result<void> set_tray_menu(const std::string& id, Menu menu) override;

 private:
  struct Window {
    WindowSpec spec;
    bool visible = false;
    bool minimized = false;
    bool zoomed = false;
    double x = 0, y = 0;           // outer top-left, logical
    double width = 0, height = 0;  // inner size, logical
    double restore_x = 0, restore_y = 0, restore_width = 0, restore_height = 0;
    bool placed = false;           // false until a centred window knows the screen
  };
  struct Tray {
    TraySpec spec;
    bool visible = true;
    std::optional<std::string> title;
    std::optional<std::string> tooltip;
    Menu menu;
  };
  struct Screen {
    double width = 1440, height = 900;  // logical
    double scale = 1;
  };

  // Desktop page operations, on the server's dispatcher thread.
  void desk_op(const std::string& op, const web::Json& args, web::Reply reply);
  void builtin(const std::string& label, const std::string& name, const web::Json& args, web::Reply reply);

  // The following expect mutex_ held.
  Window* find(const std::string& label);
  void place(Window& w);
  void set_focus(const std::optional<std::string>& label);
  double menu_bar_height() const;
  double dock_height() const;
  web::Json look() const;
  // Sends the current look to the desktop pages.
  void publish();

  // Sends each kept notification, oldest first, to the desktop pages that have not been sent it.
  // Expects notices_mutex_ held.
  void deliver_notices();
  // A desktop page has shown the notification `id`: it is kept no longer.
  void notice_shown(uint64_t id);

  // Runs a window event handler on the main thread and destroys the window when a close
  // request was not prevented.
  void fire_window_event(const std::string& label, WindowEvent event);

  Options options_;
  Handlers handlers_;
  std::unique_ptr<web::Backend> backend_;

  mutable std::mutex mutex_;
  std::map<std::string, Window> windows_;
  std::vector<std::string> order_;  // back to front
  std::optional<std::string> focused_;
  std::optional<Tray> tray_;
  ActivationPolicy policy_ = ActivationPolicy::regular;
  Screen screen_;
  std::string icon_rgba_;  // base64 of the icon's pixels, sent with the look

  // Notifications no desktop page has shown yet (the newest few, oldest first, by id), sent to
  // each desktop page once, as a notification centre keeps them. A page whose stream has ended
  // unseen never says it has shown one, so the next page shows it.
  std::mutex notices_mutex_;
  std::deque<std::pair<uint64_t, web::Json>> notices_;
  uint64_t last_notice_ = 0;

  std::mutex loop_mutex_;
  std::condition_variable loop_cv_;
  std::deque<std::function<void()>> work_;
  std::optional<int> exit_code_;
};

}  // namespace loam_lib
