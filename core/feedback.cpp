/*
 * Decides whether a launch counts as an install or an update, posts that event, and reads, writes
 * and posts reports of a wrongly found version. launch_event works only on the saved state and may
 * change it even when it returns no event. The two send functions do the posting and leave that
 * state alone.
 */
#include "core/feedback.hpp"

#include <nlohmann/json.hpp>

#include "core/util/text.hpp"
#include "core/version.hpp"

namespace loam_core::feedback {

using nlohmann::ordered_json;
namespace json = settings::json;

std::string_view name(UsageEvent event) {
  return event == UsageEvent::install ? "install" : "update";
}

// With 2.0 recorded, a launch as 2.1 returns update and leaves 2.0 in place, so the next launch
// asks again if the ping did not get through. A launch as 1.9 records 1.9 and returns nothing.
std::optional<UsageEvent> launch_event(settings::State& state, std::string_view version) {
  if (!state.install_counted) {
    if (!state.last_check) {
      // Recorded now, so that the same version does not also count as an update once the install
      // is counted. install_counted stays false here, which lets a later launch return install
      // again.
      state.last_version = std::string(version);
      return UsageEvent::install;
    }
    // A state that has seen a full check belongs to an existing user: no install ping.
    state.install_counted = true;
  }
  if (!state.last_version) return UsageEvent::update;
  if (*state.last_version == version) return std::nullopt;
  // The ping thread records the new version once the ping is accepted.
  if (version::is_newer(version, *state.last_version)) return UsageEvent::update;
  // A downgrade is never pinged; a later return to the higher version pings again.
  state.last_version = std::string(version);
  return std::nullopt;
}

// Reduces the outcome to accepted or not; the reason for a failure is dropped.
bool send_event(fetch::Post& post, UsageEvent event, std::string_view version) {
  ordered_json body = ordered_json::object();
  body["loam"] = version;
  body["event"] = name(event);
  return post.post_json(kPingUrl, json::dump(body, json::Layout::compact)).has_value();
}

Result<void> send_report(fetch::Post& post, WrongVersion report, std::string_view version,
                         std::optional<std::string> macos) {
  // Checked before anything is posted.
  if (util::is_blank(report.app)) return fail("The report has no app");
  // The report is a copy, so the caller's stays as it was. Both fields are overwritten whatever
  // they held, and an unknown macOS version is sent as an empty text.
  report.loam = std::string(version);
  report.macos = macos.value_or("");
  return post.post_json(kReportUrl, to_json(report));
}

Result<WrongVersion> read_wrong_version(const json::Value& value) {
  WrongVersion r;
  using json::store;
  using V = json::Value;
  // Makes a reader bound to one field. The inner lambda refers to the member of r itself, so it
  // stays usable after this call returns, as long as r lives.
  auto text = [](std::string& field) {
    return [&field](const V& v) { return store(field, json::read_text(v)); };
  };
  const json::Field fields[] = {
      {"app", false, text(r.app)},         {"bundleId", false, text(r.bundle_id)},
      {"installed", false, text(r.installed)}, {"found", false, text(r.found)},
      {"source", false, text(r.source)},   {"url", false, text(r.url)},
      {"note", false, text(r.note)},       {"loam", false, text(r.loam)},
      {"macos", false, text(r.macos)},
  };
  // A failure drops r, so a half-filled record is never returned.
  if (auto read = json::read_record(value, "struct WrongVersion", fields); !read) {
    return fail(std::move(read.error()));
  }
  return r;
}

// Uses the same nine keys that read_wrong_version accepts. An empty field is written as "" and not
// left out.
std::string to_json(const WrongVersion& r) {
  ordered_json j = ordered_json::object();
  j["app"] = r.app;
  j["bundleId"] = r.bundle_id;
  j["installed"] = r.installed;
  j["found"] = r.found;
  j["source"] = r.source;
  j["url"] = r.url;
  j["note"] = r.note;
  j["loam"] = r.loam;
  j["macos"] = r.macos;
  return json::dump(j, json::Layout::compact);
}

}  // namespace loam_core::feedback
