/*
 * Builds an InstalledApp record from a bundle folder and turns that record into JSON.
 * InstalledApp::read parses Contents/Info.plist first and returns none when the list, bundle id,
 * file name or version is unusable; the other fields may stay empty, and some come from further
 * files under Contents. The Electron feed goes through flat_yaml, whose pairs read_electron_feed
 * searches by key. to_json works on the finished record and can fail where read succeeded, because
 * JSON needs UTF-8 paths while the record keeps the raw bytes.
 */
#include "core/app.hpp"

#include <plist/plist.h>
#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/util/bounded_file.hpp"
#include "core/util/paths.hpp"
#include "core/util/plist.hpp"
#include "core/util/text.hpp"

namespace loam_core::app {
namespace {

constexpr std::size_t kMaxUpdateConfigBytes = 1 << 20;

// The trimmed string value of a key; none when missing, not a string, or blank.
std::optional<std::string> text_of(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  // A number is not converted: an integer CFBundleVersion of 5 counts as absent, not as "5".
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  std::uint64_t len = 0;
  const char* s = plist_get_string_ptr(node, &len);
  if (s == nullptr) return std::nullopt;
  const std::string_view trimmed = util::trim(std::string_view(s, len));
  if (trimmed.empty()) return std::nullopt;
  // The view points into memory owned by the plist tree, so the caller gets a copy that can
  // outlive the tree.
  return std::string(trimmed);
}

std::optional<ElectronFeed> read_electron_feed(const std::string& contents) {
  const auto text = util::read_bounded(util::join(contents, "Resources/app-update.yml"), kMaxUpdateConfigBytes);
  if (!text || !util::is_utf8(*text)) return std::nullopt;
  const auto pairs = flat_yaml(*text);
  // The first of several equal keys wins: "owner: acme" followed by "owner: other" gives acme. The
  // pointer leads into pairs, so the feeds below copy the text.
  const auto first = [&](std::string_view key) -> const std::string* {
    for (const auto& [k, v] : pairs)
      if (k == key) return &v;
    return nullptr;
  };
  const std::string* provider = first("provider");
  if (provider == nullptr) return std::nullopt;
  if (*provider == "github") {
    const std::string* owner = first("owner");
    const std::string* repo = first("repo");
    if (owner == nullptr || repo == nullptr) return std::nullopt;
    return GithubFeed{*owner, *repo};
  }
  if (*provider == "generic") {
    const std::string* url = first("url");
    if (url == nullptr) return std::nullopt;
    return GenericFeed{*url};
  }
  return std::nullopt;
}

// Any component is exactly "Setapp" (the root is no component).
bool under_setapp(std::string_view path) {
  while (!path.empty()) {
    const auto slash = path.find('/');
    // "/Applications/Setapp/Foo.app" is tested as "", "Applications", then "Setapp", which
    // matches; "Setapp.app" does not, since the whole component is compared.
    if (path.substr(0, slash) == "Setapp") return true;
    // Needed to end the loop: npos + 1 wraps to 0, so removing that prefix would leave the last
    // component in place forever.
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

bool is_file(const std::string& file) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file counts, while a folder of that name
  // does not.
  return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<std::string> path_text(const std::filesystem::path& path) {
  if (!util::is_utf8(path.native())) return fail(std::string(kInvalidPathText));
  return path.native();
}

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::optional<InstalledApp> InstalledApp::read(const std::filesystem::path& path, std::string* info_plist) {
  // Files are named by plain strings: building paths would cost more than reading the files.
  const std::string contents = util::join(path.native(), "Contents");
  // Bundles are outside input: the list's size, nesting and texts are checked.
  const auto bytes = util::read_bounded(util::join(contents, "Info.plist"), util::kMaxPlistBytes);
  if (!bytes) return std::nullopt;
  const util::PlistPtr root = util::parse_plist(*bytes);
  const plist_t raw = root.get();
  if (raw == nullptr || plist_get_node_type(raw) != PLIST_DICT) return std::nullopt;
  // Set before the id, name and version checks, so the caller can hold the bytes even when the
  // result is none. The earlier returns leave the string untouched.
  if (info_plist != nullptr) *info_plist = *bytes;

  InstalledApp app;
  auto bundle_id = text_of(raw, "CFBundleIdentifier");
  if (!bundle_id) return std::nullopt;
  app.bundle_id = std::move(*bundle_id);

  const auto stem = util::file_stem(path.native());
  if (!stem) return std::nullopt;
  app.file_name = util::utf8_lossy(*stem);

  app.build = text_of(raw, "CFBundleVersion");
  // A blank short version counts as missing: "   " with build "77" gives version "77" and build
  // "77".
  if (auto short_version = text_of(raw, "CFBundleShortVersionString")) {
    app.version = std::move(*short_version);
  } else if (app.build) {
    app.version = *app.build;
  } else {
    return std::nullopt;
  }

  if (auto display = text_of(raw, "CFBundleDisplayName")) {
    app.name = std::move(*display);
  } else if (auto bundle_name = text_of(raw, "CFBundleName")) {
    app.name = std::move(*bundle_name);
  } else {
    app.name = app.file_name;
  }

  app.icon_file = text_of(raw, "CFBundleIconFile");
  // A name that is nothing but a leading dot and text has no extension here, so ".icns" becomes
  // ".icns.icns", while "Icon.png" stays.
  if (app.icon_file && !util::extension(*app.icon_file)) *app.icon_file += ".icns";

  app.electron_feed = read_electron_feed(contents);

  // A name that would lead outside Contents/MacOS is not taken, and no executable is read.
  const auto executable = text_of(raw, "CFBundleExecutable");
  // A missing key still reaches app_archs, which gets the empty optional; a refused name must skip
  // the call, or it would look the same as a missing one.
  if (!executable || arch::is_plain_executable_name(*executable)) {
    app.executable = executable;
    app.archs = arch::app_archs(path, executable);
  }

  app.setapp = under_setapp(path.native()) || app.bundle_id.ends_with("-setapp");

  if (auto feed = text_of(raw, "SUFeedURL"); feed && feed->starts_with("http"))
    app.sparkle_feed = std::move(feed);
  app.from_app_store = is_file(util::join(contents, "_MASReceipt/receipt"));
  app.minimum_os = text_of(raw, "LSMinimumSystemVersion");
  app.sparkle_key = text_of(raw, "SUPublicEDKey");
  app.path = path;
  return app;
}

std::string InstalledApp::id() const { return util::display(path); }

std::vector<std::pair<std::string, std::string>> flat_yaml(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The rest is advanced before the line is examined, so each continue below still makes
    // progress.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r') && nl != std::string_view::npos) line.remove_suffix(1);
    if (line.empty()) continue;
    const char first = line.front();
    if (first == '\t' || first == ' ' || first == '#' || first == '-') continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = util::trim(line.substr(0, colon));
    // Quote marks are stripped from both ends without being paired, so "it's fine" keeps its inner
    // one.
    std::string_view value = util::trim(line.substr(colon + 1));
    while (!value.empty() && (value.front() == '\'' || value.front() == '"')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\'' || value.back() == '"')) value.remove_suffix(1);
    // A value of '' is dropped like a missing one, but an empty key is kept.
    if (value.empty()) continue;
    out.emplace_back(std::string(key), std::string(value));
  }
  return out;
}

Result<nlohmann::ordered_json> to_json(const InstalledApp& app) {
  using nlohmann::ordered_json;
  auto path = path_text(app.path);
  if (!path) return fail(path.error());
  ordered_json copies = ordered_json::array();
  // One path that is not UTF-8 fails the whole record instead of being left out.
  for (const auto& copy : app.other_copies) {
    auto text = path_text(copy);
    if (!text) return fail(text.error());
    copies.push_back(std::move(*text));
  }
  ordered_json feed = nullptr;
  if (app.electron_feed) {
    if (const auto* gh = std::get_if<GithubFeed>(&*app.electron_feed)) {
      feed = {{"provider", "github"}, {"owner", gh->owner}, {"repo", gh->repo}};
    } else {
      // std::get throws for another alternative, so a third feed type needs its own branch here.
      feed = {{"provider", "generic"}, {"url", std::get<GenericFeed>(*app.electron_feed).url}};
    }
  }
  ordered_json archs = ordered_json::array();
  for (const auto a : app.archs) archs.push_back(arch::name(a));

  // ordered_json writes keys in insertion order, so the order of these assignments is the order of
  // the output.
  ordered_json j = ordered_json::object();
  j["path"] = std::move(*path);
  j["fileName"] = app.file_name;
  j["name"] = app.name;
  j["bundleId"] = app.bundle_id;
  j["version"] = app.version;
  j["build"] = optional_text(app.build);
  j["sparkleFeed"] = optional_text(app.sparkle_feed);
  j["electronFeed"] = std::move(feed);
  j["fromAppStore"] = app.from_app_store;
  j["minimumOs"] = optional_text(app.minimum_os);
  j["iconFile"] = optional_text(app.icon_file);
  j["executable"] = optional_text(app.executable);
  j["archs"] = std::move(archs);
  j["sparkleKey"] = optional_text(app.sparkle_key);
  j["setapp"] = app.setapp;
  j["otherCopies"] = std::move(copies);
  return j;
}

}  // namespace loam_core::app
