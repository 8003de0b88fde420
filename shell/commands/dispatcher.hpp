#pragma once
// The one entry of the pages' commands.
#include "shell/desktop/desktop.hpp"
#include "shell/inner.hpp"

namespace loam_lib {

// Runs the named command and answers through the invocation's reply; false for a name that is
// not a command.
bool invoke_handler(Desktop& desktop, const InnerRef& inner, Invocation invocation);

}  // namespace loam_lib
