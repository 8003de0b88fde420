#pragma once
// Cuts a piece of work short at any one of its system calls, as a kill would: the work runs in a
// traced child whose process group is killed at the chosen stop.
#include <functional>

namespace loam_core::testing {

// How the work ended.
enum class Cut { killed, finished, failed, untraceable };

// Runs `work` in a child process and kills the child's group at the first system call stop (each
// call stops on entry and on exit) at which `now` answers true; finished or failed when the work
// ended before that.
Cut run_cut_when(const std::function<bool()>& now, const std::function<bool()>& work);

// Kills at the `stop`th system call stop.
//
//   for (int stop = 1; run_cut_at(stop, work) == Cut::killed; ++stop) check_what_is_left();
Cut run_cut_at(int stop, const std::function<bool()>& work);

// Kills at the stop where `changed` (asked at every stop: did the files the work changes change
// since it was last asked? see TreeChanges) has answered true for the `change`th time: a kill at
// any stop leaves what one of these leaves, so counting changes from 1 reaches every state at
// far fewer runs.
Cut run_cut_at_change(int change, const std::function<bool()>& changed, const std::function<bool()>& work);

}  // namespace loam_core::testing
