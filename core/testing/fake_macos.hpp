#pragma once
// Fake macOS programs that answer the way the real ones do where Loam depends on it. Each one
// records its calls (FakeTools::calls). Signing state lives inside the bundle itself, so it
// travels with every copy the code makes.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/testing/fake_tools.hpp"

namespace loam_core::testing {

// How a bundle is signed, as the fake codesign and spctl read it from
// Contents/_CodeSignature/CodeResources. A bundle never signed is unsigned.
struct Signature {
  std::optional<std::string> team = std::nullopt;  // none: ad-hoc signed, "TeamIdentifier=not set"
  bool notarized = true;            // Gatekeeper accepts it (only with a team)
  bool intact = true;               // the strict signature check passes
};
void sign_bundle(const std::filesystem::path& bundle, const Signature& signature);

// Makes the fake ditto fail while copying this folder, leaving a partial copy behind.
void make_copy_fail(const std::filesystem::path& folder);

// hdiutil: "attach" keeps its standard input (hdiutil_input) and answers a property list whose
// second entity is mounted at `mount_point`; without one no entity has a mount point. With
// `attach_error` attach prints it and exits with status 1. "detach" succeeds.
struct FakeHdiutil {
  std::optional<std::filesystem::path> mount_point = std::nullopt;
  std::optional<std::string> attach_error = std::nullopt;
};
void add_hdiutil(FakeTools& tools, const FakeHdiutil& fake);
std::string hdiutil_input(const FakeTools& tools);

// codesign: "-dv --verbose=2" prints the bundle's details with its CDHash (each signing its own)
// and TeamIdentifier lines on standard error; "--verify --deep --strict" passes for an intact signature. An unsigned
// bundle gives "code object is not signed at all" and exit status 1.
void add_codesign(FakeTools& tools);

// spctl: "--assess --type execute" accepts (status 0) a notarized bundle with a team only.
void add_spctl(FakeTools& tools);

// osascript: reads the AppleScript of its "-e" arguments.
// - do shell script "…" [with prompt "…"] [with administrator privileges]: runs the decoded
//   text with /bin/sh -c and prints its output the way the real one does: one final line feed
//   removed, the other line feeds turned into carriage returns. A failing command gives
//   "execution error: {its standard error} ({status})" and status 1. With `cancel` the
//   password dialog is cancelled: "User canceled. (-128)".
// - tell application id "…" to quit: runs `on_quit` (shell text, the bundle id as $1).
struct FakeOsascript {
  bool cancel = false;
  std::string on_quit = {};
};
void add_osascript(FakeTools& tools, const FakeOsascript& fake = {});
// The prompts of the administrator dialogs shown so far, decoded, oldest first.
std::vector<std::string> osascript_prompts(const FakeTools& tools);
// The AppleScript texts of the administrator runs so far, oldest first.
std::vector<std::string> osascript_admin_runs(const FakeTools& tools);

// ditto: "ditto SRC DST" copies a folder's contents into DST (made with its parents) or copies
// a file; "ditto -x -k ZIP DST" unpacks a zip archive.
void add_ditto(FakeTools& tools);

// pgrep: "-f PATTERN" lists the processes whose whole command line matches, status 1 for none.
void add_pgrep(FakeTools& tools);

}  // namespace loam_core::testing
