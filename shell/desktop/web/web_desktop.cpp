/*
 * Keeps the state of a desktop that is shown in a browser page: windows, focus, menu-bar icon and
 * notices. start() ties the backend's hooks to this object and creates the windows. What the page
 * asks arrives through desk_op() and builtin(), changes the state under mutex_, and publish()
 * sends the whole picture back. Callbacks for windows, tray and dock are queued with post() and
 * run by run() on its caller's thread without mutex_ held, while commands go to their handler
 * straight from the hook. Notices have a queue and a mutex of their own.
 */
#include "shell/desktop/web/web_desktop.hpp"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cmath>

namespace loam_lib {

namespace {

using web::Json;

constexpr double kMenuBarHeight = 24;
constexpr double kDockHeight = 72;
constexpr double kTitleBarHeight = 28;
// Notifications kept until a desktop page has shown them.
constexpr size_t kKeptNotices = 5;

// A command's reply channel over the transport: the first answer counts.
class TransportReply : public Reply {
 public:
  explicit TransportReply(web::Reply reply) : reply_(std::move(reply)) {}
  // The exchange is atomic, so of two threads answering at once only one gets through. It also
  // lets start() reject a command its handler turned down without sending a second answer if the
  // handler had already given one.
  void resolve(std::string json) override {
    if (!done_.exchange(true)) reply_(std::move(json));
  }
  void reject(std::string error) override {
    if (!done_.exchange(true)) reply_(std::unexpected(std::move(error)));
  }

 private:
  web::Reply reply_;
  std::atomic<bool> done_{false};
};

// "plugin:window|start_dragging" as the allow list names it, "window:start_dragging".
std::string permission_name(const std::string& name) {
  const size_t bar = name.find('|');
  // "plugin:" holds no bar, so a bar that is found lies at 7 or later and the length bar - 7
  // cannot wrap. Other names give an empty string.
  if (!name.starts_with("plugin:") || bar == std::string::npos) return {};
  return name.substr(7, bar - 7) + ":" + name.substr(bar + 1);
}

std::string base64(const std::vector<std::uint8_t>& bytes) {
  // The encoded length counts the NUL that sodium writes: 3 bytes need 5, four characters and the
  // NUL.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

// Two lower-case digits a channel, high half first and alpha last: 255, 128, 0, 255 gives
// "#ff8000ff".
std::string hex_colour(const Rgba& c) {
  static const char* digits = "0123456789abcdef";
  std::string out = "#";
  for (auto v : {c.r, c.g, c.b, c.a}) {
    out += digits[v >> 4];
    out += digits[v & 15];
  }
  return out;
}

std::unexpected<std::string> no_window(const std::string& label) {
  return std::unexpected("no window labelled \"" + label + "\"");
}

// A value that is missing or not a number gives the fallback, so input from a page cannot make the
// conversion throw.
double number(const Json& args, const char* key, double fallback = 0) {
  auto it = args.find(key);
  return it != args.end() && it->is_number() ? it->get<double>() : fallback;
}

// A missing value, one of another type and an empty string all come out as empty, and callers
// treat them alike.
std::string text(const Json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

WebDesktop::WebDesktop(Options options) : options_(options) {}

WebDesktop::~WebDesktop() {
  // The hooks hold `this`, so the backend is stopped while the members they use still exist.
  if (backend_) backend_->stop();
}

std::string WebDesktop::address() const { return backend_ ? backend_->address() : std::string(); }

Result<void> WebDesktop::start(AppContext context, Handlers handlers) {
  handlers_ = std::move(handlers);
  // The hook keeps a share of this map. It is filled here and only read afterwards, so the lookups
  // need no lock.
  auto allowed = std::make_shared<std::map<std::string, std::set<std::string>>>();
  // Commands are merged when a label comes up more than once.
  for (auto& [label, commands] : context.allowed_builtins) (*allowed)[label].insert(commands.begin(), commands.end());

  web::Hooks hooks{
      .command =
          [this](const std::string& label, const std::string& name, Json args, web::Reply reply) {
            auto channel = std::make_shared<TransportReply>(reply);
            Invocation invocation{.label = label, .name = name, .args = args.dump(), .reply = channel};
            // The command runs on the thread that called the hook, not in run(), so its handler
            // must allow for window callbacks running at the same time.
            if (!handlers_.command || !handlers_.command(std::move(invocation)))
              channel->reject(command_not_found(name));
          },
      .allowed =
          [allowed](const std::string& label, const std::string& name) {
            auto it = allowed->find(label);
            return it != allowed->end() && it->second.contains(permission_name(name));
          },
      .builtin = [this](const std::string& label, const std::string& name, const Json& args,
                        web::Reply reply) { builtin(label, name, args, std::move(reply)); },
      .desk = [this](const std::string& op, const Json& args, web::Reply reply) { desk_op(op, args, std::move(reply)); },
      .desk_connected =
          [this] {
            {
              // A desktop page that connects knows nothing yet, so it gets the whole look and then
              // the notices still waiting. The two mutexes are taken one after the other, never
              // together, and on_desk_connected is called with neither held.
              std::lock_guard lock(mutex_);
              publish();
            }
            {
              std::lock_guard lock(notices_mutex_);
              deliver_notices();
            }
            if (on_desk_connected) on_desk_connected();
          },
      .window_exists = [this](const std::string& label) { return has_window(label); },
  };
  // backend_ is set before its start() is called, because the hooks reach it through publish() and
  // deliver_notices() as soon as a page connects.
  backend_ = std::make_unique<web::Backend>(
      web::Backend::Options{.port = options_.port,
                            .policy = context.csp,
                            .ipc_origin = context.ipc_origin,
                            .limits = {},
                            .start_thread = options_.start_thread},
      std::move(hooks));
  if (auto started = backend_->start(); !started) return loam_core::fail(started.error());
  // Windows are created once the server is up; the first one that fails ends the start with its
  // error.
  for (const auto& spec : context.windows)
    if (auto created = create_window(spec); !created) return created;
  if (on_listening) on_listening(backend_->address());
  return {};
}

int WebDesktop::run() {
  // Queued like any other work, so setup runs on the loop's thread, after what start() has already
  // queued, such as the focus event of a window created with focus.
  post([this] {
    if (handlers_.setup) handlers_.setup();
    if (handlers_.run_event) handlers_.run_event(RunEvent::ready);
  });
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(loop_mutex_);
      loop_cv_.wait(lock, [&] { return !work_.empty() || exit_code_; });
      // The exit code is looked at before the queue, so work still waiting when exit() is called
      // is dropped.
      if (exit_code_) break;
      work = std::move(work_.front());
      work_.pop_front();
    }
    // Runs without loop_mutex_, so the work may itself call post() or exit().
    work();
  }
  if (handlers_.run_event) {
    handlers_.run_event(RunEvent::exit_requested);
    handlers_.run_event(RunEvent::exit);
  }
  // Sent after the exit callbacks, so these run before the desktop page is told to quit.
  if (backend_) backend_->to_desk({{"kind", "quit"}});
  std::lock_guard lock(loop_mutex_);
  return *exit_code_;
}

void WebDesktop::exit(int code) {
  std::lock_guard lock(loop_mutex_);
  // The first code wins: exit(1) followed by exit(0) ends with 1.
  if (!exit_code_) exit_code_ = code;
  loop_cv_.notify_all();
}

void WebDesktop::post(std::function<void()> work) {
  std::lock_guard lock(loop_mutex_);
  work_.push_back(std::move(work));
  loop_cv_.notify_all();
}

Result<void> WebDesktop::set_activation_policy(ActivationPolicy policy) {
  std::lock_guard lock(mutex_);
  policy_ = policy;
  publish();
  return {};
}

Result<void> WebDesktop::notify(const std::string& title, const std::string& body) {
  if (!backend_) return loam_core::fail("the desktop has not started");
  std::lock_guard lock(notices_mutex_);
  const uint64_t id = ++last_notice_;
  notices_.emplace_back(id, Json{{"kind", "notify"}, {"id", id}, {"title", title}, {"body", body}});
  // When a sixth notice comes in, the oldest of the six is dropped, and the backend is told to
  // forget it too.
  if (notices_.size() > kKeptNotices) {
    backend_->forget_once(notices_.front().first);
    notices_.pop_front();
  }
  deliver_notices();
  return {};
}

// The caller holds notices_mutex_. The whole queue is handed over each time, oldest first, because
// a notice stays in it until notice_shown() takes it out; repeats carry the same id.
void WebDesktop::deliver_notices() {
  for (const auto& [id, message] : notices_) backend_->to_desk_once(id, message);
}

void WebDesktop::notice_shown(uint64_t id) {
  std::lock_guard lock(notices_mutex_);
  const auto shown = std::ranges::find(notices_, id, &std::pair<uint64_t, Json>::first);
  // An id that is not in the queue is ignored: the notice may have been pushed out by newer ones,
  // or been reported by a second page.
  if (shown == notices_.end()) return;
  notices_.erase(shown);
  backend_->forget_once(id);
}

Result<void> WebDesktop::emit(const std::string& event, const std::string& payload) {
  if (!backend_) return loam_core::fail("the desktop has not started");
  backend_->emit(event, payload);
  return {};
}

Result<void> WebDesktop::emit_to(const std::string& label, const std::string& event, const std::string& payload) {
  if (!backend_) return loam_core::fail("the desktop has not started");
  backend_->emit(event, payload, label);
  return {};
}

// --- Windows -----------------------------------------------------------------------------------

WebDesktop::Window* WebDesktop::find(const std::string& label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

double WebDesktop::menu_bar_height() const { return kMenuBarHeight; }

// Only the regular policy has a dock, so a change of policy also changes the work area used by
// place(), monitor_at() and zooming.
double WebDesktop::dock_height() const { return policy_ == ActivationPolicy::regular ? kDockHeight : 0; }

// Centres the window, title bar included, between menu bar and dock. On a 1440 by 900 screen with
// a dock, an 800 by 600 window with a visible title bar gets x = (1440 - 800) / 2 = 320 and y = 24
// + (804 - 600 - 28) / 2 = 112. A window too large for the space starts at the left edge, right
// below the menu bar.
void WebDesktop::place(Window& w) {
  const double title = w.spec.decorations && w.spec.title_bar == TitleBarStyle::visible ? kTitleBarHeight : 0;
  const double work_height = screen_.height - menu_bar_height() - dock_height();
  w.x = std::max(0.0, (screen_.width - w.width) / 2);
  w.y = menu_bar_height() + std::max(0.0, (work_height - w.height - title) / 2);
}

Result<void> WebDesktop::create_window(const WindowSpec& spec) {
  std::lock_guard lock(mutex_);
  if (find(spec.label)) return loam_core::fail("a window labelled \"" + spec.label + "\" exists");
  Window w{.spec = spec, .visible = spec.visible, .width = spec.size.width, .height = spec.size.height};
  if (spec.min_size) {
    w.width = std::max(w.width, spec.min_size->width);
    w.height = std::max(w.height, spec.min_size->height);
  }
  if (spec.centered)
    place(w);
  else
    w.y = menu_bar_height();
  windows_[spec.label] = w;
  // order_ holds each label in windows_ exactly once, the one last created, shown or focused at
  // the end. Both must change together, as look() uses at(), which throws for a label without a
  // window.
  order_.push_back(spec.label);
  if (spec.visible && spec.focused) set_focus(spec.label);
  publish();
  return {};
}

bool WebDesktop::has_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  return find(label) != nullptr;
}

Result<void> WebDesktop::show(const std::string& label) {
  std::lock_guard lock(mutex_);
  Window* w = find(label);
  if (!w) return no_window(label);
  w->visible = true;
  // Moves the window to the end of the order without giving it the focus; that takes a call to
  // focus().
  std::erase(order_, label);
  order_.push_back(label);
  publish();
  return {};
}

Result<void> WebDesktop::hide(const std::string& label) {
  std::lock_guard lock(mutex_);
  Window* w = find(label);
  if (!w) return no_window(label);
  w->visible = false;
  // A hidden window cannot keep the focus. Going through set_focus() also queues the event that
  // tells the application.
  if (focused_ == label) set_focus(std::nullopt);
  publish();
  return {};
}

Result<void> WebDesktop::unminimize(const std::string& label) {
  std::lock_guard lock(mutex_);
  Window* w = find(label);
  if (!w) return no_window(label);
  w->minimized = false;
  publish();
  return {};
}

Result<void> WebDesktop::focus(const std::string& label) {
  std::lock_guard lock(mutex_);
  Window* w = find(label);
  if (!w) return no_window(label);
  // A hidden or minimized window is left unfocused, yet the call succeeds; show() or unminimize()
  // has to come first.
  if (w->visible && !w->minimized) set_focus(label);
  publish();
  return {};
}

Result<bool> WebDesktop::is_visible(const std::string& label) {
  std::lock_guard lock(mutex_);
  Window* w = find(label);
  if (!w) return no_window(label);
  return w->visible && !w->minimized;
}

Result<double> WebDesktop::scale_factor(const std::string& label) {
  std::lock_guard lock(mutex_);
  if (!find(label)) return no_window(label);
  return screen_.scale;
}

Result<PhysicalPosition> WebDesktop::outer_position(const std::string& label) {
  std::lock_guard lock(mutex_);
  Window* w = find(label);
  if (!w) return no_window(label);
  // Positions are kept in logical units and leave here in physical pixels: x = 320.5 at scale 2
  // gives 641.
  return PhysicalPosition{static_cast<std::int32_t>(std::lround(w->x * screen_.scale)),
                          static_cast<std::int32_t>(std::lround(w->y * screen_.scale))};
}

Result<PhysicalSize> WebDesktop::outer_size(const std::string& label) {
  std::lock_guard lock(mutex_);
  Window* w = find(label);
  if (!w) return no_window(label);
  // The stored height is the content's alone, so a visible title bar is added: 800 by 600 at scale
  // 2 gives 1600 by (600 + 28) * 2 = 1256.
  const double title = w->spec.decorations && w->spec.title_bar == TitleBarStyle::visible ? kTitleBarHeight : 0;
  return PhysicalSize{static_cast<std::uint32_t>(std::lround(w->width * screen_.scale)),
                      static_cast<std::uint32_t>(std::lround((w->height + title) * screen_.scale))};
}

Result<void> WebDesktop::set_position(const std::string& label, PhysicalPosition position) {
  std::lock_guard lock(mutex_);
  Window* w = find(label);
  if (!w) return no_window(label);
  w->x = position.x / screen_.scale;
  w->y = position.y / screen_.scale;
  // A window placed by hand is no longer centred again when the screen changes size.
  w->placed = true;
  publish();
  return {};
}

Result<std::optional<Monitor>> WebDesktop::monitor_at(PhysicalPosition point) {
  std::lock_guard lock(mutex_);
  const double s = screen_.scale;
  const auto px = [s](double v) { return static_cast<std::int32_t>(std::lround(v * s)); };
  // The size is held at zero or more before the cast to unsigned, as a screen lower than the menu
  // bar and dock together would give a negative work height.
  const auto size = [s](double v) { return static_cast<std::uint32_t>(std::lround(std::max(0.0, v) * s)); };
  // The far edges are outside: a screen 1440 wide at scale 2 covers x from 0 to 2879.
  if (point.x < 0 || point.y < 0 || point.x >= px(screen_.width) || point.y >= px(screen_.height))
    return std::optional<Monitor>();
  return std::optional<Monitor>(Monitor{
      .position = {0, 0},
      .size = {size(screen_.width), size(screen_.height)},
      .work_position = {0, px(menu_bar_height())},
      .work_size = {size(screen_.width), size(screen_.height - menu_bar_height() - dock_height())},
      .scale = s,
  });
}

// The caller holds mutex_. The events are only queued, first the loss and then the gain, so no
// handler runs under the lock. Setting the focus it already has does nothing, so it sends no event
// and leaves the order alone.
void WebDesktop::set_focus(const std::optional<std::string>& label) {
  if (focused_ == label) return;
  const auto previous = focused_;
  focused_ = label;
  if (previous && find(*previous)) fire_window_event(*previous, {.kind = WindowEvent::Kind::focus_changed, .focused = false});
  if (label) {
    std::erase(order_, *label);
    order_.push_back(*label);
    fire_window_event(*label, {.kind = WindowEvent::Kind::focus_changed, .focused = true});
  }
}

void WebDesktop::fire_window_event(const std::string& label, WindowEvent event) {
  post([this, label, event]() mutable {
    if (handlers_.window_event) handlers_.window_event(label, event);
    // prevent_close is read after the handler has returned, so the window goes only if it is still
    // unset by then.
    if (event.kind != WindowEvent::Kind::close_requested || event.prevent_close) return;
    {
      std::lock_guard lock(mutex_);
      // Two close requests may be queued for one window; the second finds it gone and stops, so
      // "destroyed" is reported once.
      if (!windows_.erase(label)) return;
      std::erase(order_, label);
      // Reset directly rather than through set_focus(), as there is no window left to tell of the
      // loss.
      if (focused_ == label) focused_.reset();
      publish();
    }
    WindowEvent destroyed{.kind = WindowEvent::Kind::destroyed};
    if (handlers_.window_event) handlers_.window_event(label, destroyed);
  });
}

// --- Menu-bar icon -----------------------------------------------------------------------------

Result<void> WebDesktop::create_tray(TraySpec spec) {
  std::lock_guard lock(mutex_);
  if (tray_) return loam_core::fail("the menu-bar icon exists");
  // Four bytes a pixel: 22 by 22 needs 1936. The width is widened to size_t first, so the product
  // is not computed in a narrower type.
  if (spec.image && spec.image->rgba.size() != size_t{spec.image->width} * spec.image->height * 4)
    return loam_core::fail("the icon's pixels do not match its size");
  // Encoded once here, since look() puts the pixels into each picture it sends.
  icon_rgba_ = spec.image ? base64(spec.image->rgba) : std::string();
  tray_.emplace();
  tray_->spec = std::move(spec);
  if (!tray_->spec.tooltip.empty()) tray_->tooltip = tray_->spec.tooltip;
  publish();
  return {};
}

// A macro rather than a function because the lock has to live in the calling method until that
// returns, and a wrong id has to return from that method.
#define LOAM_WITH_TRAY(id)                                                               \
  std::lock_guard lock(mutex_);                                                          \
  if (!tray_ || tray_->spec.id != (id)) return loam_core::fail("no menu-bar icon " + (id))

Result<void> WebDesktop::set_tray_visible(const std::string& id, bool visible) {
  LOAM_WITH_TRAY(id);
  tray_->visible = visible;
  publish();
  return {};
}

Result<void> WebDesktop::set_tray_title(const std::string& id, const std::optional<std::string>& title) {
  LOAM_WITH_TRAY(id);
  tray_->title = title;
  publish();
  return {};
}

Result<void> WebDesktop::set_tray_tooltip(const std::string& id, const std::optional<std::string>& tooltip) {
  LOAM_WITH_TRAY(id);
  tray_->tooltip = tooltip;
  publish();
  return {};
}

Result<void> WebDesktop::set_tray_menu(const std::string& id, Menu menu) {
  LOAM_WITH_TRAY(id);
  tray_->menu = std::move(menu);
  publish();
  return {};
}

#undef LOAM_WITH_TRAY

// --- The desktop page --------------------------------------------------------------------------

Json WebDesktop::look() const {
  Json windows = Json::array();
  for (const auto& label : order_) {
    const Window& w = windows_.at(label);
    const WindowSpec& s = w.spec;
    windows.push_back({
        {"label", s.label},
        {"page", "/" + s.page},
        {"title", s.title},
        {"x", w.x},
        {"y", w.y},
        {"width", w.width},
        {"height", w.height},
        {"minWidth", s.min_size ? s.min_size->width : 0},
        {"minHeight", s.min_size ? s.min_size->height : 0},
        {"visible", w.visible},
        {"minimized", w.minimized},
        {"zoomed", w.zoomed},
        {"focused", focused_ == label},
        {"resizable", s.resizable},
        {"decorations", s.decorations},
        {"transparent", s.transparent},
        {"shadow", s.shadow},
        {"alwaysOnTop", s.always_on_top},
        {"titleBar", s.title_bar == TitleBarStyle::overlay ? "overlay" : "visible"},
        {"hiddenTitle", s.hidden_title},
        {"buttons", s.window_buttons ? Json{{"x", s.window_buttons->x}, {"y", s.window_buttons->y}} : Json()},
        {"background", s.background ? Json(hex_colour(*s.background)) : Json()},
        {"dark", s.theme == Theme::dark},
    });
  }
  Json tray;
  if (tray_) {
    Json menu = Json::array();
    for (const auto& item : tray_->menu)
      menu.push_back({{"id", item.id},
                      {"text", item.text},
                      {"enabled", item.enabled},
                      {"accelerator", item.accelerator},
                      {"separator", item.separator}});
    tray = {{"visible", tray_->visible},
            {"title", tray_->title ? Json(*tray_->title) : Json()},
            {"tooltip", tray_->tooltip ? Json(*tray_->tooltip) : Json()},
            {"template", tray_->spec.template_image},
            {"menuOnLeftClick", tray_->spec.menu_on_left_click},
            {"menu", menu},
            {"image", tray_->spec.image ? Json{{"width", tray_->spec.image->width},
                                               {"height", tray_->spec.image->height},
                                               {"rgba", icon_rgba_}}
                                        : Json()}};
  }
  return {{"kind", "look"},
          {"menuBarHeight", menu_bar_height()},
          {"dock", policy_ == ActivationPolicy::regular},
          {"dockHeight", dock_height()},
          {"tray", tray},
          {"windows", windows}};
}

// The caller holds mutex_, so pictures are handed over in the order of the changes. Each is
// complete, so a page needs no earlier one. Before start() has made the backend this does nothing.
void WebDesktop::publish() {
  if (backend_) backend_->to_desk(look());
}

void WebDesktop::builtin(const std::string& label, const std::string& name, const Json& args, web::Reply reply) {
  std::string target = text(args, "label");
  // A call without a label means the window of the page that made it.
  if (target.empty()) target = label;
  std::lock_guard lock(mutex_);
  // A page acts on its own window only.
  Window* w = target == label ? find(target) : nullptr;
  if (name == "plugin:window|start_dragging") {
    if (!w) return reply(std::unexpected(no_window(target).error()));
    backend_->to_desk({{"kind", "drag"}, {"label", target}});
    return reply("null");
  }
  if (name == "plugin:window|internal_toggle_maximize") {
    if (!w) return reply(std::unexpected(no_window(target).error()));
    // A window that cannot be resized is left as it is, and the call still succeeds.
    if (w->spec.resizable) {
      if (w->zoomed) {
        std::tie(w->x, w->y, w->width, w->height) = std::tuple(w->restore_x, w->restore_y, w->restore_width, w->restore_height);
      } else {
        // The old frame is stored before it is overwritten, so the next toggle can bring it back.
        // On a 1440 by 900 screen with a dock and a visible title bar, the zoomed content is 1440
        // wide and 900 - 24 - 72 - 28 = 776 high.
        std::tie(w->restore_x, w->restore_y, w->restore_width, w->restore_height) = std::tuple(w->x, w->y, w->width, w->height);
        const double title = w->spec.decorations && w->spec.title_bar == TitleBarStyle::visible ? kTitleBarHeight : 0;
        w->x = 0;
        w->y = menu_bar_height();
        w->width = screen_.width;
        w->height = screen_.height - menu_bar_height() - dock_height() - title;
      }
      w->zoomed = !w->zoomed;
      // Counts as placed, so a change of screen size does not centre a zoomed window.
      w->placed = true;
      publish();
    }
    return reply("null");
  }
  reply(std::unexpected(command_not_found(name)));
}

void WebDesktop::desk_op(const std::string& op, const Json& args, web::Reply reply) {
  // Handled before mutex_ is taken, since notices are guarded by notices_mutex_ alone.
  if (op == "shown") {
    if (auto id = args.find("id"); id != args.end() && id->is_number_unsigned()) notice_shown(id->get<uint64_t>());
    return reply("null");
  }
  std::unique_lock lock(mutex_);
  const std::string label = text(args, "label");
  // A missing label and an unknown one both give null, which most operations below pass over in
  // silence.
  Window* w = label.empty() ? nullptr : find(label);

  if (op == "screen") {
    // A missing width or height keeps its value, while a missing scale goes back to 1. The lower
    // limits keep the scale above zero, as set_position() divides by it.
    screen_.width = std::max(1.0, number(args, "width", screen_.width));
    screen_.height = std::max(1.0, number(args, "height", screen_.height));
    screen_.scale = std::clamp(number(args, "scale", 1), 0.25, 8.0);
    // Only centred windows that nobody has moved follow the new size.
    for (auto& [l, win] : windows_)
      if (win.spec.centered && !win.placed) place(win);
  } else if (op == "focus") {
    // No window here means that nothing is to have the focus.
    if (!w)
      set_focus(std::nullopt);
    else if (w->visible && !w->minimized)
      set_focus(label);
  } else if (op == "close") {
    // Only a request: the window stays until the queued event has passed the application's
    // handler.
    if (w) fire_window_event(label, {.kind = WindowEvent::Kind::close_requested});
  } else if (op == "minimize") {
    if (w && w->visible) {
      w->minimized = true;
      if (focused_ == label) set_focus(std::nullopt);
    }
  } else if (op == "zoom") {
    // builtin() takes mutex_ itself, so it is released first. It also publishes and replies, hence
    // the return.
    lock.unlock();
    return builtin(label, "plugin:window|internal_toggle_maximize", args, std::move(reply));
  } else if (op == "move") {
    if (w) {
      w->x = number(args, "x", w->x);
      // The top edge cannot leave the screen, though the sides may: x = -50, y = -10 becomes -50,
      // 0.
      w->y = std::max(0.0, number(args, "y", w->y));
      w->placed = true;
    }
  } else if (op == "resize") {
    if (w && w->spec.resizable) {
      const double min_w = w->spec.min_size ? w->spec.min_size->width : 1, min_h = w->spec.min_size ? w->spec.min_size->height : 1;
      // With a minimum of 400 by 300, a request for 200 by 500 gives 400 by 500.
      w->width = std::max(min_w, number(args, "width", w->width));
      w->height = std::max(min_h, number(args, "height", w->height));
      // The new size replaces the zoomed one, so the next toggle stores this frame and zooms again
      // instead of going back to the old one.
      w->zoomed = false;
    }
  } else if (op == "tray") {
    // A click may arrive after the icon was hidden; it is dropped without an error.
    if (!tray_ || !tray_->visible) return reply("null");
    const Json rect = args.value("rect", Json::object());
    // Anything unrecognized falls back to a left click with the button up. The page's rectangle is
    // in logical units, so x = 10 at scale 2 is reported as 20.
    TrayEvent event{
        .kind = text(args, "kind") == "double_click" ? TrayEvent::Kind::double_click : TrayEvent::Kind::click,
        .button = text(args, "button") == "right"    ? MouseButton::right
                  : text(args, "button") == "middle" ? MouseButton::middle
                                                     : MouseButton::left,
        .state = text(args, "state") == "down" ? ButtonState::down : ButtonState::up,
        .rect = {number(rect, "x") * screen_.scale, number(rect, "y") * screen_.scale,
                 number(rect, "width") * screen_.scale, number(rect, "height") * screen_.scale, false},
    };
    // The handler is copied into the queued work, which runs later without mutex_ and so must not
    // reach into tray_.
    if (auto handler = tray_->spec.on_event) post([handler, event] { handler(event); });
  } else if (op == "menu") {
    const std::string id = text(args, "id");
    // Only an enabled item of the menu shown now can be chosen.
    const bool offered = tray_ && std::ranges::any_of(tray_->menu, [&](const MenuItem& item) {
                           return !item.separator && item.enabled && item.id == id;
                         });
    if (offered)
      if (auto handler = tray_->spec.on_menu) post([handler, id] { handler(id); });
  } else if (op == "dock") {
    // Without a dock there is nothing to click, so the request is ignored under any other policy.
    if (policy_ == ActivationPolicy::regular && handlers_.run_event)
      post([this] { handlers_.run_event(RunEvent::reopen); });
  } else {
    return reply(std::unexpected("unknown desktop operation " + op));
  }
  // Sent even when the operation changed nothing, so a page that has already drawn a move or
  // resize is put right by the actual state.
  publish();
  reply("null");
}

}  // namespace loam_lib
