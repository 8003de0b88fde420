/*
 * Reads a repository's latest GitHub release as a finding. check builds the API address, fetches
 * it and passes the reply to parse_for, which the Electron source also calls with its own source
 * value. parse_for rejects drafts, pre-releases and tags without a digit, then fills the finding
 * and has choose_asset pick a download by ranking the verdicts of classify_asset. Repository names
 * are checked with is_repo_name both when taken from a web address and again before they enter an
 * API path.
 */
#include "core/sources/github.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <tuple>
#include <vector>

#include "core/util/text.hpp"
#include "core/version.hpp"

namespace loam_core::sources::github {
namespace {

using nlohmann::json;

// Compares ASCII ranges directly, so the result doesn't depend on the locale and bytes of
// non-ASCII letters are refused.
bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The trimmed text of a key of an object; none when it is missing, not a string, or blank.
std::optional<std::string> text_of(const json& object, const char* key) {
  // find needs an object to look in; a reply or asset of another type simply has no such text.
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  std::optional<std::string> text = it->get<std::string>();
  util::trim_or_drop(text);
  return text;
}

// A missing key, null or the string "true" counts as false.
bool is_true(const json& object, const char* key) {
  if (!object.is_object()) return false;
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// The JSON reader's description without its "[json.exception...] " tag.
std::string describe(const json::exception& error) {
  std::string_view what = error.what();
  // The tag ends at the first "] "; if that is missing, the message is kept whole.
  if (what.starts_with('[')) {
    if (const auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

// The best release file for this Mac: mac word first, then architecture, then kind; of equals,
// the later one.
std::optional<std::string> choose_asset(const json& release, arch::Arch host) {
  if (!release.is_object()) return std::nullopt;
  const auto assets = release.find("assets");
  if (assets == release.end() || !assets->is_array()) return std::nullopt;
  std::optional<AssetChoice> best;
  for (const auto& asset : *assets) {
    const auto url = text_of(asset, "browser_download_url");
    if (!url) continue;
    auto choice = classify_asset(host, *url);
    if (!choice) continue;
    // Tuples compare left to right, so a mac word outweighs the rest: (true, 0, 1) beats (false,
    // 2, 3). With ">=" a later file replaces an equal one.
    if (!best || std::tie(choice->mac_word, choice->score, choice->kind) >=
                     std::tie(best->mac_word, best->score, best->kind)) {
      best = std::move(choice);
    }
  }
  if (!best) return std::nullopt;
  return std::move(best->url);
}

}  // namespace

bool is_repo_name(std::string_view name) {
  // "." and ".." consist of allowed characters but would act as folder steps in a path, so they
  // are refused separately.
  if (name.empty() || name == "." || name == "..") return false;
  return std::ranges::all_of(
      name, [](char c) { return is_ascii_alnum(c) || c == '.' || c == '-' || c == '_'; });
}

std::optional<Repo> repo_from_url(std::string_view url) {
  constexpr std::string_view kHost = LOAM_GITHUB_WEB_HOST;
  std::string_view rest;
  for (const std::string_view scheme : {"https://", "http://"}) {
    // The "/" must follow the host directly; otherwise a longer host name that begins the same way
    // would match.
    if (url.starts_with(scheme) && url.substr(scheme.size()).starts_with(kHost) &&
        url.substr(scheme.size() + kHost.size()).starts_with('/')) {
      rest = url.substr(scheme.size() + kHost.size() + 1);
      break;
    }
  }
  // When no scheme and host matched, rest is still empty, so this finds no slash and returns none.
  // An empty owner is refused here too.
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  const std::string_view owner = rest.substr(0, slash);
  std::string_view name = rest.substr(slash + 1);
  // Cuts off further path parts: from "acme/chat.git/issues" the name is "chat.git", then "chat"
  // once the suffix is dropped. A name of just ".git" ends up empty and fails the name check
  // below.
  name = name.substr(0, name.find('/'));
  if (name.empty()) return std::nullopt;
  while (name.ends_with(".git")) name.remove_suffix(4);
  // Only names GitHub allows go on into API paths.
  if (!is_repo_name(owner) || !is_repo_name(name)) return std::nullopt;
  return Repo{std::string(owner), std::string(name)};
}

Result<std::string> latest_release_url(std::string_view owner, std::string_view name) {
  if (!is_repo_name(owner) || !is_repo_name(name)) {
    return fail("not a GitHub repository: " + util::utf8_lossy(owner) + "/" +
                util::utf8_lossy(name));
  }
  return "https://" LOAM_GITHUB_API_HOST "/repos/" + std::string(owner) + "/" +
         std::string(name) + "/releases/latest";
}

Result<std::optional<Finding>> check(const app::InstalledApp& app, std::string_view owner,
                                     std::string_view name, fetch::Fetch& fetch,
                                     arch::Arch host) {
  const auto url = latest_release_url(owner, name);
  if (!url) return fail(url.error());
  auto reply = fetch.get(*url);
  if (!reply) return fail(std::move(reply).error());
  return parse_for(*reply, app, Source::github, host);
}

Result<std::optional<Finding>> parse_for(std::string_view reply, const app::InstalledApp& app,
                                         Source source, arch::Arch host) {
  json release;
  try {
    release = json::parse(reply);
  } catch (const json::exception& error) {
    return fail("GitHub reply is not JSON: " + describe(error));
  }
  // JSON that isn't an object passes this test, but it has no tag and so gives no finding.
  if (is_true(release, "draft") || is_true(release, "prerelease")) return std::nullopt;

  const auto tag = text_of(release, "tag_name");
  if (!tag) return std::nullopt;
  // Skips a prefix before the number: "v2.0.0" offers "2.0.0".
  const auto digit = std::ranges::find_if(*tag, [](char c) { return c >= '0' && c <= '9'; });
  if (digit == tag->end()) return std::nullopt;
  // A view into tag, which must stay unchanged while offered is in use.
  const std::string_view offered(digit, tag->end());

  Finding finding;
  finding.source = source;
  finding.version = std::string(version::split_release(offered, app.version).release);
  // Compares the full offered text, not the shortened release stored above. The release gives no
  // separate build, hence nullopt.
  finding.is_update = version::is_update(
      offered, std::nullopt, app.version,
      app.build ? std::optional<std::string_view>(*app.build) : std::nullopt);
  finding.release_notes = text_of(release, "body");
  finding.release_notes_url = text_of(release, "html_url");
  finding.page_url = finding.release_notes_url;
  finding.date = text_of(release, "published_at");
  // A release without a suitable file is still a finding, just without a download address.
  finding.download_url = choose_asset(release, host);
  return finding;
}

std::optional<AssetChoice> classify_asset(arch::Arch host, std::string_view url) {
  // Lower-cased for the ending and word tests; the address in the result keeps its original
  // spelling.
  std::string lower(url);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The ending is tested on the whole address, so one with text after the extension, such as a
  // query, is not accepted.
  int kind = 0;
  if (lower.ends_with(".dmg")) {
    kind = 3;
  } else if (lower.ends_with(".zip")) {
    kind = 2;
  } else if (lower.ends_with(".pkg")) {
    kind = 1;
  } else {
    return std::nullopt;
  }

  std::string_view file = lower;
  // Keeps words in the host or folders from counting; what follows the last slash is judged.
  if (const auto slash = file.rfind('/'); slash != std::string_view::npos) {
    file.remove_prefix(slash + 1);
  }
  // Splits the name at characters other than ASCII letters and digits: "chat-2.0-mac.dmg" gives
  // chat, 2, 0, mac, dmg. The tokens are views into lower, which must not change from here on.
  std::vector<std::string_view> tokens;
  for (std::size_t i = 0; i < file.size();) {
    if (!is_ascii_alnum(file[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < file.size() && is_ascii_alnum(file[end])) ++end;
    tokens.push_back(file.substr(i, end - i));
    i = end;
  }
  // Whole words are compared, so "darwin" is not rejected for containing "win".
  if (has_word(tokens, kOtherPlatformWords)) return std::nullopt;

  int score = 1;
  const auto build = arch::build_of(url);
  if (build.kind == arch::BuildArch::Kind::universal) {
    score = 2;
  } else if (build.kind == arch::BuildArch::Kind::only) {
    // The other architecture scores below an unknown one but isn't dropped, so such a file can
    // still be chosen when nothing better exists.
    score = build.arch == host ? 2 : 0;
  }
  return AssetChoice{score, has_word(tokens, kMacWords), kind, std::string(url)};
}

// Matching is exact and case-sensitive; the word lists are lower-case, so tokens must be as well.
// No tokens means false.
bool has_word(std::span<const std::string_view> tokens,
              const std::array<std::string_view, 6>& words) {
  return std::ranges::any_of(tokens, [&](std::string_view token) {
    return std::ranges::find(words, token) != words.end();
  });
}

}  // namespace loam_core::sources::github
