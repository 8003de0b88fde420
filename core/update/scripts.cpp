#include "core/update/scripts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/macos.hpp"
#include "core/update/recovery.hpp"
#include "core/util/durable.hpp"
#include "core/util/decimal.hpp"
#include "core/util/json_file.hpp"
#include "core/util/paths.hpp"
#include "core/util/text.hpp"
#include "core/util/tools.hpp"

namespace loam_core::update {
namespace {

std::string quote(const std::filesystem::path& path) { return macos::shell_quote(util::display(path)); }

std::string system_error(int err) { return util::os_error_text(err); }

void append_package(std::string& out, std::uint64_t n, const CommitStep::Package& step) {
  const std::string n_text = std::to_string(n);
  out += "if " + util::tool_path(util::tool::installer) + " -pkg " + quote(step.pkg) +
         " -target / >/dev/null 2>&1; then echo 'LOAM-OK " + n_text + "';\n";
  out += "else echo 'LOAM-FAIL " + n_text + " The installer package failed'; fi\n";
}

std::optional<ScriptResult> parse_result(std::string_view line) {
  constexpr std::string_view ok = "LOAM-OK ";
  constexpr std::string_view failed = "LOAM-FAIL ";
  if (line.starts_with(ok)) {
    const auto n = util::parse_u64(util::trim(line.substr(ok.size())));
    if (!n) return std::nullopt;
    return ScriptResult{*n, std::nullopt};
  }
  if (line.starts_with(failed)) {
    const std::string_view rest = line.substr(failed.size());
    const auto space = rest.find(' ');
    const auto n = util::parse_u64(rest.substr(0, space));
    if (!n) return std::nullopt;
    return ScriptResult{*n, space == std::string_view::npos ? std::string("Failed") : std::string(rest.substr(space + 1))};
  }
  return std::nullopt;
}

}  // namespace

std::string replace_step(std::uint64_t n, const CommitStep::Replace& step) {
  std::string out;
  const std::string n_text = std::to_string(n);
  const std::string mv = util::tool_path(util::tool::mv);
  const std::string rm = util::tool_path(util::tool::rm);
  const std::string fresh = quote(step.new_bundle);
  const std::string current = quote(step.current);
  const std::string aside = quote(step.aside);
  const std::string copy = quote(new_copy_path(step.current));
  const auto fail_line = [&](std::string_view message) {
    return "echo " + macos::shell_quote("LOAM-FAIL " + n_text + " " + std::string(message));
  };
  const std::string copy_failed = fail_line(kCopyFailed);
  const std::string not_put_back = fail_line(step.admin ? kNotPutBackByAdmin : kNotPutBack);
  // A move into the place happens only while nothing stands there: into a folder, mv would nest.
  const std::string absent = "[ ! -e " + current + " ] && [ ! -L " + current + " ]";
  // A copy left aside earlier is removed only while the application is in its place.
  out += "if [ -e " + current + " ] || [ -L " + current + " ]; then " + rm + " -rf " + aside + "; fi\n";
  // The new version is copied whole beside the place and flushed to the disk (by Loam before the
  // script, or here); the place then changes by two renames only, so it never holds a partial copy.
  if (step.copied && step.copy_at.empty()) {
    out += "if [ -d " + copy + " ]; then\n";
  } else if (step.copied) {
    out += rm + " -rf " + copy + "\n";
    out += "if [ -d " + quote(step.copy_at) + " ] && " + mv + " " + quote(step.copy_at) + " " + copy + "; then\n";
  } else {
    out += rm + " -rf " + copy + "\n";
    out += "if " + util::tool_path(util::tool::ditto) + " " + fresh + " " + copy + " && " +
           flush_command(new_copy_path(step.current)) + "; then\n";
  }
  out += "  if " + mv + " " + current + " " + aside + "; then\n";
  out += "    if " + absent + " && " + mv + " " + copy + " " + current + "; then " + rm + " -rf " + aside +
         "; echo 'LOAM-OK " + n_text + "';\n";
  out += "    elif " + absent + " && " + mv + " " + aside + " " + current + "; then " + rm + " -rf " + copy + "; " +
         copy_failed + ";\n";
  out += "    else " + rm + " -rf " + copy + "; " + fail_line(kNotPutBack) + "; fi\n";
  out += "  else " + rm + " -rf " + copy + "; " + fail_line("The old version could not be moved aside") + "; fi\n";
  out += "else " + rm + " -rf " + copy + "; " + copy_failed + "; fi\n";
  return out;
}

std::string flush_command(const std::filesystem::path& path) {
  // macOS has no command that flushes a file, so perl makes the calls. 51 is F_FULLFSYNC; a volume
  // that cannot do it says so (ENOTSUP, or EINVAL for a command it does not know), and only then
  // fsync stands in. Folders are flushed after what they hold, the copy's own folder last.
  static constexpr std::string_view program =
      "use strict; use Fcntl; use IO::Handle; use File::Find; use File::Basename; "
      "sub flush { my ($p) = @_; sysopen(my $h, $p, O_RDONLY | O_NOFOLLOW) or die \"$p: $!\\n\"; "
      "if (!fcntl($h, 51, 0)) { die \"$p: $!\\n\" unless $!{ENOTSUP} || $!{EOPNOTSUPP} || $!{EINVAL}; "
      "$h->sync or die \"$p: $!\\n\"; } close($h); } "
      "die \"no copy\\n\" unless -d $ARGV[0] && ! -l $ARGV[0]; "
      "finddepth({ no_chdir => 1, wanted => sub { flush($_) if ! -l $_ && (-f _ || -d _); } }, $ARGV[0]); "
      "flush(dirname($ARGV[0]));";
  return util::tool_path(util::tool::perl) + " -e " + macos::shell_quote(program) + " -- " + quote(path);
}

Result<void> flush_to_disk(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) return util::sync_folder(path);
  return util::sync_tree(path);
}

Result<void> copy_beside(const CommitStep::Replace& step, const FlushPath& flush) {
  namespace fs = std::filesystem;
  const fs::path copy = step.copy_at.empty() ? new_copy_path(step.current) : step.copy_at;
  std::error_code ignored;
  fs::remove_all(copy, ignored);
  auto copied = macos::run_ok(std::string(util::tool::ditto), {util::display(step.new_bundle), util::display(copy)});
  Result<void> done = copied ? Result<void>{} : fail(std::move(copied).error());
  // Every file first, then the folders from the deepest up, then the folder that holds the copy.
  std::vector<fs::path> files;
  std::vector<fs::path> folders;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(copy, ec), end; done && !ec && it != end; it.increment(ec)) {
    if (it->is_symlink(ignored)) continue;
    (it->is_directory(ignored) ? folders : files).push_back(it->path());
  }
  if (done && ec) done = fail(util::os_error_text(ec));
  std::ranges::reverse(folders);
  folders.push_back(copy);
  if (copy.has_parent_path()) folders.push_back(copy.parent_path());
  for (const auto& list : {files, folders}) {
    for (const auto& path : list) {
      if (done) done = flush(path);
    }
  }
  // The script tells a copy that did not finish by its absence.
  if (!done) fs::remove_all(copy, ignored);
  return done;
}

Result<std::string> run_steps(const std::filesystem::path& script, const std::vector<CommitStep>& steps,
                              std::optional<std::string_view> admin_prompt, const FlushPath& flush) {
  const std::string text = commit_script(steps);
  if (auto written = write_script(script, text); !written) return fail(written.error());
  if (auto noted = note_places(steps); !noted) return fail(noted.error());
  // A copy that fails is missing, and its step reports that the copy failed.
  for (const auto& step : steps) {
    const auto* replace = std::get_if<CommitStep::Replace>(&step.kind);
    if (replace != nullptr && replace->copied) (void)copy_beside(*replace, flush);
  }
  if (admin_prompt) return macos::run_script_as_admin(text, *admin_prompt);
  return macos::run_ok(std::string(util::tool::sh), {util::display(script)});
}

std::string commit_script(const std::vector<CommitStep>& steps) {
  std::string out = "#!/bin/sh\n# Written by Loam for one update run.\n";
  for (const auto& step : steps) {
    if (const auto* replace = std::get_if<CommitStep::Replace>(&step.kind)) {
      out += replace_step(step.n, *replace);
    } else {
      append_package(out, step.n, std::get<CommitStep::Package>(step.kind));
    }
  }
  return out;
}

std::optional<ScriptResult> next_script_result(std::string_view& output) {
  while (!output.empty()) {
    // `do shell script` turns line feeds into carriage returns, so either ends a line.
    const auto end = output.find_first_of("\r\n");
    const std::string_view line = output.substr(0, end);
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    if (auto result = parse_result(line)) return result;
  }
  return std::nullopt;
}

std::vector<ScriptResult> read_script_results(std::string_view output) {
  std::vector<ScriptResult> results;
  while (auto result = next_script_result(output)) results.push_back(std::move(*result));
  return results;
}

Result<void> write_script(const std::filesystem::path& path, std::string_view text) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(system_error(errno));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return fail(system_error(errno));
  int err = ::fchmod(fd, 0700) == 0 ? 0 : errno;
  while (err == 0 && !text.empty()) {
    const ssize_t put = ::write(fd, text.data(), text.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) err = errno;
    else text.remove_prefix(static_cast<std::size_t>(put));
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(path.c_str());
    return fail(system_error(err));
  }
  return {};
}

Result<void> make_private_dir(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return fail(util::os_error_text(ec));
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return fail(system_error(errno));
  if (!S_ISDIR(info.st_mode)) return fail(system_error(ENOTDIR));
  if (::chmod(path.c_str(), 0700) != 0) return fail(system_error(errno));
  return {};
}

}  // namespace loam_core::update
