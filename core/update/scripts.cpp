#include "core/update/scripts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/macos.hpp"
#include "core/update/copy_removal.hpp"
#include "core/update/file_program.hpp"
#include "core/update/recovery.hpp"
#include "core/update/recovery_notes.hpp"
#include "core/util/durable.hpp"
#include "core/util/decimal.hpp"
#include "core/util/json_file.hpp"
#include "core/util/paths.hpp"
#include "core/util/text.hpp"
#include "core/util/tools.hpp"

namespace loam_core::update {
namespace {

namespace fs = std::filesystem;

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

// The staged bundle as Loam sees it when it writes the script: its identity and its owner, the
// user, whose processes may swap the staged name for another folder before the password is typed.
std::string staged_id(const fs::path& bundle) {
  struct stat st {};
  if (::lstat(bundle.c_str(), &st) != 0) return "-";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_uid);
}

}  // namespace

std::string replace_step(std::uint64_t n, const CommitStep::Replace& step) {
  const std::string n_text = std::to_string(n);
  const auto fail_line = [&](std::string_view message) {
    return "echo " + macos::shell_quote("LOAM-FAIL " + n_text + " " + std::string(message));
  };
  const std::string copy_failed = fail_line(kCopyFailed);
  const std::string not_aside = fail_line("The old version could not be moved aside");
  if (step.admin) {
    // One run of the file program makes the copy where only root can enter, checks it, owns and
    // flushes it, and swaps it in; its exit status is the step's outcome.
    return file_program("replace", {util::tool_path(util::tool::ditto), util::tool_path(util::tool::codesign),
                                    step.current, step.installed_id.empty() ? "-" : step.installed_id, step.aside,
                                    step.new_bundle, staged_id(step.new_bundle),
                                    step.identity.empty() ? "-" : step.identity}) +
           "\ncase $? in " + std::to_string(kReplaced) + ") echo 'LOAM-OK " + n_text + "';; " +
           std::to_string(kReplaceCopyFailed) + ") " + copy_failed + ";; " + std::to_string(kReplaceNotAside) + ") " +
           not_aside + ";; *) " + fail_line(kNotPutBackByAdmin) + ";; esac\n";
  }
  const std::string current = quote(step.current);
  const std::string aside = quote(step.aside);
  const std::string copy = quote(new_copy_path(step.current));
  // The rename into a place only while nothing stands there, as into a folder mv would nest.
  const auto renamed = [&](const std::string& from, const std::string& to) {
    return "[ ! -e " + to + " ] && [ ! -L " + to + " ] && " + util::tool_path(util::tool::mv) + " " + from + " " + to;
  };
  // Loam made the new copy whole and flushed it before the script; the place changes by two
  // renames only, so it never holds a partial copy. What the renames leave, Loam removes (run_steps).
  std::string out = "if " + renamed(current, aside) + "; then\n";
  out += "  if " + renamed(copy, current) + "; then echo 'LOAM-OK " + n_text + "';\n";
  out += "  elif " + renamed(aside, current) + "; then " + copy_failed + ";\n";
  out += "  else " + fail_line(kNotPutBack) + "; fi\n";
  out += "else " + not_aside + "; fi\n";
  return out;
}

std::string admin_settle_lines(const AdminSettle& settle) {
  std::string out = file_program("settle", {});
  for (const auto& word : {util::display(settle.place), settle.source ? util::display(*settle.source) : "-",
                           settle.source_id, settle.other.empty() ? "-" : util::display(settle.other), settle.broken_id}) {
    out += " " + macos::shell_quote(word);
  }
  for (const auto& [sibling, id] : settle.siblings) out += " " + quote(sibling) + " " + macos::shell_quote(id);
  return out + "\n";
}

std::string file_id(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "-";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

Result<void> flush_to_disk(const fs::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) return util::sync_folder(path);
  return util::sync_tree(path);
}

Result<void> copy_beside(const CommitStep::Replace& step, const FlushPath& flush) {
  const fs::path temp = temp_copy_path(step.current);
  const fs::path copy = new_copy_path(step.current);
  for (const auto& left : {temp, copy}) {
    if (const auto ec = remove_copy(left)) return fail(util::os_error_text(ec));
  }
  auto copied = macos::run_ok(std::string(util::tool::ditto), {util::display(step.new_bundle), util::display(temp)});
  Result<void> done = copied ? Result<void>{} : fail(std::move(copied).error());
  // Every file first, then the folders from the deepest up, then the folder that holds the copy.
  std::vector<fs::path> files;
  std::vector<fs::path> folders;
  std::error_code ec;
  std::error_code ignored;
  for (fs::recursive_directory_iterator it(temp, ec), end; done && !ec && it != end; it.increment(ec)) {
    if (it->is_symlink(ignored)) continue;
    (it->is_directory(ignored) ? folders : files).push_back(it->path());
  }
  if (done && ec) done = fail(util::os_error_text(ec));
  std::ranges::reverse(folders);
  folders.push_back(temp);
  for (const auto& list : {files, folders}) {
    for (const auto& path : list) {
      if (done) done = flush(path);
    }
  }
  // Only a whole, flushed copy gets the name the script renames in.
  if (done) {
    fs::rename(temp, copy, ec);
    if (ec) done = fail(util::os_error_text(ec));
  }
  if (done) done = flush(copy.parent_path());
  if (!done) {
    (void)remove_copy(temp);
    (void)remove_copy(copy);
  }
  return done;
}

Result<std::string> run_steps(const fs::path& script, const std::vector<CommitStep>& steps,
                              std::optional<std::string_view> admin_prompt, const FlushPath& flush) {
  if (auto noted = note_places(steps, flush); !noted) return fail(noted.error());
  // A step whose copy failed never reaches the script: Loam reports it, the place untouched. Nor
  // does an administrator's step that would fail as it did before: it is not asked for again.
  std::string reported;
  std::vector<CommitStep> to_run;
  for (const auto& step : steps) {
    const auto* replace = std::get_if<CommitStep::Replace>(&step.kind);
    std::optional<std::string> failed;
    if (replace != nullptr && replace->admin) failed = failed_before(*replace);
    else if (replace != nullptr && !copy_beside(*replace, flush)) failed = std::string(kCopyFailed);
    if (failed) {
      reported += "LOAM-FAIL " + std::to_string(step.n) + " " + *failed + "\n";
      continue;
    }
    // A copy left aside earlier goes only while the application is in its place.
    std::error_code ec;
    if (replace != nullptr && !replace->admin && fs::exists(fs::symlink_status(replace->current, ec))) {
      (void)remove_copy(replace->aside);
    }
    to_run.push_back(step);
  }
  if (to_run.empty()) return reported;
  const std::string text = commit_script(to_run);
  if (auto written = write_script(script, text); !written) return fail(written.error());
  auto ran = admin_prompt ? macos::run_script_as_admin(text, *admin_prompt)
                          : macos::run_ok(std::string(util::tool::sh), {util::display(script)});
  if (!ran) return ran;
  for (const auto& result : read_script_results(*ran)) {
    const auto step = std::ranges::find(to_run, result.n, &CommitStep::n);
    const auto* replace = step == to_run.end() ? nullptr : std::get_if<CommitStep::Replace>(&step->kind);
    if (replace == nullptr) continue;
    if (!replace->admin) {
      // The copy set aside once the new one is in; the new copy once the step failed.
      (void)remove_copy(result.message ? new_copy_path(replace->current) : replace->aside);
    } else if (result.message && *result.message != kNotPutBackByAdmin) {
      admin_step_failed(*replace, *result.message);
    }
  }
  return reported + *ran;
}

std::string commit_script(const std::vector<CommitStep>& steps) {
  std::string out = "#!/bin/sh\n# Written by Loam for one update run.\n";
  const bool admin = std::ranges::any_of(steps, [](const CommitStep& step) {
    const auto* replace = std::get_if<CommitStep::Replace>(&step.kind);
    return replace != nullptr && replace->admin;
  });
  if (admin) out += file_program_definition();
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
  return write_private_file(path, text, 0700);
}

Result<void> write_private_file(const std::filesystem::path& path, std::string_view text, mode_t mode) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(system_error(errno));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(system_error(errno));
  int err = ::fchmod(fd, mode) == 0 ? 0 : errno;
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
