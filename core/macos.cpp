/*
 * Runs macOS command-line tools and reads their answers. The calls go through run, which fails
 * only when a program cannot start, or through run_ok, which also demands a successful exit;
 * attach_dmg alone calls run_process directly, because it has to supply input. The text a tool
 * prints is then handed to a parse function that touches no process and can be used by itself.
 * Paths and texts that enter a pattern, a shell command or an AppleScript pass through the
 * matching quoting function first.
 */
#include "core/macos.hpp"

#include <plist/plist.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <memory>
#include <thread>

#include "core/util/decimal.hpp"
#include "core/util/paths.hpp"
#include "core/util/text.hpp"
#include "core/util/tools.hpp"

namespace loam_core::macos {
namespace {

std::string arg(const std::filesystem::path& path) { return util::display(path); }

std::string trimmed(std::string_view bytes) { return std::string(util::trim(util::utf8_lossy(bytes))); }

// Calls `each` with every line: a line feed ends a line, a carriage return before it is dropped.
// Stops early when `each` returns true.
template <class F>
void for_each_line(std::string_view text, F each) {
  // Empty text gives no call at all, and a last line without a line feed is still delivered:
  // "a\r\n\nb" gives "a", "" and "b".
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (each(line)) return;
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// plist_t is a plain void pointer, so unique_ptr needs this to free the tree. Freeing the root
// frees its children too, so nodes fetched from it must not be freed separately.
struct PlistDeleter {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};

}  // namespace

Result<util::ProcessOutput> run(const std::string& program, const std::vector<std::string>& args) {
  auto output = util::run_process(program, args);
  if (!output) return fail(program + ": " + output.error());
  return output;
}

Result<std::string> run_ok(const std::string& program, const std::vector<std::string>& args) {
  auto output = run(program, args);
  if (!output) return fail(output.error());
  if (!output->status.success()) {
    // A program path without a file name, such as "/x/..", leaves the part before the colon empty.
    return fail(util::file_name(program).value_or("") + ": " + trimmed(output->err));
  }
  return util::utf8_lossy(output->out);
}

Result<std::string> attach_dmg(const std::filesystem::path& image) {
  util::ProcessOptions options;
  options.input = "Y\n";  // agrees to a licence the image may show
  auto output = util::run_process(std::string(util::tool::hdiutil),
                                  {"attach", "-plist", "-nobrowse", "-readonly", "-noautoopen", "-noverify", arg(image)},
                                  options);
  if (!output) return fail("hdiutil: " + output.error());
  if (!output->status.success()) return fail("could not open the disk image: " + trimmed(output->err));
  auto mount_point = parse_mount_point(output->out);
  if (!mount_point) return fail("the disk image has no volume");
  return *mount_point;
}

void detach_dmg(const std::string& mount_point) {
  (void)run(std::string(util::tool::hdiutil), {"detach", "-force", mount_point});
}

std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path) {
  std::filesystem::path probe = path;
  std::error_code ec;
  // Climbs until something exists: with only /a present, /a/b/c is measured at /a. A relative path
  // whose first component is missing has no parent left to try and gives none, without running df.
  while (!std::filesystem::exists(probe, ec)) {
    if (!probe.has_relative_path() || !probe.has_parent_path()) return std::nullopt;
    probe = probe.parent_path();
  }
  auto output = run_ok(std::string(util::tool::df), {"-k", arg(probe)});
  if (!output) return std::nullopt;
  return parse_df(*output);
}

bool is_running(const std::filesystem::path& bundle) {
  // pgrep -f matches the whole command line. The caret ties the match to its start and the
  // escaping keeps a dot literal, so /A.app becomes ^/A\.app/Contents/MacOS/ and neither /AxApp
  // nor /old/A.app matches.
  const std::string pattern = "^" + regex_escape(arg(bundle)) + "/Contents/MacOS/";
  auto output = run(std::string(util::tool::pgrep), {"-f", pattern});
  // pgrep exits with failure when nothing matches. A pgrep that cannot start also counts as not
  // running, so false is no proof that the application has ended.
  return output && output->status.success();
}

std::optional<std::string> team_id(const std::filesystem::path& bundle) {
  auto output = run(std::string(util::tool::codesign), {"-dv", "--verbose=2", arg(bundle)});
  if (!output) return std::nullopt;
  // codesign describes a bundle on standard error. Its exit status is not looked at, since an
  // unsigned bundle simply lacks the line and gives none.
  return parse_team_id(util::utf8_lossy(output->err));
}

Result<std::optional<std::string>> cd_hash(const std::filesystem::path& bundle) {
  auto output = run(std::string(util::tool::codesign), {"-dv", "--verbose=2", arg(bundle)});
  if (!output) return fail(output.error());
  const std::string said = util::utf8_lossy(output->err);
  // The order keeps three outcomes apart: a hash was read, codesign said plainly that there is no
  // signature, or anything else, which must stay an error and not pass for unsigned.
  if (auto hash = parse_cd_hash(said)) return hash;
  if (parse_not_signed(said, bundle)) return std::nullopt;
  return fail("codesign: " + trimmed(output->err));
}

Result<void> verify_signature(const std::filesystem::path& bundle) {
  auto output = run_ok(std::string(util::tool::codesign), {"--verify", "--deep", "--strict", arg(bundle)});
  if (!output) return fail("signature check failed: " + output.error());
  return {};
}

bool gatekeeper_accepts(const std::filesystem::path& bundle) {
  auto output = run(std::string(util::tool::spctl), {"--assess", "--type", "execute", arg(bundle)});
  return output && output->status.success();
}

Result<std::string> run_script_as_admin(std::string_view script, std::string_view prompt) {
  // The script travels inside the command, so nothing on disk can change it while the
  // password dialog is open; it runs with an empty environment but a fixed search path, so
  // nothing of the user's environment changes what root's programs load or do.
  const std::string command = util::tool_path(util::tool::env) + " -i " + shell_quote("PATH=" + std::string(kAdminPath)) +
                              " " + util::tool_path(util::tool::sh) + " -c " + shell_quote(script);
  // Quoting goes from the inside out: the script first became one shell word, and the whole
  // command now becomes an AppleScript literal. Swapping the two would break scripts that contain
  // quotes or backslashes.
  const std::string apple_script = "do shell script " + applescript_quote(command) + " with prompt " +
                                   applescript_quote(prompt) + " with administrator privileges";
  return run_ok(std::string(util::tool::osascript), {"-e", apple_script});
}

void real_sleep(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

bool quit_app(const std::filesystem::path& bundle, std::string_view bundle_id, std::uint64_t seconds,
              const Sleeper& sleep) {
  (void)run(std::string(util::tool::osascript), {"-e", "tell application id " + applescript_quote(bundle_id) + " to quit"});
  // Four checks a second; a count that would overflow is capped at the largest value.
  const std::uint64_t checks = seconds > std::numeric_limits<std::uint64_t>::max() / 4
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : seconds * 4;
  for (std::uint64_t i = 0; i < checks; ++i) {
    if (!is_running(bundle)) return true;
    sleep(std::chrono::milliseconds(250));
  }
  // One last look after the final sleep. With 1 second that makes five checks and four sleeps;
  // with 0 seconds this is the single check.
  return !is_running(bundle);
}

std::optional<std::string> parse_mount_point(std::string_view output) {
  const std::string text = util::utf8_lossy(output);
  // Licence text may come before the property list, so parsing starts at the XML declaration.
  const auto start = text.find("<?xml");
  if (start == std::string::npos) return std::nullopt;
  const std::string_view xml = std::string_view(text).substr(start);
  // The parser takes a 32-bit length; a longer text would be cut short by the cast below.
  if (xml.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  plist_t root_node = nullptr;
  plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &root_node);
  // Owns the tree from here on, so each return below frees it. After a failed parse the pointer is
  // null and the deleter is not called.
  const std::unique_ptr<void, PlistDeleter> root(root_node);
  if (!root_node || plist_get_node_type(root_node) != PLIST_DICT) return std::nullopt;
  plist_t entities = plist_dict_get_item(root_node, "system-entities");
  if (!entities || plist_get_node_type(entities) != PLIST_ARRAY) return std::nullopt;
  const std::uint32_t count = plist_array_get_size(entities);
  for (std::uint32_t i = 0; i < count; ++i) {
    plist_t entity = plist_array_get_item(entities, i);
    if (!entity || plist_get_node_type(entity) != PLIST_DICT) continue;
    plist_t mount = plist_dict_get_item(entity, "mount-point");
    if (!mount || plist_get_node_type(mount) != PLIST_STRING) continue;
    std::uint64_t length = 0;
    const char* value = plist_get_string_ptr(mount, &length);
    // The first entity with a text mount point wins, even an empty one. The bytes are copied
    // because the tree is freed on return.
    return std::string(value ? value : "", value ? length : 0);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_df(std::string_view output) {
  std::optional<std::string_view> second;
  int index = 0;
  for_each_line(output, [&](std::string_view line) {
    if (index++ == 1) second = line;
    return second.has_value();
  });
  if (!second) return std::nullopt;
  // Fields are separated by runs of white space; the fourth is the free 1024-byte blocks.
  std::string_view rest = *second;
  std::string_view field;
  // Each round drops leading white space and cuts one field off the front. In "/dev/disk1s1 1 2 +7
  // x" the fourth round leaves "+7", which becomes 7 * 1024 = 7168. Fewer than four fields give
  // none.
  for (int n = 0; n < 4; ++n) {
    rest = util::trim(rest);
    if (rest.empty()) return std::nullopt;
    std::size_t pos = 0;
    std::size_t end = rest.size();
    while (pos < rest.size()) {
      // Decoding advances a copy, so pos still marks where the white space begins and the field
      // ends before it.
      std::size_t next = pos;
      if (util::is_unicode_space(util::next_code_point(rest, next))) {
        end = pos;
        break;
      }
      pos = next;
    }
    field = rest.substr(0, end);
    rest.remove_prefix(end);
  }
  const auto blocks = util::parse_u64(field);
  // Rejects counts whose bytes would not fit: 18014398509481983 blocks is the largest that does.
  if (!blocks || *blocks > std::numeric_limits<std::uint64_t>::max() / 1024) return std::nullopt;
  return *blocks * 1024;
}

std::optional<std::string> parse_team_id(std::string_view output) {
  constexpr std::string_view key = "TeamIdentifier=";
  std::optional<std::string> team;
  for_each_line(output, [&](std::string_view line) {
    if (!line.starts_with(key)) return false;
    const auto value = util::trim(line.substr(key.size()));
    if (!value.empty() && value != "not set") team = std::string(value);
    // The first matching line settles it, even when its value is empty or "not set"; a later one
    // is not consulted.
    return true;
  });
  return team;
}

std::optional<std::string> parse_cd_hash(std::string_view output) {
  constexpr std::string_view key = "CDHash=";
  std::optional<std::string> hash;
  for_each_line(output, [&](std::string_view line) {
    if (!line.starts_with(key)) return false;
    std::string value(util::trim(line.substr(key.size())));
    // The cast matters: isxdigit is undefined for a negative char, which a byte above 0x7F can be.
    const bool hex = !value.empty() && std::ranges::all_of(value, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
    if (hex) {
      std::ranges::transform(value, value.begin(), [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
      hash = std::move(value);
    }
    return true;
  });
  return hash;
}

bool parse_not_signed(std::string_view output, const std::filesystem::path& bundle) {
  return util::trim(output) == arg(bundle) + ": code object is not signed at all";
}

std::optional<std::string> parse_pkg_team_id(std::string_view output) {
  std::optional<std::string> team;
  for_each_line(output, [&](std::string_view line) {
    if (line.find("Developer ID Installer:") == std::string_view::npos) return false;
    // The last parentheses are taken because a name may hold its own: "Ada (Labs) (ABCDE12345)"
    // gives ABCDE12345. The comparison below rejects "()" and a reversed ")x(".
    const auto open = line.rfind('(');
    const auto close = line.rfind(')');
    if (open != std::string_view::npos && close != std::string_view::npos && close > open + 1) {
      team = std::string(line.substr(open + 1, close - open - 1));
    }
    return true;
  });
  return team;
}

std::string regex_escape(std::string_view text) {
  constexpr std::string_view special = "\\.^$|?*+()[]{}";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (special.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // Inside apostrophes the shell has no escape, so the word is closed, an escaped apostrophe
    // added, and the word opened again.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string applescript_quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace loam_core::macos
