/*
 * Points the program's tool lookup at scripts in a folder of its own and reads back how they were
 * called. The place of a script, its output files and its calls file all derive from the macOS
 * path through place_for, so the methods need no table to find them. record_calls writes shell
 * lines that append one line per call, and calls splits those lines again; the two must agree on
 * the format. Linked paths are remembered so that the destructor can reset them.
 */
#include "core/testing/fake_tools.hpp"

#include <sstream>

#include "core/macos.hpp"
#include "core/util/tools.hpp"

namespace loam_core::testing {

std::string sh_quote(std::string_view text) { return macos::shell_quote(text); }

// Flushing every disk of the machine would only slow the tests down.
FakeTools::FakeTools() { link(util::tool::sync, "/bin/true"); }

FakeTools::~FakeTools() {
  for (const auto& path : overridden_) util::set_tool_override(path, "");
}

std::filesystem::path FakeTools::place_for(std::string_view macos_path) const {
  std::string name(macos_path);
  // Using the whole path keeps tools of the same name in different folders apart: "/usr/bin/ditto"
  // becomes "tool_usr_bin_ditto".
  for (char& c : name) if (c == '/') c = '_';
  return dir_.path() / ("tool" + name);
}

std::filesystem::path FakeTools::add_script(std::string_view macos_path, std::string_view body) {
  const auto place = place_for(macos_path);
  write_file(place, "#!/bin/sh\n" + std::string(body));
  std::filesystem::permissions(place, std::filesystem::perms::owner_all);
  link(macos_path, place);
  return place;
}

std::filesystem::path FakeTools::add(std::string_view macos_path, std::string_view out,
                                     std::string_view err, int code) {
  const auto place = place_for(macos_path);
  // The texts are kept in files and printed with cat, so the shell never interprets their
  // contents.
  const auto out_file = write_file(place.string() + ".out", out);
  const auto err_file = write_file(place.string() + ".err", err);
  std::ostringstream body;
  body << record_calls(macos_path)
       << "cat " << sh_quote(out_file.string()) << "\n"
       << "cat " << sh_quote(err_file.string()) << " >&2\n"
       << "exit " << code << "\n";
  return add_script(macos_path, body.str());
}

std::filesystem::path FakeTools::calls_file(std::string_view macos_path) const {
  return place_for(macos_path).string() + ".calls";
}

std::string FakeTools::record_calls(std::string_view macos_path) const {
  const std::string calls = sh_quote(calls_file(macos_path).string());
  std::ostringstream lines;
  // The separator goes before each argument but the first: "-x" and "-k" are stored as "-x", byte
  // 037, "-k" and a line feed. Printing through '%s' keeps percent signs and backslashes as they
  // are.
  lines << "first=1\nfor a in \"$@\"; do\n"
        << "  if [ $first = 1 ]; then first=0; else printf '\\037' >> " << calls << "; fi\n"
        << "  printf '%s' \"$a\" >> " << calls << "\n"
        << "done\nprintf '\\n' >> " << calls << "\n";
  return lines.str();
}

void FakeTools::link(std::string_view macos_path, const std::filesystem::path& program) {
  util::set_tool_override(macos_path, program.string());
  overridden_.emplace_back(macos_path);
}

std::vector<std::vector<std::string>> FakeTools::calls(std::string_view macos_path) const {
  std::vector<std::vector<std::string>> result;
  std::istringstream lines(read_file(calls_file(macos_path)));
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> args;
    std::size_t start = 0;
    // A call without arguments leaves an empty line and gives an empty list. An argument
    // containing a line feed would be split into two calls here, which is why osascript_admin_runs
    // reads the raw file.
    if (!line.empty()) {
      while (true) {
        const auto sep = line.find('\x1f', start);
        // For the last argument sep is npos, and the oversized length makes substr take the rest
        // of the line.
        args.push_back(line.substr(start, sep - start));
        if (sep == std::string::npos) break;
        start = sep + 1;
      }
    }
    result.push_back(std::move(args));
  }
  return result;
}

}  // namespace loam_core::testing
