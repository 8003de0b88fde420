/*
 * Plays the desktop for tests: operations such as show or emit are written down as lines of text,
 * can be told to fail by name, and otherwise change plain records of windows and trays. One mutex
 * guards that state, and `changed_` wakes both the event loop and tests waiting for a call.
 * record() takes the mutex itself, so callers use it before they lock. Handlers are copied out
 * under the lock and called without it, which lets them call back into the desktop. start() must
 * store the handlers before run() or the fire functions can reach them.
 */
#include "shell/testing/fake_desktop.hpp"

#include <sstream>
#include <utility>

namespace loam_lib::testing {

namespace {

const char* yes_no(bool value) { return value ? "true" : "false"; }

// The parts written one after the other, as a stream writes them.
template <class... Parts>
std::string cat(const Parts&... parts) {
  // Numbers take the stream's default form, so a double of 800.0 is written as 800 and 1.5 as 1.5.
  std::ostringstream out;
  (out << ... << parts);
  return out.str();
}

// Keeps a missing text apart from an empty one in the recorded line.
std::string text_or_none(const std::optional<std::string>& text) {
  return text ? *text : "(none)";
}

}  // namespace

void CapturedReply::resolve(std::string json) {
  std::lock_guard lock(mutex_);
  // The first answer stays and later ones are just counted, so calls() shows a command that
  // answered twice.
  if (calls_++ == 0) answer_ = std::move(json);
  changed_.notify_all();
}

void CapturedReply::reject(std::string error) {
  std::lock_guard lock(mutex_);
  // Shares the counter with resolve(): a rejection after a resolved answer leaves the JSON text in
  // place.
  if (calls_++ == 0) answer_ = loam_core::fail(std::move(error));
  changed_.notify_all();
}

Result<std::string> CapturedReply::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // An answer given before the wait began counts at once. A timeout comes back as an ordinary
  // error, so a test sees "no answer" instead of hanging.
  if (!changed_.wait_for(lock, limit, [&] { return answer_.has_value(); })) {
    return loam_core::fail("no answer");
  }
  return *answer_;
}

bool CapturedReply::answered() const {
  std::lock_guard lock(mutex_);
  return answer_.has_value();
}

int CapturedReply::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakeDesktop::fail(const std::string& operation, std::string error) {
  std::lock_guard lock(mutex_);
  // Stays in force for each later call of the operation, replacing an earlier text, until
  // succeed() removes it.
  failures_[operation] = std::move(error);
}

void FakeDesktop::succeed(const std::string& operation) {
  std::lock_guard lock(mutex_);
  failures_.erase(operation);
}

std::vector<std::string> FakeDesktop::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> FakeDesktop::take_calls() {
  std::lock_guard lock(mutex_);
  // Reads and empties the record under one lock, so no call made meanwhile is lost between the
  // two.
  return std::exchange(calls_, {});
}

bool FakeDesktop::wait_for_call(const std::string& prefix, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Calls recorded earlier count as well, so a test that needs a new one has to empty the record
  // first. The match is by prefix: "emit" also finds an "emit_to" line, while "emit " does not.
  return changed_.wait_for(lock, limit, [&] {
    for (const auto& call : calls_) {
      if (call.starts_with(prefix)) return true;
    }
    return false;
  });
}

std::optional<FakeDesktop::Window> FakeDesktop::window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  if (found == windows_.end()) return std::nullopt;
  // A copy, so it does not follow later changes to the window.
  return found->second;
}

void FakeDesktop::set_scale(const std::string& label, double scale) {
  std::lock_guard lock(mutex_);
  // at() throws when no such window exists. The window's stored size is not worked out again for
  // the new scale.
  windows_.at(label).scale = scale;
}

void FakeDesktop::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}

std::optional<FakeDesktop::Tray> FakeDesktop::tray(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto found = trays_.find(id);
  if (found == trays_.end()) return std::nullopt;
  return found->second.tray;
}

// Writes the call down before it looks for a failure, so a call that fails shows in the record
// too. Failures are found by operation alone, whatever the arguments. An empty result means the
// caller may go on.
std::optional<std::string> FakeDesktop::record(const std::string& operation,
                                               const std::string& args) {
  std::lock_guard lock(mutex_);
  // ("run", "") is written as "run" and ("show", "main") as "show main".
  calls_.push_back(args.empty() ? operation : operation + " " + args);
  changed_.notify_all();
  auto failure = failures_.find(operation);
  if (failure == failures_.end()) return std::nullopt;
  return failure->second;
}

// The common path of operations whose record is just the label: a failure that was asked for comes
// first, then an unknown label, then the change. `change` runs with the mutex held, so it must not
// call another method of the desktop.
Result<void> FakeDesktop::on_window(const std::string& operation, const std::string& label,
                                    const std::function<void(Window&)>& change) {
  if (auto error = record(operation, label)) return loam_core::fail(*error);
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  if (found == windows_.end()) return loam_core::fail("no window " + label);
  change(found->second);
  return {};
}

// Plays an event through as the system would. The handler gets the event by reference and can set
// `prevent_close`; if it leaves that unset on a close request, the window goes and a second event,
// destroyed, follows. The returned event shows what the handler decided.
WindowEvent FakeDesktop::fire_window(const std::string& label, WindowEvent event) {
  std::function<void(const std::string&, WindowEvent&)> handler;
  {
    std::lock_guard lock(mutex_);
    handler = handlers_.window_event;
  }
  if (handler) handler(label, event);
  if (event.kind == WindowEvent::Kind::close_requested && !event.prevent_close) {
    record("destroyed", label);
    {
      std::lock_guard lock(mutex_);
      // Removed before the destroyed event goes out, so a handler that asks has_window then gets
      // false.
      windows_.erase(label);
    }
    WindowEvent destroyed{.kind = WindowEvent::Kind::destroyed};
    if (handler) handler(label, destroyed);
  }
  return event;
}

void FakeDesktop::fire_run(RunEvent event) {
  std::function<void(RunEvent)> handler;
  {
    std::lock_guard lock(mutex_);
    handler = handlers_.run_event;
  }
  if (handler) handler(event);
}

void FakeDesktop::click_menu(const std::string& tray_id, const std::string& item_id) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(mutex_);
    // at() throws for an icon that was not created. The item is not looked up in the menu, so the
    // handler gets whatever id the test passes.
    handler = trays_.at(tray_id).on_menu;
  }
  if (handler) handler(item_id);
}

void FakeDesktop::fire_tray(const std::string& tray_id, const TrayEvent& event) {
  std::function<void(const TrayEvent&)> handler;
  {
    std::lock_guard lock(mutex_);
    handler = trays_.at(tray_id).on_event;
  }
  if (handler) handler(event);
}

std::shared_ptr<CapturedReply> FakeDesktop::invoke(const std::string& label,
                                                   const std::string& name,
                                                   const std::string& args) {
  auto reply = std::make_shared<CapturedReply>();
  std::function<bool(Invocation)> handler;
  {
    std::lock_guard lock(mutex_);
    handler = handlers_.command;
  }
  // No handler and a handler that answers false end alike, in a rejection. The reply is shared
  // with the handler, which may therefore answer after this method has returned.
  if (!handler || !handler(Invocation{label, name, args, reply})) {
    reply->reject(command_not_found(name));
  }
  return reply;
}

Result<void> FakeDesktop::start(AppContext context, Handlers handlers) {
  // A failure asked for here leaves the context and handlers as they were.
  if (auto error = record("start", context.product_name + " " + context.version)) {
    return loam_core::fail(*error);
  }
  std::lock_guard lock(mutex_);
  context_ = std::move(context);
  handlers_ = std::move(handlers);
  return {};
}

int FakeDesktop::run() {
  record("run", "");
  // Windows are made before setup runs, so setup can already work with them.
  for (const auto& spec : context().windows) (void)create_window(spec);
  std::function<void()> setup;
  {
    std::lock_guard lock(mutex_);
    setup = handlers_.setup;
  }
  if (setup) setup();
  fire_run(RunEvent::ready);
  while (true) {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      // Work posted or an exit asked for before the loop began satisfies this at once, so neither
      // is missed.
      changed_.wait(lock, [&] { return !posted_.empty() || exit_code_.has_value(); });
      // The exit takes effect when the queue is empty: with two pieces of work waiting, both still
      // run, and so does work they post themselves.
      if (posted_.empty()) break;
      work = std::move(posted_.front());
      posted_.pop_front();
    }
    // Runs without the lock, since the work may post more or ask for the exit.
    work();
  }
  fire_run(RunEvent::exit_requested);
  fire_run(RunEvent::exit);
  std::lock_guard lock(mutex_);
  // The loop ends only once a code is set, so there is a value to read.
  return *exit_code_;
}

void FakeDesktop::exit(int code) {
  record("exit", std::to_string(code));
  std::lock_guard lock(mutex_);
  // The first code counts: exit(0) followed by exit(1) makes run() return 0, though both calls are
  // recorded.
  if (!exit_code_) exit_code_ = code;
  // record() already woke the loop, but before the code was set, so it has to be woken again.
  changed_.notify_all();
}

void FakeDesktop::post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  // Not written to the record of calls. Work posted before run() waits here until the loop starts.
  posted_.push_back(std::move(work));
  changed_.notify_all();
}

Result<void> FakeDesktop::set_activation_policy(ActivationPolicy policy) {
  if (auto error = record("set_activation_policy",
                          policy == ActivationPolicy::regular ? "regular" : "accessory")) {
    return loam_core::fail(*error);
  }
  return {};
}

Result<void> FakeDesktop::notify(const std::string& title, const std::string& body) {
  if (auto error = record("notify", title + " | " + body)) return loam_core::fail(*error);
  return {};
}

Result<void> FakeDesktop::emit(const std::string& event, const std::string& payload) {
  if (auto error = record("emit", event + " " + payload)) return loam_core::fail(*error);
  return {};
}

Result<void> FakeDesktop::emit_to(const std::string& label, const std::string& event,
                                  const std::string& payload) {
  if (auto error = record("emit_to", label + " " + event + " " + payload)) {
    return loam_core::fail(*error);
  }
  return {};
}

std::string FakeDesktop::describe(const WindowSpec& spec) {
  std::string text =
      cat(spec.label, " page=", spec.page, " title=", spec.title, " size=", spec.size.width, "x",
          spec.size.height, " resizable=", yes_no(spec.resizable),
          " decorations=", yes_no(spec.decorations), " transparent=", yes_no(spec.transparent),
          " shadow=", yes_no(spec.shadow), " on_top=", yes_no(spec.always_on_top),
          " visible=", yes_no(spec.visible), " focused=", yes_no(spec.focused));
  // The least size and the centering are written only when the window asks for them, so other
  // descriptions end at `focused`.
  if (spec.min_size) text += cat(" min=", spec.min_size->width, "x", spec.min_size->height);
  if (spec.centered) text += " centered";
  return text;
}

// A menu with a separator and a disabled item reads like "open=Open / --- / quit=Quit (disabled)";
// an accelerator would follow in square brackets.
std::string FakeDesktop::describe(const Menu& menu) {
  std::string text;
  for (const auto& item : menu) {
    if (!text.empty()) text += " / ";
    if (item.separator) {
      text += "---";
      continue;
    }
    text += item.id + "=" + item.text;
    if (!item.enabled) text += " (disabled)";
    if (!item.accelerator.empty()) text += " [" + item.accelerator + "]";
  }
  return text;
}

Result<void> FakeDesktop::create_window(const WindowSpec& spec) {
  if (auto error = record("create_window", describe(spec))) return loam_core::fail(*error);
  std::lock_guard lock(mutex_);
  // Tested after recording, so a refused duplicate still shows in the calls, and the window
  // already there is kept as it is.
  if (windows_.contains(spec.label)) return loam_core::fail("a window " + spec.label + " exists");
  // A window made hidden does not start focused, even when its spec asks for it.
  Window window{.spec = spec, .visible = spec.visible, .focused = spec.visible && spec.focused};
  // Turns the spec's size into physical pixels: 400 by 300 at scale 2 gives 800 by 600. A fraction
  // is cut off, so 401 at scale 1.5 gives 601.
  window.size = {static_cast<std::uint32_t>(spec.size.width * window.scale),
                 static_cast<std::uint32_t>(spec.size.height * window.scale)};
  windows_.emplace(spec.label, std::move(window));
  return {};
}

bool FakeDesktop::has_window(const std::string& label) {
  // The answer has no room for an error, so a failure asked for under this name has no effect.
  record("has_window", label);
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

Result<void> FakeDesktop::show(const std::string& label) {
  return on_window("show", label, [](Window& w) { w.visible = true; });
}

Result<void> FakeDesktop::hide(const std::string& label) {
  return on_window("hide", label, [](Window& w) {
    w.visible = false;
    // A hidden window gives up its focus, and show() does not hand it back; that takes a call to
    // focus().
    w.focused = false;
  });
}

Result<void> FakeDesktop::unminimize(const std::string& label) {
  return on_window("unminimize", label, [](Window& w) { w.minimized = false; });
}

Result<void> FakeDesktop::focus(const std::string& label) {
  // Changes this window alone: others keep their own focus mark, and a hidden one stays hidden.
  return on_window("focus", label, [](Window& w) { w.focused = true; });
}

Result<bool> FakeDesktop::is_visible(const std::string& label) {
  bool visible = false;
  // on_window answers only success or failure, so the value is carried out through the local
  // variable; on failure the error is returned in its place.
  auto done = on_window("is_visible", label, [&](Window& w) { visible = w.visible; });
  if (!done) return loam_core::fail(done.error());
  return visible;
}

Result<double> FakeDesktop::scale_factor(const std::string& label) {
  double scale = 0;
  auto done = on_window("scale_factor", label, [&](Window& w) { scale = w.scale; });
  if (!done) return loam_core::fail(done.error());
  return scale;
}

Result<PhysicalPosition> FakeDesktop::outer_position(const std::string& label) {
  PhysicalPosition position;
  auto done = on_window("outer_position", label, [&](Window& w) { position = w.position; });
  if (!done) return loam_core::fail(done.error());
  return position;
}

Result<PhysicalSize> FakeDesktop::outer_size(const std::string& label) {
  PhysicalSize size;
  auto done = on_window("outer_size", label, [&](Window& w) { size = w.size; });
  if (!done) return loam_core::fail(done.error());
  return size;
}

Result<void> FakeDesktop::set_position(const std::string& label, PhysicalPosition position) {
  // Recorded here and not through on_window, so that the line includes the coordinates, as in
  // "set_position main 10,20".
  if (auto error = record("set_position", cat(label, " ", position.x, ",", position.y))) {
    return loam_core::fail(*error);
  }
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  if (found == windows_.end()) return loam_core::fail("no window " + label);
  found->second.position = position;
  return {};
}

Result<std::optional<Monitor>> FakeDesktop::monitor_at(PhysicalPosition point) {
  if (auto error = record("monitor_at", cat(point.x, ",", point.y))) {
    return loam_core::fail(*error);
  }
  std::lock_guard lock(mutex_);
  for (const auto& monitor : monitors_) {
    // Added in 64 bits so that a large position plus a size cannot overflow. The far edges lie
    // outside: a monitor at 0 that is 1920 wide holds x from 0 to 1919, and 1920 belongs to a
    // neighbour on its right. Where monitors overlap, the first in the list wins.
    const auto right = static_cast<std::int64_t>(monitor.position.x) + monitor.size.width;
    const auto bottom = static_cast<std::int64_t>(monitor.position.y) + monitor.size.height;
    if (point.x >= monitor.position.x && point.x < right && point.y >= monitor.position.y &&
        point.y < bottom) {
      return std::optional<Monitor>(monitor);
    }
  }
  // A point outside every monitor is a successful empty answer, unlike the error above.
  return std::optional<Monitor>();
}

Result<void> FakeDesktop::create_tray(TraySpec spec) {
  // Described before the image is moved into the entry below.
  const std::string image =
      spec.image ? cat(spec.image->width, "x", spec.image->height) : "(none)";
  if (auto error = record("create_tray", cat(spec.id, " image=", image,
                                             " template=", yes_no(spec.template_image),
                                             " tooltip=", spec.tooltip, " menu_on_left_click=",
                                             yes_no(spec.menu_on_left_click)))) {
    return loam_core::fail(*error);
  }
  std::lock_guard lock(mutex_);
  TrayEntry entry{.tray = {.image = std::move(spec.image),
                           .template_image = spec.template_image,
                           .menu_on_left_click = spec.menu_on_left_click,
                           .tooltip = spec.tooltip},
                  .on_menu = std::move(spec.on_menu),
                  .on_event = std::move(spec.on_event)};
  // Creating an icon under an id in use replaces the whole entry, with its handlers and any title
  // set since. `spec.id` was not moved above, so it is still good as the key.
  trays_.insert_or_assign(spec.id, std::move(entry));
  return {};
}

namespace {

// Does for icons what on_window does for windows, except that callers record first, because their
// lines carry the new value too. `change` runs under the lock here as well.
template <class Change>
Result<void> change_tray(std::mutex& mutex, auto& trays, const std::string& id, Change change) {
  std::lock_guard lock(mutex);
  auto found = trays.find(id);
  if (found == trays.end()) return loam_core::fail("no menu-bar icon " + id);
  change(found->second.tray);
  return {};
}

}  // namespace

Result<void> FakeDesktop::set_tray_visible(const std::string& id, bool visible) {
  if (auto error = record("set_tray_visible", id + " " + yes_no(visible))) {
    return loam_core::fail(*error);
  }
  return change_tray(mutex_, trays_, id, [&](Tray& t) { t.visible = visible; });
}

Result<void> FakeDesktop::set_tray_title(const std::string& id,
                                         const std::optional<std::string>& title) {
  if (auto error = record("set_tray_title", id + " " + text_or_none(title))) {
    return loam_core::fail(*error);
  }
  // An empty optional is stored as it is and so takes the title away.
  return change_tray(mutex_, trays_, id, [&](Tray& t) { t.title = title; });
}

Result<void> FakeDesktop::set_tray_tooltip(const std::string& id,
                                           const std::optional<std::string>& tooltip) {
  if (auto error = record("set_tray_tooltip", id + " " + text_or_none(tooltip))) {
    return loam_core::fail(*error);
  }
  return change_tray(mutex_, trays_, id, [&](Tray& t) { t.tooltip = tooltip; });
}

Result<void> FakeDesktop::set_tray_menu(const std::string& id, Menu menu) {
  // Described before the menu is moved into the icon below. The click handler is not touched and
  // stays the one given to create_tray.
  if (auto error = record("set_tray_menu", id + " " + describe(menu))) {
    return loam_core::fail(*error);
  }
  return change_tray(mutex_, trays_, id, [&](Tray& t) { t.menu = std::move(menu); });
}

}  // namespace loam_lib::testing
