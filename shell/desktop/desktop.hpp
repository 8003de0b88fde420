#pragma once
// The desktop the shell runs on: the event loop, the windows, the menu-bar icon and its menu,
// the Dock presence, notifications, events to the pages and the commands coming from them.
// The shell reaches the desktop only through this interface; a backend (the web desktop, the
// recording fake of the tests, a native one) implements it.
//
//   WebDesktop desktop(options);                     // any backend
//   if (auto started = desktop.start(context, handlers); !started) fail(started.error());
//   int code = desktop.run();                        // returns after exit(code) was asked
//
// Windows are named by their label. Positions and sizes in physical pixels unless the type says
// logical. Every operation may be called from any thread; the backend carries window and
// menu-bar work out on the main thread. Handlers are called on the main thread, except the
// command handler, which may be called from any thread the backend delivers commands on.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/util/result.hpp"

namespace loam_lib {

using loam_core::Result;

struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};

struct LogicalPosition {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPosition&) const = default;
};

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  bool operator==(const Rgba&) const = default;
};

enum class TitleBarStyle : std::uint8_t { visible, overlay };  // overlay: page runs under it
enum class Theme : std::uint8_t { system, dark, light };

// What a window is made from. The defaults are the desktop's own.
struct WindowSpec {
  std::string label{};                  // "main", "popover"
  std::string page = "index.html";    // an embedded asset
  std::string title{};
  LogicalSize size{800, 600};         // inner size
  std::optional<LogicalSize> min_size{};
  bool centered = false;
  bool resizable = true;
  bool decorations = true;            // title bar and frame
  bool transparent = false;           // window and page background
  bool shadow = true;
  bool always_on_top = false;
  bool visible = true;
  bool focused = true;
  bool skip_taskbar = false;
  TitleBarStyle title_bar = TitleBarStyle::visible;
  bool hidden_title = false;
  std::optional<LogicalPosition> window_buttons{};  // inset of close, minimise and zoom
  Theme theme = Theme::system;
  std::optional<Rgba> background{};

  bool operator==(const WindowSpec&) const = default;
};

// A display: its whole area, the part windows may use (without the menu bar and the Dock), and
// its ratio of physical to logical pixels.
struct Monitor {
  PhysicalPosition position{};
  PhysicalSize size{};
  PhysicalPosition work_position{};
  PhysicalSize work_size{};
  double scale = 1.0;
  bool operator==(const Monitor&) const = default;
};

// An event of one window. A close request goes ahead unless the handler sets `prevent_close`.
struct WindowEvent {
  enum class Kind : std::uint8_t { close_requested, focus_changed, destroyed, other };
  Kind kind = Kind::other;
  bool focused = false;        // focus_changed: whether the window now has the focus
  bool prevent_close = false;  // close_requested: set by the handler to keep the window
};

// Events of the application as a whole. Reopen: the Dock icon was clicked or the application
// was opened again while running.
enum class RunEvent : std::uint8_t { ready, reopen, exit_requested, exit };

// Dock icon and application menu (regular) or neither (accessory).
enum class ActivationPolicy : std::uint8_t { regular, accessory };

// 8-bit RGBA pixels, rows top to bottom.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba{};  // width * height * 4 bytes
  bool operator==(const Image&) const = default;
};

// One line of a menu: an item, or a separator (empty id and text).
struct MenuItem {
  std::string id{};
  std::string text{};
  bool enabled = true;
  std::string accelerator{};  // "CmdOrCtrl+Q"; empty for none
  bool separator = false;

  static MenuItem line() { return {.separator = true}; }
  bool operator==(const MenuItem&) const = default;
};
using Menu = std::vector<MenuItem>;

enum class MouseButton : std::uint8_t { left, right, middle };
enum class ButtonState : std::uint8_t { up, down };

// Where the menu-bar icon is on the screen, in physical pixels unless `logical`.
struct IconRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool logical = false;
  bool operator==(const IconRect&) const = default;
};

// Pointer input on the menu-bar icon.
struct TrayEvent {
  enum class Kind : std::uint8_t { click, double_click, enter, move, leave };
  Kind kind = Kind::click;
  MouseButton button = MouseButton::left;
  ButtonState state = ButtonState::up;
  IconRect rect{};
  bool operator==(const TrayEvent&) const = default;
};

// What the menu-bar icon is made from. It starts without a title or a menu.
struct TraySpec {
  std::string id{};
  std::optional<Image> image{};
  bool template_image = false;  // tinted by the system for the menu bar's appearance
  std::string tooltip{};
  bool menu_on_left_click = true;
  std::function<void(const std::string& item_id)> on_menu{};  // a menu item was chosen
  std::function<void(const TrayEvent&)> on_event{};           // the icon itself was clicked
};

// The answer channel of one command. Resolve or reject once, from any thread; later calls are
// ignored.
class Reply {
 public:
  virtual ~Reply() = default;
  virtual void resolve(std::string json) = 0;  // a JSON value, as text
  virtual void reject(std::string error) = 0;  // the error text the page receives
};

// One command from a page.
struct Invocation {
  std::string label{};  // the calling window
  std::string name{};
  std::string args{};   // a JSON object, as text
  std::shared_ptr<Reply> reply{};
};

// The fixed description of the application that the desktop is started with.
struct AppContext {
  std::string product_name{};
  std::string version{};
  std::string identifier{};
  std::vector<WindowSpec> windows{};  // created when the loop starts
  std::string csp{};
  std::string ipc_origin{};  // where `csp` names the origin of the transport, replaced by the desktop's own
  bool transparent_windows = false;
  // Built-in desktop commands the pages may call, per window label ("module:command").
  std::vector<std::pair<std::string, std::vector<std::string>>> allowed_builtins{};
};

struct Handlers {
  // Runs once on the main thread after the loop has started.
  std::function<void()> setup{};
  std::function<void(const std::string& label, WindowEvent& event)> window_event{};
  std::function<void(RunEvent event)> run_event{};
  // True when the name is handled; the answer then goes through the invocation's reply, now or
  // later. For false the desktop rejects with "Command {} not found".
  std::function<bool(Invocation invocation)> command{};
};

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Application.
  // Takes the context and the handlers; fails when the application cannot be built.
  virtual Result<void> start(AppContext context, Handlers handlers) = 0;
  // Runs the event loop on the calling thread until an exit is asked for; answers its code.
  virtual int run() = 0;
  // Asks the loop to end with `code`; returns at once.
  virtual void exit(int code) = 0;
  // Runs `work` on the main thread, in the order posted.
  virtual void post(std::function<void()> work) = 0;
  virtual Result<void> set_activation_policy(ActivationPolicy policy) = 0;
  virtual Result<void> notify(const std::string& title, const std::string& body) = 0;
  // Sends an event with a JSON payload (text) to every page, or to the page of one window.
  virtual Result<void> emit(const std::string& event, const std::string& payload) = 0;
  virtual Result<void> emit_to(const std::string& label, const std::string& event,
                               const std::string& payload) = 0;

  // Windows.
  virtual Result<void> create_window(const WindowSpec& spec) = 0;
  virtual bool has_window(const std::string& label) = 0;
  virtual Result<void> show(const std::string& label) = 0;
  virtual Result<void> hide(const std::string& label) = 0;
  virtual Result<void> unminimize(const std::string& label) = 0;
  virtual Result<void> focus(const std::string& label) = 0;
  virtual Result<bool> is_visible(const std::string& label) = 0;
  virtual Result<double> scale_factor(const std::string& label) = 0;
  virtual Result<PhysicalPosition> outer_position(const std::string& label) = 0;
  virtual Result<PhysicalSize> outer_size(const std::string& label) = 0;
  virtual Result<void> set_position(const std::string& label, PhysicalPosition position) = 0;
  // The display under a point; none when no display holds it.
  virtual Result<std::optional<Monitor>> monitor_at(PhysicalPosition point) = 0;

  // The menu-bar icon, by its id.
  virtual Result<void> create_tray(TraySpec spec) = 0;
  virtual Result<void> set_tray_visible(const std::string& id, bool visible) = 0;
  virtual Result<void> set_tray_title(const std::string& id,
                                      const std::optional<std::string>& title) = 0;
  virtual Result<void> set_tray_tooltip(const std::string& id,
                                        const std::optional<std::string>& tooltip) = 0;
  virtual Result<void> set_tray_menu(const std::string& id, Menu menu) = 0;
};

// The text a desktop rejects an unhandled command with.
std::string command_not_found(const std::string& name);

}  // namespace loam_lib
