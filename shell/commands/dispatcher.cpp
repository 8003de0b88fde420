/*
 * Turns a named call from a page into one command body and delivers its answer through the call's
 * reply. The name is looked up first, and an unknown one goes back to the caller unanswered. A
 * known one becomes a task that parses the arguments, runs the body and delivers the result, and
 * the command decides where that task runs: the queue for settings changes, the desktop's own
 * queue or the worker pool. Argument errors take the same way back as a body's own failure.
 */
#include "shell/commands/dispatcher.hpp"

#include <utility>

#include "core/feedback.hpp"
#include "core/settings.hpp"
#include "shell/choices.hpp"
#include "shell/commands/answer.hpp"
#include "shell/commands/args.hpp"
#include "shell/commands/async_commands.hpp"
#include "shell/commands/sync_commands.hpp"
#include "shell/commands/table.hpp"

namespace loam_lib {
namespace {

// The arguments as a tree; text that is not JSON reads as no object at all, so every key the
// command needs is missing.
json::Value parse_args(const std::string& text) {
  // A command that reads no arguments, such as snapshot, still runs when its text cannot be
  // parsed.
  auto value = json::parse(text);
  return value ? std::move(*value) : json::Value{};
}

// Reads one argument; on failure the call is rejected with the reader's text.
#define LOAM_READ(var, read)               \
  auto var = read;                         \
  if (!var) return loam_core::fail(std::move(var.error()))

// Arguments are read in the order written and the first bad one ends the call: set_choice with
// neither bundleId nor choice is rejected over bundleId. A body starts only once all its arguments
// have been read.
Answer run_sync(Desktop& desktop, Inner& inner, Command command, const Args& args) {
  switch (command) {
    case Command::snapshot:
      return commands::snapshot(inner);
    case Command::app_version:
      return commands::app_version();
    case Command::host_arch:
      return commands::host_arch();
    case Command::get_settings:
      return reply_settings(inner.settings());
    case Command::set_settings: {
      LOAM_READ(settings, args.record("settings", loam_core::settings::read_settings));
      // Read before set_settings is called, so a bad `seen` rejects the call with the new settings
      // not yet applied.
      LOAM_READ(seen, args.optional_record("seen", loam_core::settings::read_whole_settings));
      return reply_settings(commands::set_settings(desktop, inner, std::move(*settings), *seen));
    }
    case Command::set_choice: {
      LOAM_READ(bundle_id, args.required_text("bundleId"));
      LOAM_READ(choice, args.required_text("choice"));
      LOAM_READ(version, args.optional_text("version"));
      LOAM_READ(days, args.optional_count("days", kMaxSnoozeDays));
      return reply_settings(set_choice(desktop, inner, *bundle_id, *choice, *version, *days));
    }
    case Command::list_history:
      return commands::list_history(inner);
    case Command::reveal_backups:
      return commands::reveal_backups(inner);
    case Command::open_url: {
      LOAM_READ(url, args.required_text("url"));
      return commands::open_url(*url);
    }
    case Command::open_app: {
      LOAM_READ(path, args.required_text("path"));
      return commands::open_app(*path);
    }
    case Command::reveal_app: {
      LOAM_READ(path, args.required_text("path"));
      return commands::reveal_app(*path);
    }
    case Command::show_main: {
      LOAM_READ(view, args.optional_text("view"));
      return commands::show_main(desktop, *view);
    }
    case Command::self_update_status:
      return commands::self_update_status(inner);
    // A command without a case here, such as roll_back, is answered as not found.
    default:
      break;
  }
  return loam_core::fail(command_not_found(std::string(name(command))));
}

// Counterpart of run_sync for bodies that may take long or wait for a lock. A new command needs
// its case in the function that matches its kind, or it is answered as not found.
Answer run_async(Desktop& desktop, Inner& inner, Command command, const Args& args) {
  switch (command) {
    case Command::list_apps:
      return commands::list_apps();
    case Command::check_updates:
      return commands::check_updates(desktop, inner);
    case Command::update_apps: {
      LOAM_READ(ids, args.text_list("ids"));
      return commands::update_apps(desktop, inner, std::move(*ids));
    }
    case Command::check_self_update:
      return commands::check_self_update(desktop, inner);
    case Command::install_self_update:
      return commands::install_self_update(desktop, inner);
    case Command::list_backups:
      return commands::list_backups(inner);
    case Command::roll_back: {
      LOAM_READ(path, args.required_text("path"));
      return commands::roll_back(desktop, inner, *path);
    }
    case Command::backup_summary:
      return commands::backup_summary(inner);
    case Command::delete_backups: {
      LOAM_READ(scope, args.required_text("scope"));
      return commands::delete_backups(desktop, inner, *scope);
    }
    case Command::app_icon: {
      LOAM_READ(path, args.required_text("path"));
      LOAM_READ(icon_file, args.required_text("iconFile"));
      return commands::app_icon(*path, *icon_file);
    }
    case Command::send_report: {
      LOAM_READ(report, args.record("report", loam_core::feedback::read_wrong_version));
      return commands::send_report(inner, std::move(*report));
    }
    default:
      break;
  }
  return loam_core::fail(command_not_found(std::string(name(command))));
}

#undef LOAM_READ

// The commands that write settings.json, which may wait for another process's lock on its folder.
bool changes_settings(Command command) { return command == Command::set_settings || command == Command::set_choice; }

}  // namespace

// False means the name is unknown and the reply was left untouched, so answering is up to the
// caller. True means the answer comes through the reply, possibly after this has returned.
bool invoke_handler(Desktop& desktop, const InnerRef& inner, Invocation invocation) {
  const auto command = find_command(invocation.name);
  if (!command) return false;
  // Copied before the task takes the invocation, so a queue that refuses the task can still be
  // answered for.
  const std::shared_ptr<Reply> reply = invocation.reply;
  // The task may run after this returns: it owns the invocation and its own InnerRef, but holds
  // the desktop by reference, which must outlive every queued task.
  auto task = [&desktop, inner, command = *command, invocation = std::move(invocation)] {
    const auto payload = parse_args(invocation.args);
    const Args args(name(command), payload);
    deliver(*invocation.reply, kind(command) == CommandKind::sync ? run_sync(desktop, *inner, command, args)
                                                                  : run_async(desktop, *inner, command, args));
  };
  // Tested before the kind: set_settings and set_choice have their cases in run_sync, and posting
  // them to the desktop would make it wait for the settings lock.
  if (changes_settings(*command)) {
    inner->settings_changes.submit(std::move(task), [reply](const std::string& error) {
      deliver(*reply, loam_core::fail(error));
    });
  } else if (kind(*command) == CommandKind::sync) {
    desktop.post(std::move(task));
  } else {
    // A command that no worker can take is refused; the next one may find a worker.
    if (auto queued = inner->seams.pool->submit(std::move(task)); !queued) deliver(*reply, loam_core::fail(queued.error()));
  }
  // Also true when a queue refused the task, since the reply already carries that error.
  return true;
}

}  // namespace loam_lib
