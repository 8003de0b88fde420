/*
 * Environment variables are read on each call and become tool overrides or additions to a fetch
 * configuration; both list variables go through one line splitter, and without LOAM_TEST_HOOKS the
 * same functions compile to stubs, so callers need no conditional code.
 */
#include "core/test_hooks.hpp"

#include <cstdlib>
#include <sstream>
#include <string>

#include "core/util/tools.hpp"

namespace loam_core::test_hooks {

#ifdef LOAM_TEST_HOOKS

namespace {

std::vector<std::string> lines_of(const char* name) {
  std::vector<std::string> lines;
  const char* value = std::getenv(name);
  if (!value) return lines;
  std::istringstream in(value);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

}  // namespace

bool enabled() { return true; }

void apply_tool_overrides() {
  for (const auto& line : lines_of("LOAM_TEST_TOOLS")) {
    const auto equals = line.find('=');
    // The split is at the first '=', so a program path may hold another; a line with no '=' or
    // nothing before it is skipped.
    if (equals == std::string::npos || equals == 0) continue;
    util::set_tool_override(line.substr(0, equals), line.substr(equals + 1));
  }
}

void apply(fetch::AgentConfig& config) {
  if (const char* ca = std::getenv("LOAM_TEST_CA_FILE"); ca && *ca) config.ca_bundle = ca;
  for (auto& line : lines_of("LOAM_TEST_CONNECT_TO")) config.connect_to.push_back(std::move(line));
}

#else

bool enabled() { return false; }
void apply_tool_overrides() {}
void apply(fetch::AgentConfig&) {}

#endif

}  // namespace loam_core::test_hooks
