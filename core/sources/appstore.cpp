/*
 * Looks up an installed app in the App Store and turns the reply into a Finding. check() asks the
 * storefronts in the order given, passes each reply to parse() and stops at the first finding.
 * Failures along the way are remembered and reported only if no storefront gives one.
 */
#include "core/sources/appstore.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>

#include "core/notes.hpp"
#include "core/util/text.hpp"
#include "core/version.hpp"

namespace loam_core::sources::appstore {
namespace {

using nlohmann::json;

// Both values are percent-encoded, so a character such as & inside them cannot start another query
// parameter.
std::string lookup_url(std::string_view bundle_id, std::string_view country) {
  return std::string("https://") + LOAM_APPSTORE_LOOKUP_HOST + "/lookup?bundleId=" + percent_encode(bundle_id) +
         "&country=" + percent_encode(country) + "&entity=desktopSoftware";
}

// A trimmed text member; absent when missing, not a text, or blank.
std::optional<std::string> text_of(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  const std::string_view text = util::trim(it->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// The store's page for a whole, non-negative track id, opened in the App Store application.
std::optional<std::string> track_page(const json& result) {
  const auto it = result.find("trackId");
  if (it == result.end()) return std::nullopt;
  std::uint64_t id = 0;
  // The JSON reader stores non-negative integers as unsigned, apart from "-0", which arrives as
  // signed and is handled below.
  if (it->is_number_unsigned()) {
    id = it->get<std::uint64_t>();
  } else if (it->is_number_integer() && it->get<std::int64_t>() == 0) {
    id = 0;  // "-0"
  } else {
    return std::nullopt;
  }
  return std::string("macappstore://") + LOAM_APPSTORE_WEB_HOST + "/app/id" + std::to_string(id);
}

// The reader's description without its "[json.exception…] " tag. It quotes the bytes last read,
// which need not be UTF-8.
std::string describe(const json::parse_error& e) {
  std::string_view what = e.what();
  if (const auto tag_end = what.find("] "); what.starts_with('[') && tag_end != std::string_view::npos) {
    what.remove_prefix(tag_end + 2);
  }
  return util::utf8_lossy(what);
}

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // char may be signed; without the cast a byte such as 0xC3 would be negative and index outside
    // kHex. As unsigned it gives C and 3, so "%C3".
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

// Has three outcomes: an error when the reply is not JSON, nullopt when it is JSON without a
// usable entry for this app, and otherwise a Finding, even if its version is no update.
Result<std::optional<Finding>> parse(std::string_view reply, const app::InstalledApp& app) {
  json doc;
  try {
    doc = json::parse(reply);
  } catch (const json::parse_error& e) {
    return fail("App Store reply is not JSON: " + describe(e));
  }
  if (!doc.is_object()) return std::nullopt;
  const auto results = doc.find("results");
  if (results == doc.end() || !results->is_array()) return std::nullopt;

  const json* match = nullptr;
  for (const json& result : *results) {
    // The reply may list other apps, so the id must match exactly, including case. An entry
    // without an id yields nullopt, which equals no string.
    if (result.is_object() && text_of(result, "bundleId") == app.bundle_id) {
      match = &result;
      break;
    }
  }
  if (match == nullptr) return std::nullopt;

  auto version = text_of(*match, "version");
  if (!version) return std::nullopt;

  Finding f;
  f.source = Source::appStore;
  f.version = std::move(*version);
  f.is_update = version::is_update(f.version, std::nullopt, app.version, app.build);
  if (const auto it = match->find("releaseNotes"); it != match->end() && it->is_string()) {
    std::string notes = notes::to_text(it->get_ref<const std::string&>());
    if (!notes.empty()) f.release_notes = std::move(notes);
  }
  // The address built from the track id is preferred; the store's own link is the fallback when
  // the id is missing or negative.
  f.page_url = track_page(*match);
  if (!f.page_url) f.page_url = text_of(*match, "trackViewUrl");
  f.minimum_os = text_of(*match, "minimumOsVersion");
  f.date = text_of(*match, "currentVersionReleaseDate");
  return f;
}

Result<std::optional<Finding>> check(const app::InstalledApp& app, std::span<const std::string> storefronts,
                                     fetch::Fetch& fetch) {
  std::optional<std::string> last_error;
  for (const std::string& country : storefronts) {
    auto reply = fetch.get(lookup_url(app.bundle_id, country));
    if (!reply) {
      last_error = std::move(reply.error());
      continue;
    }
    auto found = parse(*reply, app);
    if (!found) {
      last_error = std::move(found.error());
    } else if (*found) {
      return found;
    }
  }
  // A later storefront without the app does not clear an earlier error. If the first request fails
  // and the second finds nothing, the result is the failure, since the app may be listed where the
  // request failed.
  if (last_error) return fail(std::move(*last_error));
  return std::nullopt;
}

}  // namespace loam_core::sources::appstore
