/*
 * Collects facts about the machine by running command-line tools and reading their output. Runs
 * made through command_output turn a failure or blank output into an empty optional, which callers
 * pass on or replace with a default. environment gathers the answers into one value, and
 * storefronts_for is kept apart from the tool run so that it depends on its argument alone.
 */
#include "core/platform.hpp"

#include "core/sources/homebrew.hpp"
#include "core/util/process.hpp"
#include "core/util/text.hpp"
#include "core/util/tools.hpp"

namespace loam_core::platform {
namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A decimal number of 0 to 255, optionally after one "+".
std::optional<std::uint8_t> parse_u8(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so value is at most 255 before the next step and cannot overflow
    // however long the text is. "256" reaches 25, then 256, and is refused; leading zeros do no
    // harm.
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

}  // namespace

std::optional<std::string> command_output(const std::string& program,
                                          const std::vector<std::string>& args) {
  auto ran = util::run_process(program, args);
  if (!ran || !ran->status.success()) return std::nullopt;
  // Must outlive trimmed, which is a view into it; the return copies the text out.
  const std::string text = util::utf8_lossy(ran->out);
  const std::string_view trimmed = util::trim(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::uint8_t> local_hour() {
  const auto out = command_output(std::string(util::tool::date), {"+%H"});
  if (!out) return std::nullopt;
  return parse_u8(*out);
}

check::Environment environment() {
  check::Environment env;
  env.macos = command_output(std::string(util::tool::sw_vers), {"-productVersion"});
  const auto locale = command_output(std::string(util::tool::defaults), {"read", "-g", "AppleLocale"});
  env.storefronts = storefronts_for(locale);
  env.casks = sources::homebrew::installed_casks();
  env.arch = arch::Arch::x86_64;  // what this program is built for
  return env;
}

std::vector<std::string> storefronts_for(const std::optional<std::string>& locale) {
  if (!locale) return {"us"};
  std::string_view text = *locale;
  text = text.substr(0, text.find('@'));
  const auto first = text.find_first_of("_-");
  if (first == std::string_view::npos) return {"us"};
  std::string_view region = text.substr(first + 1);
  // An "en__FR" locale leaves an empty region here and "zh-Hans_CN" leaves "Hans"; the length
  // check sends both to "us".
  region = region.substr(0, region.find_first_of("_-"));
  if (region.size() != 2 || !is_ascii_letter(region[0]) || !is_ascii_letter(region[1])) return {"us"};
  std::string code(region);
  // Setting bit 0x20 lowercases ASCII letters, 'D' (0x44) to 'd' (0x64), and is right just because
  // both characters were checked to be letters.
  for (char& c : code) c = static_cast<char>(c | 0x20);
  if (code == "us") return {"us"};
  return {code, "us"};
}

}  // namespace loam_core::platform
