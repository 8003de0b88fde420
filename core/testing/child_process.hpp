#pragma once
// Runs a piece of a test in a forked child process: with the rights of an ordinary user where
// the test runs as the super-user (who can read every file), with a cap on the size of the
// files it writes, so a write fails half-way, with no descriptor left to open, or as on a volume
// that cannot rename without replacing. The child ends when the test process ends.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

#include "core/util/result.hpp"

namespace loam_core::testing {

struct ChildOptions {
  // Run as the user "nobody" when the test runs as the super-user; as the test's user otherwise.
  bool ordinary_user = false;
  // Writes past this many bytes of a file fail ("File too large").
  std::optional<std::uint64_t> file_size_limit;
  // Every descriptor the child may open is taken before `work` runs: opening a file fails
  // ("Too many open files").
  bool out_of_descriptors = false;
  // Renames that must not replace what stands at their end fail as on a volume that cannot make
  // them ("Invalid argument"), as on many network volumes.
  bool no_rename_without_replacing = false;
};

// In the child, after out_of_descriptors: closes `count` of the descriptors taken, so files open
// again (a shortage that has passed).
void give_back_descriptors(int count);

// The user and group the child runs as with `ordinary_user`.
uid_t ordinary_uid();
gid_t ordinary_gid();

// The text `work` returns in the child; an error when the child could not take the rights asked
// for or did not end normally.
Result<std::string> run_in_child(const ChildOptions& options, const std::function<std::string()>& work);

}  // namespace loam_core::testing
