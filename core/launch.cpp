/*
 * Checks what is handed to /usr/bin/open and turns its outcome into a Result. open_app accepts a
 * path only after its extension and folder checks, then goes through open_with, the one place that
 * starts the tool and screens arguments for a leading dash. is_openable_url stands apart:
 * open_with does not call it, so a caller with a link has to ask first.
 */
#include "core/launch.hpp"

#include "core/util/paths.hpp"
#include "core/util/process.hpp"
#include "core/util/text.hpp"
#include "core/util/tools.hpp"

namespace loam_core::launch {

bool is_openable_url(std::string_view text) {
  if (!text.starts_with("https://") && !text.starts_with("http://") &&
      !text.starts_with("macappstore://")) {
    return false;
  }
  // next_code_point moves pos forward itself. Whole code points are needed because a no-break
  // space is the two bytes C2 A0.
  for (std::size_t pos = 0; pos < text.size();) {
    if (util::is_unicode_space(util::next_code_point(text, pos))) return false;
  }
  return true;
}

Result<void> open_with(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].starts_with('-') && !(i == 0 && args[i] == "-R")) {
      return fail(util::utf8_lossy(args[i]) + " is not a path or link");
    }
  }
  util::ProcessOptions options;
  options.inherit_output = true;
  // What is opened lives on after the work; it must not hold the installer's lock.
  options.outlives_work = true;
  auto ran = util::run_process(std::string(util::tool::open), args, options);
  if (!ran) return fail(ran.error());
  if (!ran->status.success()) return fail("open exited with " + ran->status.text());
  return {};
}

Result<void> open_app(const std::filesystem::path& path) {
  const std::string& text = path.native();
  const auto ext = util::extension(text);
  std::error_code ec;
  if (!ext || *ext != "app" || !std::filesystem::is_directory(path, ec)) {
    return fail(util::display(path) + " is not an app");
  }
  if (!text.starts_with('-')) return open_with({text});
  // A relative name such as "-a.app" is handed over absolute, so it stays a path.
  const auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return fail(util::display(path) + " is not an app");
  return open_with({absolute.native()});
}

}  // namespace loam_core::launch
