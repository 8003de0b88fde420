/*
 * Gives sources their text names and writes a finding as a JSON object, with those names as the
 * "source" value.
 */
#include "core/sources/finding.hpp"

#include <nlohmann/json.hpp>

namespace loam_core::sources {
namespace {

// Both branches must have the same type, so null is wrapped too.
nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string_view name(Source source) {
  switch (source) {
    case Source::sparkle: return "sparkle";
    case Source::electron: return "electron";
    case Source::appStore: return "appStore";
    case Source::github: return "github";
    case Source::homebrew: return "homebrew";
  }
  // Reached for a value outside the enumerators, such as one made by a cast; it also gives the
  // function a return on each path.
  return "sparkle";
}

nlohmann::ordered_json to_json(const Finding& finding) {
  // ordered_json keeps insertion order, so the order of the assignments below is the order of the
  // output.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["source"] = name(finding.source);
  j["version"] = finding.version;
  j["build"] = optional_text(finding.build);
  j["isUpdate"] = finding.is_update;
  j["releaseNotes"] = optional_text(finding.release_notes);
  j["releaseNotesUrl"] = optional_text(finding.release_notes_url);
  j["downloadUrl"] = optional_text(finding.download_url);
  j["pageUrl"] = optional_text(finding.page_url);
  j["minimumOs"] = optional_text(finding.minimum_os);
  j["date"] = optional_text(finding.date);
  j["cask"] = optional_text(finding.cask);
  j["signature"] = optional_text(finding.signature);
  return j;
}

}  // namespace loam_core::sources
