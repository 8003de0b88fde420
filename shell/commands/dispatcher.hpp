#pragma once
// The one entry of the pages' commands. The 13 sync commands run one at a time, in the order
// they arrive: those that change the settings (set_settings, set_choice) on the settings lane of
// the worker pool, so a save waiting for another process's lock holds no other command; the
// others on the desktop's main thread. The 11 async ones read their arguments and run on the
// blocking worker pool. Every call is answered through its reply exactly once.
//
//   handlers.command = [&desktop, inner](Invocation invocation) {
//     return invoke_handler(desktop, inner, std::move(invocation));
//   };
#include "shell/desktop/desktop.hpp"
#include "shell/inner.hpp"

namespace loam_lib {

// Starts the named command and answers through the invocation's reply, now or later; false for
// a name that is not a command (the desktop then rejects it with "Command {} not found").
bool invoke_handler(Desktop& desktop, const InnerRef& inner, Invocation invocation);

}  // namespace loam_lib
